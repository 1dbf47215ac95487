// The full-document filter run of the Start phase: one tile of the whole filter rectangle through the engine
// stages into the host's output buffer. Failures go to the result slot.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"

void RunFilter();

// Number of floats each work buffer of a run holds for a plan: the larger of plan entries 5 and 6.
int32_t WorkBufferEntries(const PyramidPlan& plan);
