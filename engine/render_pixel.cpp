// Per-call set-up of the colour reconstruction: constants, ramps and the daylight white point.
#include "engine/render_pixel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/vector_math.h"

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
    if (clip > kClipMaximum) clip = kClipMaximum;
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
    c.whiteClip = ClampPoint(settings.whitePoint);
    c.whiteClip = static_cast<float>(c.whiteClip + 0.001);
    c.blackClip = ClampPoint(settings.blackPoint);
    c.toneGamma = static_cast<float>(std::exp(std::log(2.0) * (50 - settings.gamma) / 50.0));
    if (c.toneGamma > kToneGammaHigh || c.toneGamma < kToneGammaLow) c.toneGamma = 1.0f;
    c.baseSaturation = settings.colorSaturation / 100.0;
    c.globalWeight = GlobalWeight(target, depthKind, settings.strength);
    c.localWeight = static_cast<float>(1.0 - c.globalWeight);
    c.meanLum = stats.meanLuminance <= 0.0f ? 1.0f : stats.meanLuminance;
    c.globalScale = stats.maxRatio > 0.0f
                        ? static_cast<float>(std::log(10.0) / std::log(double(stats.maxRatio) + 1.0))
                        : 1.0f;
    c.invMaxRatio = stats.maxRatio > 0.0f ? static_cast<float>(1.0 / stats.maxRatio) : 1.0f;
    const WhitePointXyz white = DaylightWhitePoint(6500 - 260 * settings.colorTemperature);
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
    rule.highlightsSmoothing = settings.highlightsSmoothing;
    rule.shadowsSmoothing = settings.shadowsSmoothing;
    rule.shadowsClipping = settings.shadowsClipping;
    rule.colorTemperature = settings.colorTemperature;
    rule.saturationHighlights = settings.saturationHighlights;
    rule.saturationShadows = settings.saturationShadows;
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

