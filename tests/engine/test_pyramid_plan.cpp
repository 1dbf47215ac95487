// Pyramid plan: the documented examples, the solver level limit, and refusal of sizes it cannot count.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "engine/poisson_hierarchy.h"
#include "engine/pyramid_plan.h"
#include "engine/tone_map.h"

namespace {

std::string Name(int32_t width, int32_t height, int32_t extraLevels) {
    return std::to_string(width) + "x" + std::to_string(height) + " at " + std::to_string(extraLevels);
}

TEST(PlanPyramids, DocumentedExamples) {
    struct Case {
        int32_t width, height, extraLevels;
        PyramidPlan expected;
    };
    const Case cases[] = {
        {3000, 2000, 1, {0, 3000, 2000, 3000, 2000, 8000060, 7992250, 24, 16, 188, 125, 7, 4}},
        {1024, 768, 1, {0, 1024, 768, 1024, 768, 1048512, 1047552, 16, 12, 64, 48, 6, 4}},
        {512, 342, 1, {0, 512, 342, 512, 342, 233344, 233344, 32, 22, 32, 22, 4, 4}},
        // The formula gives L = 0 here, which would leave level 0 unsolved: the plan keeps one level, so the
        // solver grids are 100 x 100 and 50 x 50 (12500 entries) instead of 100 x 100 alone (10000).
        {100, 100, -2, {0, 100, 100, 100, 100, 12500, 13343, 50, 50, 7, 7, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.width, c.height, c.extraLevels));
        PyramidPlan plan{};
        PlanPyramids(c.width, c.height, c.extraLevels, 4, plan);
        for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i], c.expected[i]) << "entry " << i;
    }
}

// Entry 11 follows the formula wherever the solver can use it and is limited only where it cannot.
TEST(PlanPyramids, SolverLevelCountPerLightSmoothing) {
    struct Case {
        int32_t width, height;
        int32_t levels[5];  // light smoothing -2..2
    };
    const Case cases[] = {
        {3000, 2000, {4, 5, 6, 7, 8}},  // in range everywhere: the formula's 4..8
        {1024, 768, {3, 4, 5, 6, 7}},  {100, 100, {1, 1, 2, 3, 4}},  // formula 0..4: at least one level
        {10, 10, {1, 1, 1, 1, 1}},                                   // formula -3..1
        {100, 1600, {2, 3, 4, 5, 5}},  // formula 6 at 2: P = 64 leaves a ratio 100 / 32 above 3
        {96, 2000, {2, 3, 4, 5, 6}},   // formula 6 at 2 kept: the ratio 96 / 32 is exactly 3
        {12, 8000, {1, 2, 3, 3, 3}},   // formula 4 and 5 would make P above the 12-pixel side
        {8000, 12, {1, 2, 3, 3, 3}},   {8, 4000, {1, 1, 2, 3, 3}},
    };
    for (const Case& c : cases) {
        for (int32_t e = -2; e <= 2; ++e) {
            SCOPED_TRACE(Name(c.width, c.height, e));
            PyramidPlan plan{};
            PlanPyramids(c.width, c.height, e, 4, plan);
            EXPECT_EQ(plan[kPlanSolverLevels], c.levels[e + 2]);
        }
    }
}

TEST(LimitSolverLevels, LargestSoundCountAtLeastOne) {
    struct Case {
        int32_t width, height, asked, expected;
    };
    const Case cases[] = {
        {3000, 2000, 7, 7}, {1024, 768, 6, 6},   {100, 100, 0, 1},
        {100, 100, -5, 1},  {64, 64, 6, 6},      {64, 64, 7, 6},
        {2048, 96, 6, 6},   {2048, 97, 6, 5},    {20000, 100, 9, 5},
        {100, 20000, 9, 5}, {1000, 1000, 40, 8}, {1000, 1000, std::numeric_limits<int32_t>::max(), 8},
        {1, 1, 3, 1},       {3, 5, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " asking " +
                     std::to_string(c.asked));
        const int32_t levels = LimitSolverLevels(c.width, c.height, c.asked);
        EXPECT_EQ(levels, c.expected);
        if (levels < c.asked) {
            EXPECT_FALSE(SolverLevelsFit(c.width, c.height, levels + 1));
        }
    }
    EXPECT_FALSE(SolverLevelsFit(1, 1, 1));  // too small for any coarsening
    EXPECT_TRUE(SolverLevelsFit(3, 5, 1));
}

