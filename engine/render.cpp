// Colour reconstruction: rescales the solved luminance by its histogram levels, then rebuilds every pixel
// with the shared per-pixel rule and writes the final samples or the preview bytes and histogram.
#include "engine/render.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>

#include "engine/render_pixel.h"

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

// The linear red, green and blue of the pixel at `base`: float samples as light (negatives as 0), 16-bit
// samples through the linearisation table.
struct FloatReader {
    const float* input;
    ChannelOffsets o;
    void operator()(int64_t base, float& r, float& g, float& b) const {
        r = LightSample(input[base + o.red]);
        g = LightSample(input[base + o.green]);
        b = LightSample(input[base + o.blue]);
    }
};

struct TableReader {
    const uint16_t* input;
    const float* table;
    ChannelOffsets o;
    void operator()(int64_t base, float& r, float& g, float& b) const {
        r = table[input[base + o.red]];
        g = table[input[base + o.green]];
        b = table[input[base + o.blue]];
    }
};

// 16-bit documents use a memo of the global curve (their luminances repeat; float luminances rarely do).
// Taken before anything is written, like the level counters: a failure leaves every buffer as it was.
bool UsesMemo(const PixelRule& rule, int32_t depthKind) {
    return rule.useGlobalCurve && depthKind == kDepth16;
}

std::unique_ptr<GlobalCurveMemo> MakeMemo(const PixelRule& rule, int32_t depthKind) {
    if (!UsesMemo(rule, depthKind)) return nullptr;
    return std::unique_ptr<GlobalCurveMemo>(new (std::nothrow) GlobalCurveMemo());
}

}  // namespace

int32_t RenderFinal(int32_t depthKind, int32_t width, int32_t height, int32_t planes, int32_t wrapMargin,
                    const RenderSettings& settings, double outputGamma, const LuminanceStats& stats,
                    const float* inputFloat, const float* linearizationTable, const uint16_t* input16,
                    float* solved, float* outputFloat, uint16_t* output16, const RenderProgress* progress) {
    const PixelRule rule = MakePixelRule(RenderTarget::kFinal, depthKind, settings, stats);
    const int64_t paddedWidth = int64_t{width} + 2 * int64_t{wrapMargin};
    Levels levels{};
    const std::unique_ptr<GlobalCurveMemo> memo = MakeMemo(rule, depthKind);
    const int32_t status =
        memo || !UsesMemo(rule, depthKind)
            ? RescaleSolved(solved, paddedWidth * height, rule.constants, LevelCounts::kTruncated, levels)
            : kEngineNoMemory;
    if (status < 0) return status;

    const float outputMax = rule.constants.outputMax;
    const ChannelOffsets o{RedOffset(planes), GreenOffset(planes), BlueOffset(planes)};
    // One loop per sample format, so that the format test is not made per pixel.
    const int64_t bandRows = std::max<int64_t>(1, kRenderBandPixels / std::max(width, 1));
    const auto render = [&](auto read, auto* output) {
        using Sample = std::remove_pointer_t<decltype(output)>;
        for (int64_t row = 0; row < height; ++row) {
            if (progress && row > 0 && row % bandRows == 0 && !progress->report(progress->context, row, height))
                return false;
            const float* solvedRow = solved + row * paddedWidth + wrapMargin;
            for (int64_t col = 0; col < width; ++col) {
                const int64_t base = (row * width + col) * planes;
                float r, g, b;
                read(base, r, g, b);
                const ReconstructedPixel px = ReconstructPixel(rule, r, g, b, solvedRow[col], memo.get());
                // Stored red, green, blue in this order: with fewer planes a later channel overwrites.
                if (px.black) {
                    output[base + o.red] = output[base + o.green] = output[base + o.blue] = Sample{0};
                    continue;
                }
                float cr, cg, cb;
                ConvertChannels(px, outputGamma, outputMax, cr, cg, cb);
                output[base + o.red] = static_cast<Sample>(cr);
                output[base + o.green] = static_cast<Sample>(cg);
                output[base + o.blue] = static_cast<Sample>(cb);
            }
        }
        return true;
    };
    const bool finished = depthKind == kDepthFloat32
                              ? render(FloatReader{inputFloat, o}, outputFloat)
                              : render(TableReader{input16, linearizationTable, o}, output16);
    return finished ? levels.white : kEngineStopped;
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
    const std::unique_ptr<GlobalCurveMemo> memo = MakeMemo(rule, depthKind);
    const int32_t status =
        memo || !UsesMemo(rule, depthKind)
            ? RescaleSolved(solved, planeSize, rule.constants, LevelCounts::kFractional, levels)
            : kEngineNoMemory;
    if (status < 0) return status;

    std::fill(histogram, histogram + 256, 0);
    const float stepY = static_cast<float>(double(imageHeight) / previewHeight);
    const float stepX = static_cast<float>(double(imageWidth) / previewWidth);
    const bool isFloat = depthKind == kDepthFloat32;
    const float outputMax = rule.constants.outputMax;
    const ChannelOffsets o{RedOffset(planes), GreenOffset(planes), BlueOffset(planes)};
    const FloatReader readFloat{inputFloat, o};
    const TableReader read16{input16, linearizationTable, o};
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
            if (isFloat) {
                readFloat(base, r, g, b);
            } else {
                read16(base, r, g, b);
            }
            const ReconstructedPixel px = ReconstructPixel(rule, r, g, b, solved[i], memo.get());
            if (px.black) {
                redPlane[i] = greenPlane[i] = bluePlane[i] = 0;
                histogram[0] += 1;
                continue;
            }
            float cr, cg, cb;
            ConvertChannels(px, outputGamma, outputMax, cr, cg, cb);
            redPlane[i] = static_cast<uint8_t>(cr);
            greenPlane[i] = static_cast<uint8_t>(cg);
            bluePlane[i] = static_cast<uint8_t>(cb);
            // The histogram shows the values before the output exponent.
            histogram[DisplayLuminance(DisplayValue(px.r), DisplayValue(px.g), DisplayValue(px.b))] += 1;
        }
    }
    return levels.white;
}
