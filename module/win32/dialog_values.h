// The main dialog's sliders: which parameter each one edits, its range, the mapping between slider
// positions and parameter values, and the text shown beside it. No window calls: the tables and
// mappings are plain data and arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "params/parameter_block.h"
#include "params/settings_table.h"

// The non-linear White and Black Point mapping between positions 0..100 and raw clip values 0..200000.
using params::ClipFromSlider;
using params::SliderFromClip;
using params::SliderText;

struct SliderInfo {
    int id;           // the scroll bar; its value text is id + 1, its label id + 2
    int32_t maximum;  // positions run from 0 to maximum
    int32_t offset;   // position = field + offset, for the linear sliders
    bool clip;        // the White and Black Point mapping instead of the offset
    SliderText text;
    int32_t ToneMappingParameters::*field;
};

// The fourteen sliders, in the settings table's order.
inline constexpr int kSliderCount = 14;
extern const std::array<SliderInfo, kSliderCount> kSliders;
const SliderInfo* FindSlider(int id);

int32_t PositionFromValue(const SliderInfo& slider, int32_t value);
int32_t ValueFromPosition(const SliderInfo& slider, int32_t position);
// The value text for a slider standing at `position`.
std::string SliderValueText(const SliderInfo& slider, int32_t position);
// "+3" for 3, "0", "-3".
std::string SignedText(int32_t value);

// The Light Smoothing words for -2..2; null outside.
const char* LightSmoothingWord(int32_t value);
