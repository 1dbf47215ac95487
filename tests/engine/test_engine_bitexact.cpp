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

// Comparing bytes is stricter than ==: 0.0f and -0.0f count as different, while two NaNs with the
// same bits count as equal. A tolerance here would defeat the purpose of these tests.
bool SameBits(const void* a, const void* b, size_t bytes) {
    return std::memcmp(a, b, bytes) == 0;
}

// The sizes are compared first, so the byte comparison stays inside both vectors. Elements are
// compared by their storage, which suits the plain float and integer types used here.
template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && SameBits(a.data(), b.data(), a.size() * sizeof(T));
}

// Comparing the whole struct at once means that a field added to LuminanceStats is covered without
// a change here.
bool SameStats(const LuminanceStats& a, const LuminanceStats& b) {
    return SameBits(&a, &b, sizeof a);
}

// Index of the first differing float, for the failure message.
template <typename T>
size_t FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    // Only the common part is walked, so vectors of different lengths can be passed after a failed
    // size comparison.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (!SameBits(&a[i], &b[i], sizeof(T))) return i;
    }
    // A result equal to the shorter length means that the common part agrees. For example, vectors
    // of 5 and 8 elements whose first five match give 5.
    return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

// Random values of a few decades, some negative (as relaxation right-hand sides and residuals are).
std::vector<float> RandomField(size_t n, uint32_t seed, float low, float high) {
    // The generator is local and seeded by the caller, so two calls with the same arguments give
    // the same field. RunSolver relies on this to hand both solvers the same right-hand side
    // without storing it.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// Runs the stages on `threads` threads, each loop cut into the smallest tasks, so that the small scenes of
// these tests take every threaded path; restores the automatic count afterwards.
struct ThreadedStages {
    // Both settings stay in force after the constructor returns, so the object must be a named
    // local that lives as long as the stages it is meant for.
    explicit ThreadedStages(int32_t threads) {
        SetEngineThreadCount(threads);
        SetParallelFineGrain(true);
    }
    // Doing this in the destructor also covers a failed ASSERT, which returns from the test early.
    // Later tests then don't inherit the thread count or the fine task size.
    ~ThreadedStages() {
        SetEngineThreadCount(0);
        SetParallelFineGrain(false);
    }
};

// The last entry is the machine's own thread count. The standard allows hardware_concurrency to
// return 0 when the count is unknown, and the maximum turns that into 2. A machine with 2, 3 or 7
// hardware threads just repeats a count.
std::vector<int32_t> ThreadCounts() {
    return {1, 2, 3, 7, std::max<int32_t>(2, static_cast<int32_t>(std::thread::hardware_concurrency()))};
}

// This runs in two parts: every shape up to 11x11 with one to three sweeps under the default
// thread settings, then larger levels under each thread count against reference results computed
// beforehand.
TEST(BitExactRelaxation, EveryShapeAndSweepCountMatchesTheReference) {
    for (int32_t w = 1; w <= 11; ++w) {
        for (int32_t h = 1; h <= 11; ++h) {
            for (int32_t sweeps = 1; sweeps <= 3; ++sweeps) {
                // The offset runs from 0 to 4. A 3x4 level has 12 cells, so it starts at element 2
                // of a 14-element buffer. The elements before the level are compared as well, so a
                // write in front of it shows up.
                const int32_t offset = (w * h) % 5;  // a level stored after others
                const size_t n = size_t(offset) + size_t(w) * h;
                const std::vector<float> f = RandomField(n, uint32_t(w * 131 + h * 7 + sweeps), -2.0f, 2.0f);
                const std::vector<float> u0 = RandomField(n, uint32_t(w * 17 + h), -5.0f, 5.0f);
                // Both relaxations work in place on u, so each gets its own copy of the same start
                // values.
                std::vector<float> uRef = u0, uOpt = u0, fRef = f, fOpt = f;
                reference::RelaxRedBlack(w, h, 3.5f, sweeps, offset, uRef.data(), fRef.data());
                RelaxRedBlack(w, h, 3.5f, sweeps, offset, uOpt.data(), fOpt.data());
                // ASSERT stops at the first bad shape, which keeps one broken case from printing
                // up to 363 failures.
                ASSERT_TRUE(SameBits(uRef, uOpt))
                    << w << "x" << h << " sweeps " << sweeps << " at " << FirstDifference(uRef, uOpt);
                // The right-hand side is compared too, so a relaxation that altered it differently
                // from the reference would fail even with a matching u.
                ASSERT_TRUE(SameBits(fRef, fOpt)) << w << "x" << h;
            }
        }
    }
    // Larger levels, where the sweeps run together as a wavefront, on several threads in bands of rows
    // (the smallest bands the sweep count allows, even and odd heights, bands of unequal length).
    const int32_t sizes[][2] = {{64, 48},   {97, 61},  {300, 7}, {5, 300},
                                {256, 130}, {601, 37}, {40, 30}, {37, 33}};
    // One level with its untouched inputs and the reference's answer. The inputs f and u0 are kept
    // because every thread count starts again from them.
    struct Level {
        int32_t width, height, sweeps;
        std::vector<float> f, u0, uRef;
    };
    std::vector<Level> levels;
    // A single sweep is left to the small shapes above, since running sweeps together needs at
    // least two.
    for (int32_t sweeps : {2, 3}) {
        for (const auto& s : sizes) {
            const size_t n = size_t(s[0]) * s[1];
            // The reference returned by emplace_back is used only until the next one, which may
            // move the vector's storage.
            Level& l = levels.emplace_back(Level{
                s[0], s[1], sweeps, RandomField(n, 99, -1.0f, 1.0f), RandomField(n, 98, -3.0f, 3.0f), {}});
            // uRef starts as a copy of u0 and the reference relaxes it in place, which leaves u0
            // as the input for the engine's runs.
            l.uRef = l.u0;
            // The reference gets a throwaway copy of f, so that l.f stays exactly as generated for
            // the runs below.
            std::vector<float> f = l.f;
            reference::RelaxRedBlack(l.width, l.height, 1.0f, sweeps, 0, l.uRef.data(), f.data());
        }
    }
    for (int32_t threads : ThreadCounts()) {
        const ThreadedStages scope(threads);
        // Declared after the thread settings, so it opens once they are in force and, as locals
        // are destroyed in reverse order, closes before they are reset.
        const ParallelScope pool;  // the solver opens one for its levels
        for (const Level& l : levels) {
            // Fresh copies for each run: relaxing an already relaxed u would not be comparable
            // with uRef.
            std::vector<float> uOpt = l.u0, fOpt = l.f;
            RelaxRedBlack(l.width, l.height, 1.0f, l.sweeps, 0, uOpt.data(), fOpt.data());
            ASSERT_TRUE(SameBits(l.uRef, uOpt))
                << l.width << "x" << l.height << " sweeps " << l.sweeps << " threads " << threads << " at "
                << FirstDifference(l.uRef, uOpt);
        }
    }
}

// One solver call's status and buffers. rhs goes in as the right-hand side and comes back holding
// the output, while solution is a separate work array that both solvers must also leave identical.
struct SolverRun {
    int32_t status;
    std::vector<float> scratch, solution, rhs;
};

// The engine's solver without a progress report, in the reference's form.
int32_t OptimisedSolver(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight,
                        int32_t coarsestW, int32_t coarsestH, int32_t total, int32_t levels, float* scratch,
                        float* solution, float* rhs) {
    // The wrapper takes the same eleven arguments as reference::SolvePoisson, so RunSolver can
    // call either through one template parameter.
    return SolvePoisson(width, height, gridWidth, gridHeight, coarsestW, coarsestH, total, levels, scratch,
                        solution, rhs);
}

// Solves a random right-hand side on the plan's grid of a width x height run with the given solver.
template <typename Solve>
SolverRun RunSolver(Solve solve, int32_t width, int32_t height, int32_t extraLevels) {
    PyramidPlan plan{};
    PlanPyramids(width, height, extraLevels, 4, plan);
    // The solution and the right-hand side are sized by the solver's total, whereas the scratch
    // area needs just the padded width times the padded height.
    const size_t total = size_t(plan[kPlanSolverTotal]);
    SolverRun run;
    // The non-zero fills act like leftovers from an earlier stage. If one solver writes a solution
    // element and the other skips it, the skipped one still holds 9 and the comparison fails.
    run.scratch.assign(size_t(plan[kPlanPaddedWidth]) * plan[kPlanPaddedHeight], 7.0f);
    run.solution.assign(total, 9.0f);
    // The seed depends on the size alone, 37023 for 37x23, so the reference and the engine solve
    // the same problem although each call builds its own buffers.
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
        // The reference must really have solved the grid. Two runs that both gave up would leave
        // equal buffers and pass the comparisons below without testing anything.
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
    // The seed fixes the whole scene. Each pixel draws twice from the generator in separate
    // statements, first the tint and then the green noise, so the sequence does not depend on
    // evaluation order.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> rgb(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // The exponent goes from 0 at the left edge to 4 at the right, so the base light rises
            // from 0.002 to 20, with a ripple of 0.6 to 1.4 times on top. The maximum keeps an
            // image one pixel wide from dividing by zero.
            const double light = 0.002 * std::pow(10.0, 4.0 * x / std::max(1, width - 1)) *
                                 (1.0 + 0.4 * std::sin(0.7 * y) * std::cos(0.3 * x));
            float* p = &rgb[(size_t(y) * width + x) * 3];
            // Red and blue share this draw in opposite directions: at tint 0 red is 0.6 and blue
            // 1.4 times the light, and towards tint 1 they swap. Green varies by itself between
            // 0.9 and 1.1.
            const float tint = noise(gen);
            p[0] = float(light * (0.6 + 0.8 * tint));
            p[1] = float(light * (0.9 + 0.2 * noise(gen)));
            p[2] = float(light * (1.4 - 0.8 * tint));
            // These four rules run in order and the later ones win. Pixel (0, 0) meets all of
            // them: it is made grey, then gets a negative red, and ends as all zeros.
            if ((x + y) % 13 == 0) p[1] = p[2] = p[0];  // grey
            if ((x * 3 + y) % 17 == 0) p[2] = p[0];     // two equal channels
            if ((x * 7 + y * 3) % 97 == 0) p[0] = -0.01f;
            if ((x * 5 + y * 11) % 211 == 0) p[0] = p[1] = p[2] = 0.0f;
        }
    }
    // The spot is set after the loop so that no rule above can overwrite it. In a 200x150 scene it
    // is the green sample of pixel (100, 50), at index 30301.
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
    // Starting from the defaults for the depth gives every field not set below a valid value for
    // that depth.
    RenderSettings s = DefaultRenderSettings(depthKind);
    s.strength = 55;
    s.colorSaturation = 60;
    s.blackPoint = 3000;
    s.gamma = 35;
    s.highlightsSmoothing = 40;
    s.shadowsSmoothing = 30;
    s.shadowsClipping = 20;
    s.colorTemperature = 4;
    s.saturationHighlights = 6;
    s.saturationShadows = -5;
    return s;
}

