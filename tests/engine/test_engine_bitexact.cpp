// Bit-exactness of the engine's stages: each stage is compared, bit for bit, with the plain form it was
// first written in (tests/reference), on odd and even sizes, aligned and unaligned solver
// shapes, wrapped margins, both sample depths, the preview and settings that switch every step on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/poisson_hierarchy.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "engine/render_pixel.h"
#include "tests/engine/render_test_support.h"
#include "tests/reference/reference_stages.h"

namespace {

bool SameBits(const void* a, const void* b, size_t bytes) {
    return std::memcmp(a, b, bytes) == 0;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && SameBits(a.data(), b.data(), a.size() * sizeof(T));
}

bool SameStats(const LuminanceStats& a, const LuminanceStats& b) {
    return SameBits(&a, &b, sizeof a);
}

// Index of the first differing float, for the failure message.
template <typename T>
size_t FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (!SameBits(&a[i], &b[i], sizeof(T))) return i;
    }
    return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

// Random values of a few decades, some negative (as relaxation right-hand sides and residuals are).
std::vector<float> RandomField(size_t n, uint32_t seed, float low, float high) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// Runs the stages on `threads` threads, each loop cut into the smallest tasks, so that the small scenes of
// these tests take every threaded path; restores the automatic count afterwards.
struct ThreadedStages {
    explicit ThreadedStages(int32_t threads) {
        SetEngineThreadCount(threads);
        SetParallelFineGrain(true);
    }
    ~ThreadedStages() {
        SetEngineThreadCount(0);
        SetParallelFineGrain(false);
    }
};

std::vector<int32_t> ThreadCounts() {
    return {1, 2, 3, 7, std::max<int32_t>(2, static_cast<int32_t>(std::thread::hardware_concurrency()))};
}

TEST(BitExactRelaxation, EveryShapeAndSweepCountMatchesTheReference) {
    for (int32_t w = 1; w <= 11; ++w) {
        for (int32_t h = 1; h <= 11; ++h) {
            for (int32_t sweeps = 1; sweeps <= 3; ++sweeps) {
                const int32_t offset = (w * h) % 5;  // a level stored after others
                const size_t n = size_t(offset) + size_t(w) * h;
                const std::vector<float> f = RandomField(n, uint32_t(w * 131 + h * 7 + sweeps), -2.0f, 2.0f);
                const std::vector<float> u0 = RandomField(n, uint32_t(w * 17 + h), -5.0f, 5.0f);
                std::vector<float> uRef = u0, uOpt = u0, fRef = f, fOpt = f;
                reference::RelaxRedBlack(w, h, 3.5f, sweeps, offset, uRef.data(), fRef.data());
                RelaxRedBlack(w, h, 3.5f, sweeps, offset, uOpt.data(), fOpt.data());
                ASSERT_TRUE(SameBits(uRef, uOpt))
                    << w << "x" << h << " sweeps " << sweeps << " at " << FirstDifference(uRef, uOpt);
                ASSERT_TRUE(SameBits(fRef, fOpt)) << w << "x" << h;
            }
        }
    }
    // Larger levels, where the sweeps run together as a wavefront, on several threads in bands of rows
    // (the smallest bands the sweep count allows, even and odd heights, bands of unequal length).
    const int32_t sizes[][2] = {{64, 48}, {97, 61}, {300, 7},  {5, 300},
                                {256, 130}, {601, 37}, {40, 30}, {37, 33}};
    for (int32_t threads : ThreadCounts()) {
        const ThreadedStages scope(threads);
        const ParallelScope pool;  // the solver opens one for its levels
        for (int32_t sweeps : {2, 3}) {
            for (const auto& s : sizes) {
                const size_t n = size_t(s[0]) * s[1];
                const std::vector<float> f = RandomField(n, 99, -1.0f, 1.0f);
                std::vector<float> uRef = RandomField(n, 98, -3.0f, 3.0f), uOpt = uRef, fRef = f, fOpt = f;
                reference::RelaxRedBlack(s[0], s[1], 1.0f, sweeps, 0, uRef.data(), fRef.data());
                RelaxRedBlack(s[0], s[1], 1.0f, sweeps, 0, uOpt.data(), fOpt.data());
                ASSERT_TRUE(SameBits(uRef, uOpt)) << s[0] << "x" << s[1] << " sweeps " << sweeps << " threads "
                                                  << threads << " at " << FirstDifference(uRef, uOpt);
            }
        }
    }
}

