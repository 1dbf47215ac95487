// The gradient attenuation in its plain single-thread form: the pyramid, the level factors and the divergence
// one loop each.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "engine/attenuation.h"
#include "tests/reference/reference_stages.h"

namespace reference {

namespace {

constexpr int32_t kHistogramBins = 65536;
constexpr int32_t kMaxMoves = 40;
constexpr float kDifferenceLimit = 100.0f;

// One level of a pyramid stored level after level in one buffer.
struct Level {
    int64_t offset;
    int32_t width;
    int32_t height;
    int64_t Pixels() const { return int64_t{width} * height; }
};

// The 3 x 3 binomial kernel, accumulated in single precision rows above to below, each row left to right.
// A border pixel passes zero strides, so all nine weights apply to its one sample.
float Smooth(const float* centre, int64_t rowStride, int64_t columnStride) {
    static constexpr float kWeights[3][3] = {
        {0.0625f, 0.125f, 0.0625f}, {0.125f, 0.25f, 0.125f}, {0.0625f, 0.125f, 0.0625f}};
    float sum = 0.0f;
    for (int dy = -1; dy <= 1; ++dy) {
        const float* row = centre + dy * rowStride;
        for (int dx = -1; dx <= 1; ++dx) {
            sum = static_cast<float>(sum + double(kWeights[dy + 1][dx + 1]) * row[dx * columnStride]);
        }
    }
    return sum;
}

// Coarse pixel (x, y) is centred on fine pixel (2x, 2y); CeilHalf sizes keep every tap inside the fine level.
void BuildCoarserLevel(const float* fine, int32_t fineWidth, float* coarse, int32_t width, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        const float* fineRow = fine + int64_t{2} * y * fineWidth;
        float* coarseRow = coarse + int64_t{y} * width;
        const bool borderRow = y == 0 || y == height - 1;
        for (int32_t x = 0; x < width; ++x) {
            const bool border = borderRow || x == 0 || x == width - 1;
            coarseRow[x] = border ? Smooth(fineRow + 2 * x, 0, 0) : Smooth(fineRow + 2 * x, fineWidth, 1);
        }
    }
}

float ClampedDifference(float a, float b) {
    const float d = a - b;
    return d > kDifferenceLimit || d < -kDifferenceLimit ? 0.0f : d;
}

// One-sided difference at the ends, central difference inside. A single pixel across has no neighbour in
// that direction and gets difference 0 rather than a read outside the level.
float Difference(const float* v, int32_t i, int32_t n, int64_t stride) {
    if (n < 2) return 0.0f;
    if (i == 0) return ClampedDifference(v[stride], v[0]);
    if (i == n - 1) return ClampedDifference(v[0], v[-stride]);
    return ClampedDifference(v[stride], v[-stride]);
}

// Writes the scaled gradient magnitudes of one level into `out` and returns their mean.
float GradientMagnitudes(const float* level, int32_t width, int32_t height, float scale, float* out) {
    float sum = 0.0f;
    for (int32_t y = 0; y < height; ++y) {
        const int64_t rowStart = int64_t{y} * width;
        for (int32_t x = 0; x < width; ++x) {
            const float* v = level + rowStart + x;
            const float gx = Difference(v, x, width, 1);
            const float gy = Difference(v, y, height, width);
            const float magnitude = static_cast<float>(std::sqrt(double(gx) * gx + double(gy) * gy) * scale);
            out[rowStart + x] = magnitude;
            sum += magnitude;
        }
    }
    return static_cast<float>(double(sum) / double(int64_t{width} * height));
}

// Replaces every magnitude by its level factor ((G + offset) / threshold)^exponent; a zero magnitude
// gets factor 0.
void LevelFactors(int64_t count, double threshold, float offset, float exponent, float* values) {
    for (int64_t i = 0; i < count; ++i) {
        const float magnitude = values[i];
        values[i] =
            magnitude != 0.0f
                ? static_cast<float>(std::pow((double(magnitude) + offset) / threshold, double(exponent)))
                : 0.0f;
    }
}

// Combined factor of a level: the next coarser combined factor at (x / 2, y / 2) times this level's factor.
void CombineWithCoarser(const Level& level, const Level& coarser, const float* factors, float* combined) {
    for (int32_t y = 0; y < level.height; ++y) {
        const float* factorRow = factors + level.offset + int64_t{y} * level.width;
        const float* coarseRow = combined + coarser.offset + int64_t{y / 2} * coarser.width;
        float* combinedRow = combined + level.offset + int64_t{y} * level.width;
        for (int32_t x = 0; x < level.width; ++x) {
            combinedRow[x] = static_cast<float>(double(coarseRow[x / 2]) * factorRow[x]);
        }
    }
}

// Divergence of the attenuated forward differences, with the terms that would leave the grid left out.
void Divergence(const float* logImage, const float* factor, int32_t width, int32_t height, float* out) {
    for (int32_t y = 0; y < height; ++y) {
        const int64_t rowStart = int64_t{y} * width;
        const bool down = y < height - 1;
        for (int32_t x = 0; x < width; ++x) {
            const int64_t i = rowStart + x;
            const double h = logImage[i];
            const bool right = x < width - 1;
            double d = 0.0;
            if (right && down) {
                d = (double(logImage[i + 1]) + logImage[i + width] - 2.0 * h) * factor[i];
            } else if (right) {
                d = (double(logImage[i + 1]) - h) * factor[i];
            } else if (down) {
                d = (double(logImage[i + width]) - h) * factor[i];
            }
            if (x > 0) d += (double(logImage[i - 1]) - h) * factor[i - 1];
            if (y > 0) d += (double(logImage[i - width]) - h) * factor[i - width];
            const float value = static_cast<float>(d);
            out[i] = value > kDifferenceLimit || value < -kDifferenceLimit ? 0.0f : value;
        }
    }
}

// The three percentile tones of the log image, left as they are when the range is empty.
void PercentileTones(int32_t count, const float* logImage, LuminanceStats& stats, int32_t* histogram) {
    const double logMin = std::log(double(stats.minLuminance));
    const double logMax = std::log(double(stats.maxRatio) * stats.meanLuminance);
    const float low = static_cast<float>(logMin);
    const float high = static_cast<float>(logMax);
    if (BuildHistogram(count, kHistogramBins, low, high, logImage, histogram) < 0) return;

    int32_t adjustments = 0;
    const float p = RefinePercentile(0.5f, count, kHistogramBins, histogram, adjustments);
    const float binWidth = static_cast<float>((logMax - logMin) / kHistogramBins);
    const auto tone = [&](float fraction) {
        const int32_t bin = PercentileBin(fraction, count, kHistogramBins, histogram);
        return static_cast<float>(logMin + bin * double(binWidth));
    };
    stats.logShadowTone = tone(static_cast<float>(p / 2.0));
    stats.logHighlightTone = tone(static_cast<float>(1.0 - (1.0 - p) / 2.0));
    stats.logMidTone = tone(p);
}

}  // namespace

