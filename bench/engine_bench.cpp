// Time of each engine stage on a 24-megapixel synthetic HDR image (6000 x 4000), and of the preview run at
// its three sizes; BM_Plain... time the plain single-thread forms (tests/reference) beside them. Stages are
// called with the arguments of the filter run and the preview run at the default settings. Buffers are
// allocated once; a stage that consumes its input gets it back from a prepared copy while the timer is
// paused.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench/synthetic_scene.h"
#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "engine/tone_map.h"
#include "engine/vector_math.h"
#include "module/defaults.h"
#include "tests/reference/reference_stages.h"

namespace {

// These sizes drive the scene, the plans and the shared buffers together: 6000 x 4000 x 3 is 72
// million samples. MakeSyntheticScene writes three values per pixel, so kPlanes has to stay 3.
constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;
constexpr int32_t kPlanes = 3;
// The module's first-run defaults and the engine values it derives from them.
const ToneMappingParameters kDefaults = [] {
    // Value-initialised first, so a field that SetParameterDefaults leaves alone is zero and not
    // indeterminate.
    ToneMappingParameters p{};
    SetParameterDefaults(p, kDepthFloat32);
    return p;
}();
// This constant and the four below are computed at run time in the order they stand, so kDefaults
// must stay above this line and this line above its readers.
const ToneMapSettings kEngineDefaults = EngineSettings(kDefaults);
const int32_t kLightSmoothing = kEngineDefaults.extraLevels;
const int32_t kCompressionLevel = kEngineDefaults.compressionLevel;
const int32_t kMicrocontrast = kEngineDefaults.microcontrast;
const float kSmoothingOffset = kEngineDefaults.smoothingOffset;
constexpr size_t kPreviewBufferFloats = kPreviewWorkBufferBytes / sizeof(float);
// A fixed iteration count: without it the library repeats a stage until its own minimum time is
// reached, which is slow on the full-size document.
constexpr int kFullIterations = 3;

// kDefaults is filled for the float depth, so the render settings are derived afresh for the depth
// that is asked for.
RenderSettings DefaultSettings(int32_t depthKind) {
    ToneMappingParameters p{};
    SetParameterDefaults(p, depthKind);
    return RenderSettingsOf(p);
}

// The synthetic document in both depths, with the linearisation table of the 16-bit one.
struct Documents {
    // Members are initialised in the order they are declared, so floats must stay above samples16,
    // which is encoded from it.
    std::vector<float> floats = MakeSyntheticScene(kWidth, kHeight);
    std::vector<uint16_t> samples16 = MakeSyntheticScene16(floats);
    // 65537 entries, because indices 0 to 65536 are both included. The constructor body fills the
    // table after the members have their storage.
    std::vector<float> table = std::vector<float>(65537, 0.0f);
    Documents() { BuildLinearizationLut(0, 65536, table.data()); }
    const void* Samples(int32_t depthKind) const {
        return depthKind == kDepthFloat32 ? static_cast<const void*>(floats.data())
                                          : static_cast<const void*>(samples16.data());
    }
};

// Built on the first call and kept until the process ends. Call it once before a timed loop, or
// the making of the scene is counted in the first iteration.
const Documents& Docs() {
    static const Documents docs;
    return docs;
}

// Work buffers of the full-size run, shared by every full-size benchmark.
struct FullBuffers {
    PyramidPlan plan{};
    size_t entries = 0;
    std::vector<float> a, b, c;
    std::vector<float> outFloat;
    std::vector<uint16_t> out16;
    FullBuffers() {
        PlanPyramids(kWidth, kHeight, kLightSmoothing, 4, plan);
        // The size entries are set after PlanPyramids, so they hold the image size whatever the
        // planner left there. PreviewFixture::RunChain does the same at its own size.
        plan[kPlanWidth] = kWidth;
        plan[kPlanHeight] = kHeight;
        // One length serves all three buffers in all stages: the largest of the solver's total,
        // the attenuation's total and the pixel count. Each buffer therefore holds at least
        // 24,000,000 floats.
        entries = std::max(
            {size_t(plan[kPlanSolverTotal]), size_t(plan[kPlanAttenuationTotal]), size_t(kWidth) * kHeight});
        // Writing zeros also touches the pages of the buffers here, so that first writes do not
        // fall into a timed loop.
        a.assign(entries, 0.0f), b.assign(entries, 0.0f), c.assign(entries, 0.0f);
        outFloat.assign(size_t(kWidth) * kHeight * kPlanes, 0.0f);
        out16.assign(size_t(kWidth) * kHeight * kPlanes, 0);
    }
};

// The one instance is shared and its contents carry over from benchmark to benchmark, so a stage
// that reads a buffer as input must have that input put back first.
FullBuffers& Full() {
    static FullBuffers buffers;
    return buffers;
}

// Takes the padded size from the full-size plan and the samples of the wanted depth. The
// linearisation table is passed for both depths, so the two calls have the same form. A negative
// return means failure.
int32_t Extract(int32_t depthKind, LuminanceStats& stats, float* out) {
    const FullBuffers& f = Full();
    return ExtractLogLuminance(depthKind, kWidth, kHeight, f.plan[kPlanPaddedWidth],
                               f.plan[kPlanPaddedHeight], kPlanes, 0, stats, Docs().Samples(depthKind),
                               Docs().table.data(), out);
}

// The engine's stage or its plain single-thread form (tests/reference), with the same arguments.
using Attenuation = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, float, const PyramidPlan&,
                                LuminanceStats&, float*, float*, float*);
