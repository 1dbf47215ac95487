// Multigrid Poisson solver: hierarchy shapes, box resampling, relaxation order, accuracy and robustness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/poisson.h"
#include "engine/poisson_hierarchy.h"
#include "engine/pyramid_plan.h"

namespace {

struct Grid {
    int32_t width;
    int32_t height;
};

struct Hierarchy {
    SolverShape shape;
    PyramidPlan plan{};
    std::vector<Grid> grids;
};

// The hierarchy the solver builds for a plan of the given size.
Hierarchy HierarchyOf(int32_t width, int32_t height, int32_t extraLevels) {
    Hierarchy h;
    PlanPyramids(width, height, extraLevels, 4, h.plan);
    h.shape = DecideSolverShape(width, height, h.plan[kPlanSolverCoarsestW], h.plan[kPlanSolverCoarsestH],
                                h.plan[kPlanSolverLevels]);
    std::vector<int32_t> w(h.shape.levels + 2), g(h.shape.levels + 2);
    const int32_t count = ListSolverGrids(h.shape, width, height, w.data(), g.data());
    for (int32_t k = 0; k < count; ++k) h.grids.push_back({w[k], g[k]});
    return h;
}

TEST(SolverHierarchy, GridsAndMeshWidthsOfTheDocumentedSizes) {
    struct Case {
        int32_t width, height, extraLevels, levels;
        bool aligned;
        float v, w;
        std::vector<Grid> grids;
        std::vector<float> h2;
    };
    const Case cases[] = {
        {3000,
         2000,
         1,
         7,
         false,
         2.0380435f,
         2.0833333f,
         {{3000, 2000}, {1472, 960}, {736, 480}, {368, 240}, {184, 120}, {92, 60}, {46, 30}, {23, 15}},
         {1, 4, 17, 68, 275, 1116, 4593, 19464}},
        {1024,
         768,
         1,
         6,
         true,
         2.0f,
         2.0f,
         {{1024, 768}, {512, 384}, {256, 192}, {128, 96}, {64, 48}, {32, 24}, {16, 12}},
         {1, 4, 16, 65, 264, 1100, 4755}},
        // 512 is a multiple of 16, 342 is not: resampled by 2 columns and 3 rows.
        {512,
         342,
         1,
         4,
         false,
         2.0f,
         2.0357143f,
         {{512, 342}, {256, 168}, {128, 84}, {64, 42}, {32, 21}},
         {1, 4, 16, 67, 281}},
        // Aligned, but the plan stops halving at 32 x 8 (8 is not above 9): six coarser grids, not seven.
        {2048,
         512,
         2,
         7,
         true,
         2.0f,
         2.0f,
         {{2048, 512}, {1024, 256}, {512, 128}, {256, 64}, {128, 32}, {64, 16}, {32, 8}},
         {1, 4, 16, 65, 265, 1106, 4820}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Hierarchy h = HierarchyOf(c.width, c.height, c.extraLevels);
        EXPECT_EQ(h.plan[kPlanSolverLevels], c.levels);
        EXPECT_EQ(h.shape.levels, c.levels);
        EXPECT_EQ(h.shape.aligned, c.aligned);
        if (!c.aligned) {
            EXPECT_FLOAT_EQ(h.shape.ratioX, c.v);
            EXPECT_FLOAT_EQ(h.shape.ratioY, c.w);
        }
        ASSERT_EQ(h.grids.size(), c.grids.size());
        int64_t entries = 0;
        for (size_t k = 0; k < c.grids.size(); ++k) {
            EXPECT_EQ(h.grids[k].width, c.grids[k].width) << "grid " << k;
            EXPECT_EQ(h.grids[k].height, c.grids[k].height) << "grid " << k;
            EXPECT_EQ(SolverMeshSquared(c.width, c.height, h.grids[k].width, h.grids[k].height), c.h2[k])
                << "grid " << k;
            entries += int64_t{h.grids[k].width} * h.grids[k].height;
        }
        EXPECT_LE(entries, h.plan[kPlanSolverTotal]);
    }
}

TEST(SolverHierarchy, UnalignedShapeSpecifics) {
    const Hierarchy h = HierarchyOf(3000, 2000, 1);
    EXPECT_EQ(h.shape.alignedWidth, 2944);
    EXPECT_EQ(h.shape.alignedHeight, 1920);
    EXPECT_EQ(h.shape.coarsestWidth, 23);
    EXPECT_EQ(h.shape.coarsestHeight, 15);
    EXPECT_FALSE(h.shape.widthMultiple);
    EXPECT_FALSE(h.shape.heightMultiple);
    EXPECT_FLOAT_EQ(h.shape.inverseX, 1.0f / 2.0380435f);
}

TEST(SolverHierarchy, MeshWidthOfOnePixelGridsIsDefined) {
    EXPECT_EQ(SolverMeshSquared(1, 500, 1, 500), 1.0f);
    EXPECT_EQ(SolverMeshSquared(500, 1, 250, 1), 1.0f);
    EXPECT_EQ(SolverMeshSquared(1, 1, 1, 1), 1.0f);
}

TEST(BoxResampling, WeightsOfThe3000WideGrid) {
    const float v = 2.0380435f;
    const float iv = static_cast<float>(1.0 / v);
    const struct {
        int32_t first;
        float weights[3];
    } expected[] = {{0, {0.49067f, 0.49067f, 0.01867f}},
                    {2, {0.47200f, 0.49067f, 0.03733f}},
                    {4, {0.45333f, 0.49067f, 0.05600f}}};
    for (int32_t i = 0; i < 3; ++i) {
        const BoxSpan span = BoxResamplingSpan(i, v, iv, false, 3000);
        EXPECT_EQ(span.first, expected[i].first) << "column " << i;
        EXPECT_EQ(span.count, 3);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(span.weights[k], expected[i].weights[k], 5e-6) << i << "," << k;
    }
}

TEST(BoxResampling, MultipleDirectionUsesTwoCellsOfHalfWeight) {
    for (int32_t i : {0, 1, 127, 255}) {
        const BoxSpan span = BoxResamplingSpan(i, 2.0f, 0.5f, true, 512);
        EXPECT_EQ(span.first, 2 * i);
        EXPECT_EQ(span.count, 2);
        EXPECT_EQ(span.weights[0], 0.5f);
        EXPECT_EQ(span.weights[1], 0.5f);
    }
}

// Every fine cell lies in some block and no block leaves the grid. Below 4096 the block weights sum to 1;
// above it single-precision positions are coarser than the ratio's distance from 2 and both ends of a block
// can round to whole cells, giving weights of 3 x inverse: kept as the solver defines them.
TEST(BoxResampling, BlocksCoverTheGridAndStayInside) {
    struct Case {
        int32_t size, levels;
        bool lastCellPastEdge;  // the unclipped last block would reach one cell past the grid
    };
    const Case cases[] = {
        {3000, 7, false}, {2000, 7, false}, {342, 4, false},  {100, 5, false},    {20, 4, false},
        {97, 5, false},   {4353, 5, true},  {4865, 6, true},  {5889, 4, true},    {8193, 7, true},
        {6913, 5, true},  {8705, 3, true},  {12289, 6, true}, {12287, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " at L " + std::to_string(c.levels));
        // The other direction is a multiple of P: only this one is resampled.
        const SolverShape shape = DecideSolverShape(c.size, 1 << c.levels, 0, 0, c.levels);
        ASSERT_EQ(shape.levels, c.levels);
        ASSERT_FALSE(shape.widthMultiple);
        // The block ends are single-precision positions: a weight is as exact as the float spacing there.
        const float end = static_cast<float>(c.size);
        const double tolerance = 1e-6 + (std::nextafter(end, 2 * end) - end);
        std::vector<int> covered(c.size, 0);
        const int32_t coarse = shape.alignedWidth / 2;
        for (int32_t i = 0; i < coarse; ++i) {
            const BoxSpan span = BoxResamplingSpan(i, shape.ratioX, shape.inverseX, false, c.size);
            ASSERT_GE(span.first, 0);
            ASSERT_LE(span.first + span.count, c.size);
            for (int32_t k = 0; k < span.count; ++k) ++covered[span.first + k];
            if (i + 1 < coarse) {
                EXPECT_EQ(span.count, 3);
                if (c.size < 4096) {
                    EXPECT_NEAR(double(span.weights[0]) + span.weights[1] + span.weights[2], 1.0, tolerance)
                        << i;
                }
            } else {
                EXPECT_EQ(span.first + span.count, c.size);
                EXPECT_EQ(span.count < 3, c.lastCellPastEdge);
            }
        }
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 0), 0);
    }
}

