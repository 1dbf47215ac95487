// Defaults of both blocks and the values the drivers derive from the parameters for the engine.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "engine/tone_map.h"
#include "module/filter_state.h"
#include "params/parameter_block.h"
#include "params/settings_table.h"

// strength is 40 for a 16-bit document (depthKind > 0), else 70.
void SetParameterDefaults(ToneMappingParameters& parameters, int32_t depthKind);
// Leaves the fields that describe the document (depthKind, sizes, cache offset) alone.
void SetStateDefaults(FilterState& state);

// Scripting stores values without range checks; the engine only ever sees them limited to the ranges of
// the dialog controls. Values inside the ranges pass unchanged.
ToneMappingParameters ClampToRanges(const ToneMappingParameters& parameters);

// The renderer's fields, as stored.
RenderSettings RenderSettingsOf(const ToneMappingParameters& parameters);
// The engine's values of the (clamped) parameters, as the settings table derives them.
ToneMapSettings EngineSettings(const ToneMappingParameters& parameters);
