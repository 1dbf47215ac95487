#include "host/tonemap/address_space.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <fstream>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tonemap {

uint64_t AddressSpaceLimit() {
#ifdef _WIN32
    return 0;
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return uint64_t(limit.rlim_cur);
#endif
}

uint64_t AvailableMemory() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? uint64_t(status.ullAvailPhys) : 0;
#else
    // The kernel's own estimate, which counts the page cache it can drop.
    std::ifstream info("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    while (info >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024;
        info.ignore(64, '\n');
    }
    return 0;
#endif
}

int ThreadsForAddressSpace() {
    const uint64_t limit = AddressSpaceLimit();
    if (limit == 0) return 0;
#ifdef __GLIBC__
    // Each arena reserves 64 MiB (128 MiB of address space while it grows); two serve a few threads well.
    mallopt(M_ARENA_MAX, 2);
#endif
    // Three pools (the filter's, the image library's and OpenEXR's) of one thread each per count, each
    // thread with its stack: a quarter of the limit for them, the rest for the libraries and the image.
    constexpr uint64_t kPerThread = 3 * (8u << 20);
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    const int threads = int(std::clamp<uint64_t>(limit / 4 / kPerThread, 1, uint64_t(cores)));
#ifndef _WIN32
    // The image library's pool starts with this many threads rather than one per core, which it could not
    // start and would wait for for ever.
    setenv("OPENIMAGEIO_THREADS", std::to_string(threads).c_str(), 1);
#endif
    return threads;
}

}  // namespace tonemap
