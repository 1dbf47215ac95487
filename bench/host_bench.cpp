// The host core's own work on a 24-megapixel float RGB document (6000 x 4000 x 3, 288 MB): making the
// zero-filled document, on one thread and on every core (TM_THREADS as the host reads it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/core/document.h"
#include "interface/plugin_types.h"

namespace {

void BM_NewDocument(benchmark::State& state) {
    const std::string threads = std::to_string(state.range(0));
    if (state.range(0) > 0) {
        setenv("TM_THREADS", threads.c_str(), 1);
    } else {
        unsetenv("TM_THREADS");
    }
    // Only the making is timed: giving the pages back is the same either way.
    for (auto _ : state) {
        std::optional<host_core::Document> doc(std::in_place, 6000, 4000, 3, 32, kModeRGB96);
        benchmark::DoNotOptimize(doc->data());
        benchmark::ClobberMemory();
        state.PauseTiming();
        doc.reset();
        state.ResumeTiming();
    }
    unsetenv("TM_THREADS");
    state.SetBytesProcessed(state.iterations() * int64_t{6000} * 4000 * 3 * 4);
}
BENCHMARK(BM_NewDocument)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