// One sweep from u = 1, f = 0 on small grids, derived by hand from the visiting order: corners, then
// phase 1 and phase 0 (interior, left/right edges, top and bottom edges with the row-parity rule). The
// edge weight 0.3333 makes each update visible in the values its later neighbours see.
TEST(RelaxRedBlack, OneSweepFollowsTheVisitingOrder) {
    const double e = 3 * 0.3333;  // an edge point whose three neighbours are still 1
    struct Case {
        int32_t width, height;
        std::vector<double> expected;  // row-major
    };
    const Case cases[] = {
        {4,
         4,
         {1, (2 + e) * 0.3333, e, 1,                 //
          (2 + e) * 0.3333, 1, 1, (2 + e) * 0.3333,  //
          e, 1, (2 + 2 * e) * 0.25, e,               //
          1, (2 + e) * 0.3333, e, 1}},
        {4,
         3,
         {1, e, (2 + e) * 0.3333, 1,                                    //
          (2 + (2 + 2 * e) * 0.25) * 0.3333, (2 + 2 * e) * 0.25, 1, e,  //
          1, e, (2 + e) * 0.3333, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const size_t n = size_t(c.width) * c.height;
        std::vector<float> u(n, 1.0f), f(n, 0.0f);
        RelaxRedBlack(c.width, c.height, 1.0f, 1, 0, u.data(), f.data());
        for (size_t s = 0; s < n; ++s) EXPECT_NEAR(u[s], c.expected[s], 1e-6) << "entry " << s;
    }
}

TEST(RelaxRedBlack, ScalesTheRightHandSideByTheMeshWidthAndUsesTheOffset) {
    // A 3 x 3 level stored after 5 other entries; a source at the centre with h^2 = 4. The top and bottom
    // midpoints are visited before the centre and keep 0; the centre becomes (0 - 4 x 1) x 0.25, and the
    // left and right midpoints, visited after it, (-1) x 0.3333.
    const int32_t offset = 5;
    std::vector<float> u(offset + 9, 0.0f), f(offset + 9, 0.0f);
    u[0] = 7.0f;
    f[offset + 4] = 1.0f;
    RelaxRedBlack(3, 3, 4.0f, 1, offset, u.data(), f.data());
    const double expected[9] = {0, 0, 0, -0.3333, -1, -0.3333, 0, 0, 0};
    for (int s = 0; s < 9; ++s) EXPECT_NEAR(u[offset + s], expected[s], 1e-7) << "entry " << s;
    EXPECT_EQ(u[0], 7.0f);
}

struct Buffers {
    std::vector<float> scratch, solution, rhs;
};

// Buffers of the sizes a run gives the solver: solution and rhs of max(plan entries 5, 6), scratch of
// exactly one level-0 grid (the least the solver asks for), so that any overrun is caught.
Buffers BuffersFor(const PyramidPlan& plan) {
    const size_t total = size_t(std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]));
    const size_t level0 = size_t(plan[kPlanWidth]) * plan[kPlanHeight];
    return {std::vector<float>(level0), std::vector<float>(total), std::vector<float>(total)};
}