// Strength 100, full saturation, only the shadows ramp and the highlight saturation ramp.
RenderSettings SomeOn(int32_t depthKind) {
    RenderSettings s = DefaultRenderSettings(depthKind);
    s.strength = 100;
    s.colorSaturation = 100;
    s.shadowsSmoothing = 50;
    // The highlight saturation and the colour temperature are negative here and positive in
    // EverythingOn, so the two sets cover both directions.
    s.saturationHighlights = -3;
    s.colorTemperature = -2;
    return s;
}

// The statistics and three work arrays that one stage hands to the next. In a, the extraction
// leaves the logs, the attenuation the divergence and the solver its output. In b, the attenuation
// leaves its factors, and the solver then uses it as scratch. In the solver c holds the solution.
// Copying a Buffers gives a stage its own input to work on in place.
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

// One filter run's parameters. The case tables fill it by position, so a new or moved field means
// changing every row.
struct ChainCase {
    int32_t width, height;
    int32_t depthKind;
    bool wrap360;
    int32_t compression, microcontrast;
    float smoothingOffset;
    // A function instead of a finished RenderSettings, because the defaults depend on the depth
    // kind and are built from it when the case runs.
    RenderSettings (*settings)(int32_t);
    double outputGamma;
};

// The input of one filter-run case: the scene in both depths and the plan of the padded image.
struct FinalScene {
    ChainCase k;
    std::string where;
    // Members are initialised in declaration order, so rgb has to stay ahead of rgb16, which is
    // converted from it.
    std::vector<float> rgb, table;
    std::vector<uint16_t> rgb16;
    // The margin must stay declared before the padded width computed from it. A wrapped image 240
    // wide gets a margin of 60 on each side and a padded width of 360; without wrapping the margin
    // is 0 and both widths agree.
    int32_t margin, padded;
    PyramidPlan plan{};