using Solver = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, float*,
                           float*, float*);

// The engine's stage at the document's own scale, as the plain form has it.
int32_t EngineAttenuation(int32_t depthKind, int32_t w, int32_t h, int32_t compressionLevel,
                          int32_t microcontrast, float smoothingOffset, const PyramidPlan& plan,
                          LuminanceStats& stats, float* a, float* b, float* c) {
    return AttenuateGradients(depthKind, w, h, compressionLevel, microcontrast, smoothingOffset, plan, stats,
                              a, b, c);
}

// Adds the default attenuation settings, so that callers vary just the depth, the size, the
// buffers and the form being timed. The statistics go in by non-const reference, hence callers
// that need the extracted values again pass a copy.
int32_t Attenuate(int32_t depthKind, const PyramidPlan& plan, int32_t w, int32_t h, LuminanceStats& stats,
                  float* a, float* b, float* c, Attenuation attenuate = EngineAttenuation) {
    return attenuate(depthKind, w, h, kCompressionLevel, kMicrocontrast, kSmoothingOffset, plan, stats, a, b,
                     c);
}

int32_t EngineSolver(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight, int32_t coarsestW,
                     int32_t coarsestH, int32_t total, int32_t levels, float* scratch, float* solution,
                     float* rhs) {
    return SolvePoisson(width, height, gridWidth, gridHeight, coarsestW, coarsestH, total, levels, scratch,
                        solution, rhs);
}

// Mind the buffer order: b goes in as scratch, c as the solution and a as the right-hand side. a
// holds the divergence on entry, and callers take the solved image from a afterwards.
int32_t Solve(const PyramidPlan& plan, int32_t w, int32_t h, float* a, float* b, float* c,
              Solver solve = EngineSolver) {
    return solve(w, h, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight], plan[kPlanSolverCoarsestW],
                 plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal], plan[kPlanSolverLevels], b, c, a);
}

// Each stage's input of the full-size run of one depth kind, from a real run of the earlier stages.
struct Prepared {
    // Stays false when a stage fails; the vectors filled up to then are kept but must not be used
    // as benchmark input.
    bool ok = false;
    // Two snapshots of the statistics: `extracted` is what the attenuation starts from,
    // `attenuated` is what the final rendering reads.
    LuminanceStats extracted{}, attenuated{};
    std::vector<float> logImage, divergence, solved;
};

// Runs extraction, attenuation and solver once per depth and copies the state between them, so
// that each stage can be timed alone on real input. It overwrites a, b and c of Full(), so callers
// restore their input after this call, not before.
const Prepared& Prepare(int32_t depthKind) {
    static std::map<int32_t, std::unique_ptr<Prepared>> cache;
    std::unique_ptr<Prepared>& slot = cache[depthKind];
    if (slot) return *slot;
    // The slot is filled before the stages run, so a failed preparation is remembered too: later
    // benchmarks of that depth see ok == false and skip without repeating the long run.
    slot = std::make_unique<Prepared>();
    Prepared& p = *slot;
    FullBuffers& f = Full();
    const size_t n = size_t(kWidth) * kHeight;
    // The shared buffers may hold the leftovers of an earlier benchmark; zeroing them makes the
    // prepared state independent of the order in which benchmarks run.
    std::fill(f.a.begin(), f.a.end(), 0.0f);
    if (Extract(depthKind, p.extracted, f.a.data()) < 0) return p;
    p.logImage.assign(f.a.begin(), f.a.begin() + n);
    // Attenuation gets its own copy, which leaves `extracted` as the starting point for the timed
    // attenuation runs.
    p.attenuated = p.extracted;
    std::fill(f.b.begin(), f.b.end(), 0.0f);
    std::fill(f.c.begin(), f.c.end(), 0.0f);
    if (Attenuate(depthKind, f.plan, kWidth, kHeight, p.attenuated, f.a.data(), f.b.data(), f.c.data()) < 0)
        return p;
    // The divergence is kept at the full buffer length, while logImage and `solved` keep the first
    // 24,000,000 values: the solver is given the padded grid, which can be larger than the image.
    p.divergence.assign(f.a.begin(), f.a.end());
    if (Solve(f.plan, kWidth, kHeight, f.a.data(), f.b.data(), f.c.data()) < 0) return p;
    p.solved.assign(f.a.begin(), f.a.begin() + n);
    p.ok = true;
    return p;
}