int32_t Solve(const PyramidPlan& plan, Buffers& b, const StageProgress* progress = nullptr) {
    return SolvePoisson(plan[kPlanWidth], plan[kPlanHeight], plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                        plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                        plan[kPlanSolverLevels], b.scratch.data(), b.solution.data(), b.rhs.data(), progress);
}

// Between its cycles the solver tells the cycles done and stops when asked; told to go on, it gives the
// same result as without a report.
TEST(SolvePoisson, ReportsBetweenCyclesAndStopsWhenAsked) {
    PyramidPlan plan{};
    PlanPyramids(300, 200, 0, 4, plan);
    Buffers plain = BuffersFor(plan);
    for (size_t i = 0; i < plain.rhs.size(); ++i) plain.rhs[i] = float(int(i % 17) - 8) * 0.01f;
    Buffers reported = plain;
    ASSERT_EQ(Solve(plan, plain), plan[kPlanPaddedWidth]);

    struct Log {
        std::vector<int64_t> done;
        int64_t stopAt = 0;
    };
    const auto report = [](void* context, int64_t cyclesDone, int64_t cycles) {
        Log& log = *static_cast<Log*>(context);
        EXPECT_EQ(cycles, 4);
        log.done.push_back(cyclesDone);
        return cyclesDone != log.stopAt;
    };
    Log goOn;
    const StageProgress keepGoing{report, &goOn};
    ASSERT_EQ(Solve(plan, reported, &keepGoing), plan[kPlanPaddedWidth]);
    EXPECT_EQ(goOn.done, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(reported.rhs, plain.rhs);

    for (int32_t stopAt = 1; stopAt <= 3; ++stopAt) {
        Buffers b = BuffersFor(plan);
        Log stop;
        stop.stopAt = stopAt;
        const StageProgress stopping{report, &stop};
        EXPECT_EQ(Solve(plan, b, &stopping), kEngineStopped);
        EXPECT_EQ(stop.done.back(), stopAt);
        EXPECT_EQ(stop.done.size(), size_t(stopAt));
    }
}

TEST(SolvePoisson, ZeroRightHandSideGivesExactlyOne) {
    const Grid sizes[] = {{64, 48}, {300, 200}, {512, 342}, {8, 8}, {1, 5}};
    for (const Grid& g : sizes) {
        SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height));
        PyramidPlan plan{};
        PlanPyramids(g.width, g.height, 0, 4, plan);
        Buffers b = BuffersFor(plan);
        std::fill(b.solution.begin(), b.solution.end(), 3.0f);  // stale values must not leak in
        EXPECT_EQ(Solve(plan, b), g.width);
        const size_t n = size_t(g.width) * g.height;
        EXPECT_EQ(std::count(b.rhs.begin(), b.rhs.begin() + n, 1.0f), static_cast<long>(n));
    }
}