struct SolverRun {
    int32_t status;
    std::vector<float> scratch, solution, rhs;
};

// The engine's solver without a progress report, in the reference's form.
int32_t OptimisedSolver(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight,
                        int32_t coarsestW, int32_t coarsestH, int32_t total, int32_t levels, float* scratch,
                        float* solution, float* rhs) {
    return SolvePoisson(width, height, gridWidth, gridHeight, coarsestW, coarsestH, total, levels, scratch,
                        solution, rhs);
}

// Solves a random right-hand side on the plan's grid of a width x height run with the given solver.
template <typename Solve>
SolverRun RunSolver(Solve solve, int32_t width, int32_t height, int32_t extraLevels) {
    PyramidPlan plan{};
    PlanPyramids(width, height, extraLevels, 4, plan);
    const size_t total = size_t(plan[kPlanSolverTotal]);
    SolverRun run;
    run.scratch.assign(size_t(plan[kPlanPaddedWidth]) * plan[kPlanPaddedHeight], 7.0f);
    run.solution.assign(total, 9.0f);
    run.rhs = RandomField(total, uint32_t(width * 1000 + height), -0.5f, 0.5f);
    run.status = solve(width, height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                       plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                       plan[kPlanSolverLevels], run.scratch.data(), run.solution.data(), run.rhs.data());
    return run;
}

TEST(BitExactSolver, AlignedUnalignedAndDegenerateGridsMatchTheReference) {
    // Aligned multiples of the coarsest power of two, odd and even unaligned sizes, thin and tiny grids.
    const int32_t cases[][3] = {{256, 128, 1}, {512, 384, 2}, {600, 400, 1}, {301, 199, 1}, {37, 23, 1},
                                {1000, 11, 1}, {13, 400, 0},  {10, 10, 1},   {64, 64, 3},   {200, 150, 1}};
    for (const auto& c : cases) {
        const SolverRun ref = RunSolver(reference::SolvePoisson, c[0], c[1], c[2]);
        const SolverRun opt = RunSolver(OptimisedSolver, c[0], c[1], c[2]);
        const std::string where = std::to_string(c[0]) + "x" + std::to_string(c[1]);
        ASSERT_GT(ref.status, 0) << where;
        EXPECT_EQ(ref.status, opt.status) << where;
        EXPECT_TRUE(SameBits(ref.rhs, opt.rhs))
            << where << " output at " << FirstDifference(ref.rhs, opt.rhs);
        EXPECT_TRUE(SameBits(ref.solution, opt.solution))
            << where << " solution at " << FirstDifference(ref.solution, opt.solution);
        // The scratch buffer is a work area: what it holds afterwards is no result.
    }
}

// A small HDR scene: smooth light over several decades, fine texture, coloured, grey and partly grey
// pixels, a few negative and zero samples (unusable pixels) and one very bright spot.
std::vector<float> MakeScene(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> rgb(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double light = 0.002 * std::pow(10.0, 4.0 * x / std::max(1, width - 1)) *
                                 (1.0 + 0.4 * std::sin(0.7 * y) * std::cos(0.3 * x));
            float* p = &rgb[(size_t(y) * width + x) * 3];
            const float tint = noise(gen);
            p[0] = float(light * (0.6 + 0.8 * tint));
            p[1] = float(light * (0.9 + 0.2 * noise(gen)));
            p[2] = float(light * (1.4 - 0.8 * tint));
            if ((x + y) % 13 == 0) p[1] = p[2] = p[0];  // grey
            if ((x * 3 + y) % 17 == 0) p[2] = p[0];     // two equal channels
            if ((x * 7 + y * 3) % 97 == 0) p[0] = -0.01f;
            if ((x * 5 + y * 11) % 211 == 0) p[0] = p[1] = p[2] = 0.0f;
        }
    }
    rgb[(size_t(height / 3) * width + width / 2) * 3 + 1] = 5000.0f;
    return rgb;
}

