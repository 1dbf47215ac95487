// Log-luminance extraction: ln of the scaled luminance of every pixel, plus the luminance statistics.
#include "engine/log_luminance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "engine/parallel.h"
#include "engine/vector_math.h"

namespace {

constexpr float kInvalidMarker = -1e9f;
constexpr double kMarkerLimit = -99999999.0;

// The luminance weights are single-precision constants; the sum is formed in double.
float Luminance(float r, float g, float b) {
    return static_cast<float>(0.2126f * double(r) + 0.7152f * double(g) + 0.0722f * double(b));
}

// Float documents are brought to the 16-bit scale (1.0 -> 32768); 16-bit documents are already on it.
float ScaledLuminance(int32_t depthKind, float y) {
    return depthKind == kDepthFloat32 ? y * 32768.0f : y;
}

// A luminance is usable when it is positive and finite: a NaN fails the comparison, and an infinite one
// (an infinite channel, or a float luminance that overflows when scaled) would turn into inf - inf = NaN
// in the gradients and spread through the whole solution.
bool IsUsable(float scaled) {
    return scaled > 0.0f && scaled <= std::numeric_limits<float>::max();
}

// Reads the linear channels of the pixel whose first sample is `base`.
struct PixelReader {
    int32_t depthKind;
    int32_t redOffset, greenOffset, blueOffset;
    const float* floats;
    const uint16_t* shorts;
    const float* lut;

    void Read(size_t base, float& r, float& g, float& b) const {
        if (depthKind == kDepth16) {
            r = lut[shorts[base + redOffset]];
            g = lut[shorts[base + greenOffset]];
            b = lut[shorts[base + blueOffset]];
        } else {
            r = LightSample(floats[base + redOffset]);
            g = LightSample(floats[base + greenOffset]);
            b = LightSample(floats[base + blueOffset]);
        }
    }
};

PixelReader MakeReader(int32_t depthKind, int32_t planes, const void* samples, const float* lut) {
    return PixelReader{depthKind,
                       RedOffset(planes),
                       GreenOffset(planes),
                       BlueOffset(planes),
                       static_cast<const float*>(samples),
                       static_cast<const uint16_t*>(samples),
                       lut};
}

// Every invalid pixel (and every margin copy of one) takes the log of the smallest valid luminance.
void ReplaceMarkers(float minLuminance, size_t count, float* out) {
    const float replacement = static_cast<float>(std::log(double(minLuminance)));
    ParallelRanges(static_cast<int64_t>(count), 1 << 16, [&](int64_t first, int64_t end) {
        for (int64_t i = first; i < end; ++i) {
            if (out[i] < kMarkerLimit) out[i] = replacement;
        }
    });
}

// Statistics of one band of rows, except the sum: the mean's sum is formed in one pass in pixel order
// (a split sum would round differently), while the bands run beside it. Counts and extremes combine in
// band order: a later band's extreme replaces the earlier one only when strictly beyond it, as in a
// single pass.
template <typename T>
struct BandStats {
    int64_t validCount = 0;
    T maximum;
    T minimum;
    void Merge(const BandStats& later) {
        validCount += later.validCount;
        if (later.maximum > maximum) maximum = later.maximum;
        if (later.minimum < minimum) minimum = later.minimum;
    }
};

// Bands of rows for the extraction: one task per thread or so, never empty.
int64_t RowBands(int64_t rows) {
    return std::max<int64_t>(1, std::min<int64_t>(ParallelWidth() * 2, rows));
}

// Invalid counts are bounded by the pixel count, which the plan keeps within int32 for every real run.
int32_t SaturateToInt32(int64_t n) {
    return n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                   : static_cast<int32_t>(n);
}

// sum + every entry but the invalid marker, added in order. A marker adds +0.0, which leaves the (never
// negative) sum as it is, so there is no branch to mispredict. Kept out of line: inlined into a large
// caller, the running sum was kept in memory, which made this serial pass four times slower.
[[gnu::noinline]] double SumOfValid(double sum, const float* values, int64_t count) {
    for (int64_t i = 0; i < count; ++i) sum += values[i] != kInvalidMarker ? double(values[i]) : 0.0;
    return sum;
}

// Replaces every entry but the invalid marker by float(log(entry)), several at a time.
void LogsInPlace(float* values, int64_t count) {
    constexpr int64_t kChunk = 256;
    int64_t index[kChunk];
    double x[kChunk];
    float logs[kChunk];
    for (int64_t first = 0; first < count; first += kChunk) {
        const int64_t end = std::min(count, first + kChunk);
        int64_t n = 0;
        for (int64_t i = first; i < end; ++i) {
            if (values[i] == kInvalidMarker) continue;
            index[n] = i;
            x[n++] = values[i];
        }
        vecmath::LogToFloat(n, x, logs);
        for (int64_t k = 0; k < n; ++k) values[index[k]] = logs[k];
    }
}

// The power of entry i of the linearisation table; entry 0 uses i = 1.
float LinearizationEntry(int32_t count, float inverse, float exponent, int32_t i) {
    const float position = static_cast<float>(i * double(inverse));
    return static_cast<float>(count * std::pow(double(position), double(exponent)));
}

}  // namespace