    explicit FinalScene(const ChainCase& c)
        : k(c),
          where(std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " +
                std::to_string(c.depthKind) + (c.wrap360 ? " wrapped" : "")),
          rgb(MakeScene(c.width, c.height, uint32_t(c.width + c.height))),
          table(65537, 0.0f),
          rgb16(To16(rgb)),
          margin(c.wrap360 ? c.width / 4 : 0),
          padded(c.width + 2 * margin) {
        BuildLinearizationLut(0, 65536, table.data());
        PlanPyramids(padded, k.height, 1, 4, plan);
        // The plan must carry the width with its margins, the same one that the attenuation and
        // the solver are given, and not the image's own width.
        plan[kPlanWidth] = padded;
        plan[kPlanHeight] = k.height;
    }
    const void* Samples() const {
        // Casting one branch to const void* gives the conditional a common type; the 16-bit
        // pointer then converts by itself.
        return k.depthKind == kDepthFloat32 ? static_cast<const void*>(rgb.data()) : rgb16.data();
    }
    // The engine's extraction, the chain's first stage (it has no plain form of its own).
    Buffers Extracted() const {
        // The same three arrays pass through both the attenuation and the solver, so they take the
        // larger of the two totals.
        const size_t count = size_t(std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]));
        Buffers start;
        // Three different non-zero fills. The extraction is given only a, so b and c reach the
        // attenuation with 5 and 11 in them, and a stage that counted on zeroed buffers would
        // differ from the reference.
        start.a.assign(count, 3.0f), start.b.assign(count, 5.0f), start.c.assign(count, 11.0f);
        // The image's own width goes in together with the margin, and the padded sizes describe
        // the grid that is written.
        start.status = ExtractLogLuminance(k.depthKind, k.width, k.height, plan[kPlanPaddedWidth],
                                           plan[kPlanPaddedHeight], 3, margin, start.stats, Samples(),
                                           table.data(), start.a.data());
        return start;
    }
};

