// A small pool of std::threads started and joined within one stage: a module must leave no thread running
// when it returns to its host, and the same code runs in both builds without a further library. Waiting
// threads sleep after a short spin, so that other programs sharing the cores are not starved by it and a
// busy machine does not leave the caller waiting for threads that have nothing to do.
#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#endif

namespace {

std::atomic<int32_t> gThreadOverride{0};
std::atomic<bool> gFineGrain{false};
thread_local ParallelScope::Pool* tCurrentPool = nullptr;
thread_local int32_t tWorker = 0;  // 0 on every thread but a pool's workers

constexpr int32_t kMaxThreads = 256;

int32_t EnvironmentThreads() {
    const char* text = std::getenv("TM_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 1) return 0;
    return static_cast<int32_t>(std::min<long>(n, kMaxThreads));
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    _mm_pause();
#endif
}

// How long a waiting thread spins before it sleeps. The solver hands out work hundreds of times per run, a
// few microseconds apart, and a sleeping thread takes tens of microseconds to wake; longer spins would
// take cores from other programs when the work is sparse.
constexpr std::chrono::microseconds kSpinTime{50};

// Spins until ready() or the spin time has passed; returns ready().
template <typename Ready>
bool SpinUntil(Ready ready) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 1;; ++i) {
        if (ready()) return true;
        CpuRelax();
        if (i % 32 == 0 && std::chrono::steady_clock::now() - start >= kSpinTime) return ready();
    }
}

// A thread's place to sleep until a condition on atomics holds, after a bounded spin. Whoever makes the
// condition true calls Wake() after its change: the sleeper's flag and the waker's change are both
// sequentially consistent, so either the sleeper sees the change or the waker sees the flag.
struct Sleeper {
    std::atomic<bool> sleeping{false};
    std::mutex mutex;
    std::condition_variable wake;

    template <typename Ready>
    void Wait(Ready ready) {
        if (SpinUntil(ready)) return;
        sleeping.store(true);
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, ready);
        }
        sleeping.store(false, std::memory_order_relaxed);
    }

    void Wake() {
        if (!sleeping.load()) return;
        std::lock_guard<std::mutex> lock(mutex);
        wake.notify_one();
    }
};

// Tasks a single job hands out: their index shares a word with the job's generation.
constexpr int64_t kMaxJobTasks = int64_t{0xffffffff};
constexpr uint64_t kIndexMask = 0xffffffffu;

}  // namespace

// The calling thread publishes one job at a time and wakes only as many workers as the job has tasks for,
// starting threads the first time they are needed, so that small work neither waits for nor starts threads
// it cannot use. Tasks are claimed from a word holding the job's generation and the next index: a claim is
// a compare-and-swap on it, so a worker holding another job's fields can never run a task with them, and
// the caller waits only for the tasks to finish, never for a worker to notice that there is nothing left.
struct ParallelScope::Pool {
    struct alignas(64) Worker {
        std::atomic<uint32_t> posted{0};  // the last generation this worker was asked to help with
        Sleeper sleeper;
        std::thread thread;
    };

    const int32_t width;  // the calling thread and its workers
    std::unique_ptr<Worker[]> workers;
    int32_t started = 0;  // workers 1..started have threads
    bool startFailed = false;
    uint32_t generation = 0;
    bool running = false;  // a task that calls ParallelFor again runs its inner tasks itself

    // The current job, valid for a claim made on the word of its generation.
    std::atomic<const std::function<void(int64_t)>*> task{nullptr};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> offset{0};
    alignas(64) std::atomic<uint64_t> claim{0};  // generation << 32 | next index
    alignas(64) std::atomic<int64_t> finished{0};
    Sleeper caller;
    std::atomic<bool> stopping{false};

    Pool(int32_t threads, std::unique_ptr<Worker[]> slots) : width(threads), workers(std::move(slots)) {}

    // Runs tasks of the current job until none is left and adds them to the finished ones.
    void RunTasks() {
        uint64_t c = claim.load(std::memory_order_acquire);
        int64_t ran = 0;
        int64_t n = 0;
        for (;;) {
            const std::function<void(int64_t)>* job = task.load(std::memory_order_acquire);
            n = count.load(std::memory_order_acquire);
            const int64_t base = offset.load(std::memory_order_acquire);
            const int64_t i = static_cast<int64_t>(c & kIndexMask);
            if (i >= n) break;
            // Fails when another thread took the index or a newer job has begun: c then holds the word now.
            if (!claim.compare_exchange_weak(c, c + 1, std::memory_order_acquire)) continue;
            (*job)(base + i);
            ++ran;
            ++c;
        }
        // A job cannot end while this thread holds tasks of it unreported, so these count for the job whose
        // count was read last.
        if (ran > 0 && finished.fetch_add(ran) + ran >= n) caller.Wake();
    }

    void WorkerLoop(Worker& self) {
        uint32_t seen = 0;
        for (;;) {
            self.sleeper.Wait([&] { return self.posted.load() != seen; });
            seen = self.posted.load(std::memory_order_relaxed);
            if (stopping.load(std::memory_order_acquire)) return;
            RunTasks();
        }
    }

    // Asks worker t (1-based) to help with the current job, starting its thread if it has none.
    void Post(int32_t t) {
        while (started < t && !startFailed) {
            const int32_t next = started + 1;
            try {
                workers[next - 1].thread = std::thread([this, next] {
                    tWorker = next;
                    WorkerLoop(workers[next - 1]);
                });
                started = next;
            } catch (...) {
                // The system refuses further threads: the ones that started share the work.
                startFailed = true;
            }
        }
        if (t > started) return;
        Worker& w = workers[t - 1];
        w.posted.store(generation);
        w.sleeper.Wake();
    }