namespace {

using render_detail::RampArgument;
using render_detail::SameFloat;

// Luminance of the linear channels and the scaled luminance the curves read; black when it has no
// usable channel ratio.
struct PixelLuminance {
    float y;
    float ys;
    bool black;
};

PixelLuminance LuminanceOf(const PixelRule& rule, float r, float g, float b) {
    // The colour matrices' weights are double constants here (the luminance stage uses float weights).
    const float y = static_cast<float>(0.2126 * r + 0.7152 * g + 0.0722 * b);
    const float ys = rule.scaleLuminance ? static_cast<float>(double(y) * 32768.0) : y;
    // Written this way so that a NaN or infinite luminance is black too.
    return PixelLuminance{y, ys, !(ys > 0.0f && ys <= FLT_MAX)};
}

// The weights of the smoothing and clipping steps of one pixel: they do not depend on the global curve.
struct BlendWeights {
    float highlights = 0.0f;
    float shadows = 0.0f;
    float clipping = 0.0f;
    bool useShadows = false;
    bool useClipping = false;
};

BlendWeights ToneWeights(const PixelRule& rule, RampArgument& arg) {
    BlendWeights w;
    if (rule.highlightsSmoothing > 0) w.highlights = render_detail::RisingWeight(rule.highlightsRamp, arg);
    w.useShadows = rule.shadowsSmoothing > 0 && arg.x < rule.shadowsRamp.x1;
    w.useClipping = rule.shadowsClipping > 0 && arg.x < rule.clippingRamp.x1;
    if (w.useShadows) w.shadows = render_detail::FallingWeight(rule.shadowsRamp, arg);
    if (w.useClipping) w.clipping = render_detail::FallingWeight(rule.clippingRamp, arg);
    return w;
}

// The luminance after the strength blend and the smoothing steps, for globalPow =
// globalLuminance^baseSaturation. It never falls as globalPow grows (every weight is in [0, 1]), which
// lets a pixel be settled from the two ends of globalPow's error interval.
float BlendLuminance(const PixelRule& rule, const BlendWeights& w, float v, double globalPow) {
    const RenderConstants& c = rule.constants;
    float lum = v;
    if (rule.useGlobalCurve)
        lum = static_cast<float>(double(c.globalWeight) * globalPow + double(c.localWeight) * v);
    if (rule.highlightsSmoothing > 0) {
        const float wH = w.highlights;
        lum = static_cast<float>((1.0 - wH) * lum + wH * globalPow);
    }
    const float wS = w.shadows;
    const float wC = w.clipping;
    if (w.useShadows && w.useClipping) {
        lum = static_cast<float>(
            (wS * globalPow + lum * ((1.0 - wC) + (1.0 - wS)) + double(wC) * c.shadowClipTarget) * 0.5);
    } else if (w.useShadows) {
        lum = static_cast<float>((1.0 - wS) * lum + wS * globalPow);
    } else if (w.useClipping) {
        lum = static_cast<float>((1.0 - wC) * lum + double(wC) * c.shadowClipTarget);
    }
    return lum;
}

// The saturation of one pixel: the base saturation moved by the saturation ramps, in [0, 1]. The ramps
// test their far end first, so equal tones (a zero-width ramp) give the delta.
float PixelSaturation(const PixelRule& rule, RampArgument& arg) {
    const float x = arg.x;
    float a = 0.0f;
    if (rule.saturationHighlights != 0 && x >= rule.logMidTone) {
        const ToneRamp& ramp = rule.highlightsSaturationRamp;
        a = x >= ramp.x1 ? ramp.y1 : arg.Evaluate(x < ramp.xm ? ramp.nearX0 : ramp.nearX1);
    }
    if (rule.saturationShadows != 0 && x < rule.logMidTone) {
        const ToneRamp& ramp = rule.shadowsSaturationRamp;
        a = x <= ramp.x0 ? ramp.y0 : arg.Evaluate(x > ramp.xm ? ramp.nearX1 : ramp.nearX0);
    }
    float s = static_cast<float>(a + rule.constants.baseSaturation);
    if (s < 0.0f) s = 0.0f;
    if (s > 1.0f) s = 1.0f;
    return s;
}

// The channels after the white balance of the colour temperature step, from the input channels.
void WhiteBalance(const RenderConstants& c, float y, float& r, float& g, float& b) {
    float bigX = static_cast<float>(0.4124 * r + 0.3576 * g + 0.1805 * b);
    float bigZ = static_cast<float>(0.0193 * r + 0.1192 * g + 0.9505 * b);
    bigX = static_cast<float>(double(bigX) * c.whiteScaleX);
    bigZ = static_cast<float>(double(bigZ) * c.whiteScaleZ);
    r = static_cast<float>(3.2406 * bigX - 1.5372 * y - 0.4986 * bigZ);
    g = static_cast<float>(-0.9689 * bigX + 1.8758 * y + 0.0415 * bigZ);
    b = static_cast<float>(0.0557 * bigX - 0.2040 * y + 1.0570 * bigZ);
    if (r < 0.0f) r = 0.0f;
    if (g < 0.0f) g = 0.0f;
    if (b < 0.0f) b = 0.0f;
}

// A channel's ratio to the luminance; a negative channel (slightly negative samples are common in float
// photos) contributes 0 rather than the NaN of a negative base.
double ChannelRatio(float q, float y) {
    const double ratio = double(q) / y;
    return ratio > 0.0 ? ratio : 0.0;
}

// For the first m scaled luminances: the global luminance (exactly the library's) and an interval
// [lo, hi] holding the library's globalLuminance^baseSaturation. The global luminance is formed from the
// vector forms of its two logs and its pow, and kept when its error bound (both logs', and the pow's
// twice, as 8 p + 2 passes at most its relative error to the second log, times 1 / ln 2 < 2) allows one
// float only.
void GlobalCurveBounds(const RenderConstants& c, int32_t m, const float* ys, float* globalLum, double* lo,
                       double* hi) {
    double shifted[kBlockPixels], scaled[kBlockPixels], a[kBlockPixels], p[kBlockPixels];
    double bound[kBlockPixels];
    for (int32_t j = 0; j < m; ++j) {
        const double rho = static_cast<float>(double(ys[j]) / c.meanLum);
        shifted[j] = rho + 1.0;
        scaled[j] = rho * c.invMaxRatio;
    }
    vecmath::LogApprox(m, shifted, a);
    vecmath::PowApprox(m, scaled, 0.23, p, bound);
    for (int32_t j = 0; j < m; ++j) shifted[j] = 8.0 * p[j] + 2.0;
    vecmath::LogApprox(m, shifted, scaled);
    for (int32_t j = 0; j < m; ++j) {
        const double g = a[j] * c.globalScale / scaled[j];
        const double spread = g * (2.0 * vecmath::kLogExpBound + 2.0 * bound[j]);
        const float gLo = static_cast<float>(g - spread);
        const float gHi = static_cast<float>(g + spread);
        // A NaN (a value the vector forms left) never compares equal.
        globalLum[j] = gLo == gHi && SameFloat(gLo, gHi) ? gLo : GlobalLuminance(c, ys[j]);
        shifted[j] = globalLum[j];
    }
    vecmath::PowApprox(m, shifted, c.baseSaturation, p, bound);
    for (int32_t j = 0; j < m; ++j) {
        if (p[j] == p[j]) {
            lo[j] = p[j] - p[j] * bound[j];
            hi[j] = p[j] + p[j] * bound[j];
        } else {
            lo[j] = hi[j] = std::pow(double(globalLum[j]), c.baseSaturation);
        }
    }
}

}  // namespace

