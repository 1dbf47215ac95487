// Per-call set-up of the colour reconstruction: constants, ramps and the daylight white point.
#include "engine/render_pixel.h"

#include <cmath>

RampCubic SolveRampCubic(float x0, float y0, float xm, float ym) {
    const double x0d = x0;
    const double xmd = xm;
    const float h =
        static_cast<float>(2.0 * (xmd * xmd * xmd - x0d * x0d * x0d) + 6.0 * x0d * xmd * (x0d - xmd));
    if (h == 0.0f) return RampCubic{0.0f, 0.0f, 0.0f, 0.0f};
    RampCubic k;
    k.k3 = static_cast<float>((double(y0) - ym) / h);
    k.k2 = static_cast<float>(-3.0 * xmd * k.k3);
    k.k1 = static_cast<float>((6.0 * x0d * xmd - 3.0 * (x0d * x0d)) * k.k3);
    const double x0Squared = x0d * x0d;
    const double x0Cubed = x0Squared * x0d;
    k.k0 = static_cast<float>(y0 - (k.k3 * x0Cubed + k.k2 * x0Squared + k.k1 * x0d));
    return k;
}

ToneRamp MakeToneRamp(float x0, float y0, float x1, float y1) {
    ToneRamp ramp;
    ramp.x0 = x0;
    ramp.y0 = y0;
    ramp.x1 = x1;
    ramp.y1 = y1;
    ramp.xm = static_cast<float>((double(x0) + x1) / 2.0);
    ramp.ym = static_cast<float>((double(y0) + y1) / 2.0);
    ramp.nearX0 = SolveRampCubic(x0, y0, ramp.xm, ramp.ym);
    ramp.nearX1 = SolveRampCubic(x1, y1, ramp.xm, ramp.ym);
    return ramp;
}

WhitePointXyz DaylightWhitePoint(int32_t temperature) {
    WhitePointXyz white{0.0f, 0.0f, 0.0f};
    const float t = static_cast<float>(temperature);
    const float t2 = static_cast<float>(double(t) * t);
    const float t3 = static_cast<float>(double(t) * t2);
    float x;
    if (t > 7000.0f) {
        x = static_cast<float>(-2.0064e9 / t3 + 1.9018e6 / t2 + 0.24748 * 1000.0 / t + 0.23704);
    } else {
        x = static_cast<float>(-4.607e9 / t3 + 2.9678e6 / t2 + 0.09911 * 1000.0 / t + 0.244063);
    }
    const float y = static_cast<float>(-3.0 * x * x + 2.87 * x - 0.275);
    if (y == 0.0f) return white;
    white.X = static_cast<float>(double(x) / y);
    white.Y = 1.0f;
    white.Z = static_cast<float>((1.0 - x - y) / y);
    return white;
}

namespace {

float ClampPoint(int32_t raw) {
    float clip = static_cast<float>(raw * 0.00005);
    if (clip < 0.0f) clip = 0.0f;
    if (clip > 10.0f) clip = 10.0f;
    return clip;
}

float GlobalWeight(RenderTarget target, int32_t depthKind, int32_t strength) {
    if (target == RenderTarget::kFinal) return static_cast<float>((100 - strength) * 0.009);
    if (strength < 1) strength = 1;
    if (depthKind == kDepthFloat32) return static_cast<float>((100 - strength) * 0.009);
    if (depthKind == kDepth16 || depthKind == kDepth8) {
        // The two lines meet at strength 40.
        return strength > 40 ? static_cast<float>((129.4 - strength) * 0.0051)
                             : static_cast<float>((100 - strength) * 0.0076);
    }
    return 0.0f;
}

// Saturation change at the end of a saturation ramp: the fraction n / 10 of the way from the base
// saturation towards 1 (n > 0) or towards 0 (n < 0).
float SaturationDelta(int32_t setting, double baseSaturation) {
    const double fraction = setting / 10.0;
    return static_cast<float>(setting > 0 ? fraction * (1.0 - baseSaturation) : fraction * baseSaturation);
}

}  // namespace