// A smooth field with zero flux across the border and its discrete Laplacian under the solver's own
// stencil (each point coupled to the neighbours it has): the exact discrete solution is u itself.
struct KnownField {
    std::vector<double> u;
    std::vector<float> f;
};

// f = the discrete Laplacian of k.u, filled in by the caller.
void SetLaplacian(int32_t width, int32_t height, KnownField& k) {
    k.f.resize(k.u.size());
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double c = k.u[size_t(y) * width + x];
            double sum = 0;
            int neighbours = 0;
            if (y > 0) sum += k.u[size_t(y - 1) * width + x], ++neighbours;
            if (x > 0) sum += k.u[size_t(y) * width + x - 1], ++neighbours;
            if (x + 1 < width) sum += k.u[size_t(y) * width + x + 1], ++neighbours;
            if (y + 1 < height) sum += k.u[size_t(y + 1) * width + x], ++neighbours;
            k.f[size_t(y) * width + x] = static_cast<float>(sum - neighbours * c);
        }
    }
}

KnownField SmoothField(int32_t width, int32_t height) {
    KnownField k;
    k.u.resize(size_t(width) * height);
    const double pi = std::numbers::pi;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double px = pi * (x + 0.5) / width;
            const double py = pi * (y + 0.5) / height;
            k.u[size_t(y) * width + x] = std::cos(4 * px) * std::cos(4 * py) + 0.25 * std::cos(24 * px);
        }
    }
    SetLaplacian(width, height, k);
    return k;
}

