// The full-document filter run of the Start phase: one tile of the whole filter rectangle through the engine
// stages into the host's output buffer. Failures go to the result slot.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "engine/tone_map.h"

struct CallContext;

// Hands over the call's computed result (ComputedResult) when it was made with the current values, else
// runs the engine.
void RunFilter(CallContext& c);
// Gives the call's computed result back to the host, if it holds one.
void ReleaseComputedResult(CallContext& c);

// The result code a run reports for an outcome of the engine's chains.
int16_t ResultOf(ToneMapStatus status);
