// The full-document filter run of the Start phase: one tile of the whole filter rectangle through the engine
// stages into the host's output buffer. Failures go to the result slot.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"

struct CallContext;

void RunFilter(CallContext& c);
