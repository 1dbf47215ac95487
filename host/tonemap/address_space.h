// Runs under an address-space limit (ulimit -v, job schedulers): every thread reserves a stack and, with the
// C library's allocator, an arena of its own, so one thread per core of three pools can take gigabytes of
// address space before any image is read, and a thread the system then refuses to start stalls a pool.
#pragma once

#include <cstdint>

namespace tonemap {

// The limit in bytes; 0 when there is none.
uint64_t AddressSpaceLimit();

// Memory the system could give this process now without taking it from others (free and reclaimable);
// 0 when it cannot tell.
uint64_t AvailableMemory();

// The thread count to use when none was asked for (0: one per core). Under a limit it is what the limit has
// room for, and the allocator keeps to a few arenas; the result is the same for every count.
int ThreadsForAddressSpace();

}  // namespace tonemap
