// The main dialog's sliders: which parameter each one edits, its range, the mapping between slider
// positions and parameter values, and the text shown beside it. No window calls: the tables and
// mappings are plain data and arithmetic, all derived from the settings table.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "params/parameter_block.h"
#include "params/settings_table.h"

using params::SliderText;

struct SliderInfo {
    int id;           // the scroll bar; its value text is id + 1, its label id + 2
    int32_t maximum;  // positions run from 0 to maximum
    bool clip;        // the White and Black Point mapping instead of the linear one
    SliderText text;
    int32_t ToneMappingParameters::*field;
    int page, row;  // on a tab page (-1: always shown)
    const params::SettingInfo* setting;
};

constexpr bool IsSlider(const params::SettingInfo& s) {
    return s.control == params::Control::kLinearSlider || s.control == params::Control::kClipSlider;
}
inline constexpr int kSliderCount = [] {
    int n = 0;
    for (const params::SettingInfo& s : params::kSettings) n += IsSlider(s) ? 1 : 0;
    return n;
}();
// The sliders, in the settings table's order.
inline constexpr std::array<SliderInfo, kSliderCount> kSliders = [] {
    std::array<SliderInfo, kSliderCount> out{};
    size_t n = 0;
    for (const params::SettingInfo& s : params::kSettings) {
        if (!IsSlider(s)) continue;
        out[n++] = {s.controlId, params::SliderMaximum(s), s.control == params::Control::kClipSlider,
                    s.sliderText, s.member, s.page, s.row, &s};
    }
    return out;
}();
const SliderInfo* FindSlider(int id);

// The tab pages and the rows of their sliders: the scroll bar's id at each row, 0 for an empty row.
inline constexpr int kPageCount = 4;
inline constexpr int kRowsPerPage = 3;
using PageRows = std::array<std::array<int, kRowsPerPage>, kPageCount>;
inline constexpr PageRows kPageRows = [] {
    PageRows rows{};
    for (const SliderInfo& s : kSliders) {
        if (s.page < 0) continue;
        if (s.page >= kPageCount || s.row < 0 || s.row >= kRowsPerPage || rows[s.page][s.row] != 0)
            throw "a slider's page and row are outside the dialog's pages or taken twice";
        rows[s.page][s.row] = s.id;
    }
    return rows;
}();

int32_t PositionFromValue(const SliderInfo& slider, int32_t value);
int32_t ValueFromPosition(const SliderInfo& slider, int32_t position);
// The value text for a slider standing at `position`.
std::string SliderValueText(const SliderInfo& slider, int32_t position);

// The Light Smoothing words for -2..2; null outside.
const char* LightSmoothingWord(int32_t value);
