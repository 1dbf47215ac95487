/*
 * Splits a range of rows into contiguous parts and runs them on helper threads and the calling
 * thread, returning once all are done.
 */
#include "host/core/bulk_memory.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace host_core {

void ForRowsOnThreads(size_t rows, size_t rowBytes, const std::function<void(size_t, size_t)>& body) {
    const char* text = std::getenv("TM_THREADS");
    const long asked = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    const unsigned cores = std::thread::hardware_concurrency();
    size_t parts = asked > 0 ? size_t(asked) : (cores > 0 ? cores : 1);
    // Each part should carry at least 4 MiB: 1000 rows of 40000 bytes allow 9 parts, so 8 cores
    // give 8 parts of 125 rows. Zero rows end with zero parts and no call.
    parts = std::max<size_t>(1, std::min(parts, rows * rowBytes / (size_t{1} << 22)));
    parts = std::min(parts, rows);
    std::vector<std::thread> helpers;
    size_t k = 1;
    try {
        for (; k < parts; ++k) helpers.emplace_back(body, rows * k / parts, rows * (k + 1) / parts);
    } catch (...) {
        // Threads that could not start leave their rows to this one.
    }
    if (parts > 0) body(0, rows / parts);
    for (size_t rest = k; rest < parts; ++rest) body(rows * rest / parts, rows * (rest + 1) / parts);
    for (std::thread& t : helpers) t.join();
}

}  // namespace host_core