int32_t BuildLinearizationLut(int32_t linear, int32_t count, float* table) {
    if (count < 1) count = 256;
    const float exponent = linear > 0 ? 1.0f : 2.2f;
    const float inverse = static_cast<float>(1.0 / count);
    for (int32_t i = 1; i < count; ++i) table[i] = LinearizationEntry(count, inverse, exponent, i);
    // A one-entry table has no entry 1 to copy: entry 0 takes the value entry 1 would have (1.0).
    table[0] = count > 1 ? table[1] : LinearizationEntry(count, inverse, exponent, 1);
    return count;
}

int32_t RoundHalfDown(float x) {
    int32_t truncated = static_cast<int32_t>(x);
    if (double(x) - truncated > 0.5) truncated += 1;
    return truncated;
}

int32_t ExtractLogLuminance(int32_t depthKind, int32_t imageWidth, int32_t imageHeight, int32_t paddedWidth,
                            int32_t /*workHeight*/, int32_t planes, int32_t wrapMargin, LuminanceStats& stats,
                            const void* samples, const float* lut, float* out) {
    ParallelScope threads;
    const PixelReader reader = MakeReader(depthKind, planes, samples, lut);
    const int64_t rows = imageWidth > 0 && imageHeight > 0 ? imageHeight : 0;

    const auto scaledAt = [&](size_t rowBase, int32_t column) -> float {
        float r, g, b;
        reader.Read((rowBase + static_cast<size_t>(column)) * static_cast<size_t>(planes), r, g, b);
        return ScaledLuminance(depthKind, Luminance(r, g, b));
    };

    const int64_t bands = RowBands(rows);
    std::unique_ptr<BandStats<float>[]> bandStats(new (std::nothrow) BandStats<float>[bands]);
    if (!bandStats) return kEngineNoMemory;
    // The bands leave each scaled luminance in `out` (reading the document is the slow part); the sum
    // then runs over the image's entries in pixel order, as one pass forms it, and the bands take the logs.
    ParallelFor(bands, [&](int64_t task) {
        BandStats<float> band{0, -1e9f, 1e9f};
        const IndexRange range = SplitRange(rows, bands, task);
        for (int64_t y = range.first; y < range.end; ++y) {
            float* outRow = out + y * paddedWidth;
            const size_t rowBase = static_cast<size_t>(y) * static_cast<size_t>(imageWidth);
            // Output column c of the row reads image column (c - wrapMargin) mod imageWidth: the left
            // margin holds the last columns of the row, the right margin its first ones.
            const auto entry = [&](int32_t column, bool imageRun) -> float {
                const float scaled = scaledAt(rowBase, column);
                if (!IsUsable(scaled)) return kInvalidMarker;
                if (imageRun) {
                    ++band.validCount;
                    if (scaled > band.maximum) band.maximum = scaled;
                    if (scaled < band.minimum) band.minimum = scaled;
                }
                return scaled;
            };
            int32_t c = 0;
            for (int32_t m = 0; m < wrapMargin; ++m, ++c) {
                const int32_t column = ((m - wrapMargin) % imageWidth + imageWidth) % imageWidth;
                outRow[c] = entry(column, false);
            }
            for (int32_t x = 0; x < imageWidth; ++x, ++c) outRow[c] = entry(x, true);
            for (int32_t m = 0; m < wrapMargin; ++m, ++c) outRow[c] = entry(m % imageWidth, false);
        }
        bandStats[task] = band;
    });
    double sum = 0.0;
    for (int64_t y = 0; y < rows; ++y) sum = SumOfValid(sum, out + y * paddedWidth + wrapMargin, imageWidth);
    ParallelFor(bands, [&](int64_t task) {
        const IndexRange range = SplitRange(rows, bands, task);
        for (int64_t y = range.first; y < range.end; ++y)
            LogsInPlace(out + y * paddedWidth, imageWidth + 2 * int64_t{wrapMargin});
    });
    BandStats<float> all = bandStats[0];
    for (int64_t k = 1; k < bands; ++k) all.Merge(bandStats[k]);
    const int64_t validCount = all.validCount;
    const float maximum = all.maximum;
    const float minimum = all.minimum;

    if (validCount > 0) stats.meanLuminance = static_cast<float>(sum / double(validCount));
    if (stats.meanLuminance > 0.0f) {
        stats.maxRatio = static_cast<float>(double(maximum) / double(stats.meanLuminance));
    }
    stats.minLuminance = minimum;

    const int64_t pixels = rows * imageWidth;
    if (validCount < pixels) {
        ReplaceMarkers(stats.minLuminance, static_cast<size_t>(int64_t{paddedWidth} * imageHeight), out);
    }
    return SaturateToInt32(pixels - validCount);
}