// Returns the vector maths to the widest set, as the engine chooses it.
void UseWidestSet() {
    for (const auto set : {vecmath::InstructionSet::kAvx512, vecmath::InstructionSet::kAvx2})
        if (vecmath::Use(set)) return;
}

// Restores `from` into the front of `to` with the timer stopped.
void Restore(benchmark::State& state, const std::vector<float>& from, std::vector<float>& to) {
    state.PauseTiming();
    std::copy(from.begin(), from.end(), to.begin());
    state.ResumeTiming();
}

// `pixels` is the count of one iteration; the library multiplies it by the iterations and divides
// by the time. 24,000,000 pixels at 0.1 s per iteration show as 240.
void SetPixels(benchmark::State& state, int64_t pixels) {
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(pixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BuildLinearizationLut(benchmark::State& state) {
    std::vector<float> table(65537, 0.0f);
    for (auto _ : state) {
        // DoNotOptimize keeps the returned value alive and ClobberMemory makes the table writes
        // count as observed; without them the compiler could drop work whose result is not read.
        benchmark::DoNotOptimize(BuildLinearizationLut(0, 65536, table.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildLinearizationLut)->Unit(benchmark::kMillisecond);

// No input is restored here: the stage reads the document's samples, and buffer a is its output.
void BM_ExtractLogLuminance(benchmark::State& state) {
    const int32_t depthKind = int32_t(state.range(0));
    // Makes the scene before the loop, since Extract would otherwise trigger it inside the first
    // timed iteration.
    Docs();
    FullBuffers& f = Full();
    for (auto _ : state) {
        LuminanceStats stats{};
        benchmark::DoNotOptimize(Extract(depthKind, stats, f.a.data()));
        benchmark::ClobberMemory();
    }
    state.SetLabel(depthKind == kDepthFloat32 ? "float" : "16-bit");
    SetPixels(state, int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_ExtractLogLuminance)
    ->Arg(kDepthFloat32)
    ->Arg(kDepth16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kFullIterations);

// The shared body of the engine and the plain benchmark: both get the same restored log image and
// the same statistics, so that their times can be compared directly.
void TimeAttenuation(benchmark::State& state, Attenuation attenuate) {
    const Prepared& p = Prepare(kDepthFloat32);
    // Leaving before the loop is what the library asks for after SkipWithError; the row is then
    // reported as an error and not as a time.
    if (!p.ok) return state.SkipWithError("the preparing run failed");
    FullBuffers& f = Full();
    for (auto _ : state) {
        Restore(state, p.logImage, f.a);
        // A new copy per iteration, so that each run starts from the extracted statistics and not
        // from those the run before it left behind.
        LuminanceStats stats = p.extracted;
        benchmark::DoNotOptimize(Attenuate(kDepthFloat32, f.plan, kWidth, kHeight, stats, f.a.data(),
                                           f.b.data(), f.c.data(), attenuate));
        benchmark::ClobberMemory();
    }
    SetPixels(state, int64_t(kWidth) * kHeight);
}

void BM_AttenuateGradients(benchmark::State& state) {
    TimeAttenuation(state, EngineAttenuation);
}
BENCHMARK(BM_AttenuateGradients)->Unit(benchmark::kMillisecond)->Iterations(kFullIterations);

// The plain forms run once: they take many times the engine's time.
void BM_PlainAttenuateGradients(benchmark::State& state) {
    TimeAttenuation(state, reference::AttenuateGradients);
}
BENCHMARK(BM_PlainAttenuateGradients)->Unit(benchmark::kMillisecond)->Iterations(1);

// The solver's counterpart of TimeAttenuation, fed with the divergence of the prepared float run.
// The solver leaves its result in the same buffer, hence the restore in each iteration.
void TimeSolver(benchmark::State& state, Solver solve) {
    const Prepared& p = Prepare(kDepthFloat32);
    if (!p.ok) return state.SkipWithError("the preparing run failed");
    FullBuffers& f = Full();
    for (auto _ : state) {
        Restore(state, p.divergence, f.a);
        benchmark::DoNotOptimize(Solve(f.plan, kWidth, kHeight, f.a.data(), f.b.data(), f.c.data(), solve));
        benchmark::ClobberMemory();
    }
    SetPixels(state, int64_t(kWidth) * kHeight);
}

void BM_SolvePoisson(benchmark::State& state) {
    TimeSolver(state, EngineSolver);
}
BENCHMARK(BM_SolvePoisson)->Unit(benchmark::kMillisecond)->Iterations(kFullIterations);

void BM_PlainSolvePoisson(benchmark::State& state) {
    TimeSolver(state, reference::SolvePoisson);
}
BENCHMARK(BM_PlainSolvePoisson)->Unit(benchmark::kMillisecond)->Iterations(1);

// Times the last stage at the depth in the benchmark's argument. The engine reads its arguments
// from one RenderInput, while the plain form takes them one by one, with both sample arrays and
// both outputs.
void TimeRenderFinal(benchmark::State& state, bool plain) {
    const int32_t depthKind = int32_t(state.range(0));
    const Prepared& p = Prepare(depthKind);
    if (!p.ok) return state.SkipWithError("the preparing run failed");
    FullBuffers& f = Full();
    const Documents& d = Docs();
    const RenderSettings settings = DefaultSettings(depthKind);
    // Both sample pointers are set whatever the depth. The structure holds pointers to `settings`
    // and to the cached statistics, so these must outlive the loop.
    const RenderInput in{.depth = DepthKind(depthKind),
                         .width = kWidth,
                         .height = kHeight,
                         .planes = kPlanes,
                         .samplesFloat = d.floats.data(),
                         .samples16 = d.samples16.data(),
                         .linearizationTable = d.table.data(),
                         .settings = &settings,
                         .outputGamma = OutputGamma(DepthKind(depthKind)),
                         .stats = &p.attenuated};
    void* output = depthKind == kDepthFloat32 ? static_cast<void*>(f.outFloat.data()) : f.out16.data();
    int32_t white = 0;
    for (auto _ : state) {
        // Rendering consumes the solved image in a; without this the second iteration would render
        // what the first one left there.
        Restore(state, p.solved, f.a);
        white =
            plain ? reference::RenderFinal(depthKind, kWidth, kHeight, kPlanes, 0, settings, in.outputGamma,
                                           p.attenuated, d.floats.data(), d.table.data(), d.samples16.data(),
                                           f.a.data(), f.outFloat.data(), f.out16.data())
                  : RenderFinal(in, 0, f.a.data(), output);
        // A negative return is an error code, any other the white level. The loop has to be left
        // at once after SkipWithError.
        if (white < 0) return state.SkipWithError("RenderFinal failed");
        benchmark::ClobberMemory();
    }
    // The scene's range and the white level show that the run tone-mapped a real range.
    state.counters["maxRatio"] = p.attenuated.maxRatio;
    state.counters["whiteLevel"] = white;
    state.SetLabel(depthKind == kDepthFloat32 ? "float" : "16-bit");
    SetPixels(state, int64_t(kWidth) * kHeight);
}

void BM_RenderFinal(benchmark::State& state) {
    TimeRenderFinal(state, false);
}
BENCHMARK(BM_RenderFinal)
    ->Arg(kDepthFloat32)
    ->Arg(kDepth16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kFullIterations);

void BM_PlainRenderFinal(benchmark::State& state) {
    TimeRenderFinal(state, true);
}
BENCHMARK(BM_PlainRenderFinal)
    ->Arg(kDepthFloat32)
    ->Arg(kDepth16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The whole document through the engine's chain, on the shared full-size buffers.
class BenchCaller final : public ToneMapCaller {
  public:
    // Hands out the buffers of Full() and refuses with a null pointer when one is too small. The
    // comparison is unsigned, so a negative byte count turns into a huge one and is refused as
    // well.
    float* Acquire(WorkBuffer which, int64_t bytes) override {
        std::vector<float>& v = which == WorkBuffer::kA   ? Full().a
                                : which == WorkBuffer::kB ? Full().b
                                                          : Full().c;
        return static_cast<size_t>(bytes) <= v.size() * sizeof(float) ? v.data() : nullptr;
    }
    // Nothing is freed: the buffers belong to Full() and serve the next run.
    void Release(WorkBuffer) override {}
    void Progress(int32_t) override {}
    // With no cancelling, an iteration covers the chain from end to end unless a stage fails.
    bool Cancelled() override { return false; }
};

void BM_ToneMapDocument(benchmark::State& state) {
    const int32_t depthKind = int32_t(state.range(0));
    const DepthKind depth = static_cast<DepthKind>(depthKind);
    // kDefaults belongs to the float depth, so its render part is replaced by that of the depth
    // being timed.
    ToneMapSettings settings = EngineSettings(kDefaults);
    settings.render = DefaultSettings(depthKind);
    DocumentPlan plan;
    // Planned once outside the loop, so the time is that of the chain alone. No input is restored
    // either, as the chain starts from the document's own samples.
    if (!PlanDocument(kWidth, kHeight, settings, plan)) return state.SkipWithError("no plan");
    FullBuffers& f = Full();
    void* out =
        depth == kDepthFloat32 ? static_cast<void*>(f.outFloat.data()) : static_cast<void*>(f.out16.data());
    const ImageSamples in{depth, kWidth, kHeight, kPlanes, Docs().Samples(depthKind)};
    BenchCaller caller;
    for (auto _ : state) {
        if (ToneMapDocument(plan, in, settings, out, caller) != ToneMapStatus::kOk)
            return state.SkipWithError("the chain failed");
        benchmark::ClobberMemory();
    }
    SetPixels(state, int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_ToneMapDocument)
    ->Arg(kDepthFloat32)
    ->Arg(kDepth16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The preview run of the float document at one preview size: its buffers and, for RenderPreview alone, the
// solved preview image and statistics.
struct PreviewFixture {
    int32_t width = 0, height = 0;
    PyramidPlan plan{};
    // Sized by the engine's fixed preview allowance and not by the plan, so the same length is
    // used for each preview size.
    std::vector<float> a = std::vector<float>(kPreviewBufferFloats, 0.0f);
    std::vector<float> b = std::vector<float>(kPreviewBufferFloats, 0.0f);
    std::vector<float> c = std::vector<float>(kPreviewBufferFloats, 0.0f);
    // 4 MiB, ample for the largest size used here: 1024 x 682 pixels at three bytes are 2,095,104
    // bytes.
    std::vector<uint8_t> display = std::vector<uint8_t>(4u << 20, 0);
    std::vector<int32_t> histogram = std::vector<int32_t>(256, 0);
    // A single entry, just enough for a valid pointer: the fixture works on the float document,
    // and the linearisation table belongs to the 16-bit one.
    std::vector<float> table = std::vector<float>(1, 0.0f);
    // A copy of the solved image, because BM_PreviewRun, BM_SmallPreview and the others write over
    // a of the same cached fixture.
    std::vector<float> solved;
    LuminanceStats stats{};
    bool ok = false;

    explicit PreviewFixture(int32_t size) {
        // The longer side takes the preview size; the shorter follows the side ratio.
        width = std::min(size, kWidth);
        // The fraction is cut off, not rounded: sizes 512, 768 and 1024 give 512 x 341, 768 x 512
        // and 1024 x 682.
        height = static_cast<int32_t>(width * (double(kHeight) / double(kWidth)));
        ok = RunChain(stats) >= 0;
        solved.assign(a.begin(), a.begin() + size_t(width) * height);
    }

    // The engine calls of a computing preview run, up to the solver.
    int32_t RunChain(LuminanceStats& s) {
        plan = PyramidPlan{};
        PlanPyramids(width, height, kLightSmoothing, 4, plan);
        plan[kPlanWidth] = width;
        plan[kPlanHeight] = height;
        s = LuminanceStats{};
        // Cleared before extraction, as b and c are before attenuation, so that nothing of an
        // earlier run reaches the stages.
        std::fill(a.begin(), a.end(), 0.0f);
        int32_t status = ExtractPreviewLogLuminance(kDepthFloat32, kWidth, kHeight, width, height,
                                                    plan[kPlanPaddedWidth], plan[kPlanPaddedHeight], kPlanes,
                                                    s, Docs().floats.data(), table.data(), a.data());
        if (status < 0) return status;
        std::fill(b.begin(), b.end(), 0.0f);
        std::fill(c.begin(), c.end(), 0.0f);
        status = Attenuate(kDepthFloat32, plan, width, height, s, a.data(), b.data(), c.data());
        if (status < 0) return status;
        return Solve(plan, width, height, a.data(), b.data(), c.data());
    }

    // Reads the solved image from a and consumes it, so the caller must copy `solved` back before
    // another call. `s` must be the statistics of that same chain run.
    int32_t Render(const LuminanceStats& s) {
        const Documents& d = Docs();
        const RenderSettings settings = DefaultSettings(kDepthFloat32);
        const RenderInput in{.width = kWidth,
                             .height = kHeight,
                             .planes = kPlanes,
                             .samplesFloat = d.floats.data(),
                             .samples16 = d.samples16.data(),
                             .linearizationTable = table.data(),
                             .settings = &settings,
                             .outputGamma = 2.2,
                             .stats = &s};
        return RenderPreview(in, width, height, a.data(), histogram.data(), display.data());
    }
};

// One fixture per size, made on first use and then shared by the benchmarks. Call it before the
// timed loop, since making it runs the whole chain up to the solver.
PreviewFixture& Preview(int32_t size) {
    static std::map<int32_t, std::unique_ptr<PreviewFixture>> cache;
    std::unique_ptr<PreviewFixture>& slot = cache[size];
    if (!slot) slot = std::make_unique<PreviewFixture>(size);
    return *slot;
}

void BM_ExtractPreviewLogLuminance(benchmark::State& state) {
    PreviewFixture& p = Preview(int32_t(state.range(0)));
    for (auto _ : state) {
        LuminanceStats stats{};
        // The preview's own size is passed as the padded size too, so no padding is asked for
        // here, whereas RunChain passes the plan's padded size.
        benchmark::DoNotOptimize(
            ExtractPreviewLogLuminance(kDepthFloat32, kWidth, kHeight, p.width, p.height, p.width, p.height,
                                       kPlanes, stats, Docs().floats.data(), p.table.data(), p.a.data()));
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height));
}
BENCHMARK(BM_ExtractPreviewLogLuminance)->Arg(512)->Arg(768)->Arg(1024)->Unit(benchmark::kMillisecond);

// The whole computing preview run through the engine's preview chain: plan, zero-fills, the four stages;
// with the second argument 1, corrected towards a whole result's tones (as after the first exact preview).
void BM_PreviewRun(benchmark::State& state) {
    PreviewFixture& p = Preview(int32_t(state.range(0)));
    if (!p.ok) return state.SkipWithError("the preparing preview run failed");
    const ImageSamples in{kDepthFloat32, kWidth, kHeight, kPlanes, Docs().floats.data()};
    ToneMapSettings settings = kEngineDefaults;
    settings.render = DefaultSettings(kDepthFloat32);
    const bool corrected = state.range(1) != 0;
    PreviewTones tones;
    // One complete preview run on the fixture's buffers. The plan is made inside, so its cost is
    // part of the time; BM_SmallPreview plans before its loop. With a null `t` the run is
    // uncorrected.
    const auto run = [&](PreviewTones* t) {
        PyramidPlan plan{};
        if (!PlanPreview(kWidth, kHeight, p.width, p.height, settings, plan)) return false;
        const PreviewBuffers buffers{p.a.data(), p.b.data(), p.c.data(), p.display.data(),
                                     p.histogram.data()};
        return ToneMapPreview(plan, in, p.width, p.height, settings, buffers, nullptr, nullptr, nullptr, t) ==
               ToneMapStatus::kOk;
    };
    if (corrected) {
        // A result whose tones lie a little higher than the preview's.
        if (!run(&tones)) return state.SkipWithError("the preview chain failed");
        // An untimed run has filled `seen`. Both ends of the correction start from it, and just
        // the target is then raised by 5%: a tone of 0.40 is to become 0.42. Scaling before this
        // assignment would be lost.
        tones.correction.from = tones.correction.to = tones.seen;
        for (float& v : tones.correction.to.values) v *= 1.05f;
    }
    for (auto _ : state) {
        if (!run(corrected ? &tones : nullptr)) return state.SkipWithError("the preview chain failed");
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height) +
                   (corrected ? ", corrected" : ""));
}
BENCHMARK(BM_PreviewRun)->ArgsProduct({{512, 768, 1024}, {0, 1}})->Unit(benchmark::kMillisecond);

// RenderPreview alone; the copy that restores its consumed input (at most 0.7 million floats) is timed too.
void BM_RenderPreview(benchmark::State& state) {
    PreviewFixture& p = Preview(int32_t(state.range(0)));
    if (!p.ok) return state.SkipWithError("the preparing preview run failed");
    for (auto _ : state) {
        // Puts back the input that the previous iteration consumed; `solved` covers width x height
        // floats at the front of the larger buffer.
        std::copy(p.solved.begin(), p.solved.end(), p.a.begin());
        if (p.Render(p.stats) < 0) return state.SkipWithError("RenderPreview failed");
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height) + ", restoring copy included");
}
BENCHMARK(BM_RenderPreview)->Arg(512)->Arg(768)->Arg(1024)->Unit(benchmark::kMillisecond);

// The batch forms of the vector maths on one thread, per instruction set (0 SSE2, 1 AVX2, 2 AVX-512), on
// the renderer's kind of arguments: a million values over eight decades.
void BM_VectorMath(benchmark::State& state) {
    // The argument serves both as the enum value and as the index into kSetNames, so the two must
    // keep the same order.
    const auto set = static_cast<vecmath::InstructionSet>(state.range(0));
    const int64_t kind = state.range(1);  // 0 pow times, 1 log, 2 exp
    if (!vecmath::Use(set)) return state.SkipWithError("the processor or the build lacks this set");
    constexpr int64_t kCount = 1 << 20;
    std::vector<double> x(kCount), y(kCount), times(kCount);
    for (int64_t i = 0; i < kCount; ++i) {
        // 7919 is odd and kCount a power of two, so the product modulo kCount takes each value
        // from 0 to kCount - 1 once, in scattered order. The exponent runs from -4 to just under
        // 4: i = 0 gives 0.0001, i = 1 about 10 to the -3.94. The product passes 8 billion, so i
        // has to be 64 bits wide.
        x[i] = std::pow(10.0, -4.0 + 8.0 * double((i * 7919) % kCount) / kCount);
        // Exponents from 0.3 to just under 0.7 and factors from 1 to 13. The periods 97 and 13
        // share no factor, so the pairs repeat only after 1261 values.
        y[i] = 0.3 + 0.4 * double(i % 97) / 97.0;
        times[i] = 1.0 + double(i % 13);
    }
    std::vector<double> logs(x.size());
    // The exponential gets the logarithms of x, so its results span the same eight decades, 0.0001
    // to 10,000.
    for (int64_t i = 0; i < kCount; ++i) logs[i] = std::log(x[i]);
    std::vector<float> out(kCount);
    for (auto _ : state) {
        if (kind == 0) vecmath::PowTimesToFloat(kCount, x.data(), y.data(), times.data(), out.data());
        if (kind == 1) vecmath::LogToFloat(kCount, x.data(), out.data());
        if (kind == 2) vecmath::ExpToFloat(kCount, logs.data(), out.data());
        benchmark::ClobberMemory();
    }
    // The chosen set outlives this function, so it must be put back or the benchmarks that run
    // later would use the narrower one.
    UseWidestSet();
    static const char* const kSetNames[] = {"SSE2", "AVX2", "AVX-512"};
    static const char* const kKinds[] = {"pow times", "log", "exp"};
    state.SetLabel(std::string(kSetNames[state.range(0)]) + " " + kKinds[kind]);
    // The rate is values per second; inverting it gives the time of one value. A pass of 1 ms over
    // 1,048,576 values is about 0.95 billionths of a second each.
    state.counters["ns/value"] = benchmark::Counter(
        double(kCount), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VectorMath)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The small runs at 1, 2, 4 and all threads (0): more threads must never make them slower, on an idle or a
// loaded machine (bench/pool.sh runs them both ways). Repetitions report their minimum beside the median.
void SmallRunArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond);
    // The library computes statistics only over repetitions. The minimum is the run least
    // disturbed by other load, which the median can hide.
    b->ComputeStatistics("min",
                         [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Sets the engine's thread count for one benchmark and returns to the automatic count after it.
struct ThreadCount {
    // Tied to scope, so that the automatic count also returns when a benchmark leaves early
    // through SkipWithError.
    explicit ThreadCount(int64_t threads) { SetEngineThreadCount(static_cast<int32_t>(threads)); }
    ~ThreadCount() { SetEngineThreadCount(0); }
};

// A host's preview of a small document: the whole 400 x 200 document through the document chain.
void BM_SmallDocument(benchmark::State& state) {
    constexpr int32_t kSmallWidth = 400, kSmallHeight = 200;
    // The object needs its name: an unnamed temporary would be destroyed at the end of the
    // statement and the loop would run at the automatic count.
    const ThreadCount threads(state.range(0));
    static const std::vector<float> scene = MakeSyntheticScene(kSmallWidth, kSmallHeight);
    ToneMapSettings settings = kEngineDefaults;
    settings.render = DefaultSettings(kDepthFloat32);
    DocumentPlan plan;
    if (!PlanDocument(kSmallWidth, kSmallHeight, settings, plan)) return state.SkipWithError("no plan");
    std::vector<float> out(scene.size());
    const ImageSamples in{kDepthFloat32, kSmallWidth, kSmallHeight, kPlanes, scene.data()};
    // Buffers of the plan's size, taken once: a host's allocation is not the engine's time.
    struct SmallCaller final : ToneMapCaller {
        std::vector<float> buffers[3];
        float* Acquire(WorkBuffer which, int64_t bytes) override {
            std::vector<float>& v = buffers[static_cast<int>(which)];
            // Grows a buffer only when it is too small, so the allocation falls into the first
            // iteration and later ones reuse the memory with its old contents.
            if (v.size() * sizeof(float) < static_cast<size_t>(bytes))
                v.assign(static_cast<size_t>(bytes) / sizeof(float), 0.0f);
            return v.data();
        }
        void Release(WorkBuffer) override {}
        void Progress(int32_t) override {}
        bool Cancelled() override { return false; }
    } caller;
    for (auto _ : state) {
        if (ToneMapDocument(plan, in, settings, out.data(), caller) != ToneMapStatus::kOk)
            return state.SkipWithError("the chain failed");
        benchmark::ClobberMemory();
    }
    SetPixels(state, int64_t{kSmallWidth} * kSmallHeight);
}
BENCHMARK(BM_SmallDocument)->Apply(SmallRunArgs);

// The 512 preview of the 24-megapixel document, as BM_PreviewRun, at a given thread count.
void BM_SmallPreview(benchmark::State& state) {
    const ThreadCount threads(state.range(0));
    // The fixture is cached across thread counts, so it is solved once, at the count in force on
    // first use; that work lies outside the timed loop.
    PreviewFixture& p = Preview(512);
    if (!p.ok) return state.SkipWithError("the preparing preview run failed");
    const ImageSamples in{kDepthFloat32, kWidth, kHeight, kPlanes, Docs().floats.data()};
    ToneMapSettings settings = kEngineDefaults;
    settings.render = DefaultSettings(kDepthFloat32);
    PyramidPlan plan{};
    if (!PlanPreview(kWidth, kHeight, p.width, p.height, settings, plan))
        return state.SkipWithError("no preview plan");
    const PreviewBuffers buffers{p.a.data(), p.b.data(), p.c.data(), p.display.data(), p.histogram.data()};
    for (auto _ : state) {
        if (ToneMapPreview(plan, in, p.width, p.height, settings, buffers) != ToneMapStatus::kOk)
            return state.SkipWithError("the preview chain failed");
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(p.width) + "x" + std::to_string(p.height));
}
BENCHMARK(BM_SmallPreview)->Apply(SmallRunArgs);

// The dialog's exact preview once the values rest: the whole document through the document chain, its result
// reduced to the Large (1024) preview. The work buffers and the result are taken per run, untouched, as the
// host's buffers are, so that their first writes count. Argument: megapixels of a 3:2 float document.
void BM_ExactPreview(benchmark::State& state) {
    const int64_t pixels = state.range(0) * 1000000;
    // Solves width = 1.5 x height for the pixel count. 24 gives 4000 and a width of 6000; 8 gives
    // 2309 (from 2309.4) and a width of 3464, which is 7,998,376 pixels, while the rate is
    // reported for the nominal 8,000,000.
    const int32_t height = static_cast<int32_t>(std::lround(std::sqrt(double(pixels) / 1.5)));
    const int32_t width = static_cast<int32_t>(pixels / height);
    static std::map<int64_t, std::vector<float>> scenes;
    // Scenes are kept by pixel count, so a repeated run does not make them again. An empty vector
    // marks one not made yet.
    std::vector<float>& scene = scenes[pixels];
    if (scene.empty()) scene = MakeSyntheticScene(width, height);
    ToneMapSettings settings = kEngineDefaults;
    settings.render = DefaultSettings(kDepthFloat32);
    DocumentPlan plan;
    if (!PlanDocument(width, height, settings, plan)) return state.SkipWithError("no plan");
    const ImageSamples in{kDepthFloat32, width, height, kPlanes, scene.data()};
    constexpr int32_t kPreviewWidth = 1024;
    // Cut off like the fixture's height: both document sizes used here come to 682 rows.
    const int32_t previewHeight = static_cast<int32_t>(kPreviewWidth * (double(height) / width));
    std::vector<uint8_t> display(size_t(3) * kPreviewWidth * previewHeight);
    std::vector<int32_t> histogram(256);
    struct FreshCaller final : ToneMapCaller {
        std::unique_ptr<float[]> buffers[3];
        float* Acquire(WorkBuffer which, int64_t bytes) override {
            auto& b = buffers[static_cast<int>(which)];
            // Plain new[] leaves the floats uninitialised, so the pages are first written by the
            // stages, inside the timed run. std::make_unique<float[]> would zero them here and
            // shift that cost.
            b.reset(new float[static_cast<size_t>(bytes) / sizeof(float)]);
            return b.get();
        }
        void Release(WorkBuffer) override {}
        void Progress(int32_t) override {}
        bool Cancelled() override { return false; }
    };
    for (auto _ : state) {
        // Declared inside the loop together with `out`, so the memory is taken and given back in
        // each iteration.
        FreshCaller caller;
        const std::unique_ptr<float[]> out(new float[scene.size()]);
        if (ToneMapDocument(plan, in, settings, out.get(), caller) != ToneMapStatus::kOk)
            return state.SkipWithError("the chain failed");
        // The result has the size, depth and planes of the input, so its description is a copy
        // with just the sample pointer replaced. `out` must live until ReduceToPreview has
        // returned.
        ImageSamples result = in;
        result.samples = out.get();
        ReduceToPreview(result, kPreviewWidth, previewHeight, display.data(), histogram.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(width) + "x" + std::to_string(height));
    SetPixels(state, pixels);
}
BENCHMARK(BM_ExactPreview)->ArgName("Mpx")->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
