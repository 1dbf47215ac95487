/*
 * Supplies the starting values of the parameters and the filter state, and turns user settings
 * into the numbers the engine takes. The runs first pass the stored block through ClampToRanges
 * and derive everything from that copy, so the conversions do no range checks of their own.
 */
#include "plugin/defaults.h"

#include <algorithm>

void SetParameterDefaults(ToneMappingParameters& p, int32_t depthKind) {
    p.luminosity = 10;
    p.strength = depthKind > 0 ? 40 : 70;
    p.colorSaturation = 46;
    p.whitePoint = 5000;
    p.blackPoint = 0;
    p.gamma = 50;
    p.microcontrast = 0;
    p.lightSmoothing = 1;
    p.microSmoothing = 0;
    p.colorTemperature = 0;
    p.saturationHighlights = 0;
    p.saturationShadows = 0;
    p.highlightsSmoothing = 0;
    p.shadowsSmoothing = 0;
    p.shadowsClipping = 0;
    p.wrap360 = false;
    p.showToneMapped = true;
    p.restoreToneMapped = false;
    // Marked stale so that the first look at the original builds its thumbnail in each size.
    p.originalStale512 = true;
    p.originalStale768 = true;
    p.originalStale1024 = true;
}

// Overwrites ids and pointers without releasing them, so it must not run while buffers are held.
// AllocatePreviewBuffers later takes a null pointer as the sign to allocate.
void SetStateDefaults(FilterState& s) {
    s.dialogRequested = true;
    s.bufferIdA = nullptr, s.bufferA = nullptr;
    s.bufferIdB = nullptr, s.bufferB = nullptr;
    s.bufferIdC = nullptr, s.bufferC = nullptr;
    s.displayBufferId = nullptr, s.displayBuffer = nullptr;
    s.previewWidth = 512;
    s.previewHeight = 342;
    s.originalCacheId = nullptr, s.originalCache = nullptr;
    s.histogramBufferId = nullptr, s.histogramBuffer = nullptr;
}

ToneMappingParameters ClampToRanges(const ToneMappingParameters& p) {
    ToneMappingParameters c = p;
    c.luminosity = std::clamp(p.luminosity, 0, 20);
    c.strength = std::clamp(p.strength, 0, 100);
    c.colorSaturation = std::clamp(p.colorSaturation, 0, 100);
    c.whitePoint = std::clamp(p.whitePoint, 0, 200000);
    c.blackPoint = std::clamp(p.blackPoint, 0, 200000);
    c.gamma = std::clamp(p.gamma, 0, 100);
    c.microcontrast = std::clamp(p.microcontrast, -10, 10);
    c.lightSmoothing = std::clamp(p.lightSmoothing, -2, 2);
    c.microSmoothing = std::clamp(p.microSmoothing, 0, 30);
    c.colorTemperature = std::clamp(p.colorTemperature, -10, 10);
    c.saturationHighlights = std::clamp(p.saturationHighlights, -10, 10);
    c.saturationShadows = std::clamp(p.saturationShadows, -10, 10);
    c.highlightsSmoothing = std::clamp(p.highlightsSmoothing, 0, 100);
    c.shadowsSmoothing = std::clamp(p.shadowsSmoothing, 0, 100);
    c.shadowsClipping = std::clamp(p.shadowsClipping, 0, 100);
    return c;
}

int32_t CompressionLevel(int32_t luminosity) {
    // The sum is cut to a whole number: 0 gives 1, 3 gives 2.8 and so 2, 10 gives 7 and 20 gives
    // 13.
    return static_cast<int32_t>(luminosity * 0.6 + 1.0);
}

float SmoothingOffset(int32_t microSmoothing) {
    // Rises by 1/15 a step up to 11, then by 1/10. The parts meet near 0.7333: 11 gives 0.7333, 12
    // gives 0.8333 and 30 gives 2.6333.
    if (microSmoothing <= 11) return static_cast<float>(microSmoothing / 15.0);
    return static_cast<float>((microSmoothing - 11) / 10.0 + 0.7333);
}

double OutputGamma(int32_t depthKind) {
    return depthKind == kDepth16 ? 1.0 : 2.2;
}

void FillRenderSettings(const ToneMappingParameters& p, RenderSettings& s) {
    // Entries not listed below stay 0. Luminosity, microcontrast and the light and micro smoothing
    // are absent because the runs hand them to planning and attenuation.
    s.fill(0);
    s[kSetStrength] = p.strength;
    s[kSetColorSaturation] = p.colorSaturation;
    s[kSetWhitePoint] = p.whitePoint;
    s[kSetBlackPoint] = p.blackPoint;
    s[kSetGamma] = p.gamma;
    s[kSetHighlightsSmoothing] = p.highlightsSmoothing;
    s[kSetShadowsSmoothing] = p.shadowsSmoothing;
    s[kSetShadowsClipping] = p.shadowsClipping;
    s[kSetColorTemperature] = p.colorTemperature;
    s[kSetSaturationHighlights] = p.saturationHighlights;
    s[kSetSaturationShadows] = p.saturationShadows;
}
