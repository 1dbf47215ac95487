// A batch reads its next file on a thread of its own while the current one is filtered and written, when
// memory has room for a second document. The read ahead is only a head start: what it could not do (a
// failure of any kind, a file too large for the room) is done again in the file's own turn, which reports it
// exactly as a batch without the read ahead does.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "host/image_io/image_io.h"

namespace tonemap {

// Bytes a second document may take while a document of `documentBytes` (`pixels` pixels) is filtered and
// written: --memory-limit (`memoryLimit`, 0: none) or the memory the system has available, less what the
// current file needs. 0 (read in turn) under an address-space limit, in a 32-bit program, or with
// TONEMAP_READ_AHEAD=0.
int64_t ReadAheadRoom(uint64_t documentBytes, uint64_t pixels, int64_t memoryLimit);

class ReadAhead {
  public:
    ReadAhead() = default;
    ~ReadAhead();  // waits for a read still under way
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading `path` when `room` > 0; a file whose filtering would need more than `room` bytes is
    // refused before its pixels are read (the reader's own check), which keeps a second document within it.
    void Start(const std::filesystem::path& path, image_io::DepthRequest depth, image_io::AlphaRequest alpha,
               int64_t room);
    // Waits for the read of `path` and moves its image into `image`: false when none was started for it or
    // it failed, and the file is to be read now.
    bool Take(const std::filesystem::path& path, image_io::LoadedImage& image);
    // A read is still under way.
    bool Busy() const { return thread_.joinable() && !done_.load(); }

  private:
    void Join();

    std::thread thread_;
    std::filesystem::path path_;
    image_io::LoadedImage image_;
    bool read_ = false;
    std::atomic<bool> done_{false};
};

}  // namespace tonemap
