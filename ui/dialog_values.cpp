/*
 * Converts between slider positions, stored parameter values and display texts. FindSlider picks a
 * row of kSliders by control id, and that row steers PositionFromValue, ValueFromPosition and
 * SliderValueText. Clip rows go through a power curve, the others through a constant offset.
 * SliderValueText starts from the position, not the stored value, so a clip text shows the value
 * that the position maps to.
 */
#include "ui/dialog_values.h"

#include <cmath>
#include <cstdio>

namespace {

// Truncate, then round up only when the discarded fraction is strictly above one half.
int32_t RoundHalfDown(double x) {
    const double whole = std::trunc(x);
    const double fraction = std::fabs(x - whole);
    int32_t n = static_cast<int32_t>(whole);
    // The sign of x picks the direction, so both signs round alike: 2.5 gives 2, 2.6 gives 3, -2.6
    // gives -3.
    if (fraction > 0.5) n += x < 0 ? -1 : 1;
    return n;
}

// Computed once when the module loads: position 30 maps to 5000, the default white point.
const double kClipExponent = std::log(0.025) / std::log(0.3);
// Must stay below kClipExponent, because constants computed at load time are initialised in the
// order of their definition.
const double kClipExponentInverse = 1.0 / kClipExponent;

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// Position 100 gives 200000 and position 0 gives 0. A negative position has no real power here, so
// callers must not pass one.
int32_t ClipFromSlider(int32_t position) {
    return RoundHalfDown(200000.0 * std::pow(position / 100.0, kClipExponent));
}

// Inverse of ClipFromSlider up to rounding: 5100 gives 30.19, hence position 30, which maps back
// to 5000. Values above 200000 land beyond position 100, since nothing is clamped.
int32_t SliderFromClip(int32_t value) {
    const double v = static_cast<float>(value);
    // A negative raw value has no real power; it stands at the left end.
    if (v <= 0) return 0;
    return RoundHalfDown(100.0 * std::pow(v / 200000.0, kClipExponentInverse));
}

// The third column is the offset added to a value to get its position, so with 10 the value 0
// stands at position 10. Clip rows ignore it.
const SliderInfo kSliders[kSliderCount] = {
    {100, 20, 0, false, SliderText::kSigned, &ToneMappingParameters::luminosity},
    {110, 100, 0, false, SliderText::kDecimal, &ToneMappingParameters::strength},
    {120, 100, 0, false, SliderText::kDecimal, &ToneMappingParameters::colorSaturation},
    {160, 20, 10, false, SliderText::kSigned, &ToneMappingParameters::microcontrast},
    {170, 30, 0, false, SliderText::kDecimal, &ToneMappingParameters::microSmoothing},
    {130, 100, 0, true, SliderText::kClip, &ToneMappingParameters::whitePoint},
    {140, 100, 0, true, SliderText::kClip, &ToneMappingParameters::blackPoint},
    {180, 100, 0, false, SliderText::kGamma, &ToneMappingParameters::gamma},
    {210, 20, 10, false, SliderText::kSigned, &ToneMappingParameters::colorTemperature},
    {220, 20, 10, false, SliderText::kSigned, &ToneMappingParameters::saturationHighlights},
    {230, 20, 10, false, SliderText::kSigned, &ToneMappingParameters::saturationShadows},
    {240, 100, 0, false, SliderText::kDecimal, &ToneMappingParameters::highlightsSmoothing},
    {250, 100, 0, false, SliderText::kDecimal, &ToneMappingParameters::shadowsSmoothing},
    {260, 100, 0, false, SliderText::kDecimal, &ToneMappingParameters::shadowsClipping},
};

const SliderInfo* FindSlider(int id) {
    for (const SliderInfo& slider : kSliders)
        if (slider.id == id) return &slider;
    return nullptr;
}

int32_t PositionFromValue(const SliderInfo& slider, int32_t value) {
    if (slider.clip) return SliderFromClip(value);
    // Added in 64 bits, because a signed 32-bit sum could overflow for a value near the limit.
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
            return Format("%2.3f", ClipFromSlider(position) * 0.00005);
        case SliderText::kGamma:
            // The text falls as the slider rises: position 0 shows 2.00, 50 shows 1.00 and 100
            // shows 0.50.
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
    // Guards the table index: -2 maps to entry 0 and 2 to entry 4. Callers must expect null for
    // other values.
    if (value < -2 || value > 2) return nullptr;
    return kWords[value + 2];
}