// What each stage of a filter run leaves behind.
struct FinalStages {
    // Each stage's result is kept apart, because the engine's next stage is started from the
    // reference's result and not from its own. A mismatch then points to the stage that caused it.
    Buffers extracted, attenuated, solved;
    int32_t level = 0;
    // The renderer changes the luminance it is given, so that buffer is a result as well. Both
    // output types are kept, although the depth decides which one is written.
    std::vector<float> rescaled, outFloat;
    std::vector<uint16_t> out16;
};

// The plain stages' results, computed once per case and compared with the engine's on every thread count.
FinalStages ReferenceFinal(const FinalScene& s) {
    const ChainCase& k = s.k;
    const PyramidPlan& plan = s.plan;
    FinalStages ref;
    ref.extracted = s.Extracted();
    // The assignment copies the extraction's buffers first and then binds att to the copy, so the
    // in-place stage leaves ref.extracted intact. The solver's step below works the same way.
    Buffers& att = ref.attenuated = ref.extracted;
    att.status = reference::AttenuateGradients(k.depthKind, s.padded, k.height, k.compression,
                                               k.microcontrast, k.smoothingOffset, plan, att.stats,
                                               att.a.data(), att.b.data(), att.c.data());
    Buffers& sol = ref.solved = att;
    // The solver takes scratch, solution and right-hand side in that order, hence b, c, a. The
    // divergence in a is replaced by the output.
    sol.status = reference::SolvePoisson(s.padded, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                                         plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH],
                                         plan[kPlanSolverTotal], plan[kPlanSolverLevels], sol.b.data(),
                                         sol.c.data(), sol.a.data());
    const size_t outCount =
        size_t(k.width) * k.height * 3 + 1;  // one spare entry catches a write past the end
    // The output type that does not belong to the depth keeps its fill, and the engine's buffers
    // start with the same values. Both sets can therefore be compared whole, spare entry included.
    ref.outFloat.assign(outCount, -1.0f);
    ref.out16.assign(outCount, 65535);
    // The renderer rescales this copy; ref.solved.a has to stay as the solver left it, since the
    // engine's renderer starts from it.
    ref.rescaled = sol.a;
    LuminanceStats stats = sol.stats;
    ref.level = reference::RenderFinal(k.depthKind, k.width, k.height, 3, s.margin, k.settings(k.depthKind),
                                       k.outputGamma, stats, s.rgb.data(), s.table.data(), s.rgb16.data(),
                                       ref.rescaled.data(), ref.outFloat.data(), ref.out16.data());
    return ref;
}

