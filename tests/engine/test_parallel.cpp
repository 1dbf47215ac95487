// The pool: every task of every job runs once and its writes are seen when ParallelFor returns, whether the
// workers were spinning or asleep; threads start only for jobs with tasks for them and end with their scope;
// the thread index a task sees stays below the width its caller saw, however scopes and calls nest (the
// renderers size their per-thread caches and counters by it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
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

TEST(ParallelFor, EveryTaskOfEveryJobRunsOnceAndIsSeenByTheCaller) {
    constexpr int32_t kThreads = 6;
    // Fewer tasks than threads, exactly as many, more, and many more; runs back to back (workers still
    // spinning) and after pauses longer than the spin (workers asleep).
    const int64_t sizes[] = {1, 2, 3, kThreads - 1, kThreads, kThreads + 1, 4 * kThreads + 3, 1000};
    ParallelScope threads(kThreads);
    std::vector<int32_t> hits;  // plain ints: the caller must see each task's write when the job returns
    for (int32_t round = 0; round < 300; ++round) {
        for (const int64_t count : sizes) {
            hits.assign(static_cast<size_t>(count), 0);
            std::atomic<int64_t> outside{0};
            ParallelFor(count, [&](int64_t i) {
                if (i < 0 || i >= count) {
                    ++outside;
                } else {
                    ++hits[static_cast<size_t>(i)];
                }
            });
            int64_t wrong = outside;
            for (const int32_t h : hits) wrong += h != 1;
            ASSERT_EQ(wrong, 0) << count << " tasks, round " << round;
        }
        if (round % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

#ifdef __linux__
int64_t ThreadsOfThisProcess() {
    int64_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The count once it has held still for 20 ms: a joined thread can stay listed for a moment while the system
// finishes its exit.
int64_t SettledThreads() {
    int64_t n = ThreadsOfThisProcess();
    for (int still = 0, tries = 0; still < 20 && tries < 5000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t m = ThreadsOfThisProcess();
        still = m == n ? still + 1 : 0;
        n = m;
    }
    return n;
}

TEST(ParallelScope, StartsThreadsOnlyForTasksAndJoinsThemAtItsEnd) {
    const int64_t before = SettledThreads();
    {
        ParallelScope threads(8);
        EXPECT_EQ(ParallelWidth(), 8);
        EXPECT_EQ(ThreadsOfThisProcess(), before);  // none before a job needs them
        ParallelFor(3, [](int64_t) {});
        EXPECT_EQ(ThreadsOfThisProcess(), before + 2);  // the caller takes one of the three tasks
        ParallelFor(100, [](int64_t) {});
        EXPECT_EQ(ThreadsOfThisProcess(), before + 7);
    }
    EXPECT_EQ(SettledThreads(), before);
}
#endif

}  // namespace