// Noise in [-1, 1): non-trivial on grids of any size, even 2 x 2.
KnownField NoiseField(int32_t width, int32_t height) {
    KnownField k;
    k.u.resize(size_t(width) * height);
    uint32_t state = 12345;
    for (double& v : k.u) {
        state = state * 1664525u + 1013904223u;
        v = (state >> 8) / double(1 << 23) - 1.0;
    }
    SetLaplacian(width, height, k);
    return k;
}

// Largest deviation of ln(output) from u once the free constant is taken out.
double SolutionError(int32_t width, int32_t height, int32_t extraLevels) {
    PyramidPlan plan{};
    PlanPyramids(width, height, extraLevels, 4, plan);
    const KnownField k = SmoothField(width, height);
    Buffers b = BuffersFor(plan);
    std::copy(k.f.begin(), k.f.end(), b.rhs.begin());
    if (Solve(plan, b) != width) return std::numeric_limits<double>::infinity();
    const size_t n = k.u.size();
    double mean = 0;
    for (size_t s = 0; s < n; ++s) mean += std::log(double(b.rhs[s])) - k.u[s];
    mean /= double(n);
    double worst = 0;
    for (size_t s = 0; s < n; ++s)
        worst = std::max(worst, std::abs(std::log(double(b.rhs[s])) - k.u[s] - mean));
    return worst;
}

// Four fixed V-cycles with an unsolved coarsest grid recover a mode well only when it is fine compared with
// the coarsest grid, so the error falls with every level added. Measured worst errors of ln(output) for this
// field (range 2.5) at light smoothing 2: 0.0028 (256 x 192), 0.0050 (300 x 200), 0.0104 (512 x 342); one
// level fewer gives 0.013, 0.020, 0.195 and a single level about 1. The bound leaves 1.4x room over the
// largest.
TEST(SolvePoisson, RecoversAKnownSmoothSolution) {
    const Grid sizes[] = {{256, 192}, {300, 200}, {512, 342}};
    for (const Grid& g : sizes) {
        SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height));
        double previous = std::numeric_limits<double>::infinity();
        for (int32_t extraLevels = -2; extraLevels <= 2; ++extraLevels) {
            const double error = SolutionError(g.width, g.height, extraLevels);
            EXPECT_LT(error, previous) << "light smoothing " << extraLevels;
            previous = error;
        }
        EXPECT_LT(previous, 0.015);
    }
}

// Every size, from single pixels to strips far thinner than the plan's level count allows, at every light
// smoothing: the plan's buffers suffice, nothing leaves them (run under AddressSanitizer), the output is
// finite and positive, and level 0 was solved (a non-trivial right-hand side gives a non-constant output).
TEST(SolvePoisson, EverySizeAndLightSmoothingStaysInsideItsBuffers) {
    struct Case {
        int32_t width, height;
        bool clippedColumn;  // the last resampling block would reach one column past the grid
        bool clippedRow;
    };
    // 8 x 4000 is aligned but too thin for the plan to halve it; 12 x 8000 and 100 x 1600 ask for more levels
    // than their thin side allows; 96 x 2000 keeps L = 6 with a ratio of exactly 3; the 4353... sizes hit the
    // last resampling block.
    const Case cases[] = {
        {1, 1, false, false},     {1, 7, false, false},      {7, 1, false, false},
        {2, 2, false, false},     {2, 9, false, false},      {3, 5, false, false},
        {8, 8, false, false},     {10, 10, false, false},    {11, 37, false, false},
        {8, 4000, false, false},  {100, 100, false, false},  {12, 8000, false, false},
        {8000, 12, false, false}, {100, 1600, false, false}, {28, 400, false, false},
        {400, 28, false, false},  {96, 2000, false, false},  {4353, 8, true, false},
        {6913, 8, true, false},   {8705, 8, true, false},    {12289, 8, true, false},
        {8, 4353, false, true},   {8, 12289, false, true},
    };
    for (const Case& c : cases) {
        bool columnClipped = false;
        bool rowClipped = false;
        for (int32_t extraLevels = -2; extraLevels <= 2; ++extraLevels) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                         std::to_string(extraLevels));
            const Hierarchy h = HierarchyOf(c.width, c.height, extraLevels);
            ASSERT_GE(h.plan[kPlanSolverLevels], 1);
            if (!h.shape.aligned && !h.shape.singleGrid) {
                const int32_t lastColumn = h.shape.alignedWidth / 2 - 1;
                const int32_t lastRow = h.shape.alignedHeight / 2 - 1;
                columnClipped |=
                    !h.shape.widthMultiple &&
                    BoxResamplingSpan(lastColumn, h.shape.ratioX, h.shape.inverseX, false, c.width).count < 3;
                rowClipped |=
                    !h.shape.heightMultiple &&
                    BoxResamplingSpan(lastRow, h.shape.ratioY, h.shape.inverseY, false, c.height).count < 3;
            }
            Buffers b = BuffersFor(h.plan);
            const KnownField k = NoiseField(c.width, c.height);
            std::copy(k.f.begin(), k.f.end(), b.rhs.begin());
            ASSERT_EQ(Solve(h.plan, b), c.width);
            const size_t n = k.f.size();
            const auto [low, high] = std::minmax_element(b.rhs.begin(), b.rhs.begin() + n);
            EXPECT_TRUE(std::all_of(b.rhs.begin(), b.rhs.begin() + n,
                                    [](float v) { return std::isfinite(v) && v > 0; }));
            if (n > 1) {
                EXPECT_GT(*high - *low, 1e-3f);
            }
        }
        // The sizes chosen for the edge case really exercise it.
        EXPECT_EQ(columnClipped, c.clippedColumn) << c.width << "x" << c.height;
        EXPECT_EQ(rowClipped, c.clippedRow) << c.width << "x" << c.height;
    }
}