// The engine's filter-run chain, each stage given the reference's input for it, against the reference's
// results, on the current thread count.
void CheckEngineFinal(const FinalScene& s, const FinalStages& ref) {
    const ChainCase& k = s.k;
    const PyramidPlan& plan = s.plan;
    const std::string& where = s.where;
    // The reference must have succeeded before its results mean anything. The extraction may
    // return 0, because its result counts unusable pixels and a scene can have none.
    ASSERT_GE(ref.extracted.status, 0) << where;
    ASSERT_GT(ref.attenuated.status, 0) << where;
    ASSERT_GT(ref.solved.status, 0) << where;
    ASSERT_GE(ref.level, 0) << where;

    // Both sides come from the same function here, so this compares two runs of it. In the thread
    // test the first one ran before ThreadedStages set a count.
    const Buffers extracted = s.Extracted();
    ASSERT_TRUE(extracted == ref.extracted) << where << " extraction";

    Buffers att = ref.extracted;
    att.status =
        AttenuateGradients(k.depthKind, s.padded, k.height, k.compression, k.microcontrast, k.smoothingOffset,
                           plan, att.stats, att.a.data(), att.b.data(), att.c.data());
    // All three arrays and the statistics must match here, c included, unlike after the solver.
    ASSERT_TRUE(att == ref.attenuated)
        << where << " attenuation, divergence at " << FirstDifference(ref.attenuated.a, att.a)
        << ", factor at " << FirstDifference(ref.attenuated.b, att.b);

    Buffers sol = ref.attenuated;
    sol.status = SolvePoisson(s.padded, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                              plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                              plan[kPlanSolverLevels], sol.b.data(), sol.c.data(), sol.a.data());
    ASSERT_TRUE(sol.SameSolve(ref.solved))
        << where << " solver, output at " << FirstDifference(ref.solved.a, sol.a);

    const RenderSettings settings = k.settings(k.depthKind);
    std::vector<float> rescaled = ref.solved.a;
    std::vector<float> outFloat(ref.outFloat.size(), -1.0f);
    std::vector<uint16_t> out16(ref.out16.size(), 65535);
    // A copy that has to outlive the RenderInput below, which holds pointers to it and to the
    // settings and does not own them.
    LuminanceStats stats = ref.solved.stats;
    const RenderInput in{.depth = DepthKind(k.depthKind),
                         .width = k.width,
                         .height = k.height,
                         .planes = 3,
                         .samplesFloat = s.rgb.data(),
                         .samples16 = s.rgb16.data(),
                         .linearizationTable = s.table.data(),
                         .settings = &settings,
                         .outputGamma = k.outputGamma,
                         .stats = &stats};
    // The engine has a single output pointer and the depth picks the buffer. The other one must
    // come out with its fill unchanged.
    void* out = k.depthKind == kDepthFloat32 ? static_cast<void*>(outFloat.data()) : out16.data();
    // From here on the checks are EXPECTs, so one run reports every output that differs instead of
    // just the first.
    EXPECT_EQ(RenderFinal(in, s.margin, rescaled.data(), out), ref.level) << where;
    EXPECT_TRUE(SameBits(rescaled, ref.rescaled)) << where << " rescaled luminance";
    EXPECT_TRUE(SameBits(outFloat, ref.outFloat))
        << where << " float output at " << FirstDifference(ref.outFloat, outFloat);
    EXPECT_TRUE(SameBits(out16, ref.out16))
        << where << " 16-bit output at " << FirstDifference(ref.out16, out16);
}

TEST(BitExactChain, FilterRunMatchesTheReferenceStageByStage) {
    // Each row reads: width, height, depth, wrapping, compression, microcontrast, smoothing
    // offset, settings, output gamma.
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
    for (const ChainCase& k : cases) {
        const FinalScene scene(k);
        CheckEngineFinal(scene, ReferenceFinal(scene));
    }
}

// A preview run has two sizes: the samples have the image's size, while extraction output, solver
// grid and pixels follow the preview's.
struct PreviewCase {
    int32_t imageWidth, imageHeight, previewWidth, previewHeight;
    int32_t depthKind;
    RenderSettings (*settings)(int32_t);
    double outputGamma;
};

// The input of one preview-run case.
struct PreviewScene : PreviewCase {
    std::string where;
    std::vector<float> rgb, table;
    std::vector<uint16_t> rgb16;
    PyramidPlan plan{};

    // The base class is initialised first, so the members can already use the sizes copied from
    // the case.
    explicit PreviewScene(const PreviewCase& c)
        : PreviewCase(c),
          where(std::to_string(previewWidth) + "x" + std::to_string(previewHeight)),
          rgb(MakeScene(imageWidth, imageHeight, 5)),
          table(65537, 0.0f),
          rgb16(To16(rgb)) {
        BuildLinearizationLut(0, 65536, table.data());
        // The plan is made for the preview's size, since the stages after the extraction never see
        // the full image.
        PlanPyramids(previewWidth, previewHeight, 1, 4, plan);
        plan[kPlanWidth] = previewWidth;
        plan[kPlanHeight] = previewHeight;
    }
    Buffers Extracted() const {
        const size_t count = size_t(std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]));
        Buffers start;
        start.a.assign(count, 0.0f), start.b.assign(count, 0.0f), start.c.assign(count, 0.0f);
        const void* samples =
            depthKind == kDepthFloat32 ? static_cast<const void*>(rgb.data()) : rgb16.data();
        // This reads the full-size samples and writes logs on the preview's grid, so it needs both
        // sizes.
        start.status = ExtractPreviewLogLuminance(
            depthKind, imageWidth, imageHeight, previewWidth, previewHeight, plan[kPlanPaddedWidth],
            plan[kPlanPaddedHeight], 3, start.stats, samples, table.data(), start.a.data());
        return start;
    }
};