int32_t AttenuateGradients(int32_t /*depthKind*/, int32_t width, int32_t height, int32_t compressionLevel,
                           int32_t microcontrast, float smoothingOffset, const PyramidPlan& plan,
                           LuminanceStats& stats, float* bufferA, float* bufferB, float* bufferC) {
    compressionLevel = std::clamp(compressionLevel, 1, 13);
    microcontrast = std::clamp(microcontrast, -10, 10);
    const float exponent = static_cast<float>(-(compressionLevel + 0.5) / 100.0);
    // The whole threshold factor, s included, stays in double; (microcontrast - 2) / 8 is a real division.
    const double s = microcontrast <= 2 ? microcontrast / 2.5 : (microcontrast - 2) / 8.0 + 0.8;
    const double thresholdFactor = 0.1 * std::pow(2.0, s);

    // Taken first, so that a failure leaves every buffer as it was.
    const int32_t tableSize = std::max(plan[kPlanAttenuationHalvings], 0) + 2;
    std::unique_ptr<int32_t[]> levelWidths(new (std::nothrow) int32_t[tableSize]);
    std::unique_ptr<int32_t[]> levelHeights(new (std::nothrow) int32_t[tableSize]);
    if (!levelWidths || !levelHeights) return kEngineNoMemory;

    const int64_t pixels = int64_t{width} * height;
    std::copy(bufferA, bufferA + pixels, bufferC);

    // Gaussian pyramid down to the coarsest width of the plan. The table size also bounds the level count,
    // so a plan whose entries disagree cannot run past the tables.
    Level last{0, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight]};
    int32_t levelCount = 1;
    levelWidths[0] = last.width;
    levelHeights[0] = last.height;
    while (last.width > plan[kPlanAttenuationCoarsestW] && levelCount < tableSize) {
        const Level next{last.offset + last.Pixels(), CeilHalf(last.width), CeilHalf(last.height)};
        BuildCoarserLevel(bufferC + last.offset, last.width, bufferC + next.offset, next.width, next.height);
        levelWidths[levelCount] = next.width;
        levelHeights[levelCount] = next.height;
        ++levelCount;
        last = next;
    }

    if (pixels <= std::numeric_limits<int32_t>::max()) {
        std::unique_ptr<int32_t[]> histogram(new (std::nothrow) int32_t[kHistogramBins]());
        if (histogram) PercentileTones(static_cast<int32_t>(pixels), bufferA, stats, histogram.get());
    }

    // Level factors, level 0 always, coarser levels while they are at least the plan's coarsest width.
    int32_t factorLevels = 0;
    int64_t offset = 0;
    float scale = 0.5f;
    float coarsestMean = 0.0f;
    for (int32_t k = 0; k < levelCount; ++k) {
        if (k > 0 && levelWidths[k] < plan[kPlanAttenuationCoarsestW]) break;
        const Level level{offset, levelWidths[k], levelHeights[k]};
        float* values = bufferA + level.offset;
        const float mean =
            GradientMagnitudes(bufferC + level.offset, level.width, level.height, scale, values);
        const double threshold = thresholdFactor * mean;
        const float levelOffset = static_cast<float>(smoothingOffset * double(mean));
        LevelFactors(level.Pixels(), threshold, levelOffset, exponent, values);
        coarsestMean = mean;
        offset += level.Pixels();
        scale *= 0.5f;
        ++factorLevels;
    }

    // Combined factor from the coarsest level down to full resolution.
    Level coarser{offset, 0, 0};
    for (int32_t k = factorLevels - 1; k >= 0; --k) {
        const Level level{coarser.offset - int64_t{levelWidths[k]} * levelHeights[k], levelWidths[k],
                          levelHeights[k]};
        if (k == factorLevels - 1) {
            std::copy(bufferA + level.offset, bufferA + level.offset + level.Pixels(),
                      bufferB + level.offset);
        } else {
            CombineWithCoarser(level, coarser, bufferA, bufferB);
        }
        coarser = level;
    }

    std::fill(bufferA, bufferA + std::max<int64_t>(plan[kPlanSolverTotal], 0), 0.0f);
    Divergence(bufferC, bufferB, width, height, bufferA);

    levelWidths.reset();
    levelHeights.reset();
    return static_cast<int32_t>(10000.0 * coarsestMean) + 1;
}

}  // namespace reference
