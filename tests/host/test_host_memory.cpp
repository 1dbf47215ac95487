// The host's handle and buffer services: accounting, the limit and the injected failure.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/core/host_memory.h"

namespace host_core {
namespace {

// The current figures fall back to zero once the blocks are released, while peaks and allocation
// totals stay. The common peak of 4100 is 100 bytes of handles plus 4000 bytes of buffers; the
// empty handle counts as a handle but adds no bytes.
TEST(HostMemory, AccountsLiveBlocksAndPeaks) {
    HostMemory m;
    void* h1 = m.NewHandle(100);
    void* h2 = m.NewHandle(0);
    void* b1 = m.AllocateBuffer(1000);
    void* b2 = m.AllocateBuffer(3000);
    ASSERT_TRUE(h1 && h2 && b1 && b2);
    EXPECT_NE(h1, h2);
    MemoryStats s = m.Stats();
    EXPECT_EQ(s.handleCount, 2);
    EXPECT_EQ(s.handleBytes, 100);
    EXPECT_EQ(s.bufferCount, 2);
    EXPECT_EQ(s.bufferBytes, 4000);
    EXPECT_EQ(s.peakBytes, 4100);
    EXPECT_EQ(m.HandleSize(h1), 100);
    EXPECT_EQ(m.HandleSize(h2), 0);
    EXPECT_NE(m.LockHandle(h2), nullptr);  // even an empty handle locks

    ASSERT_NE(m.LockBuffer(b2), nullptr);
    EXPECT_EQ(m.Stats().lockedBuffers, 1);
    EXPECT_TRUE(m.FreeBuffer(b2));  // freeing a locked buffer is allowed and ends the lock
    EXPECT_TRUE(m.FreeBuffer(b1));
    EXPECT_TRUE(m.DisposeHandle(h1));
    EXPECT_TRUE(m.DisposeHandle(h2));
    s = m.Stats();
    // None of these figures should be negative, so one sum compared with zero checks them
    // together.
    EXPECT_EQ(s.handleCount + s.bufferCount + s.liveBytes() + s.lockedBuffers, 0);
    EXPECT_EQ(s.peakBytes, 4100);
    EXPECT_EQ(s.peakBufferBytes, 4000);
    EXPECT_EQ(s.handleAllocations, 2);
    EXPECT_EQ(s.bufferAllocations, 2);
    EXPECT_EQ(s.invalidCalls, 0);
}

// Unlocking must neither move nor clear a block, because callers lock it again later and expect
// their data. HandleData gives the same address as a lock, without being one.
TEST(HostMemory, BlocksKeepTheirContentsAcrossLocks) {
    HostMemory m;
    void* h = m.NewHandle(16);
    void* b = m.AllocateBuffer(16);
    auto* hp = static_cast<unsigned char*>(m.LockHandle(h));
    auto* bp = static_cast<unsigned char*>(m.LockBuffer(b));
    std::memset(hp, 7, 16);
    std::memset(bp, 9, 16);
    m.UnlockHandle(h);
    m.UnlockBuffer(b);
    auto* hp2 = static_cast<unsigned char*>(m.LockHandle(h));
    auto* bp2 = static_cast<unsigned char*>(m.LockBuffer(b));
    EXPECT_EQ(hp2, m.HandleData(h));
    EXPECT_EQ(std::vector<unsigned char>(hp2, hp2 + 16), std::vector<unsigned char>(16, 7));
    EXPECT_EQ(std::vector<unsigned char>(bp2, bp2 + 16), std::vector<unsigned char>(16, 9));
}

TEST(HostMemory, LimitCountsHandlesAndBuffersTogether) {
    HostMemory m;
    m.SetLimit(1000);
    // The argument is the answer to give when there is no limit: 1000 is reported here, but 123
    // once the limit is lifted below.
    EXPECT_EQ(m.AvailableBytes(123), 1000);
    void* h = m.NewHandle(400);
    ASSERT_NE(h, nullptr);
    // The refused request must leave the accounting untouched. If its 601 bytes were counted, the
    // next request for 600 would fail as well.
    EXPECT_EQ(m.AllocateBuffer(601), nullptr);  // 400 + 601 > 1000
    void* b = m.AllocateBuffer(600);            // exactly at the limit
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(m.AvailableBytes(123), 0);
    EXPECT_EQ(m.NewHandle(1), nullptr);
    m.FreeBuffer(b);
    EXPECT_NE(m.NewHandle(1), nullptr);
    // The refusals so far are the buffer of 601 bytes and the handle requested at the full limit.
    // The handle made after FreeBuffer fits, at 400 + 1 bytes.
    EXPECT_EQ(m.Stats().failedAllocations, 2);
    m.SetLimit(std::nullopt);
    EXPECT_EQ(m.AvailableBytes(123), 123);
    EXPECT_NE(m.AllocateBuffer(5000), nullptr);
    EXPECT_EQ(m.NewHandle(-1), nullptr);  // a negative size never succeeds
}

TEST(HostMemory, FailsTheNthAllocationOfTheChosenKindOnce) {
    enum Op { H, B };
    struct Case {
        AllocationKind kind;
        int64_t n;
        std::vector<Op> ops;
        int failingIndex;  // -1: none fails
    };
    // Only allocations of the chosen kind advance the count. For kBuffer with n = 2, the buffers
    // in H B H B B are at indexes 1, 3 and 4, so index 3 fails and index 4 succeeds again. With n
    // = 0 nothing is armed.
    const Case cases[] = {
        {AllocationKind::kAny, 1, {H, B, H}, 0},
        {AllocationKind::kAny, 3, {H, B, B, H}, 2},
        {AllocationKind::kBuffer, 2, {H, B, H, B, B}, 3},
        {AllocationKind::kHandle, 2, {B, H, B, H, H}, 3},
        {AllocationKind::kAny, 5, {H, B}, -1},
        {AllocationKind::kAny, 0, {H, B}, -1},
    };
    for (const Case& c : cases) {
        HostMemory m;
        m.FailNthAllocation(c.n, c.kind);
        for (int i = 0; i < static_cast<int>(c.ops.size()); ++i) {
            void* p = c.ops[i] == H ? m.NewHandle(8) : m.AllocateBuffer(8);
            EXPECT_EQ(p == nullptr, i == c.failingIndex) << "case n=" << c.n << " op " << i;
        }
        EXPECT_EQ(m.Stats().failedAllocations, c.failingIndex >= 0 ? 1 : 0);
    }
    // Host-internal handles are neither counted nor failed.
    HostMemory m;
    // Both the zero limit and the armed failure would stop a counted allocation, so the success of
    // the internal handle shows that it bypasses the two. The ordinary handle afterwards is
    // refused.
    m.SetLimit(0);
    m.FailNthAllocation(1);
    EXPECT_NE(m.NewHandle(64, /*hostInternal=*/true), nullptr);
    EXPECT_EQ(m.allocationsSinceArm(), 0);
    EXPECT_EQ(m.NewHandle(1), nullptr);
}

TEST(HostMemory, CountsCallsOnUnknownOrReleasedBlocks) {
    HostMemory m;
    int notABlock = 0;
    void* h = m.NewHandle(8);
    void* b = m.AllocateBuffer(8);
    // A live handle that is not locked also makes the unlock invalid, so the count covers misuse
    // of good handles and not just unknown addresses.
    EXPECT_FALSE(m.UnlockHandle(h));  // never locked
    EXPECT_TRUE(m.DisposeHandle(h));
    EXPECT_FALSE(m.DisposeHandle(h));  // twice
    EXPECT_EQ(m.LockHandle(h), nullptr);
    EXPECT_EQ(m.HandleSize(h), -1);
    EXPECT_TRUE(m.FreeBuffer(b));
    EXPECT_EQ(m.LockBuffer(b), nullptr);
    EXPECT_FALSE(m.UnlockBuffer(b));
    EXPECT_FALSE(m.FreeBuffer(&notABlock));
    EXPECT_FALSE(m.IsHandle(&notABlock));
    // The six are the unlock without a lock, the second dispose, the lock of the released handle,
    // the lock and unlock of the released buffer, and the free of an address that was never a
    // block.
    EXPECT_EQ(m.Stats().invalidCalls, 6);  // HandleSize and IsHandle only ask
}

TEST(HostMemory, ScribbleFillsNewBlocks) {
    HostMemory m;
    // Filling new memory with 0xFF exposes code that expects zeroes: four such bytes read as a
    // float are a NaN, which spreads through later arithmetic. Buffers and handles are both
    // filled.
    m.SetScribble(true);
    auto* p = static_cast<unsigned char*>(m.LockBuffer(m.AllocateBuffer(32)));
    EXPECT_EQ(std::vector<unsigned char>(p, p + 32), std::vector<unsigned char>(32, 0xFF));
    auto* q = m.HandleData(m.NewHandle(5));
    EXPECT_EQ(std::vector<unsigned char>(q, q + 5), std::vector<unsigned char>(5, 0xFF));
}

}  // namespace
}  // namespace host_core