// The dialog's preview sizes (reduced) and a few odd ones.
std::vector<PreviewScene> PreviewScenes() {
    const PreviewCase cases[] = {
        {900, 600, 512, 341, kDepthFloat32, DefaultRenderSettings, 2.2},
        {700, 500, 384, 274, kDepth16, EverythingOn, 1.0},
        {300, 200, 151, 101, kDepthFloat32, SomeOn, 2.2},
        {120, 90, 64, 48, kDepthFloat32, EverythingOn, 1.5},
    };
    // The braces select the vector's iterator-range constructor, which builds one PreviewScene
    // from each case and may use its explicit constructor.
    return {std::begin(cases), std::end(cases)};
}

struct PreviewStages {
    Buffers extracted, attenuated, solved;
    int32_t level = 0;
    std::vector<float> rescaled;
    std::vector<uint8_t> pixels;
    std::vector<int32_t> histogram;
};

PreviewStages ReferencePreview(const PreviewScene& s) {
    const PyramidPlan& plan = s.plan;
    PreviewStages ref;
    ref.extracted = s.Extracted();
    Buffers& att = ref.attenuated = ref.extracted;
    // Compression 7, no microcontrast and no smoothing offset are fixed here, as PreviewCase has
    // no fields for them. CheckEnginePreview repeats the same three values, and the two places
    // must change together.
    att.status = reference::AttenuateGradients(s.depthKind, s.previewWidth, s.previewHeight, 7, 0, 0.0f, plan,
                                               att.stats, att.a.data(), att.b.data(), att.c.data());
    Buffers& sol = ref.solved = att;
    sol.status = reference::SolvePoisson(s.previewWidth, s.previewHeight, plan[kPlanPaddedWidth],
                                         plan[kPlanPaddedHeight], plan[kPlanSolverCoarsestW],
                                         plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                                         plan[kPlanSolverLevels], sol.b.data(), sol.c.data(), sol.a.data());
    // These fills must equal the ones in CheckEnginePreview, so that whatever neither side writes
    // still compares equal. A bin count cannot be -1, so a bin that one side skips stands out.
    ref.pixels.assign(size_t(s.previewWidth) * s.previewHeight * 3, 0xA5);
    ref.histogram.assign(256, -1);
    ref.rescaled = sol.a;
    ref.level = reference::RenderPreview(s.depthKind, s.imageWidth, s.imageHeight, s.previewWidth,
                                         s.previewHeight, 3, s.settings(s.depthKind), s.outputGamma,
                                         sol.stats, s.rgb.data(), s.table.data(), s.rgb16.data(),
                                         ref.rescaled.data(), ref.histogram.data(), ref.pixels.data());
    return ref;
}

// The engine's preview chain, each stage given the reference's input for it, against the reference.
void CheckEnginePreview(const PreviewScene& s, const PreviewStages& ref) {
    const PyramidPlan& plan = s.plan;
    const std::string& where = s.where;
    ASSERT_GE(ref.extracted.status, 0) << where;
    ASSERT_GE(ref.level, 0) << where;
    ASSERT_TRUE(s.Extracted() == ref.extracted) << where << " extraction";

    Buffers att = ref.extracted;
    att.status = AttenuateGradients(s.depthKind, s.previewWidth, s.previewHeight, 7, 0, 0.0f, plan, att.stats,
                                    att.a.data(), att.b.data(), att.c.data());
    ASSERT_TRUE(att == ref.attenuated) << where << " attenuation";
    Buffers sol = ref.attenuated;
    sol.status =
        SolvePoisson(s.previewWidth, s.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                     plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                     plan[kPlanSolverLevels], sol.b.data(), sol.c.data(), sol.a.data());
    ASSERT_TRUE(sol.SameSolve(ref.solved)) << where << " solver";

    std::vector<uint8_t> pixels(ref.pixels.size(), 0xA5);
    std::vector<int32_t> histogram(256, -1);
    std::vector<float> rescaled = ref.solved.a;
    LuminanceStats stats = ref.solved.stats;
    const RenderSettings settings = s.settings(s.depthKind);
    // The width and height here are the image's, matching the samples; the preview's size goes to
    // RenderPreview separately.
    const RenderInput in{.depth = DepthKind(s.depthKind),
                         .width = s.imageWidth,
                         .height = s.imageHeight,
                         .planes = 3,
                         .samplesFloat = s.rgb.data(),
                         .samples16 = s.rgb16.data(),
                         .linearizationTable = s.table.data(),
                         .settings = &settings,
                         .outputGamma = s.outputGamma,
                         .stats = &stats};
    EXPECT_EQ(
        RenderPreview(in, s.previewWidth, s.previewHeight, rescaled.data(), histogram.data(), pixels.data()),
        ref.level)
        << where;
    EXPECT_TRUE(SameBits(pixels, ref.pixels))
        << where << " pixels at " << FirstDifference(ref.pixels, pixels);
    EXPECT_TRUE(SameBits(histogram, ref.histogram)) << where << " histogram";
    EXPECT_TRUE(SameBits(rescaled, ref.rescaled)) << where << " rescaled luminance";
}

