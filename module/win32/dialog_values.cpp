#include "module/win32/dialog_values.h"

#include <cmath>
#include <cstdio>

namespace {

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

constexpr std::array<SliderInfo, kSliderCount> kSliders = [] {
    std::array<SliderInfo, kSliderCount> out{};
    size_t n = 0;
    for (const params::SettingInfo& s : params::kSettings) {
        if (!IsSlider(s)) continue;
        out[n++] = {s.controlId,
                    params::SliderMaximum(s),
                    s.control == params::Control::kClipSlider,
                    s.sliderText,
                    s.member,
                    s.page,
                    s.row,
                    &s};
    }
    return out;
}();

constexpr PageRows kPageRows = [] {
    PageRows rows{};
    for (const SliderInfo& s : kSliders) {
        if (s.page < 0) continue;
        if (s.page >= kPageCount || s.row < 0 || s.row >= kRowsPerPage || rows[s.page][s.row] != 0)
            throw "a slider's page and row are outside the dialog's pages or taken twice";
        rows[s.page][s.row] = s.id;
    }
    return rows;
}();

const SliderInfo* FindSlider(int id) {
    for (const SliderInfo& slider : kSliders)
        if (slider.id == id) return &slider;
    return nullptr;
}

int32_t PositionFromValue(const SliderInfo& slider, int32_t value) {
    return params::PositionFromValue(*slider.setting, value);
}

int32_t ValueFromPosition(const SliderInfo& slider, int32_t position) {
    return params::ValueFromPosition(*slider.setting, position);
}

std::string SignedText(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, value > 0 ? "+%d" : "%d", static_cast<int>(value));
    return text;
}

std::string SliderValueText(const SliderInfo& slider, int32_t position) {
    switch (slider.text) {
        case SliderText::kClip:
            return Format("%2.3f", ValueFromPosition(slider, position) * params::kClipUnitPerRaw);
        case SliderText::kGamma:
            return Format("%2.2f", std::pow(2.0, (50 - ValueFromPosition(slider, position)) / 50.0));
        case SliderText::kSigned:
            // The shown value: the stored one less the row's offset (Luminosity keeps shown + 10).
            return SignedText(
                params::IntegerToDescriptor(*slider.setting, ValueFromPosition(slider, position)));
        case SliderText::kDecimal:
        default:
            return std::to_string(
                params::IntegerToDescriptor(*slider.setting, ValueFromPosition(slider, position)));
    }
}

const char* LightSmoothingWord(int32_t value) {
    const params::SmoothingChoice* choice = params::LightSmoothingChoice(value);
    return choice != nullptr ? choice->word : nullptr;
}
