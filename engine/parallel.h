// Threads for the engine stages. Work is split into tasks whose results do not depend on which thread
// runs them or in which order, so every thread count gives the same bits; sums whose order matters are
// never split across tasks.
#pragma once

#include <cstdint>
#include <functional>

// Threads the stages use: the count set by SetEngineThreadCount, else the TM_THREADS environment variable,
// else the machine's cores. Always at least 1.
int32_t EngineThreadCount();

// 0 returns to the automatic count. Affects stages started afterwards.
void SetEngineThreadCount(int32_t threads);

// Keeps up to `threads` - 1 worker threads for the lifetime of the object, for the ParallelFor calls made on
// this thread meanwhile. A worker starts the first time a call has a task for it, and sleeps between calls
// after a short spin; the destructor joins them, so no thread outlives the stage that made the scope.
// Without a scope ParallelFor runs its tasks on the calling thread.
class ParallelScope {
  public:
    // threads = 0 takes EngineThreadCount(). Fewer threads than asked are used when the system refuses
    // to start more; never fails.
    explicit ParallelScope(int32_t threads = 0);
    ~ParallelScope();
    ParallelScope(const ParallelScope&) = delete;
    ParallelScope& operator=(const ParallelScope&) = delete;

    struct Pool;

  private:
    Pool* pool_ = nullptr;
    Pool* outer_ = nullptr;
    int32_t outerWorker_ = 0;
};

// Threads available to ParallelFor on this thread right now (1 without a scope).
int32_t ParallelWidth();

// The thread running the current task: 0 for the thread that made the scope, 1 .. ParallelWidth() - 1 for
// its workers. For state a task keeps per thread (caches, counters), never for results.
int32_t ParallelWorker();

// Calls task(i) once for every i in [0, count), spread over the current scope's threads, and returns when
// all have finished. Only as many workers are woken as there are tasks beside the caller's, so the work's
// size chooses the threads. Tasks must not throw and must not depend on each other's order.
void ParallelFor(int64_t count, const std::function<void(int64_t)>& task);

// Splits [0, total) into `parts` contiguous ranges of nearly equal length; range k is [first, end).
struct IndexRange {
    int64_t first;
    int64_t end;
};
constexpr IndexRange SplitRange(int64_t total, int64_t parts, int64_t k) {
    return IndexRange{total * k / parts, total * (k + 1) / parts};
}

// Parts for splitting `count` items among the threads, each part at least `grain` items (except under
// SetParallelFineGrain): between 1 and ParallelWidth().
int64_t ParallelParts(int64_t count, int64_t grain);

// Tests only: when on, work is split as finely as the threads allow whatever its size, so that small
// images take the threaded paths.
void SetParallelFineGrain(bool on);
bool ParallelFineGrain();

// Sets `bytes` bytes at `data` to zero, in parallel for large blocks.
void ParallelZero(void* data, int64_t bytes);

// Runs body(first, end) over [0, total) in chunks of roughly `grain` indices, in parallel. For work that
// writes disjoint outputs per index.
void ParallelRanges(int64_t total, int64_t grain, const std::function<void(int64_t, int64_t)>& body);