TEST(BitExactChain, PreviewRunMatchesTheReferenceStageByStage) {
    // The temporary vector lives until the loop ends, so each scene stays valid while it is
    // checked.
    for (const PreviewScene& s : PreviewScenes()) CheckEnginePreview(s, ReferencePreview(s));
}

// Every stage on several threads gives the single-threaded reference's bits, the relaxation included
// (which on several threads runs in bands of rows, each band a wavefront of its own). The references are
// computed once, before the thread counts.
TEST(BitExactThreads, EveryThreadCountMatchesTheReference) {
    // The first case is large, odd in both directions and wrapped: a margin of 255 on each side
    // makes it 1533 wide.
    const ChainCase cases[] = {
        {1023, 509, kDepthFloat32, true, 7, 0, 0.0f, DefaultRenderSettings, 2.2},
        {301, 199, kDepth16, false, 3, -4, 0.0f, EverythingOn, 1.8},
        {256, 128, kDepthFloat32, false, 7, 0, 0.0f, SomeOn, 1.0},
        {240, 97, kDepth16, true, 7, 2, 0.0f, DefaultRenderSettings, 1.0},
    };
    std::vector<std::pair<FinalScene, FinalStages>> finals;
    for (const ChainCase& k : cases) {
        FinalScene scene(k);
        // The reference is computed before the scene is moved into the list on the next line,
        // which empties its vectors.
        FinalStages ref = ReferenceFinal(scene);
        finals.emplace_back(std::move(scene), std::move(ref));
    }
    const std::vector<PreviewScene> previews = PreviewScenes();
    std::vector<PreviewStages> previewRefs;
    for (const PreviewScene& s : previews) previewRefs.push_back(ReferencePreview(s));
    constexpr int32_t kSolverSizes[][3] = {{1023, 509, 1}, {600, 400, 1}};
    std::vector<SolverRun> solverRefs;
    for (const auto& size : kSolverSizes)
        solverRefs.push_back(RunSolver(reference::SolvePoisson, size[0], size[1], size[2]));

    for (int32_t threads : ThreadCounts()) {
        // The check functions name just the case in their messages, so this adds the thread count
        // to each failure reported in this round.
        SCOPED_TRACE("threads " + std::to_string(threads));
        const ThreadedStages scope(threads);
        // A failed ASSERT inside a check returns from that check alone, so the remaining cases and
        // thread counts still run.
        for (const auto& [scene, ref] : finals) CheckEngineFinal(scene, ref);
        for (size_t i = 0; i < previews.size(); ++i) CheckEnginePreview(previews[i], previewRefs[i]);
        for (size_t i = 0; i < solverRefs.size(); ++i) {
            const auto& size = kSolverSizes[i];
            // The right-hand side is generated again from the size's seed, so it equals the one
            // the stored reference solved.
            const SolverRun opt = RunSolver(OptimisedSolver, size[0], size[1], size[2]);
            EXPECT_TRUE(SameBits(solverRefs[i].rhs, opt.rhs)) << size[0] << "x" << size[1];
            EXPECT_TRUE(SameBits(solverRefs[i].solution, opt.solution)) << size[0] << "x" << size[1];
        }
    }
}

