// The colour reconstruction in its plain single-thread form: one pixel at a time, in double where the first
// version was.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <new>

#include "engine/render.h"
#include "tests/reference/reference_stages.h"

namespace reference {

namespace {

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

float Clamp01(float w) {
    return w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
}

// Rising weight: 0 up to x0, 1 beyond x1.
float RisingWeight(const ToneRamp& ramp, RampArgument& arg) {
    if (arg.x <= ramp.x0) return 0.0f;
    if (arg.x > ramp.x1) return 1.0f;
    return Clamp01(arg.Evaluate(arg.x > ramp.xm ? ramp.nearX1 : ramp.nearX0));
}

// Falling weight, used only below x1: 1 below x0.
float FallingWeight(const ToneRamp& ramp, RampArgument& arg) {
    if (arg.x < ramp.x0) return 1.0f;
    return Clamp01(arg.Evaluate(arg.x < ramp.xm ? ramp.nearX0 : ramp.nearX1));
}

}  // namespace

// Rebuilds one pixel from its linear input channels and its rescaled solved value v.
ReconstructedPixel ReconstructPixel(const PixelRule& rule, float r, float g, float b, float v) {
    const RenderConstants& c = rule.constants;

    // The colour matrices' weights are double constants here (the luminance stage uses float weights).
    const float y = static_cast<float>(0.2126 * r + 0.7152 * g + 0.0722 * b);
    const float ys = rule.scaleLuminance ? static_cast<float>(double(y) * 32768.0) : y;
    // Written this way so that a NaN or infinite luminance is black too: it has no usable channel ratio.
    if (!(ys > 0.0f && ys <= FLT_MAX)) return ReconstructedPixel{true, 0.0f, 0.0f, 0.0f};
    RampArgument arg{static_cast<float>(std::log(double(ys)))};
    const float x = arg.x;

    float bigX = 0.0f;
    float bigZ = 0.0f;
    if (rule.colorTemperature != 0) {
        bigX = static_cast<float>(0.4124 * r + 0.3576 * g + 0.1805 * b);
        bigZ = static_cast<float>(0.0193 * r + 0.1192 * g + 0.9505 * b);
        bigX = static_cast<float>(double(bigX) * c.whiteScaleX);
        bigZ = static_cast<float>(double(bigZ) * c.whiteScaleZ);
    }

    // globalLuminance^baseSaturation, the target of the strength blend and of the smoothing steps.
    double globalPow = 0.0;
    float lum = v;
    if (rule.useGlobalCurve) {
        const float rho = static_cast<float>(double(ys) / c.meanLum);
        const float globalLuminance =
            static_cast<float>(std::log(double(rho) + 1.0) * c.globalScale /
                               std::log(8.0 * std::pow(double(rho) * c.invMaxRatio, 0.23) + 2.0));
        globalPow = std::pow(double(globalLuminance), c.baseSaturation);
        lum = static_cast<float>(double(c.globalWeight) * globalPow + double(c.localWeight) * v);
    }

    if (rule.highlightsSmoothing > 0) {
        const float wH = RisingWeight(rule.highlightsRamp, arg);
        lum = static_cast<float>((1.0 - wH) * lum + wH * globalPow);
    }

    const bool shadows = rule.shadowsSmoothing > 0 && x < rule.shadowsRamp.x1;
    const bool clipping = rule.shadowsClipping > 0 && x < rule.clippingRamp.x1;
    if (shadows && clipping) {
        const float wS = FallingWeight(rule.shadowsRamp, arg);
        const float wC = FallingWeight(rule.clippingRamp, arg);
        lum = static_cast<float>(
            (wS * globalPow + lum * ((1.0 - wC) + (1.0 - wS)) + double(wC) * c.shadowClipTarget) * 0.5);
    } else if (shadows) {
        const float wS = FallingWeight(rule.shadowsRamp, arg);
        lum = static_cast<float>((1.0 - wS) * lum + wS * globalPow);
    } else if (clipping) {
        const float wC = FallingWeight(rule.clippingRamp, arg);
        lum = static_cast<float>((1.0 - wC) * lum + double(wC) * c.shadowClipTarget);
    }

    // pow(L, 1) is L exactly; the shortcut only saves time at the default gamma.
    const float tone =
        c.toneGamma == 1.0f ? lum : static_cast<float>(std::pow(double(lum), double(c.toneGamma)));

    if (rule.colorTemperature != 0) {
        r = static_cast<float>(3.2406 * bigX - 1.5372 * y - 0.4986 * bigZ);
        g = static_cast<float>(-0.9689 * bigX + 1.8758 * y + 0.0415 * bigZ);
        b = static_cast<float>(0.0557 * bigX - 0.2040 * y + 1.0570 * bigZ);
        if (r < 0.0f) r = 0.0f;
        if (g < 0.0f) g = 0.0f;
        if (b < 0.0f) b = 0.0f;
    }

    // The saturation ramps test their far end first, so equal tones (a zero-width ramp) give the delta.
    float a = 0.0f;
    if (rule.saturationHighlights != 0 && x >= rule.logMidTone) {
        const ToneRamp& ramp = rule.highlightsSaturationRamp;
        if (x >= ramp.x1) {
            a = ramp.y1;
        } else {
            a = arg.Evaluate(x < ramp.xm ? ramp.nearX0 : ramp.nearX1);
        }
    }
    if (rule.saturationShadows != 0 && x < rule.logMidTone) {
        const ToneRamp& ramp = rule.shadowsSaturationRamp;
        if (x <= ramp.x0) {
            a = ramp.y0;
        } else {
            a = arg.Evaluate(x > ramp.xm ? ramp.nearX1 : ramp.nearX0);
        }
    }
    float s = static_cast<float>(a + c.baseSaturation);
    if (s < 0.0f) s = 0.0f;
    if (s > 1.0f) s = 1.0f;

    // A negative channel (slightly negative samples are common in float photos) contributes 0 rather
    // than the NaN of a negative base.
    const auto channel = [&](float q) {
        double ratio = double(q) / y;
        if (!(ratio > 0.0)) ratio = 0.0;
        return static_cast<float>(std::pow(ratio, double(s)) * tone);
    };
    return ReconstructedPixel{false, channel(r), channel(g), channel(b)};
}

// Output exponent, scale and clamp of one reconstructed channel; NaN becomes 0.
float ConvertChannel(float q, double outputGamma, float outputMax) {
    const double linear = outputGamma == 1.0 ? double(q) : std::pow(double(q), outputGamma);
    float out = static_cast<float>(linear * outputMax);
    if (out > outputMax) out = outputMax;
    if (!(out >= 0.0f)) out = 0.0f;
    return out;
}

namespace {

constexpr int32_t kBins = 65536;

// The final image truncates its clip counts to whole entries; the preview keeps them, and its running
// sums, fractional.
enum class LevelCounts { kTruncated, kFractional };

struct Levels {
    int32_t black;
    int32_t white;
};

int32_t FindBlackLevel(const int32_t* counter, double blackCount, LevelCounts counts) {
    int32_t i = 0;
    if (counts == LevelCounts::kTruncated) {
        const int64_t target = static_cast<int64_t>(blackCount);
        int64_t sum = 0;
        while (sum < target && i < kBins - 1) sum += counter[i++];
    } else {
        const float target = static_cast<float>(blackCount);
        float sum = 0.0f;
        while (sum < target && i < kBins - 1) sum = static_cast<float>(sum + double(counter[i++]));
    }
    return i;
}

// Starts at bin 65534: the top bin is never subtracted.
int32_t FindWhiteLevel(const int32_t* counter, int64_t total, double whiteCount, LevelCounts counts) {
    int32_t i = kBins - 2;
    if (counts == LevelCounts::kTruncated) {
        const int64_t target = static_cast<int64_t>(whiteCount);
        int64_t sum = total;
        while (sum > target && i > 0) sum -= counter[i--];
    } else {
        const float target = static_cast<float>(whiteCount);
        float sum = static_cast<float>(total);
        while (sum > target && i > 0) sum = static_cast<float>(sum - double(counter[i--]));
    }
    return i;
}

// Range, histogram, levels and the in-place rescale of the solved image. Returns 0, -2 for a flat image
// or -4 without memory; on failure nothing has been written, not even the solved buffer.
int32_t RescaleSolved(float* solved, int64_t count, const RenderConstants& c, LevelCounts counts,
                      Levels& levels) {
    float maxValue = -1e9f;
    float minValue = 1e9f;
    for (int64_t k = 0; k < count; ++k) {
        const float e = solved[k];
        if (e > maxValue) maxValue = e;
        if (e < minValue) minValue = e;
    }
    if (maxValue <= minValue) return kEngineFlatImage;

    const float binScale = static_cast<float>(65535.0 / (double(maxValue) - minValue));
    std::unique_ptr<int32_t[]> counter(new (std::nothrow) int32_t[kBins]());
    if (!counter) return kEngineNoMemory;
    for (int64_t k = 0; k < count; ++k) {
        const float e = static_cast<float>((double(solved[k]) - minValue) * binScale);
        solved[k] = e;
        // Clamped before the conversion so that no value outside the int range (or NaN) reaches it.
        const float clamped = e > 65535.0f ? 65535.0f : (e >= 0.0f ? e : 0.0f);
        counter[static_cast<int32_t>(clamped)] += 1;
    }

    const double total = static_cast<double>(count);
    const double blackCount = c.blackClip / 200.0 * total;
    const double whiteCount = (100.0 - c.whiteClip) / 100.0 * total;
    levels.black = FindBlackLevel(counter.get(), blackCount, counts);
    levels.white = FindWhiteLevel(counter.get(), count, whiteCount, counts);
    counter.reset();

    // whiteLevel 0 (nearly every entry in the two end bins) would divide by zero: it is rescaled as
    // whiteLevel 1, its nearest defined neighbour.
    const double divisor = levels.white > 0 ? levels.white : 1;
    const double black = levels.black;
    for (int64_t k = 0; k < count; ++k) {
        const float e = static_cast<float>((double(solved[k]) - black) / divisor);
        solved[k] = e >= 0.0f ? e : 0.0f;
    }
    return 0;
}

struct ChannelOffsets {
    int32_t red;
    int32_t green;
    int32_t blue;
};

inline void ReadLinear(bool isFloat, const float* inputFloat, const float* table, const uint16_t* input16,
                       int64_t base, const ChannelOffsets& o, float& r, float& g, float& b) {
    if (isFloat) {
        r = std::max(inputFloat[base + o.red], 0.0f);
        g = std::max(inputFloat[base + o.green], 0.0f);
        b = std::max(inputFloat[base + o.blue], 0.0f);
    } else {
        r = table[input16[base + o.red]];
        g = table[input16[base + o.green]];
        b = table[input16[base + o.blue]];
    }
}

}  // namespace

int32_t RenderFinal(int32_t depthKind, int32_t width, int32_t height, int32_t planes, int32_t wrapMargin,
                    const RenderSettings& settings, double outputGamma, const LuminanceStats& stats,
                    const float* inputFloat, const float* linearizationTable, const uint16_t* input16,
                    float* solved, float* outputFloat, uint16_t* output16) {
    const PixelRule rule = MakePixelRule(RenderTarget::kFinal, depthKind, settings, stats);
    const int64_t paddedWidth = int64_t{width} + 2 * int64_t{wrapMargin};
    Levels levels{};
    const int32_t status =
        RescaleSolved(solved, paddedWidth * height, rule.constants, LevelCounts::kTruncated, levels);
    if (status < 0) return status;

    const bool isFloat = depthKind == kDepthFloat32;
    const float outputMax = rule.constants.outputMax;
    const ChannelOffsets o{RedOffset(planes), GreenOffset(planes), BlueOffset(planes)};
    for (int64_t row = 0; row < height; ++row) {
        const float* solvedRow = solved + row * paddedWidth + wrapMargin;
        for (int64_t col = 0; col < width; ++col) {
            const int64_t base = (row * width + col) * planes;
            float r, g, b;
            ReadLinear(isFloat, inputFloat, linearizationTable, input16, base, o, r, g, b);
            const ReconstructedPixel px = reference::ReconstructPixel(rule, r, g, b, solvedRow[col]);
            // Stored red, green, blue in this order: with fewer planes a later channel overwrites.
            if (isFloat) {
                if (px.black) {
                    outputFloat[base + o.red] = outputFloat[base + o.green] = outputFloat[base + o.blue] =
                        0.0f;
                } else {
                    outputFloat[base + o.red] = ConvertChannel(px.r, outputGamma, outputMax);
                    outputFloat[base + o.green] = ConvertChannel(px.g, outputGamma, outputMax);
                    outputFloat[base + o.blue] = ConvertChannel(px.b, outputGamma, outputMax);
                }
            } else {
                if (px.black) {
                    output16[base + o.red] = output16[base + o.green] = output16[base + o.blue] = 0;
                } else {
                    output16[base + o.red] =
                        static_cast<uint16_t>(ConvertChannel(px.r, outputGamma, outputMax));
                    output16[base + o.green] =
                        static_cast<uint16_t>(ConvertChannel(px.g, outputGamma, outputMax));
                    output16[base + o.blue] =
                        static_cast<uint16_t>(ConvertChannel(px.b, outputGamma, outputMax));
                }
            }
        }
    }
    return levels.white;
}

int32_t RenderPreview(int32_t depthKind, int32_t imageWidth, int32_t imageHeight, int32_t previewWidth,
                      int32_t previewHeight, int32_t planes, const RenderSettings& settings,
                      double outputGamma, const LuminanceStats& stats, const float* inputFloat,
                      const float* linearizationTable, const uint16_t* input16, float* solved,
                      int32_t* histogram, uint8_t* previewPixels) {
    if (imageWidth < 10 || imageHeight < 10 || previewWidth < 10 || previewHeight < 10)
        return kEngineRefusedSize;

    const PixelRule rule = MakePixelRule(RenderTarget::kPreview, depthKind, settings, stats);
    const int64_t planeSize = int64_t{previewWidth} * previewHeight;
    Levels levels{};
    const int32_t status = RescaleSolved(solved, planeSize, rule.constants, LevelCounts::kFractional, levels);
    if (status < 0) return status;

    std::fill(histogram, histogram + 256, 0);
    const float stepY = static_cast<float>(double(imageHeight) / previewHeight);
    const float stepX = static_cast<float>(double(imageWidth) / previewWidth);
    const bool isFloat = depthKind == kDepthFloat32;
    const float outputMax = rule.constants.outputMax;
    const ChannelOffsets o{RedOffset(planes), GreenOffset(planes), BlueOffset(planes)};
    uint8_t* redPlane = previewPixels;
    uint8_t* greenPlane = previewPixels + planeSize;
    uint8_t* bluePlane = previewPixels + 2 * planeSize;
    for (int64_t row = 0; row < previewHeight; ++row) {
        int64_t srcRow = static_cast<int64_t>(row * double(stepY));
        if (srcRow >= imageHeight) srcRow = imageHeight - 1;
        for (int64_t col = 0; col < previewWidth; ++col) {
            int64_t srcCol = static_cast<int64_t>(col * double(stepX));
            if (srcCol >= imageWidth) srcCol = imageWidth - 1;
            const int64_t base = (srcRow * imageWidth + srcCol) * planes;
            const int64_t i = row * previewWidth + col;
            float r, g, b;
            ReadLinear(isFloat, inputFloat, linearizationTable, input16, base, o, r, g, b);
            const ReconstructedPixel px = reference::ReconstructPixel(rule, r, g, b, solved[i]);
            if (px.black) {
                redPlane[i] = greenPlane[i] = bluePlane[i] = 0;
                histogram[0] += 1;
                continue;
            }
            redPlane[i] = static_cast<uint8_t>(ConvertChannel(px.r, outputGamma, outputMax));
            greenPlane[i] = static_cast<uint8_t>(ConvertChannel(px.g, outputGamma, outputMax));
            bluePlane[i] = static_cast<uint8_t>(ConvertChannel(px.b, outputGamma, outputMax));
            // The histogram shows the values before the output exponent.
            histogram[DisplayLuminance(DisplayValue(px.r), DisplayValue(px.g), DisplayValue(px.b))] += 1;
        }
    }
    return levels.white;
}

}  // namespace reference
