/*
 * Keeps handles and buffers as heap blocks in two maps and does the accounting for both.
 * Allocation goes through one path: Admit applies the injected failure and the limit, MakeBlock
 * gets the memory, and AllocateBlock files the block and updates the counters. The other
 * operations look their argument up in the map before using it, so an unknown pointer is never
 * dereferenced. Both kinds share one limit and one set of statistics.
 */
#include "host/core/host_memory.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace host_core {

HostMemory::HostMemory() = default;
HostMemory::~HostMemory() = default;

void HostMemory::FailNthAllocation(int64_t n, AllocationKind kind) {
    failAt_ = n > 0 ? n : 0;
    failKind_ = kind;
    attemptsSinceArm_ = 0;
}

int64_t HostMemory::AvailableBytes(int64_t unlimitedSpace) const {
    if (!limit_) return unlimitedSpace;
    // Live bytes can exceed the limit, as host-internal blocks bypass it and it may be lowered
    // later: limit 100 with 120 live gives 0, not -20.
    return std::max<int64_t>(0, *limit_ - stats_.liveBytes());
}

bool HostMemory::Admit(int64_t size, AllocationKind kind, bool hostInternal) {
    if (size < 0) return false;
    if (hostInternal) return true;
    // Attempts are counted before the limit is tested, so one the limit refuses counts too. Armed
    // with 3 for kBuffer, handles are ignored, two buffer attempts pass this step and the third
    // fails; failAt_ then drops to 0, which disarms it.
    if (failKind_ == AllocationKind::kAny || failKind_ == kind) {
        ++attemptsSinceArm_;
        if (failAt_ > 0 && attemptsSinceArm_ == failAt_) {
            failAt_ = 0;
            return false;
        }
    }
    if (limit_ && stats_.liveBytes() + size > *limit_) return false;
    return true;
}

std::unique_ptr<HostMemory::Block> HostMemory::MakeBlock(int64_t size) {
    // Matters where size_t is narrower than 64 bits; Admit has already refused negative sizes.
    if (static_cast<uint64_t>(size) > SIZE_MAX) return nullptr;
    auto block = std::unique_ptr<Block>(new (std::nothrow) Block);
    if (!block) return nullptr;
    // At least one byte, so that even an empty block has a distinct, lockable address.
    block->bytes.reset(new (std::nothrow) unsigned char[std::max<size_t>(1, static_cast<size_t>(size))]);
    if (!block->bytes) return nullptr;
    block->size = size;
    if (scribble_) std::memset(block->bytes.get(), 0xFF, static_cast<size_t>(size));
    return block;
}

void HostMemory::UpdatePeaks() {
    stats_.peakBytes = std::max(stats_.peakBytes, stats_.liveBytes());
    stats_.peakBufferBytes = std::max(stats_.peakBufferBytes, stats_.bufferBytes);
}

// Admits, allocates and records one block; null on any failure, which is counted.
void* HostMemory::AllocateBlock(int64_t size, AllocationKind kind, bool hostInternal) {
    try {
        std::unique_ptr<Block> block = Admit(size, kind, hostInternal) ? MakeBlock(size) : nullptr;
        if (!block) {
            ++stats_.failedAllocations;
            return nullptr;
        }
        // The key is the address of the Block, not of its bytes, so callers must lock to reach the
        // data. It is taken before the move empties the pointer. The counters follow the
        // insertion, so a throwing emplace leaves them untouched.
        void* key = block.get();
        if (kind == AllocationKind::kHandle) {
            handles_.emplace(key, std::move(block));
            ++stats_.handleCount;
            stats_.handleBytes += size;
            ++stats_.handleAllocations;
        } else {
            buffers_.emplace(key, std::move(block));
            ++stats_.bufferCount;
            stats_.bufferBytes += size;
            ++stats_.bufferAllocations;
        }
        UpdatePeaks();
        return key;
    } catch (...) {
        ++stats_.failedAllocations;
        return nullptr;
    }
}

void* HostMemory::NewHandle(int64_t size, bool hostInternal) {
    return AllocateBlock(size, AllocationKind::kHandle, hostInternal);
}

bool HostMemory::DisposeHandle(void* handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        ++stats_.invalidCalls;
        return false;
    }
    --stats_.handleCount;
    stats_.handleBytes -= it->second->size;
    handles_.erase(it);
    return true;
}

void* HostMemory::LockHandle(void* handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        ++stats_.invalidCalls;
        return nullptr;
    }
    ++it->second->locks;
    return it->second->bytes.get();
}

bool HostMemory::UnlockHandle(void* handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second->locks == 0) {
        ++stats_.invalidCalls;
        return false;
    }
    --it->second->locks;
    return true;
}

// Unlike lock, unlock and dispose, this query does not count an unknown handle as an invalid call.
int64_t HostMemory::HandleSize(void* handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? -1 : it->second->size;
}

bool HostMemory::IsHandle(const void* handle) const {
    return handles_.count(handle) != 0;
}

unsigned char* HostMemory::HandleData(const void* handle) const {
    auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : it->second->bytes.get();
}

void* HostMemory::AllocateBuffer(int64_t size) {
    return AllocateBlock(size, AllocationKind::kBuffer, false);
}

void* HostMemory::LockBuffer(void* id) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) {
        ++stats_.invalidCalls;
        return nullptr;
    }
    // Locks nest, but lockedBuffers counts buffers: it rises on the first lock and falls when the
    // last one is undone.
    if (it->second->locks++ == 0) ++stats_.lockedBuffers;
    return it->second->bytes.get();
}

bool HostMemory::UnlockBuffer(void* id) {
    auto it = buffers_.find(id);
    if (it == buffers_.end() || it->second->locks == 0) {
        ++stats_.invalidCalls;
        return false;
    }
    if (--it->second->locks == 0) --stats_.lockedBuffers;
    return true;
}

bool HostMemory::FreeBuffer(void* id) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) {
        ++stats_.invalidCalls;
        return false;
    }
    // A locked buffer may be freed; it leaves the locked count once, however many locks it had.
    if (it->second->locks > 0) --stats_.lockedBuffers;
    --stats_.bufferCount;
    stats_.bufferBytes -= it->second->size;
    buffers_.erase(it);
    return true;
}

}  // namespace host_core
