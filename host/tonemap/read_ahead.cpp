#include "host/tonemap/read_ahead.h"

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "host/tonemap/address_space.h"
#include "text/utf8.h"

namespace tonemap {

int64_t ReadAheadRoom(uint64_t documentBytes, uint64_t pixels, int64_t memoryLimit) {
    if (utf8::Environment("TONEMAP_READ_AHEAD") == "0") return 0;
    // A limited address space is kept for the one document a run is sized for.
    if (sizeof(void*) == 4 || AddressSpaceLimit() != 0) return 0;
    const uint64_t filterBytes = 3 * image_io::FilterBufferBytes(pixels);
    uint64_t budget = 0, needed = filterBytes;
    if (memoryLimit > 0) {
        budget = uint64_t(memoryLimit);
        needed += documentBytes;  // the current document is in the limit too
    } else {
        // The current document is resident already; an eighth is left for the writers and other programs.
        budget = AvailableMemory();
        needed += budget / 8;
    }
    return budget > needed ? int64_t(std::min<uint64_t>(budget - needed, uint64_t(INT64_MAX))) : 0;
}

ReadAhead::~ReadAhead() {
    Join();
}

void ReadAhead::Join() {
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::Start(const std::filesystem::path& path, image_io::DepthRequest depth,
                      image_io::AlphaRequest alpha, int64_t room) {
    Join();
    path_.clear();
    image_ = image_io::LoadedImage{};
    read_ = false;
    if (room <= 0) return;
    path_ = path;
    done_.store(false);
    try {
        thread_ = std::thread([this, depth, alpha, room] {
            try {
                std::string ignored;  // the file's turn reads it again and says why
                read_ = image_io::ReadImage(path_, depth, image_, ignored, room, alpha);
            } catch (...) {
                read_ = false;
            }
            if (!read_) image_ = image_io::LoadedImage{};  // nothing half-read is held on to
#ifdef __GLIBC__
            // The reading's own buffers went back to this thread's arena, which the allocator keeps mapped:
            // without the trim a batch grew by most of a picture per file read ahead.
            malloc_trim(0);
#endif
            done_.store(true);
        });
    } catch (...) {
        // No thread: the file is read in its turn.
        path_.clear();
    }
}

bool ReadAhead::Take(const std::filesystem::path& path, image_io::LoadedImage& image) {
    if (path_.empty() || path != path_) return false;
    Join();
    path_.clear();
    if (!read_) return false;
    image = std::move(image_);
    image_ = image_io::LoadedImage{};
    read_ = false;
    return true;
}

}  // namespace tonemap
