// Sizes both multi-resolution structures of the engine from the working size.
#include "engine/pyramid_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/poisson_hierarchy.h"

namespace {

// Octaves of a dimension above 32 pixels, rounded half up. The constant is 0.693, not ln 2.
int32_t OctavesAbove32(int32_t size) {
    const double octaves = std::log(size / 32.0) / 0.693;
    int32_t rounded = static_cast<int32_t>(octaves);
    if (static_cast<float>(octaves) > rounded + 0.5) rounded += 1;
    return rounded;
}

struct Coarsening {
    int64_t total;
    int32_t width;
    int32_t height;
};

// Halves (f, g) `repetitions` times while both stay above `minSize`, adding every grid's size to the total.
Coarsening Coarsen(int32_t width, int32_t height, int32_t repetitions, int32_t minSize) {
    Coarsening c{int64_t{width} * height, width, height};
    for (int32_t i = 0; i < repetitions; ++i) {
        if (c.width > minSize && c.height > minSize) {
            c.width = CeilHalf(c.width);
            c.height = CeilHalf(c.height);
        }
        c.total += int64_t{c.width} * c.height;
    }
    return c;
}

}  // namespace

void PlanPyramids(int32_t width, int32_t height, int32_t extraLevels, int32_t attenuationHalvings,
                  PyramidPlan& plan) {
    plan[kPlanWidth] = plan[kPlanPaddedWidth] = width;
    plan[kPlanHeight] = plan[kPlanPaddedHeight] = height;
    plan[kPlanAttenuationHalvings] = attenuationHalvings;
    // An empty grid has nothing to plan; the runs refuse the plan by its non-positive size entries.
    if (width < 1 || height < 1) return;

    // The arithmetic shift keeps -1 at -1. Only levels the solver can coarsen soundly are planned, so that
    // entry 5 counts the grids it will use; small grids get at least one level.
    const int64_t asked = int64_t{extraLevels} + ((OctavesAbove32(width) + OctavesAbove32(height)) >> 1);
    const int32_t levels =
        LimitSolverLevels(width, height,
                          static_cast<int32_t>(std::clamp<int64_t>(asked, std::numeric_limits<int32_t>::min(),
                                                                   std::numeric_limits<int32_t>::max())));
    plan[kPlanSolverLevels] = levels;

    const Coarsening solver = Coarsen(width, height, levels, 9);
    const Coarsening attenuation = Coarsen(width, height, std::max(attenuationHalvings, 0), 3);
    plan[kPlanSolverCoarsestW] = solver.width;
    plan[kPlanSolverCoarsestH] = solver.height;
    plan[kPlanAttenuationCoarsestW] = attenuation.width;
    plan[kPlanAttenuationCoarsestH] = attenuation.height;

    // A plan whose buffers cannot be counted in int32 is refused (entries 5 and 6 at 0), never wrapped.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    const bool fits = solver.total <= kMax && attenuation.total <= kMax;
    plan[kPlanSolverTotal] = fits ? static_cast<int32_t>(solver.total) : 0;
    plan[kPlanAttenuationTotal] = fits ? static_cast<int32_t>(attenuation.total) : 0;
}
