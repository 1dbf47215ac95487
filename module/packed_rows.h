// The engine reads and writes a tile as rows without gaps, but a host may deliver rows further apart (its
// inRowBytes/outRowBytes). PackedRows gives the engine gapless rows either way: the host's own memory when
// its rows are already gapless, else a packed copy in a host buffer, copied back row by row for output.
#pragma once

#include <cstdint>

#include "interface/filter_interface.h"

class HostServices;

class PackedRows {
  public:
    explicit PackedRows(HostServices& host) : services_(host) {}
    PackedRows(const PackedRows&) = delete;
    PackedRows& operator=(const PackedRows&) = delete;
    ~PackedRows();  // gives the copy back (without copying anything to the host)

    // Input: `height` rows of `packedRowBytes` each, `rowBytes` apart in `data`. 0 on success, else the
    // result code: kResultBadParameters for rows that overlap, kResultOutOfMemory when no copy can be had.
    // A row count of 0 from the host means gapless rows.
    int16_t ForInput(const void* data, int32_t rowBytes, int64_t packedRowBytes, int32_t height);
    // Output: the same, without copying the host's bytes in; Store() hands the engine's rows to the host.
    int16_t ForOutput(void* data, int32_t rowBytes, int64_t packedRowBytes, int32_t height);
    void Store();

    void* data() const { return packed_; }

  private:
    int16_t Prepare(void* data, int32_t rowBytes, int64_t packedRowBytes, int32_t height);

    HostServices& services_;
    void* host_ = nullptr;
    void* packed_ = nullptr;
    HostBufferId copyId_ = nullptr;
    int64_t rowBytes_ = 0;
    int64_t packedRowBytes_ = 0;
    int32_t height_ = 0;
};