// The extraction has no separate reference: its statistics and logs on several threads must equal the
// single-threaded ones, margins and unusable pixels included.
TEST(BitExactThreads, ExtractionIsTheSameOnEveryThreadCount) {
    // The margin is 1023 / 4 = 255, which makes the padded width 1533. No solver plan is involved,
    // so the grid is exactly the padded image.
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
        // The buffers start at 1 on every run, so an element that one thread count leaves
        // unwritten differs from a run that wrote it.
        r.logs.assign(size_t(padded) * height, 1.0f);
        r.invalid = ExtractLogLuminance(depthKind, width, height, padded, height, 3, margin, r.stats, samples,
                                        table.data(), r.logs.data());
        LuminanceStats previewStats{};
        r.preview.assign(size_t(512) * 255, 1.0f);
        r.previewInvalid = ExtractPreviewLogLuminance(depthKind, width, height, 512, 255, 512, 255, 3,
                                                      previewStats, samples, table.data(), r.preview.data());
        // The preview's statistics are appended to the logs so that one comparison covers both.
        // The logs take 1533 x 509 = 780297 elements, so a reported difference at 780297, 780298
        // or 780299 is the preview's mean luminance, maximum ratio or minimum luminance.
        r.logs.push_back(previewStats.meanLuminance);
        r.logs.push_back(previewStats.maxRatio);
        r.logs.push_back(previewStats.minLuminance);
        return r;
    };
    for (int32_t depthKind : {kDepthFloat32, kDepth16}) {
        // The baseline is taken before any ThreadedStages exists. As ThreadCounts includes 1,
        // matching it on every count also ties each count to the single-threaded result.
        const Result one = run(depthKind);
        // Zero pixels are unusable in a float document; the 16-bit table maps 0 to a positive value.
        if (depthKind == kDepthFloat32) {
            // This makes sure that the scene really contains unusable pixels, as otherwise their
            // handling would go untested.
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
    // Drawing the exponent evenly gives every decade from 1e-9 to 1e4 the same share, where an
    // even draw of the value would hardly produce small ones.
    const auto magnitude = [&] {
        return float(std::pow(10.0, std::uniform_real_distribution<double>(-9, 4)(rng)));
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1e-42f lies below the smallest normal float, and 3e38f is close to the largest, so that
    // arithmetic on it can overflow.
    const float odd[] = {0.0f, -0.0f, -0.02f, 1e-42f, inf, nan, 1.0f, 3e38f};
    const int32_t count = 5000;
    std::vector<float> r(count), g(count), b(count), v(count);
    for (int32_t i = 0; i < count; ++i) {
        r[i] = magnitude();
        // Equal channels are made on purpose, since random ones would hardly coincide. Where i is
        // a multiple of both 5 and 7 all three start out equal, before the special values go in.
        g[i] = i % 5 == 0 ? r[i] : magnitude();
        b[i] = i % 7 == 0 ? g[i] : magnitude();
        // An odd i changes green and an even one blue: i = 9 puts 1e-42f in green, and i = 12 puts
        // infinity in blue. Red has its own cycle of 11, so at multiples of 33 two channels are
        // special at once.
        if (i % 3 == 0) (i % 2 ? g[i] : b[i]) = odd[(i / 3) % 8];
        if (i % 11 == 0) r[i] = odd[(i / 11) % 8];
        v[i] = i % 13 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.0f, 1.5f)(rng);
    }
    // No extraction runs in this test, so the statistics are set by hand, with the shadow tone
    // below the mid tone and the highlight tone above it.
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
                // One memo serves all blocks of a rule, and the next rule starts with a new one.
                // The reference has none, so whatever the memo carries from block to block must
                // leave the results unchanged.
                GlobalCurveMemo memo;
                int32_t first = 0;
                // The length goes 1, 2, 3 and so on up to kBlockPixels and then back to 1, so full
                // and partial blocks both occur. The step runs after first has moved on.
                for (int32_t n = 1; first < count; n = n % kBlockPixels + 1) {
                    // The last block is cut to the pixels that remain, which is at least one
                    // because first is below count here.
                    n = std::min(n, count - first);
                    PixelBlock block;
                    // Only the first n entries are filled, and the comparison below reads no
                    // further than that.
                    std::copy_n(&r[first], n, block.r);
                    std::copy_n(&g[first], n, block.g);
                    std::copy_n(&b[first], n, block.b);
                    std::copy_n(&v[first], n, block.v);
                    ReconstructBlock(rule, n, block, depth == kDepth16 ? &memo : nullptr);
                    float cr[kBlockPixels], cg[kBlockPixels], cb[kBlockPixels];
                    // The conversion takes its input from the block, so it has to follow
                    // ReconstructBlock.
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
                            // A black pixel must convert to exactly +0.0f whatever its channels
                            // hold; -0.0f would fail the bit comparison. For other pixels the
                            // reference converts its own value, not the engine's.
                            const float ref =
                                px.black ? 0.0f : reference::ConvertChannel(want[c], outputGamma, outputMax);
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
