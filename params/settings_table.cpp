/*
 * Converts each setting between its stored int32 field and the forms shown elsewhere: descriptor
 * values, settings-file values, slider positions, slider text and engine arguments. The functions
 * keep no state of their own; the SettingInfo row passed in selects the formula through its
 * descriptor, xmp, control or sliderText entry. Slider text builds on two of these steps, from
 * position to field and then from field to shown value. The conversions do not clamp to a row's
 * low and high, so Clamped is the step that enforces those ranges.
 */
#include "params/settings_table.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "params/descriptor_values.h"

namespace params {
namespace {

int32_t Saturated(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Truncate, then round up only when the discarded fraction is strictly above one half.
int32_t RoundHalfDown(double x) {
    // The cast needs x within int32. An exact half stays with the truncated value: 2.5 gives 2,
    // -2.5 gives -2, while -2.6 gives -3.
    const double whole = std::trunc(x);
    const double fraction = std::fabs(x - whole);
    int32_t n = static_cast<int32_t>(whole);
    if (fraction > 0.5) n += x < 0 ? -1 : 1;
    return n;
}

// Computed once at load: position 30 maps to 5000, the default white point.
const double kClipExponent = std::log(0.025) / std::log(0.3);
// Must stay below kClipExponent: both are computed at load, in order of definition within this
// file.
const double kClipExponentInverse = 1.0 / kClipExponent;

}  // namespace

int32_t Stored(const ToneMappingParameters& p, const SettingInfo& s) {
    // A null member is what marks the flag row, so any row without a member reads and writes
    // wrap360.
    if (s.member == nullptr) return p.wrap360 ? 1 : 0;
    return p.*s.member;
}

void Store(ToneMappingParameters& p, const SettingInfo& s, int32_t value) {
    if (s.member == nullptr)
        p.wrap360 = value != 0;
    else
        p.*s.member = value;
}

int32_t IntegerToDescriptor(const SettingInfo& s, int32_t field) {
    if (s.descriptor == DescriptorForm::kFlag) return field != 0 ? 1 : 0;
    // Widened before subtracting so that extreme fields saturate instead of overflowing.
    // Luminosity 13 with offset 10 gives 3.
    return Saturated(int64_t{field} - s.shownOffset);
}

int32_t IntegerFromDescriptor(const SettingInfo& s, int32_t value) {
    return Saturated(int64_t{value} + s.shownOffset);
}

double FloatToDescriptor(const SettingInfo& s, int32_t field) {
    // Every form other than gamma is treated as a clip, so callers test DescriptorIsFloat first.
    return s.descriptor == DescriptorForm::kGamma ? GammaToDescriptor(field) : ClipToDescriptor(field);
}

bool FloatFromDescriptor(const SettingInfo& s, double value, int32_t& field) {
    return s.descriptor == DescriptorForm::kGamma ? GammaFromDescriptor(value, field)
                                                  : ClipFromDescriptor(value, field);
}

double DescriptorLow(const SettingInfo& s) {
    if (!DescriptorIsFloat(s)) return IntegerToDescriptor(s, s.low);
    // Gamma falls as the field rises (field 0 is 2.0, field 100 is 0.5), so the ends are ordered
    // by value, not by field.
    return std::min(FloatToDescriptor(s, s.low), FloatToDescriptor(s, s.high));
}

double DescriptorHigh(const SettingInfo& s) {
    if (!DescriptorIsFloat(s)) return IntegerToDescriptor(s, s.high);
    return std::max(FloatToDescriptor(s, s.low), FloatToDescriptor(s, s.high));
}

DescriptorRange RememberedRange(const SettingInfo& s) {
    return s.remembered.empty() ? DescriptorRange{DescriptorLow(s), DescriptorHigh(s)} : s.remembered;
}

int32_t XmpFromField(const SettingInfo& s, int32_t field) {
    switch (s.xmp) {
        case XmpForm::kSmoothing:
            // The mapping is its own inverse: field 2 is index 0, field -2 is index 4, and
            // FieldFromXmp repeats the same subtraction.
            return Saturated(2 - int64_t{field});
        default:
            return Saturated(int64_t{field} - s.shownOffset);
    }
}

int32_t FieldFromXmp(const SettingInfo& s, int32_t value) {
    switch (s.xmp) {
        case XmpForm::kSmoothing:
            return Saturated(2 - int64_t{value});
        default:
            return Saturated(int64_t{value} + s.shownOffset);
    }
}

int32_t ClipFromSlider(const SettingInfo& s, int32_t position) {
    // Low positions can share a raw value: for a high of 200000, position 1 computes about 0.15
    // and gives 0, which SliderFromClip returns as position 0.
    return RoundHalfDown(double(s.high) * std::pow(position / 100.0, kClipExponent));
}

int32_t SliderFromClip(const SettingInfo& s, int32_t value) {
    const double v = static_cast<float>(value);
    // A negative raw value has no real power; it stands at the left end.
    if (v <= 0) return 0;
    // A value above the row's high gives a position beyond 100.
    return RoundHalfDown(100.0 * std::pow(v / double(s.high), kClipExponentInverse));
}

int32_t PositionFromValue(const SettingInfo& s, int32_t value) {
    if (s.control == Control::kClipSlider) return SliderFromClip(s, value);
    return static_cast<int32_t>(static_cast<int64_t>(value) - s.low);
}

int32_t ValueFromPosition(const SettingInfo& s, int32_t position) {
    if (s.control == Control::kClipSlider) return ClipFromSlider(s, position);
    return position + s.low;
}

std::string FieldOptionName(const SettingInfo& s) {
    std::string name;
    for (const char* c = s.field; *c != 0; ++c) {
        // The ctype functions need a non-negative argument, and plain char may be signed.
        const unsigned char u = static_cast<unsigned char>(*c);
        if (std::isupper(u)) name += '-';
        name += static_cast<char>(std::tolower(u));
    }
    return name;
}

std::string SliderValueText(const SettingInfo& s, int32_t position) {
    char text[64];
    const int32_t value = ValueFromPosition(s, position);
    switch (s.sliderText) {
        case SliderText::kClip:
            std::snprintf(text, sizeof text, "%2.3f", value * kClipUnitPerRaw);
            break;
        case SliderText::kGamma:
            std::snprintf(text, sizeof text, "%2.2f", std::pow(2.0, (50 - value) / 50.0));
            break;
        case SliderText::kSigned: {
            const int shown = IntegerToDescriptor(s, value);
            // Only positive values get a plus sign; zero prints bare.
            std::snprintf(text, sizeof text, shown > 0 ? "+%d" : "%d", shown);
            break;
        }
        default:
            std::snprintf(text, sizeof text, "%d", static_cast<int>(IntegerToDescriptor(s, value)));
            break;
    }
    return text;
}

void SetDefaults(ToneMappingParameters& p, bool sixteenBit) {
    // Strength is the only row whose two defaults differ: 40 for sixteen-bit, 70 otherwise.
    for (const SettingInfo& s : kSettings) Store(p, s, sixteenBit ? s.default16 : s.defaultFloat);
}

ToneMappingParameters Clamped(const ToneMappingParameters& p) {
    ToneMappingParameters c = p;
    for (const SettingInfo& s : kSettings)
        if (s.member != nullptr) c.*s.member = std::clamp(p.*s.member, s.low, s.high);
    return c;
}

int32_t CompressionLevel(int32_t luminosity) {
    // Luminosity 0 gives 1, 9 gives 6 (from 6.4) and 20 gives 13.
    return static_cast<int32_t>(luminosity * 0.6 + 1.0);
}

float SmoothingOffset(int32_t microSmoothing) {
    if (microSmoothing <= 11) return static_cast<float>(microSmoothing / 15.0);
    // 0.7333 continues the first branch from its end at 11 / 15, so the steeper part joins without
    // a visible jump: 12 gives 0.8333.
    return static_cast<float>((microSmoothing - 11) / 10.0 + 0.7333);
}

}  // namespace params