    void RunJob(int64_t base, int64_t n, const std::function<void(int64_t)>& job) {
        ++generation;
        // The last job's word is retired first: a worker that reads any of the new fields below with the
        // old word in hand then fails its claim instead of taking a task past the old job's end.
        claim.store(uint64_t{generation} << 32 | kIndexMask, std::memory_order_relaxed);
        task.store(&job, std::memory_order_release);
        count.store(n, std::memory_order_release);
        offset.store(base, std::memory_order_release);
        finished.store(0, std::memory_order_relaxed);
        claim.store(uint64_t{generation} << 32, std::memory_order_release);
        const int64_t helpers = std::min<int64_t>(n - 1, width - 1);
        for (int32_t t = 1; t <= helpers; ++t) Post(t);
        RunTasks();
        caller.Wait([&] { return finished.load() >= n; });
    }

    void Run(int64_t n, const std::function<void(int64_t)>& job) {
        running = true;
        for (int64_t base = 0; base < n; base += kMaxJobTasks)
            RunJob(base, std::min(n - base, kMaxJobTasks), job);
        running = false;
    }

    void Stop() {
        stopping.store(true, std::memory_order_release);
        ++generation;
        for (int32_t t = 1; t <= started; ++t) {
            workers[t - 1].posted.store(generation);
            workers[t - 1].sleeper.Wake();
        }
        for (int32_t t = 1; t <= started; ++t) workers[t - 1].thread.join();
    }
};

int32_t EngineThreadCount() {
    const int32_t set = gThreadOverride.load(std::memory_order_relaxed);
    if (set > 0) return set;
    const int32_t env = EnvironmentThreads();
    if (env > 0) return env;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int32_t>(std::min<unsigned>(cores, kMaxThreads));
}

void SetEngineThreadCount(int32_t threads) {
    gThreadOverride.store(std::clamp(threads, 0, kMaxThreads), std::memory_order_relaxed);
}

ParallelScope::ParallelScope(int32_t threads) {
    outer_ = tCurrentPool;
    if (threads <= 0) threads = EngineThreadCount();
    // A nested scope shares the outer one's threads.
    if (outer_ != nullptr || threads <= 1) return;
    // Threads start when a job first has tasks for them. Without room for a pool the stage runs on the
    // calling thread, with the same result.
    std::unique_ptr<Pool::Worker[]> workers(new (std::nothrow)
                                                Pool::Worker[static_cast<size_t>(threads - 1)]);
    if (workers == nullptr) return;
    Pool* pool = new (std::nothrow) Pool(threads, std::move(workers));
    if (pool == nullptr) return;
    pool_ = pool;
    tCurrentPool = pool;
    // This thread is worker 0 of its own pool, even when it is a worker of another one.
    outerWorker_ = tWorker;
    tWorker = 0;
}

ParallelScope::~ParallelScope() {
    if (pool_ == nullptr) return;
    pool_->Stop();
    tCurrentPool = outer_;
    tWorker = outerWorker_;
    delete pool_;
}

int32_t ParallelWidth() {
    return tCurrentPool == nullptr ? 1 : tCurrentPool->width;
}

int32_t ParallelWorker() {
    return tWorker;
}

void ParallelFor(int64_t count, const std::function<void(int64_t)>& task) {
    if (count <= 0) return;
    ParallelScope::Pool* pool = tCurrentPool;
    if (pool == nullptr || pool->running || count == 1) {
        // A pool's worker without a scope of its own sees a width of 1: its tasks here are worker 0's.
        const int32_t worker = tWorker;
        if (pool == nullptr) tWorker = 0;
        for (int64_t i = 0; i < count; ++i) task(i);
        tWorker = worker;
        return;
    }
    pool->Run(count, task);
}

void SetParallelFineGrain(bool on) {
    gFineGrain.store(on, std::memory_order_relaxed);
}
bool ParallelFineGrain() {
    return gFineGrain.load(std::memory_order_relaxed);
}

int64_t ParallelParts(int64_t count, int64_t grain) {
    const int64_t per = ParallelFineGrain() ? 1 : std::max<int64_t>(grain, 1);
    return std::max<int64_t>(1, std::min<int64_t>(ParallelWidth(), count / per));
}

void ParallelZero(void* data, int64_t bytes) {
    auto* first = static_cast<unsigned char*>(data);
    ParallelRanges(bytes, int64_t{1} << 20,
                   [&](int64_t a, int64_t b) { std::memset(first + a, 0, static_cast<size_t>(b - a)); });
}

void ParallelRanges(int64_t total, int64_t grain, const std::function<void(int64_t, int64_t)>& body) {
    if (total <= 0) return;
    if (ParallelFineGrain()) grain = 1;
    const int64_t width = ParallelWidth();
    // A few chunks per thread even out uneven rows; tiny jobs stay on the calling thread.
    int64_t chunks =
        std::min<int64_t>(width * 4, (total + std::max<int64_t>(grain, 1) - 1) / std::max<int64_t>(grain, 1));
    if (width == 1 || chunks <= 1) {
        body(0, total);
        return;
    }
    ParallelFor(chunks, [&](int64_t k) {
        const IndexRange r = SplitRange(total, chunks, k);
        if (r.first < r.end) body(r.first, r.end);
    });
}
