// A small pool of std::threads created and joined within one stage: a module must leave no thread running
// when it returns to its host, and the same code runs in both builds without a further library.
#include "engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace

// Waits briefly by spinning before sleeping: the solver hands out work hundreds of times per run, and a
// sleeping thread takes tens of microseconds to wake.
template <typename Ready>
bool SpinUntil(Ready ready) {
    for (int i = 0; i < 2000; ++i) {
        if (ready()) return true;
        if (i >= 64) std::this_thread::yield();
    }
    return ready();
}

struct ParallelScope::Pool {
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    // The job of the current generation, published by the generation's increment.
    const std::function<void(int64_t)>* task = nullptr;
    int64_t count = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> generation{0};
    std::atomic<int32_t> busy{0};  // workers still inside the current generation
    std::atomic<bool> stopping{false};
    bool running = false;  // a task that calls ParallelFor again runs its inner tasks itself

    void RunTasks() {
        for (;;) {
            const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            (*task)(i);
        }
    }

    void WorkerLoop() {
        int64_t seen = 0;
        const auto ready = [&] {
            return stopping.load(std::memory_order_acquire) ||
                   generation.load(std::memory_order_acquire) != seen;
        };
        for (;;) {
            if (!SpinUntil(ready)) {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, ready);
            }
            if (stopping.load(std::memory_order_acquire)) return;
            seen = generation.load(std::memory_order_acquire);
            RunTasks();
            if (busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex);
                done.notify_one();
            }
        }
    }

    void Run(int64_t n, const std::function<void(int64_t)>& job) {
        running = true;
        task = &job;
        count = n;
        next.store(0, std::memory_order_relaxed);
        busy.store(static_cast<int32_t>(workers.size()), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex);
            generation.fetch_add(1, std::memory_order_acq_rel);
        }
        wake.notify_all();
        RunTasks();
        const auto finished = [&] { return busy.load(std::memory_order_acquire) == 0; };
        if (!SpinUntil(finished)) {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, finished);
        }
        task = nullptr;
        running = false;
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping.store(true, std::memory_order_release);
        }
        wake.notify_all();
        for (std::thread& worker : workers) worker.join();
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
    // Without room for a pool or its threads the stage runs on the calling thread, with the same result.
    Pool* pool = nullptr;
    try {
        pool = new Pool();
        pool->workers.reserve(static_cast<size_t>(threads - 1));
        for (int32_t t = 1; t < threads; ++t) {
            pool->workers.emplace_back([pool, t] {
                tWorker = t;
                pool->WorkerLoop();
            });
        }
    } catch (...) {
        // Fewer threads than asked: the ones that started are used.
    }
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
    return tCurrentPool == nullptr ? 1 : static_cast<int32_t>(tCurrentPool->workers.size()) + 1;
}

int32_t ParallelWorker() {
    return tWorker;
}

void ParallelFor(int64_t count, const std::function<void(int64_t)>& task) {
    if (count <= 0) return;
    ParallelScope::Pool* pool = tCurrentPool;
    if (pool == nullptr || pool->workers.empty() || pool->running || count == 1) {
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
