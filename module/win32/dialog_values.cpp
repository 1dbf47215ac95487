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
        const bool clip = s.control == params::Control::kClipSlider;
        if (!clip && s.control != params::Control::kLinearSlider) continue;
        out[n++] = {s.controlId, clip ? 100 : s.high - s.low, -s.low, clip, s.sliderText, s.member};
    }
    return out;
}();

const SliderInfo* FindSlider(int id) {
    for (const SliderInfo& slider : kSliders)
        if (slider.id == id) return &slider;
    return nullptr;
}

int32_t PositionFromValue(const SliderInfo& slider, int32_t value) {
    if (slider.clip) return SliderFromClip(value);
    return static_cast<int32_t>(static_cast<int64_t>(value) + slider.offset);
}

int32_t ValueFromPosition(const SliderInfo& slider, int32_t position) {
    if (slider.clip) return ClipFromSlider(position);
    return position - slider.offset;
}

std::string SignedText(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, value > 0 ? "+%d" : "%d", static_cast<int>(value));
    return text;
}

std::string SliderValueText(const SliderInfo& slider, int32_t position) {
    switch (slider.text) {
        case SliderText::kClip:
            return Format("%2.3f", ClipFromSlider(position) * params::kClipUnitPerRaw);
        case SliderText::kGamma:
            return Format("%2.2f", std::pow(2.0, (50 - position) / 50.0));
        case SliderText::kSigned:
            // Luminosity keeps the shown value + 10 in its field; the Color and Micro sliders the value.
            return SignedText(position - 10);
        case SliderText::kDecimal:
        default:
            return std::to_string(position);
    }
}

const char* LightSmoothingWord(int32_t value) {
    static const char* const kWords[5] = {"Very Low", "Low", "Medium", "High", "Very High"};
    if (value < -2 || value > 2) return nullptr;
    return kWords[value + 2];
}
