// Sizing of the solver grids, the attenuation pyramid and the work buffers.
#pragma once

#include "engine/engine_types.h"

// Fills `plan` (zero-filled by the caller) for a width x height working grid; extraLevels is the light
// smoothing setting (-2..2), attenuationHalvings 4 in every run.
void PlanPyramids(int32_t width, int32_t height, int32_t extraLevels, int32_t attenuationHalvings,
                  PyramidPlan& plan);