int32_t ExtractPreviewLogLuminance(int32_t depthKind, int32_t imageWidth, int32_t imageHeight,
                                   int32_t previewWidth, int32_t previewHeight, int32_t /*workWidth*/,
                                   int32_t /*workHeight*/, int32_t planes, LuminanceStats& stats,
                                   const void* samples, const float* lut, float* out) {
    if (imageWidth < 10 || imageHeight < 10 || previewWidth < 10 || previewHeight < 10) return -1;
    ParallelScope threads;
    const PixelReader reader = MakeReader(depthKind, planes, samples, lut);

    const float yStep = static_cast<float>(double(imageHeight) / previewHeight);
    const float xStep = static_cast<float>(double(imageWidth) / previewWidth);
    const auto scaledAt = [&](int32_t i, int32_t j) -> float {
        int32_t sourceRow = RoundHalfDown(static_cast<float>(i * double(yStep)));
        if (sourceRow > imageHeight - 1) sourceRow = imageHeight - 1;
        int32_t sourceColumn = RoundHalfDown(static_cast<float>(j * double(xStep)));
        if (sourceColumn > imageWidth - 1) sourceColumn = imageWidth - 1;
        const size_t pixel = static_cast<size_t>(sourceRow) * static_cast<size_t>(imageWidth) +
                             static_cast<size_t>(sourceColumn);
        float r, g, b;
        reader.Read(pixel * static_cast<size_t>(planes), r, g, b);
        return ScaledLuminance(depthKind, Luminance(r, g, b));
    };

    const int64_t bands = RowBands(previewHeight);
    std::unique_ptr<BandStats<double>[]> bandStats(new (std::nothrow) BandStats<double>[bands]);
    if (!bandStats) return kEngineNoMemory;
    // The bands first leave each scaled luminance in `out` (reading the document is the slow part), the
    // sum then runs over them in pixel order, and the bands take their logs.
    ParallelFor(bands, [&](int64_t k) {
        BandStats<double> band{0, -999999999.0, 999999999.0};
        const IndexRange range = SplitRange(previewHeight, bands, k);
        for (int64_t i = range.first; i < range.end; ++i) {
            float* outRow = out + static_cast<size_t>(i) * static_cast<size_t>(previewWidth);
            for (int32_t j = 0; j < previewWidth; ++j) {
                const float scaled = scaledAt(static_cast<int32_t>(i), j);
                if (!IsUsable(scaled)) {
                    outRow[j] = kInvalidMarker;
                    continue;
                }
                outRow[j] = scaled;
                ++band.validCount;
                if (scaled > band.maximum) band.maximum = scaled;
                if (scaled < band.minimum) band.minimum = scaled;
            }
        }
        bandStats[k] = band;
    });
    const int64_t entries = int64_t{previewWidth} * previewHeight;
    const double sum = SumOfValid(0.0, out, entries);
    ParallelRanges(entries, 1 << 14,
                   [&](int64_t first, int64_t end) { LogsInPlace(out + first, end - first); });
    BandStats<double> all = bandStats[0];
    for (int64_t k = 1; k < bands; ++k) all.Merge(bandStats[k]);
    const int64_t validCount = all.validCount;
    const double maximum = all.maximum;
    const double minimum = all.minimum;

    if (validCount > 0) stats.meanLuminance = static_cast<float>(sum / double(validCount));
    if (stats.meanLuminance > 0.0f)
        stats.maxRatio = static_cast<float>(maximum / double(stats.meanLuminance));
    stats.minLuminance = static_cast<float>(minimum);

    const int64_t pixels = int64_t{previewWidth} * previewHeight;
    if (validCount < pixels) ReplaceMarkers(stats.minLuminance, static_cast<size_t>(pixels), out);
    return SaturateToInt32(pixels - validCount);
}