std::vector<uint16_t> To16(const std::vector<float>& rgb) {
    std::vector<uint16_t> out(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        const double v = std::clamp(double(rgb[i]) / 20.0, 0.0, 1.0);
        out[i] = uint16_t(std::lround(32768.0 * std::pow(v, 1.0 / 2.2)));
    }
    return out;
}

// Every ramp, the colour temperature, a tone gamma and a black point switched on.
RenderSettings EverythingOn(int32_t depthKind) {
    RenderSettings s = DefaultRenderSettings(depthKind);
    s[kSetStrength] = 55;
    s[kSetColorSaturation] = 60;
    s[kSetBlackPoint] = 3000;
    s[kSetGamma] = 35;
    s[kSetHighlightsSmoothing] = 40;
    s[kSetShadowsSmoothing] = 30;
    s[kSetShadowsClipping] = 20;
    s[kSetColorTemperature] = 4;
    s[kSetSaturationHighlights] = 6;
    s[kSetSaturationShadows] = -5;
    return s;
}

// Strength 100, full saturation, only the shadows ramp and the highlight saturation ramp.
RenderSettings SomeOn(int32_t depthKind) {
    RenderSettings s = DefaultRenderSettings(depthKind);
    s[kSetStrength] = 100;
    s[kSetColorSaturation] = 100;
    s[kSetShadowsSmoothing] = 50;
    s[kSetSaturationHighlights] = -3;
    s[kSetColorTemperature] = -2;
    return s;
}

struct Buffers {
    LuminanceStats stats{};
    std::vector<float> a, b, c;
    int32_t status = 0;
    bool operator==(const Buffers& o) const {
        return status == o.status && SameStats(stats, o.stats) && SameBits(a, o.a) && SameBits(b, o.b) &&
               SameBits(c, o.c);
    }
    // After the solver b is its scratch area, whose contents are no result.
    bool SameSolve(const Buffers& o) const {
        return status == o.status && SameStats(stats, o.stats) && SameBits(a, o.a) && SameBits(c, o.c);
    }
};

struct ChainCase {
    int32_t width, height;
    int32_t depthKind;
    bool wrap360;
    int32_t compression, microcontrast;
    float smoothingOffset;
    RenderSettings (*settings)(int32_t);
    double outputGamma;
};

