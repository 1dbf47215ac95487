// The full-document filter run of the Start phase: one tile of the whole filter rectangle through the engine
// stages into the host's output buffer. Failures go to the result slot.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "engine/tone_map.h"

struct CallContext;

void RunFilter(CallContext& c);

// The result code a run reports for an outcome of the engine's chains.
int16_t ResultOf(ToneMapStatus status);
