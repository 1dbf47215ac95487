// The fifteen adjustable parameters and the 360-degree flag as host descriptors: the scripting descriptor
// of a recorded or replayed step, and the last-used descriptor kept in the host's descriptor registry.
#pragma once

#include <cstdint>

#include "interface/filter_interface.h"
#include "params/settings_table.h"

struct CallContext;

// The registry key of the last-used descriptor (also the unique string of the module's terminology).
inline constexpr const char* kLastUsedKey = params::kUniqueString;

// The key of the 360-degree flag (0 or 1), written after the fifteen values; it has no terminology.
inline constexpr DescriptorKey kWrapKey = params::FourChar("W360");

// Reads the last-used descriptor into the parameter block; only values inside the accepted ranges are
// taken. Returns 0, kResultSuitesUnavailable without a basic suite, or the first suite error.
int32_t LoadLastParameters(CallContext& c);
// Registers the fifteen values and the flag as the persistent last-used descriptor.
int32_t StoreLastParameters(CallContext& c);
// Whether this run may show windows: the host's play mode (display), or, for a host without scripting, the
// module's own request of a run from the menu.
bool DialogWanted(const CallContext& c);
// Applies a scripting descriptor the host passed in (values clamped to the dialog's ranges) and decides
// whether the dialog is shown.
int16_t ReadScriptParameters(CallContext& c, bool* showDialog);
// Hands the fifteen values and the flag to the host's scripting as the step's new descriptor.
int16_t WriteScriptParameters(CallContext& c);
