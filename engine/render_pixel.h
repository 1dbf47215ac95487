// The per-pixel colour reconstruction shared by the final image and the dialog's preview, with the
// per-call constants and smooth ramps it reads. Internal to the engine; visible to its tests.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "engine/engine_types.h"

// Coefficients of one cubic piece k3 x^3 + k2 x^2 + k1 x + k0.
struct RampCubic {
    float k3;
    float k2;
    float k1;
    float k0;
};

// The cubic with value y0 and slope 0 at x0 and its inflection point at (xm, ym); all zero when x0 == xm.
RampCubic SolveRampCubic(float x0, float y0, float xm, float ym);

// A flat-ended S step from (x0, y0) to (x1, y1) of ln luminance, held as the same cubic solved from each end.
struct ToneRamp {
    float x0;
    float y0;
    float x1;
    float y1;
    float xm;
    float ym;
    RampCubic nearX0;
    RampCubic nearX1;
};

ToneRamp MakeToneRamp(float x0, float y0, float x1, float y1);

// CIE XYZ of the daylight locus at `temperature` kelvin with Y = 1; all zero when the locus gives y = 0.
struct WhitePointXyz {
    float X;
    float Y;
    float Z;
};

WhitePointXyz DaylightWhitePoint(int32_t temperature);

// Derived once per call from the settings and the luminance statistics.
struct RenderConstants {
    float whiteClip;
    float blackClip;
    float toneGamma;
    double baseSaturation;
    float globalWeight;
    float localWeight;
    float meanLum;
    float globalScale;
    float invMaxRatio;
    float whiteScaleX;
    float whiteScaleZ;
    float lnMin;
    float lnMax;
    float rampWidth;
    float outputMax;
    float shadowClipTarget;
};

// The preview weights the global curve by depth kind, never renders strength 0 and writes bytes.
enum class RenderTarget { kFinal, kPreview };

RenderConstants ComputeRenderConstants(RenderTarget target, int32_t depthKind, const RenderSettings& settings,
                                       const LuminanceStats& stats);

// Everything ReconstructPixel reads: constants, the five ramps and the settings that switch steps on.
struct PixelRule {
    RenderConstants constants;
    ToneRamp highlightsRamp;
    ToneRamp shadowsRamp;
    ToneRamp clippingRamp;
    ToneRamp highlightsSaturationRamp;
    ToneRamp shadowsSaturationRamp;
    float logMidTone;
    int32_t highlightsSmoothing;
    int32_t shadowsSmoothing;
    int32_t shadowsClipping;
    int32_t colorTemperature;
    int32_t saturationHighlights;
    int32_t saturationShadows;
    bool useGlobalCurve;     // strength below 100, or a smoothing or clipping setting above 0
    bool scaleLuminance;     // float documents: linear luminance x 32768, the scale of the statistics
    bool needsLogLuminance;  // some ramp is on: only the ramps read ln of the luminance
};

PixelRule MakePixelRule(RenderTarget target, int32_t depthKind, const RenderSettings& settings,
                        const LuminanceStats& stats);

// Linear channels of a reconstructed pixel, not yet clamped or converted; black pixels store 0 everywhere.
struct ReconstructedPixel {
    bool black;
    float r;
    float g;
    float b;
};

namespace render_detail {

// x, x^2 and x^3 of one pixel; the powers are formed the first time a ramp piece needs them.
struct RampArgument {
    float x;
    float x2 = 0.0f;
    float x3 = 0.0f;
    bool havePowers = false;