// The filter run's chain with every optimised stage checked against its reference on the same input.
void CheckFinalChain(const ChainCase& k) {
    const std::string where = std::to_string(k.width) + "x" + std::to_string(k.height) + " depth " +
                              std::to_string(k.depthKind) + (k.wrap360 ? " wrapped" : "");
    const std::vector<float> rgb = MakeScene(k.width, k.height, uint32_t(k.width + k.height));
    const std::vector<uint16_t> rgb16 = To16(rgb);
    std::vector<float> table(65537, 0.0f);
    BuildLinearizationLut(0, 65536, table.data());
    const bool isFloat = k.depthKind == kDepthFloat32;
    const void* samples = isFloat ? static_cast<const void*>(rgb.data()) : rgb16.data();

    const int32_t margin = k.wrap360 ? k.width / 4 : 0;
    const int32_t padded = k.width + 2 * margin;
    PyramidPlan plan{};
    PlanPyramids(padded, k.height, 1, 4, plan);
    plan[kPlanWidth] = padded;
    plan[kPlanHeight] = k.height;
    const size_t count = size_t(std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]));
    Buffers start;
    start.a.assign(count, 3.0f), start.b.assign(count, 5.0f), start.c.assign(count, 11.0f);
    ASSERT_GE(
        ExtractLogLuminance(k.depthKind, k.width, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                            3, margin, start.stats, samples, table.data(), start.a.data()),
        0)
        << where;

    Buffers ref = start, opt = start;
    ref.status = reference::AttenuateGradients(k.depthKind, padded, k.height, k.compression, k.microcontrast,
                                                k.smoothingOffset, plan, ref.stats, ref.a.data(),
                                                ref.b.data(), ref.c.data());
    opt.status =
        AttenuateGradients(k.depthKind, padded, k.height, k.compression, k.microcontrast, k.smoothingOffset,
                           plan, opt.stats, opt.a.data(), opt.b.data(), opt.c.data());
    ASSERT_GT(ref.status, 0) << where;
    ASSERT_TRUE(ref == opt) << where << " attenuation, divergence at " << FirstDifference(ref.a, opt.a)
                            << ", factor at " << FirstDifference(ref.b, opt.b);

    ref.status = reference::SolvePoisson(
        padded, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight], plan[kPlanSolverCoarsestW],
        plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal], plan[kPlanSolverLevels], ref.b.data(),
        ref.c.data(), ref.a.data());
    opt.status = SolvePoisson(padded, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                              plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                              plan[kPlanSolverLevels], opt.b.data(), opt.c.data(), opt.a.data());
    ASSERT_GT(ref.status, 0) << where;
    ASSERT_TRUE(ref.SameSolve(opt)) << where << " solver, output at " << FirstDifference(ref.a, opt.a);

    const RenderSettings settings = k.settings(k.depthKind);
    const size_t outCount =
        size_t(k.width) * k.height * 3 + 1;  // one spare entry catches a write past the end
    std::vector<float> refFloat(outCount, -1.0f), optFloat(outCount, -1.0f);
    std::vector<uint16_t> ref16(outCount, 65535), opt16(outCount, 65535);
    const int32_t refLevel = reference::RenderFinal(
        k.depthKind, k.width, k.height, 3, margin, settings, k.outputGamma, ref.stats, rgb.data(),
        table.data(), rgb16.data(), ref.a.data(), refFloat.data(), ref16.data());
    const RenderInput in{.depth = DepthKind(k.depthKind),
                         .width = k.width,
                         .height = k.height,
                         .planes = 3,
                         .samplesFloat = rgb.data(),
                         .samples16 = rgb16.data(),
                         .linearizationTable = table.data(),
                         .settings = &settings,
                         .outputGamma = k.outputGamma,
                         .stats = &opt.stats};
    void* optOut = k.depthKind == kDepthFloat32 ? static_cast<void*>(optFloat.data()) : opt16.data();
    const int32_t optLevel = RenderFinal(in, margin, opt.a.data(), optOut);
    ASSERT_GE(refLevel, 0) << where;
    EXPECT_EQ(refLevel, optLevel) << where;
    EXPECT_TRUE(SameBits(ref.a, opt.a)) << where << " rescaled luminance";
    EXPECT_TRUE(SameBits(refFloat, optFloat))
        << where << " float output at " << FirstDifference(refFloat, optFloat);
    EXPECT_TRUE(SameBits(ref16, opt16)) << where << " 16-bit output at " << FirstDifference(ref16, opt16);
}

TEST(BitExactChain, FilterRunMatchesTheReferenceStageByStage) {
    const ChainCase cases[] = {
        {200, 150, kDepthFloat32, false, 7, 0, 0.0f, DefaultRenderSettings, 2.2},
        {200, 150, kDepth16, false, 7, 0, 0.0f, DefaultRenderSettings, 1.0},
        {301, 199, kDepthFloat32, false, 11, 5, 0.3f, EverythingOn, 2.2},
        {301, 199, kDepth16, false, 3, -4, 0.0f, EverythingOn, 1.8},
        {256, 128, kDepthFloat32, false, 7, 0, 0.0f, SomeOn, 1.0},
        {240, 97, kDepth16, true, 7, 2, 0.0f, DefaultRenderSettings, 1.0},
        {160, 120, kDepthFloat32, true, 9, 8, 0.1f, EverythingOn, 2.2},
        {37, 23, kDepthFloat32, false, 7, 0, 0.0f, EverythingOn, 2.2},
        {600, 400, kDepthFloat32, false, 7, 0, 0.0f, DefaultRenderSettings, 2.2},
    };
    for (const ChainCase& k : cases) CheckFinalChain(k);
}

