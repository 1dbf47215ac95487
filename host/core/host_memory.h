// The host's memory services: handles (small movable blocks) and buffers (large blocks), with accounting,
// an optional limit and an optional injected failure, so that a module's out-of-memory paths can be run on
// purpose.
//
// Handles and buffers are opaque to the module. Every operation checks its argument against the live blocks,
// so a stale or foreign pointer from a module is counted as an invalid call instead of crashing the host.
//
//   HostMemory& memory = session.memory();
//   memory.SetLimit(64 << 20);          // live handle + buffer bytes may not exceed 64 MiB
//   memory.FailNthAllocation(3);        // the 3rd allocation from now fails (then allocation works again)
//   ... run ...
//   MemoryStats s = memory.Stats();     // s.bufferCount == 0: the module released every buffer
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace host_core {

enum class AllocationKind { kAny, kHandle, kBuffer };

struct MemoryStats {
    int64_t handleCount = 0;        // live handles
    int64_t handleBytes = 0;        // bytes of the live handles
    int64_t bufferCount = 0;        // live buffers
    int64_t bufferBytes = 0;        // bytes of the live buffers
    int64_t lockedBuffers = 0;      // live buffers that are locked
    int64_t peakBytes = 0;          // highest handleBytes + bufferBytes so far
    int64_t peakBufferBytes = 0;    // highest bufferBytes so far
    int64_t handleAllocations = 0;  // successful handle allocations so far
    int64_t bufferAllocations = 0;  // successful buffer allocations so far
    int64_t failedAllocations = 0;  // allocations refused (limit, injected failure, exhausted heap, bad size)
    int64_t invalidCalls = 0;       // operations on unknown, freed or wrongly unlocked blocks

    int64_t liveBytes() const { return handleBytes + bufferBytes; }
};

class HostMemory {
  public:
    HostMemory();
    ~HostMemory();
    HostMemory(const HostMemory&) = delete;
    HostMemory& operator=(const HostMemory&) = delete;

    // Limit of the live handle and buffer bytes together; nullopt removes it. Allocations that would cross it
    // fail. Blocks already allocated stay valid.
    void SetLimit(std::optional<int64_t> bytes) { limit_ = bytes; }
    std::optional<int64_t> limit() const { return limit_; }

    // The n-th allocation of the given kind counted from this call fails (n >= 1); 0 disables. Only one
    // failure is injected per call of this function. Host-internal allocations are never counted.
    void FailNthAllocation(int64_t n, AllocationKind kind = AllocationKind::kAny);
    // Allocations of that kind seen since the last FailNthAllocation (or since construction).
    int64_t allocationsSinceArm() const { return attemptsSinceArm_; }

    // Fill new blocks with 0xFF bytes (NaN as floats) instead of leaving them as the heap gives them, to
    // expose a module that reads memory it never wrote. Off by default.
    void SetScribble(bool on) { scribble_ = on; }

    // Bytes the module could still get: the limit minus the live bytes, or `unlimitedSpace` without limit.
    int64_t AvailableBytes(int64_t unlimitedSpace) const;

    // Handles. `hostInternal` allocations (descriptors the host hands in) bypass the limit and the injected
    // failure. NewHandle returns null on failure; a negative size fails.
    void* NewHandle(int64_t size, bool hostInternal = false);
    bool DisposeHandle(void* handle);
    void* LockHandle(void* handle);  // null for an unknown handle
    bool UnlockHandle(void* handle);
    int64_t HandleSize(void* handle) const;  // -1 for an unknown handle
    bool IsHandle(const void* handle) const;
    // The bytes of a live handle without locking it (the host's own access); null for an unknown handle.
    unsigned char* HandleData(const void* handle) const;

    // Buffers: allocate gives an id (null on failure), lock gives the address (null for an unknown id).
    void* AllocateBuffer(int64_t size);
    void* LockBuffer(void* id);
    bool UnlockBuffer(void* id);
    bool FreeBuffer(void* id);

    MemoryStats Stats() const { return stats_; }
    // Counts an invalid call made by the module (the services use it for arguments they reject).
    void CountInvalidCall() { ++stats_.invalidCalls; }

  private:
    struct Block {
        std::unique_ptr<unsigned char[]> bytes;
        int64_t size = 0;
        int32_t locks = 0;
    };

    bool Admit(int64_t size, AllocationKind kind, bool hostInternal);
    void* AllocateBlock(int64_t size, AllocationKind kind, bool hostInternal);
    std::unique_ptr<Block> MakeBlock(int64_t size);
    void UpdatePeaks();

    std::unordered_map<const void*, std::unique_ptr<Block>> handles_;
    std::unordered_map<const void*, std::unique_ptr<Block>> buffers_;
    std::optional<int64_t> limit_;
    int64_t failAt_ = 0;
    AllocationKind failKind_ = AllocationKind::kAny;
    int64_t attemptsSinceArm_ = 0;
    bool scribble_ = false;
    MemoryStats stats_;
};

}  // namespace host_core