    float Evaluate(const RampCubic& k) {
        if (!havePowers) {
            x2 = static_cast<float>(double(x) * x);
            x3 = static_cast<float>(double(x) * x2);
            havePowers = true;
        }
        return static_cast<float>(double(k.k3) * x3 + double(k.k2) * x2 + double(k.k1) * x + double(k.k0));
    }
};

// Bitwise equality: +0 and -0 are told apart, so a shared result keeps its sign.
inline bool SameFloat(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

inline float Clamp01(float w) {
    return w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
}

// Rising weight: 0 up to x0, 1 beyond x1.
inline float RisingWeight(const ToneRamp& ramp, RampArgument& arg) {
    if (arg.x <= ramp.x0) return 0.0f;
    if (arg.x > ramp.x1) return 1.0f;
    return Clamp01(arg.Evaluate(arg.x > ramp.xm ? ramp.nearX1 : ramp.nearX0));
}

// Falling weight, used only below x1: 1 below x0.
inline float FallingWeight(const ToneRamp& ramp, RampArgument& arg) {
    if (arg.x < ramp.x0) return 1.0f;
    return Clamp01(arg.Evaluate(arg.x < ramp.xm ? ramp.nearX0 : ramp.nearX1));
}

}  // namespace render_detail

// The global curve's luminance of a pixel of scaled luminance ys.
inline float GlobalLuminance(const RenderConstants& c, float ys) {
    const float rho = static_cast<float>(double(ys) / c.meanLum);
    return static_cast<float>(std::log(double(rho) + 1.0) * c.globalScale /
                              std::log(8.0 * std::pow(double(rho) * c.invMaxRatio, 0.23) + 2.0));
}

// globalLuminance^baseSaturation of a pixel of scaled luminance ys.
inline double GlobalCurvePower(const RenderConstants& c, float ys) {
    return std::pow(double(GlobalLuminance(c, ys)), c.baseSaturation);
}

// Remembers GlobalCurvePower by the bits of ys: 16-bit documents have few distinct luminances, and each
// is then computed about once. A slot holds the last luminance that hashed to it; key 0 (+0.0) never
// matches, as only positive luminances get here.
struct GlobalCurveMemo {
    static constexpr int32_t kBits = 15;
    uint32_t keys[1 << kBits] = {};
    double values[1 << kBits] = {};

    double Find(const RenderConstants& c, float ys) {
        const uint32_t key = std::bit_cast<uint32_t>(ys);
        const uint32_t slot = (key * 2654435761u) >> (32 - kBits);
        if (keys[slot] != key) {
            keys[slot] = key;
            values[slot] = GlobalCurvePower(c, ys);
        }
        return values[slot];
    }
};

// Pixels rebuilt together, so that their logs and powers are computed several at a time.
constexpr int32_t kBlockPixels = 64;

struct PixelBlock {
    // Linear input channels and rescaled solved value of each pixel.
    float r[kBlockPixels];
    float g[kBlockPixels];
    float b[kBlockPixels];
    float v[kBlockPixels];
    // The rebuilt channels, not yet clamped or converted; black pixels hold 0 everywhere.
    bool black[kBlockPixels];
    float outR[kBlockPixels];
    float outG[kBlockPixels];
    float outB[kBlockPixels];
};

// Rebuilds the first n pixels of the block; the memo, when given, saves recomputing the global curve for
// a luminance seen before.
void ReconstructBlock(const PixelRule& rule, int32_t n, PixelBlock& block, GlobalCurveMemo* memo = nullptr);

// Output exponent, scale and clamp of the rebuilt channels of the first n pixels (NaN becomes 0).
void ConvertBlock(const PixelBlock& block, int32_t n, double outputGamma, float outputMax, float* red,
                  float* green, float* blue);

// One pixel through ReconstructBlock.
ReconstructedPixel ReconstructPixel(const PixelRule& rule, float r, float g, float b, float v);

// One channel value through ConvertBlock's conversion.
float ConvertChannel(float q, double outputGamma, float outputMax);

// The preview's display value q x 255, truncated and saturated to the int32 range (NaN gives 0).
inline int32_t DisplayValue(float q) {
    const double d = double(q) * 255.0;
    if (!(d == d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
}

// Display luminance 0..255 of three display values; summed in 64 bits so that large values cannot wrap.
inline int32_t DisplayLuminance(int32_t red, int32_t green, int32_t blue) {
    const int64_t sum = int64_t{54} * red + int64_t{183} * green + int64_t{19} * blue;
    const int64_t lum = sum >> 8;
    return lum > 255 ? 255 : (lum < 0 ? 0 : static_cast<int32_t>(lum));
}
