// The thread index a task sees stays below the width its caller saw, however scopes and calls nest: the
// renderers size their per-thread caches and counters by it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/parallel.h"

namespace {

// Runs `count` tasks after reading the width, and counts the tasks whose index does not fit it.
int64_t MisfitsOf(int64_t count, std::atomic<int64_t>& ran, const std::function<void()>& inner = {}) {
    const int32_t width = ParallelWidth();
    std::atomic<int64_t> misfits{0};
    ParallelFor(count, [&](int64_t) {
        const int32_t worker = ParallelWorker();
        if (worker < 0 || worker >= width) ++misfits;
        ++ran;
        if (inner) inner();
    });
    return misfits;
}

TEST(ParallelWorker, IndexesFitTheWidthInEveryNesting) {
    std::atomic<int64_t> ran{0};
    std::atomic<int64_t> misfits{0};
    // Without a scope, in a scope, in calls nested inside its tasks and in a scope opened inside a task.
    misfits += MisfitsOf(10, ran);
    {
        ParallelScope threads(5);
        EXPECT_GT(ParallelWidth(), 1);
        misfits += MisfitsOf(200, ran, [&] {
            misfits += MisfitsOf(3, ran);
            ParallelScope inner(3);
            misfits += MisfitsOf(4, ran);
        });
        misfits += MisfitsOf(50, ran);
    }
    misfits += MisfitsOf(10, ran);
    EXPECT_EQ(ran.load(), 10 + 200 * (1 + 3 + 4) + 50 + 10);
    EXPECT_EQ(misfits.load(), 0);
}

}  // namespace