// The preview run's chain at the dialog's preview sizes (reduced) and a few odd ones.
void CheckPreviewChains() {
    struct Case {
        int32_t imageWidth, imageHeight, previewWidth, previewHeight;
        int32_t depthKind;
        RenderSettings (*settings)(int32_t);
        double outputGamma;
    };
    const Case cases[] = {
        {900, 600, 512, 341, kDepthFloat32, DefaultRenderSettings, 2.2},
        {700, 500, 384, 274, kDepth16, EverythingOn, 1.0},
        {300, 200, 151, 101, kDepthFloat32, SomeOn, 2.2},
        {120, 90, 64, 48, kDepthFloat32, EverythingOn, 1.5},
    };
    std::vector<float> table(65537, 0.0f);
    BuildLinearizationLut(0, 65536, table.data());
    for (const Case& k : cases) {
        const std::string where = std::to_string(k.previewWidth) + "x" + std::to_string(k.previewHeight);
        const std::vector<float> rgb = MakeScene(k.imageWidth, k.imageHeight, 5);
        const std::vector<uint16_t> rgb16 = To16(rgb);
        const void* samples =
            k.depthKind == kDepthFloat32 ? static_cast<const void*>(rgb.data()) : rgb16.data();
        PyramidPlan plan{};
        PlanPyramids(k.previewWidth, k.previewHeight, 1, 4, plan);
        plan[kPlanWidth] = k.previewWidth;
        plan[kPlanHeight] = k.previewHeight;
        const size_t count = size_t(std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]));
        Buffers start;
        start.a.assign(count, 0.0f), start.b.assign(count, 0.0f), start.c.assign(count, 0.0f);
        ASSERT_GE(ExtractPreviewLogLuminance(k.depthKind, k.imageWidth, k.imageHeight, k.previewWidth,
                                             k.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                                             3, start.stats, samples, table.data(), start.a.data()),
                  0);
        Buffers ref = start, opt = start;
        ref.status =
            reference::AttenuateGradients(k.depthKind, k.previewWidth, k.previewHeight, 7, 0, 0.0f, plan,
                                           ref.stats, ref.a.data(), ref.b.data(), ref.c.data());
        opt.status = AttenuateGradients(k.depthKind, k.previewWidth, k.previewHeight, 7, 0, 0.0f, plan,
                                        opt.stats, opt.a.data(), opt.b.data(), opt.c.data());
        ASSERT_TRUE(ref == opt) << where << " attenuation";
        ref.status = reference::SolvePoisson(
            k.previewWidth, k.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
            plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
            plan[kPlanSolverLevels], ref.b.data(), ref.c.data(), ref.a.data());
        opt.status =
            SolvePoisson(k.previewWidth, k.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                         plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                         plan[kPlanSolverLevels], opt.b.data(), opt.c.data(), opt.a.data());
        ASSERT_TRUE(ref.SameSolve(opt)) << where << " solver";

        const size_t planes = size_t(k.previewWidth) * k.previewHeight * 3;
        std::vector<uint8_t> refPixels(planes, 0xA5), optPixels(planes, 0xA5);
        std::vector<int32_t> refHistogram(256, -1), optHistogram(256, -1);
        const RenderSettings settings = k.settings(k.depthKind);
        const int32_t refLevel = reference::RenderPreview(
            k.depthKind, k.imageWidth, k.imageHeight, k.previewWidth, k.previewHeight, 3, settings,
            k.outputGamma, ref.stats, rgb.data(), table.data(), rgb16.data(), ref.a.data(),
            refHistogram.data(), refPixels.data());
        const RenderInput in{.depth = DepthKind(k.depthKind),
                             .width = k.imageWidth,
                             .height = k.imageHeight,
                             .planes = 3,
                             .samplesFloat = rgb.data(),
                             .samples16 = rgb16.data(),
                             .linearizationTable = table.data(),
                             .settings = &settings,
                             .outputGamma = k.outputGamma,
                             .stats = &opt.stats};
        const int32_t optLevel = RenderPreview(in, k.previewWidth, k.previewHeight, opt.a.data(),
                                               optHistogram.data(), optPixels.data());
        ASSERT_GE(refLevel, 0) << where;
        EXPECT_EQ(refLevel, optLevel) << where;
        EXPECT_TRUE(SameBits(refPixels, optPixels))
            << where << " pixels at " << FirstDifference(refPixels, optPixels);
        EXPECT_TRUE(SameBits(refHistogram, optHistogram)) << where << " histogram";
        EXPECT_TRUE(SameBits(ref.a, opt.a)) << where << " rescaled luminance";
    }
}