// Totals are counted in 64 bits; a plan whose totals do not fit int32 has entries 5 and 6 at 0 so that the
// runs refuse it, and an empty grid leaves every sizing entry at 0.
TEST(PlanPyramids, RefusesWhatItCannotCount) {
    struct Case {
        int32_t width, height, extraLevels;
        int32_t solverTotal, attenuationTotal;
    };
    const Case cases[] = {
        {40000, 40000, -2, 2133325743, 2131250000},  // fits, just
        {40000, 40000, 2, 2133334084, 2131250000},
        {40200, 40200, -2, 0, 0},
        {46341, 46341, 0, 0, 0},  // level 0 alone is above 2^31
        {2000000, 2000000, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.width, c.height, c.extraLevels));
        PyramidPlan plan{};
        PlanPyramids(c.width, c.height, c.extraLevels, 4, plan);
        EXPECT_EQ(plan[kPlanSolverTotal], c.solverTotal);
        EXPECT_EQ(plan[kPlanAttenuationTotal], c.attenuationTotal);
        EXPECT_EQ(plan[kPlanWidth], c.width);
        EXPECT_EQ(plan[kPlanHeight], c.height);
    }
    for (const auto& [w, h] : {std::pair{0, 100}, std::pair{100, -5}}) {
        SCOPED_TRACE(Name(w, h, 0));
        PyramidPlan plan{};
        PlanPyramids(w, h, 0, 4, plan);
        EXPECT_EQ(plan[kPlanPaddedWidth], w);
        EXPECT_EQ(plan[kPlanPaddedHeight], h);
        for (int i = kPlanSolverTotal; i <= kPlanSolverLevels; ++i) EXPECT_EQ(plan[i], 0) << "entry " << i;
    }
}

TEST(PlanPyramids, OnePixelGrids) {
    struct Case {
        int32_t width, height;
        PyramidPlan expected;
    };
    const Case cases[] = {
        {1, 500, {0, 1, 500, 1, 500, 1000, 2500, 1, 500, 1, 500, 1, 4}},
        {500, 1, {0, 500, 1, 500, 1, 1000, 2500, 500, 1, 500, 1, 1, 4}},
        {1, 1, {0, 1, 1, 1, 1, 2, 5, 1, 1, 1, 1, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.width, c.height, 0));
        PyramidPlan plan{};
        PlanPyramids(c.width, c.height, 0, 4, plan);
        for (size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i], c.expected[i]) << "entry " << i;
    }
}

// A preview keeps the attenuation halvings above its reduction from the document: the octaves are rounded
// at 2^k x sqrt 2, the longer side decides, and there are never more than the halvings.
TEST(PlanPreview, KeepsTheHalvingsAboveItsReduction) {
    struct Case {
        int32_t documentWidth, documentHeight, previewWidth, previewHeight, octaves;
    };
    const Case cases[] = {
        {300, 200, 300, 200, 0},       // the preview is the document
        {1448, 100, 1024, 70, 0},      // a ratio of 1.414 is below sqrt 2
        {1449, 100, 1024, 70, 1},      // and 1.415 above it
        {4096, 2048, 512, 256, 3},     // three octaves
        {6000, 4000, 1024, 682, 3},    // 5.86 is nearer 8 than 4
        {2000, 6000, 170, 512, 4},     // a tall document: the heights decide (11.7 -> 16 in the octaves)
        {60000, 30000, 1024, 512, 4},  // never more than the planned halvings
    };
    ToneMapSettings settings;
    settings.extraLevels = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.documentWidth) + "x" + std::to_string(c.documentHeight) + " -> " +
                     std::to_string(c.previewWidth) + "x" + std::to_string(c.previewHeight));
        EXPECT_EQ(PreviewOctaves(c.documentWidth, c.documentHeight, c.previewWidth, c.previewHeight),
                  c.octaves);
        PyramidPlan plan{};
        ASSERT_TRUE(
            PlanPreview(c.documentWidth, c.documentHeight, c.previewWidth, c.previewHeight, settings, plan));
        PyramidPlan expected{};
        PlanPyramids(c.previewWidth, c.previewHeight, 1, kAttenuationHalvings - c.octaves, expected);
        EXPECT_EQ(plan, expected);
    }
}

}  // namespace