void ReconstructBlock(const PixelRule& rule, int32_t n, PixelBlock& block, GlobalCurveMemo* memo) {
    const RenderConstants& c = rule.constants;
    // The pixels with a usable luminance, packed to the front: index, y, ys.
    int32_t index[kBlockPixels];
    float y[kBlockPixels];
    float ys[kBlockPixels];
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
        const PixelLuminance l = LuminanceOf(rule, block.r[i], block.g[i], block.b[i]);
        block.black[i] = l.black;
        if (l.black) {
            block.outR[i] = block.outG[i] = block.outB[i] = 0.0f;
            continue;
        }
        index[m] = i;
        y[m] = l.y;
        ys[m] = l.ys;
        ++m;
    }

    double work[3 * kBlockPixels];
    float x[kBlockPixels];
    if (rule.needsLogLuminance) {
        for (int32_t j = 0; j < m; ++j) work[j] = ys[j];
        vecmath::LogToFloat(m, work, x);
    } else {
        std::fill(x, x + m, 0.0f);
    }

    // globalLuminance^baseSaturation as an interval [lo, hi] (one point when exact).
    float globalLum[kBlockPixels];
    double powLo[kBlockPixels];
    double powHi[kBlockPixels];
    if (!rule.useGlobalCurve) {
        std::fill(powLo, powLo + m, 0.0);
        std::fill(powHi, powHi + m, 0.0);
    } else if (memo) {
        for (int32_t j = 0; j < m; ++j) powLo[j] = powHi[j] = memo->Find(c, ys[j]);
    } else {
        GlobalCurveBounds(c, m, ys, globalLum, powLo, powHi);
    }

    float lum[kBlockPixels];
    float saturation[kBlockPixels];
    double ratio[3 * kBlockPixels];
    for (int32_t j = 0; j < m; ++j) {
        const int32_t i = index[j];
        RampArgument arg{x[j]};
        const BlendWeights w = ToneWeights(rule, arg);
        const float v = block.v[i];
        const float lo = BlendLuminance(rule, w, v, powLo[j]);
        const float hi = BlendLuminance(rule, w, v, powHi[j]);
        lum[j] = SameFloat(lo, hi)
                     ? lo
                     : BlendLuminance(rule, w, v, std::pow(double(globalLum[j]), c.baseSaturation));
        float r = block.r[i], g = block.g[i], b = block.b[i];
        if (rule.colorTemperature != 0) WhiteBalance(c, y[j], r, g, b);
        saturation[j] = PixelSaturation(rule, arg);
        ratio[3 * j] = ChannelRatio(r, y[j]);
        ratio[3 * j + 1] = ChannelRatio(g, y[j]);
        ratio[3 * j + 2] = ChannelRatio(b, y[j]);
    }

    // pow(L, 1) is L exactly; the shortcut only saves time at the default gamma.
    float tone[kBlockPixels];
    if (c.toneGamma == 1.0f) {
        std::copy(lum, lum + m, tone);
    } else {
        for (int32_t j = 0; j < m; ++j) work[j] = lum[j];
        vecmath::PowTimesToFloat(m, work, double(c.toneGamma), 1.0, tone);
    }

    double exponent[3 * kBlockPixels];
    for (int32_t j = 0; j < m; ++j) {
        exponent[3 * j] = exponent[3 * j + 1] = exponent[3 * j + 2] = saturation[j];
        work[3 * j] = work[3 * j + 1] = work[3 * j + 2] = tone[j];
    }
    float out[3 * kBlockPixels];
    vecmath::PowTimesToFloat(3 * m, ratio, exponent, work, out);
    for (int32_t j = 0; j < m; ++j) {
        const int32_t i = index[j];
        block.outR[i] = out[3 * j];
        block.outG[i] = out[3 * j + 1];
        block.outB[i] = out[3 * j + 2];
    }
}

namespace {

float ClampOutput(float out, float outputMax) {
    if (out > outputMax) out = outputMax;
    if (!(out >= 0.0f)) out = 0.0f;
    return out;
}

// out[i] = the converted value of q[i], before the clamp.
void ConvertValues(int32_t n, const float* q, double outputGamma, float outputMax, float* out) {
    if (outputGamma == 1.0) {
        for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(double(q[i]) * outputMax);
        return;
    }
    double values[kBlockPixels];
    for (int32_t i = 0; i < n; ++i) values[i] = q[i];
    vecmath::PowTimesToFloat(n, values, outputGamma, double(outputMax), out);
}

}  // namespace

void ConvertBlock(const PixelBlock& block, int32_t n, double outputGamma, float outputMax, float* red,
                  float* green, float* blue) {
    ConvertValues(n, block.outR, outputGamma, outputMax, red);
    ConvertValues(n, block.outG, outputGamma, outputMax, green);
    ConvertValues(n, block.outB, outputGamma, outputMax, blue);
    for (int32_t i = 0; i < n; ++i) {
        // Black pixels store 0 whatever the conversion would make of it.
        red[i] = block.black[i] ? 0.0f : ClampOutput(red[i], outputMax);
        green[i] = block.black[i] ? 0.0f : ClampOutput(green[i], outputMax);
        blue[i] = block.black[i] ? 0.0f : ClampOutput(blue[i], outputMax);
    }
}

ReconstructedPixel ReconstructPixel(const PixelRule& rule, float r, float g, float b, float v) {
    PixelBlock block;
    block.r[0] = r;
    block.g[0] = g;
    block.b[0] = b;
    block.v[0] = v;
    ReconstructBlock(rule, 1, block);
    return ReconstructedPixel{block.black[0], block.outR[0], block.outG[0], block.outB[0]};
}

float ConvertChannel(float q, double outputGamma, float outputMax) {
    float out;
    ConvertValues(1, &q, outputGamma, outputMax, &out);
    return ClampOutput(out, outputMax);
}