TEST(BitExactChain, PreviewRunMatchesTheReferenceStageByStage) {
    CheckPreviewChains();
}

// Every stage on several threads gives the single-threaded reference's bits, the relaxation included
// (which on several threads runs in bands of rows, each band a wavefront of its own).
TEST(BitExactThreads, EveryThreadCountMatchesTheReference) {
    const ChainCase cases[] = {
        {1023, 509, kDepthFloat32, true, 7, 0, 0.0f, DefaultRenderSettings, 2.2},
        {301, 199, kDepth16, false, 3, -4, 0.0f, EverythingOn, 1.8},
        {256, 128, kDepthFloat32, false, 7, 0, 0.0f, SomeOn, 1.0},
        {240, 97, kDepth16, true, 7, 2, 0.0f, DefaultRenderSettings, 1.0},
    };
    for (int32_t threads : ThreadCounts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const ThreadedStages scope(threads);
        for (const ChainCase& k : cases) CheckFinalChain(k);
        CheckPreviewChains();
        constexpr int32_t kSolverSizes[][3] = {{1023, 509, 1}, {600, 400, 1}};
        for (const auto& size : kSolverSizes) {
            const SolverRun ref = RunSolver(reference::SolvePoisson, size[0], size[1], size[2]);
            const SolverRun opt = RunSolver(OptimisedSolver, size[0], size[1], size[2]);
            EXPECT_TRUE(SameBits(ref.rhs, opt.rhs)) << size[0] << "x" << size[1];
            EXPECT_TRUE(SameBits(ref.solution, opt.solution)) << size[0] << "x" << size[1];
        }
    }
}

// The extraction has no separate reference: its statistics and logs on several threads must equal the
// single-threaded ones, margins and unusable pixels included.
TEST(BitExactThreads, ExtractionIsTheSameOnEveryThreadCount) {
    const int32_t width = 1023, height = 509, margin = width / 4, padded = width + 2 * margin;
    const std::vector<float> rgb = MakeScene(width, height, 77);
    const std::vector<uint16_t> rgb16 = To16(rgb);
    std::vector<float> table(65537, 0.0f);
    BuildLinearizationLut(0, 65536, table.data());
    struct Result {
        LuminanceStats stats{};
        std::vector<float> logs, preview;
        int32_t invalid = 0, previewInvalid = 0;
    };
    const auto run = [&](int32_t depthKind) {
        Result r;
        const void* samples =
            depthKind == kDepthFloat32 ? static_cast<const void*>(rgb.data()) : rgb16.data();
        r.logs.assign(size_t(padded) * height, 1.0f);
        r.invalid = ExtractLogLuminance(depthKind, width, height, padded, height, 3, margin, r.stats, samples,
                                        table.data(), r.logs.data());
        LuminanceStats previewStats{};
        r.preview.assign(size_t(512) * 255, 1.0f);
        r.previewInvalid = ExtractPreviewLogLuminance(depthKind, width, height, 512, 255, 512, 255, 3,
                                                      previewStats, samples, table.data(), r.preview.data());
        r.logs.push_back(previewStats.meanLuminance);
        r.logs.push_back(previewStats.maxRatio);
        r.logs.push_back(previewStats.minLuminance);
        return r;
    };
    for (int32_t depthKind : {kDepthFloat32, kDepth16}) {
        const Result one = run(depthKind);
        // Zero pixels are unusable in a float document; the 16-bit table maps 0 to a positive value.
        if (depthKind == kDepthFloat32) {
            ASSERT_GT(one.invalid, 0);
        }
        for (int32_t threads : ThreadCounts()) {
            const ThreadedStages scope(threads);
            const Result many = run(depthKind);
            EXPECT_EQ(one.invalid, many.invalid) << threads;
            EXPECT_EQ(one.previewInvalid, many.previewInvalid) << threads;
            EXPECT_TRUE(SameStats(one.stats, many.stats)) << threads;
            EXPECT_TRUE(SameBits(one.logs, many.logs))
                << threads << " at " << FirstDifference(one.logs, many.logs);
            EXPECT_TRUE(SameBits(one.preview, many.preview)) << threads;
        }
    }
}