RenderConstants ComputeRenderConstants(RenderTarget target, int32_t depthKind, const RenderSettings& settings,
                                       const LuminanceStats& stats) {
    RenderConstants c;
    // whiteClip is stored after the scaling and again after the offset.
    c.whiteClip = ClampPoint(settings[kSetWhitePoint]);
    c.whiteClip = static_cast<float>(c.whiteClip + 0.001);
    c.blackClip = ClampPoint(settings[kSetBlackPoint]);
    c.toneGamma = static_cast<float>(std::exp(std::log(2.0) * (50 - settings[kSetGamma]) / 50.0));
    if (c.toneGamma > 2.0f || c.toneGamma < 0.35f) c.toneGamma = 1.0f;
    c.baseSaturation = settings[kSetColorSaturation] / 100.0;
    c.globalWeight = GlobalWeight(target, depthKind, settings[kSetStrength]);
    c.localWeight = static_cast<float>(1.0 - c.globalWeight);
    c.meanLum = stats.meanLuminance <= 0.0f ? 1.0f : stats.meanLuminance;
    c.globalScale = stats.maxRatio > 0.0f
                        ? static_cast<float>(std::log(10.0) / std::log(double(stats.maxRatio) + 1.0))
                        : 1.0f;
    c.invMaxRatio = stats.maxRatio > 0.0f ? static_cast<float>(1.0 / stats.maxRatio) : 1.0f;
    const WhitePointXyz white = DaylightWhitePoint(6500 - 260 * settings[kSetColorTemperature]);
    c.whiteScaleX = static_cast<float>(white.X / 0.950456);
    c.whiteScaleZ = static_cast<float>(white.Z / 1.088754);
    c.lnMin = static_cast<float>(std::log(double(stats.minLuminance)));
    c.lnMax = static_cast<float>(std::log(double(stats.maxRatio) * stats.meanLuminance));
    c.rampWidth = static_cast<float>(0.4 * (double(c.lnMax) - stats.logMidTone));
    c.outputMax = target == RenderTarget::kPreview ? 255.0f : (depthKind == kDepthFloat32 ? 1.0f : 32768.0f);
    c.shadowClipTarget = 0.02f;
    return c;
}

PixelRule MakePixelRule(RenderTarget target, int32_t depthKind, const RenderSettings& settings,
                        const LuminanceStats& stats) {
    PixelRule rule;
    rule.constants = ComputeRenderConstants(target, depthKind, settings, stats);
    const RenderConstants& c = rule.constants;
    rule.highlightsSmoothing = settings[kSetHighlightsSmoothing];
    rule.shadowsSmoothing = settings[kSetShadowsSmoothing];
    rule.shadowsClipping = settings[kSetShadowsClipping];
    rule.colorTemperature = settings[kSetColorTemperature];
    rule.saturationHighlights = settings[kSetSaturationHighlights];
    rule.saturationShadows = settings[kSetSaturationShadows];
    rule.logMidTone = stats.logMidTone;

    const double lnMax = c.lnMax;
    const double lnMin = c.lnMin;
    const double mid = stats.logMidTone;
    const float hlStart = static_cast<float>(lnMax - rule.highlightsSmoothing * 0.01 * (lnMax - mid));
    const float hlEnd = static_cast<float>(double(hlStart) + c.rampWidth);
    rule.highlightsRamp = MakeToneRamp(hlStart, 0.0f, hlEnd, 1.0f);

    const float shUpper = static_cast<float>(lnMin + rule.shadowsSmoothing * 0.01 * (mid - lnMin));
    const float shLower = static_cast<float>(double(shUpper) - c.rampWidth);
    rule.shadowsRamp = MakeToneRamp(shLower, 1.0f, shUpper, 0.0f);

    const float clUpper = static_cast<float>(lnMin + rule.shadowsClipping * 0.01 * (mid - lnMin));
    const float clLower = static_cast<float>(double(clUpper) - c.rampWidth);
    rule.clippingRamp = MakeToneRamp(clLower, 1.0f, clUpper, 0.0f);

    rule.highlightsSaturationRamp =
        MakeToneRamp(stats.logMidTone, 0.0f, stats.logHighlightTone,
                     SaturationDelta(rule.saturationHighlights, c.baseSaturation));
    rule.shadowsSaturationRamp =
        MakeToneRamp(stats.logShadowTone, SaturationDelta(rule.saturationShadows, c.baseSaturation),
                     stats.logMidTone, 0.0f);

    rule.useGlobalCurve = c.globalWeight > 0.0f || rule.highlightsSmoothing > 0 ||
                          rule.shadowsSmoothing > 0 || rule.shadowsClipping > 0;
    rule.scaleLuminance = depthKind == kDepthFloat32;
    rule.needsLogLuminance = rule.highlightsSmoothing > 0 || rule.shadowsSmoothing > 0 ||
                             rule.shadowsClipping > 0 || rule.saturationHighlights != 0 ||
                             rule.saturationShadows != 0;
    return rule;
}
