#include "settings/settings_mapping.h"

#include <algorithm>
#include <limits>

namespace {

// Luminosity and light smoothing are stored with an offset; a file may hold any int32.
int32_t Saturated(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

XmpSettings XmpSettingsFromParameters(const ToneMappingParameters& p) {
    XmpSettings s{};
    s[kXmpLuminosity] = Saturated(int64_t(p.luminosity) - 10);
    s[kXmpStrength] = p.strength;
    s[kXmpColorSaturation] = p.colorSaturation;
    s[kXmpWhiteClip] = p.whitePoint;
    s[kXmpBlackClip] = p.blackPoint;
    s[kXmpSmoothing] = Saturated(2 - int64_t(p.lightSmoothing));
    s[kXmpMicrocontrast] = p.microcontrast;
    s[kXmpMicrosmoothing] = p.microSmoothing;
    s[kXmpGamma] = p.gamma;
    s[kXmpHighlightsSmoothing] = p.highlightsSmoothing;
    s[kXmpShadowsSmoothing] = p.shadowsSmoothing;
    s[kXmpShadowsClipping] = p.shadowsClipping;
    s[kXmpColorTemperature] = p.colorTemperature;
    s[kXmpSaturationHighlights] = p.saturationHighlights;
    s[kXmpSaturationShadows] = p.saturationShadows;
    return s;
}

void ApplyXmpSettings(const XmpSettings& s, ToneMappingParameters& p) {
    p.luminosity = Saturated(int64_t(s[kXmpLuminosity]) + 10);
    p.strength = s[kXmpStrength];
    p.colorSaturation = s[kXmpColorSaturation];
    p.whitePoint = s[kXmpWhiteClip];
    p.blackPoint = s[kXmpBlackClip];
    p.lightSmoothing = Saturated(2 - int64_t(s[kXmpSmoothing]));
    p.microcontrast = s[kXmpMicrocontrast];
    p.microSmoothing = s[kXmpMicrosmoothing];
    p.gamma = s[kXmpGamma];
    p.highlightsSmoothing = s[kXmpHighlightsSmoothing];
    p.shadowsSmoothing = s[kXmpShadowsSmoothing];
    p.shadowsClipping = s[kXmpShadowsClipping];
    p.colorTemperature = s[kXmpColorTemperature];
    p.saturationHighlights = s[kXmpSaturationHighlights];
    p.saturationShadows = s[kXmpSaturationShadows];
}

int SaveSettingsFile(const std::filesystem::path& path, const ToneMappingParameters& params) noexcept {
    return WriteXmpSettings(path, kXmpMethodGradientDomain, XmpSettingsFromParameters(params));
}

int LoadSettingsFile(const std::filesystem::path& path, ToneMappingParameters& params) noexcept {
    XmpSettings settings{};
    const int result = ReadXmpSettings(path, kXmpMethodGradientDomain, settings);
    if (result > 0) ApplyXmpSettings(settings, params);
    return result;
}