// The renderer's blocks against the plain rule pixel by pixel, on pixels of every kind: ordinary colours
// over many magnitudes, grey, one channel zero or negative, subnormal, infinite and NaN samples, and
// solved values from 0 up, in blocks of every length.
TEST(BitExactRender, PixelBlocksMatchThePlainRuleOnEveryKindOfPixel) {
    std::mt19937 rng(5);
    const auto magnitude = [&] {
        return float(std::pow(10.0, std::uniform_real_distribution<double>(-9, 4)(rng)));
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float odd[] = {0.0f, -0.0f, -0.02f, 1e-42f, inf, nan, 1.0f, 3e38f};
    const int32_t count = 5000;
    std::vector<float> r(count), g(count), b(count), v(count);
    for (int32_t i = 0; i < count; ++i) {
        r[i] = magnitude();
        g[i] = i % 5 == 0 ? r[i] : magnitude();
        b[i] = i % 7 == 0 ? g[i] : magnitude();
        if (i % 3 == 0) (i % 2 ? g[i] : b[i]) = odd[(i / 3) % 8];
        if (i % 11 == 0) r[i] = odd[(i / 11) % 8];
        v[i] = i % 13 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.0f, 1.5f)(rng);
    }
    LuminanceStats stats{};
    stats.meanLuminance = 900.0f;
    stats.maxRatio = 40.0f;
    stats.minLuminance = 0.002f;
    stats.logMidTone = 6.5f;
    stats.logShadowTone = 4.0f;
    stats.logHighlightTone = 8.5f;
    for (const auto settingsOf : {DefaultRenderSettings, EverythingOn, SomeOn}) {
        for (const int32_t depth : {kDepthFloat32, kDepth16}) {
            for (const RenderTarget target : {RenderTarget::kFinal, RenderTarget::kPreview}) {
                const RenderSettings settings = settingsOf(depth);
                const PixelRule rule = MakePixelRule(target, depth, settings, stats);
                const double outputGamma = depth == kDepth16 ? 1.0 : 2.2;
                const float outputMax = rule.constants.outputMax;
                GlobalCurveMemo memo;
                int32_t first = 0;
                for (int32_t n = 1; first < count; n = n % kBlockPixels + 1) {
                    n = std::min(n, count - first);
                    PixelBlock block;
                    std::copy_n(&r[first], n, block.r);
                    std::copy_n(&g[first], n, block.g);
                    std::copy_n(&b[first], n, block.b);
                    std::copy_n(&v[first], n, block.v);
                    ReconstructBlock(rule, n, block, depth == kDepth16 ? &memo : nullptr);
                    float cr[kBlockPixels], cg[kBlockPixels], cb[kBlockPixels];
                    ConvertBlock(block, n, outputGamma, outputMax, cr, cg, cb);
                    for (int32_t i = 0; i < n; ++i) {
                        const int32_t k = first + i;
                        const ReconstructedPixel px =
                            reference::ReconstructPixel(rule, r[k], g[k], b[k], v[k]);
                        const float want[] = {px.r, px.g, px.b};
                        const float got[] = {block.outR[i], block.outG[i], block.outB[i]};
                        const float converted[] = {cr[i], cg[i], cb[i]};
                        ASSERT_EQ(px.black, block.black[i]) << k;
                        for (int c = 0; c < 3; ++c) {
                            // Or NaN both: a NaN's bits depend on the compiler's operand order, and
                            // the conversion below makes every NaN 0.
                            const bool bothNaN = want[c] != want[c] && got[c] != got[c];
                            ASSERT_TRUE(bothNaN || SameBits(&want[c], &got[c], sizeof(float)))
                                << "pixel " << k << " channel " << c << ": " << want[c] << " vs " << got[c]
                                << " (" << r[k] << ", " << g[k] << ", " << b[k] << ", v " << v[k] << ")";
                            const float ref =
                                px.black ? 0.0f
                                         : reference::ConvertChannel(want[c], outputGamma, outputMax);
                            ASSERT_TRUE(SameBits(&ref, &converted[c], sizeof(float))) << "pixel " << k;
                        }
                    }
                    first += n;
                }
            }
        }
    }
}

}  // namespace