// A direct caller's level count or coarsest size cannot push the solver off its buffers.
TEST(SolvePoisson, OutOfRangeLevelCountsAreLimited) {
    const int32_t w = 100, h = 100;
    const struct {
        int32_t levels, coarsestWidth, coarsestHeight;
    } cases[] = {{-5, 50, 50}, {0, 100, 100}, {20, 1, 1}, {std::numeric_limits<int32_t>::max(), 0, 0},
                 {6, -3, -3},  {2, 200, 200}};
    const KnownField k = SmoothField(w, h);
    for (const auto& c : cases) {
        SCOPED_TRACE("levels " + std::to_string(c.levels));
        const int32_t total = 2 * w * h;
        std::vector<float> scratch(size_t(w) * h), solution(total), rhs(total);
        std::copy(k.f.begin(), k.f.end(), rhs.begin());
        ASSERT_EQ(SolvePoisson(w, h, w, h, c.coarsestWidth, c.coarsestHeight, total, c.levels, scratch.data(),
                               solution.data(), rhs.data()),
                  w);
        const auto [low, high] = std::minmax_element(rhs.begin(), rhs.begin() + w * h);
        EXPECT_TRUE(std::isfinite(*low) && std::isfinite(*high));
        EXPECT_GT(*high - *low, 1e-3f);
    }
}

TEST(SolvePoisson, RefusesSizesItCannotHold) {
    std::vector<float> scratch(1024 * 768), solution(1048512), rhs(1048512);
    const struct {
        const char* what;
        int32_t width, height, gridWidth, gridHeight, total;
    } cases[] = {
        {"empty grid", 0, 768, 0, 768, 1048512},
        {"output wider than the grid", 1025, 768, 1024, 768, 1048512},
        {"total below level 0", 1024, 768, 1024, 768, 1024 * 768 - 1},
        {"hierarchy beyond the total", 1024, 768, 1024, 768, 1024 * 768 + 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SolvePoisson(c.width, c.height, c.gridWidth, c.gridHeight, 16, 12, c.total, 6,
                               scratch.data(), solution.data(), rhs.data()),
                  kEngineRefusedSize)
            << c.what;
    }
    EXPECT_EQ(SolvePoisson(4, 4, 4, 4, 4, 4, 16, 1, nullptr, solution.data(), rhs.data()),
              kEngineRefusedSize);
}

}  // namespace
