/*
 * Works in place wherever the host's spacing allows it and otherwise moves rows through a buffer
 * of its own. Prepare makes that choice for both directions and records it as packed_ equal to
 * host_, which ForInput and Store test before they copy. Only a buffer named by copyId_ is
 * released at the end, so the host's memory is never freed here.
 */
#include "module/packed_rows.h"

#include <cstring>

#include "module/host_services.h"

PackedRows::~PackedRows() {
    if (copyId_ != nullptr) services_.ReleaseHostBuffer(copyId_, packed_);
}

int16_t PackedRows::Prepare(void* data, int32_t rowBytes, int64_t packedRowBytes, int32_t height) {
    host_ = packed_ = data;
    rowBytes_ = rowBytes;
    packedRowBytes_ = packedRowBytes;
    height_ = height;
    // A single row has no successor, so its spacing does not matter. With rows of 600 bytes, a
    // spacing of 600 is used in place, 608 gets a copy and 512 is refused.
    if (data == nullptr || height <= 1 || rowBytes == 0 || rowBytes == packedRowBytes) return kResultOk;
    if (rowBytes < packedRowBytes) return kResultBadParameters;  // rows would overlap
    packed_ = services_.AllocateHostBuffer(packedRowBytes * height, copyId_);
    return packed_ != nullptr ? int16_t{kResultOk} : int16_t{kResultOutOfMemory};
}

int16_t PackedRows::ForInput(const void* data, int32_t rowBytes, int64_t packedRowBytes, int32_t height) {
    const int16_t status = Prepare(const_cast<void*>(data), rowBytes, packedRowBytes, height);
    if (status != kResultOk || packed_ == host_) return status;
    const auto* from = static_cast<const unsigned char*>(host_);
    auto* to = static_cast<unsigned char*>(packed_);
    for (int32_t y = 0; y < height_; ++y)
        std::memcpy(to + y * packedRowBytes_, from + y * rowBytes_, static_cast<size_t>(packedRowBytes_));
    return kResultOk;
}

int16_t PackedRows::ForOutput(void* data, int32_t rowBytes, int64_t packedRowBytes, int32_t height) {
    return Prepare(data, rowBytes, packedRowBytes, height);
}

void PackedRows::Store() {
    if (packed_ == host_ || packed_ == nullptr) return;
    const auto* from = static_cast<const unsigned char*>(packed_);
    auto* to = static_cast<unsigned char*>(host_);
    // Only the samples: the bytes between the host's rows are not the module's.
    for (int32_t y = 0; y < height_; ++y)
        std::memcpy(to + y * rowBytes_, from + y * packedRowBytes_, static_cast<size_t>(packedRowBytes_));
}
