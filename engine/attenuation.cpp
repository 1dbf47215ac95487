// Gradient attenuation: per-level gradient magnitudes turned into factors by a power law, multiplied from
// the coarsest level down, and the divergence of the attenuated full-resolution gradient.
#include "engine/attenuation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "engine/parallel.h"
#include "engine/vector_math.h"

namespace {

constexpr int32_t kHistogramBins = 65536;
constexpr int32_t kMaxMoves = 40;
constexpr float kDifferenceLimit = 100.0f;
// Document levels below a preview's pixels that its level 0 stands in for.
constexpr int32_t kMaxFinerLevels = 8;
// Entries per task of the per-entry loops: small enough that the preview's levels use every thread.
constexpr int64_t kEntriesPerTask = 1 << 14;

// Rows [first, end) of a level of `width` columns in tasks of about kEntriesPerTask entries.
void ParallelRows(int32_t height, int32_t width, const std::function<void(int32_t, int32_t)>& body) {
    const int64_t grain = std::max<int64_t>(1, kEntriesPerTask / std::max(width, 1));
    ParallelRanges(height, grain, [&](int64_t first, int64_t end) {
        body(static_cast<int32_t>(first), static_cast<int32_t>(end));
    });
}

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
    ParallelRows(height, width, [&](int32_t firstRow, int32_t endRow) {
        for (int32_t y = firstRow; y < endRow; ++y) {
            const float* fineRow = fine + int64_t{2} * y * fineWidth;
            float* coarseRow = coarse + int64_t{y} * width;
            const bool borderRow = y == 0 || y == height - 1;
            for (int32_t x = 0; x < width; ++x) {
                const bool border = borderRow || x == 0 || x == width - 1;
                coarseRow[x] = border ? Smooth(fineRow + 2 * x, 0, 0) : Smooth(fineRow + 2 * x, fineWidth, 1);
            }
        }
    });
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

float Magnitude(float gx, float gy, float scale) {
    return static_cast<float>(std::sqrt(double(gx) * gx + double(gy) * gy) * scale);
}

// Writes the scaled gradient magnitudes of one level into `out` and returns their mean. The rows are
// shared out; the single-precision sum then runs over them in order, as one pass would form it.
float GradientMagnitudes(const float* level, int32_t width, int32_t height, float scale, float* out) {
    const int64_t w = width;
    const auto border = [&](int32_t x, int32_t y) {
        const float* v = level + y * w + x;
        out[y * w + x] = Magnitude(Difference(v, x, width, 1), Difference(v, y, height, w), scale);
    };
    ParallelRows(height, width, [&](int32_t firstRow, int32_t endRow) {
        for (int32_t y = firstRow; y < endRow; ++y) {
            if (y == 0 || y == height - 1 || width < 3) {
                for (int32_t x = 0; x < width; ++x) border(x, y);
                continue;
            }
            // Inside the level both differences are central: the end tests are left out of this run.
            border(0, y);
            const float* row = level + y * w;
            float* outRow = out + y * w;
            for (int32_t x = 1; x < width - 1; ++x) {
                outRow[x] = Magnitude(ClampedDifference(row[x + 1], row[x - 1]),
                                      ClampedDifference(row[x + w], row[x - w]), scale);
            }
            border(width - 1, y);
        }
    });
    float sum = 0.0f;
    const int64_t count = w * height;
    for (int64_t i = 0; i < count; ++i) sum += out[i];
    return static_cast<float>(double(sum) / double(int64_t{width} * height));
}

// One term of a level factor: ((G + offset) / threshold)^exponent.
struct FactorTerm {
    double threshold;
    float offset;
    bool compressOnly;  // factors above 1 count as 1
};

// Replaces every magnitude by the product of its level factors, one per term, each rounded to float; a
// zero magnitude gets factor 0.
void LevelFactors(int64_t count, const FactorTerm* terms, int32_t termCount, float exponent, float* values) {
    ParallelRanges(count, kEntriesPerTask, [&](int64_t first, int64_t end) {
        // In chunks: the non-zero magnitudes' bases, their powers at once, written back in place.
        constexpr int64_t kChunk = 256;
        int64_t index[kChunk];
        float magnitude[kChunk];
        double base[kChunk];
        float factor[kChunk];
        float product[kChunk];
        for (int64_t start = first; start < end; start += kChunk) {
            const int64_t stop = std::min(end, start + kChunk);
            int64_t n = 0;
            for (int64_t i = start; i < stop; ++i) {
                if (values[i] == 0.0f) continue;
                index[n] = i;
                magnitude[n++] = values[i];
            }
            for (int64_t i = start; i < stop; ++i) values[i] = 0.0f;
            for (int32_t t = 0; t < termCount; ++t) {
                for (int64_t k = 0; k < n; ++k)
                    base[k] = (double(magnitude[k]) + terms[t].offset) / terms[t].threshold;
                vecmath::PowTimesToFloat(n, base, double(exponent), 1.0, factor);
                for (int64_t k = 0; k < n; ++k) {
                    const float f = terms[t].compressOnly ? std::min(factor[k], 1.0f) : factor[k];
                    product[k] = t == 0 ? f : static_cast<float>(double(product[k]) * f);
                }
            }
            for (int64_t k = 0; k < n; ++k) values[index[k]] = product[k];
        }
    });
}

// Combined factor of a level: the next coarser combined factor at (x / 2, y / 2) times this level's factor.
void CombineWithCoarser(const Level& level, const Level& coarser, const float* factors, float* combined) {
    ParallelRows(level.height, level.width, [&](int32_t firstRow, int32_t endRow) {
        for (int32_t y = firstRow; y < endRow; ++y) {
            const float* factorRow = factors + level.offset + int64_t{y} * level.width;
            const float* coarseRow = combined + coarser.offset + int64_t{y / 2} * coarser.width;
            float* combinedRow = combined + level.offset + int64_t{y} * level.width;
            for (int32_t x = 0; x < level.width; ++x) {
                combinedRow[x] = static_cast<float>(double(coarseRow[x / 2]) * factorRow[x]);
            }
        }
    });
}

// Divergence of the attenuated forward differences, with the terms that would leave the grid left out.
void Divergence(const float* logImage, const float* factor, int32_t width, int32_t height, float* out) {
    const int64_t w = width;
    const auto point = [&](int32_t x, int32_t y) {
        const int64_t i = y * w + x;
        const double h = logImage[i];
        const bool right = x < width - 1;
        const bool down = y < height - 1;
        double d = 0.0;
        if (right && down) {
            d = (double(logImage[i + 1]) + logImage[i + w] - 2.0 * h) * factor[i];
        } else if (right) {
            d = (double(logImage[i + 1]) - h) * factor[i];
        } else if (down) {
            d = (double(logImage[i + w]) - h) * factor[i];
        }
        if (x > 0) d += (double(logImage[i - 1]) - h) * factor[i - 1];
        if (y > 0) d += (double(logImage[i - w]) - h) * factor[i - w];
        const float value = static_cast<float>(d);
        out[i] = value > kDifferenceLimit || value < -kDifferenceLimit ? 0.0f : value;
    };
    ParallelRows(height, width, [&](int32_t firstRow, int32_t endRow) {
        for (int32_t y = firstRow; y < endRow; ++y) {
            if (y == 0 || y == height - 1 || width < 3) {
                for (int32_t x = 0; x < width; ++x) point(x, y);
                continue;
            }
            // Inside the grid every term is present, in the same order as at the border.
            point(0, y);
            const int64_t rowStart = y * w;
            for (int32_t x = 1; x < width - 1; ++x) {
                const int64_t i = rowStart + x;
                const double h = logImage[i];
                double d = (double(logImage[i + 1]) + logImage[i + w] - 2.0 * h) * factor[i];
                d += (double(logImage[i - 1]) - h) * factor[i - 1];
                d += (double(logImage[i - w]) - h) * factor[i - w];
                const float value = static_cast<float>(d);
                out[i] = value > kDifferenceLimit || value < -kDifferenceLimit ? 0.0f : value;
            }
            point(width - 1, y);
        }
    });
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

int32_t BuildHistogram(int32_t count, int32_t bins, float low, float high, const float* values,
                       int32_t* histogram) {
    if (!(low < high)) return -1;
    const float scale = static_cast<float>((bins - 1) / (double(high) - double(low)));
    const double top = bins - 1;
    const auto add = [&](int64_t first, int64_t end, int32_t* counts) {
        for (int64_t i = first; i < end; ++i) {
            const double position = (double(values[i]) - low) * scale;
            // Capping before the conversion gives the same bin as truncating first, and keeps a value far
            // outside the range (or a NaN, sent to the top) from overflowing the integer conversion.
            int32_t k;
            if (!(position < top)) {
                k = bins - 1;
            } else if (position < 0.0) {
                k = 0;
            } else {
                k = static_cast<int32_t>(position);
            }
            counts[k] += 1;
        }
    };
    // Parts count into their own bins, added up afterwards: counts are the same in any order. Without
    // room for them the values are counted in one pass.
    const int64_t parts = ParallelParts(count, kEntriesPerTask * 4);
    std::unique_ptr<int32_t[]> partCounts(parts > 1 ? new (std::nothrow) int32_t[(parts - 1) * bins]()
                                                    : nullptr);
    if (!partCounts) {
        add(0, count, histogram);
        return count;
    }
    ParallelFor(parts, [&](int64_t k) {
        const IndexRange r = SplitRange(count, parts, k);
        add(r.first, r.end, k == 0 ? histogram : partCounts.get() + (k - 1) * bins);
    });
    for (int64_t k = 1; k < parts; ++k) {
        const int32_t* part = partCounts.get() + (k - 1) * bins;
        for (int32_t b = 0; b < bins; ++b) histogram[b] += part[b];
    }
    return count;
}

int32_t PercentileBin(float fraction, int32_t total, int32_t bins, const int32_t* histogram) {
    const int64_t target = static_cast<int64_t>(double(total) * fraction);
    int64_t running = 0;
    for (int32_t k = 0; k < bins; ++k) {
        running += histogram[k];
        if (running > target) return k;
    }
    return bins;
}

float RefinePercentile(float fraction, int32_t total, int32_t bins, const int32_t* histogram,
                       int32_t& adjustments) {
    const int32_t hiBin = static_cast<int32_t>(bins * 0.9);
    const int32_t loBin = static_cast<int32_t>(bins * 0.25);
    for (;;) {
        const int32_t bin = PercentileBin(fraction, total, bins, histogram);
        if (adjustments >= kMaxMoves) return fraction;
        ++adjustments;
        if (bin > hiBin) {
            fraction = static_cast<float>(fraction * double(0.99f));
        } else if (bin < loBin) {
            fraction = static_cast<float>(fraction * double(1.01f));
        } else {
            return fraction;
        }
    }
}

int32_t AttenuateGradients(int32_t /*depthKind*/, int32_t width, int32_t height, int32_t compressionLevel,
                           int32_t microcontrast, float smoothingOffset, const PyramidPlan& plan,
                           LuminanceStats& stats, float* bufferA, float* bufferB, float* bufferC,
                           const AttenuationScale& attenuationScale, float* levelMeans) {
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

    ParallelScope threads;
    const int64_t pixels = int64_t{width} * height;
    ParallelRanges(pixels, kEntriesPerTask, [&](int64_t first, int64_t end) {
        std::copy(bufferA + first, bufferA + end, bufferC + first);
    });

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
        if (levelMeans != nullptr) levelMeans[k] = mean;
        // The threshold and offset of a level follow its mean magnitude: the reduced image's own, or the
        // document's at the same scale, whose magnitudes are per document pixel (2^finer of them make
        // one here).
        const int32_t finer = std::clamp(attenuationScale.finerLevels, 0, kMaxFinerLevels);
        const auto termOf = [&](double m, bool compressOnly) {
            return FactorTerm{thresholdFactor * m, static_cast<float>(smoothingOffset * m), compressOnly};
        };
        const double levelMean = attenuationScale.documentMeans != nullptr
                                     ? attenuationScale.documentMeans[k + finer] * std::ldexp(1.0, finer)
                                     : double(mean);
        FactorTerm terms[kMaxFinerLevels + 1];
        int32_t termCount = 0;
        // Level 0 stands in for the finer levels, which lie below the reduced image's pixels. It only
        // compresses for them: what they amplify is finer than it sees, and the power of its factor for
        // several levels at once would blow up nearly flat areas (a solved range of e^22 on a dim room).
        if (k == 0)
            while (termCount < finer) terms[termCount++] = termOf(mean, true);
        terms[termCount++] = termOf(levelMean, false);
        LevelFactors(level.Pixels(), terms, termCount, exponent, values);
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

    // The divergence writes the first width x height entries; only the solver's entries past them need zeros.
    std::fill(bufferA + std::min(pixels, std::max<int64_t>(plan[kPlanSolverTotal], 0)),
              bufferA + std::max<int64_t>(plan[kPlanSolverTotal], 0), 0.0f);
    Divergence(bufferC, bufferB, width, height, bufferA);

    levelWidths.reset();
    levelHeights.reset();
    return static_cast<int32_t>(10000.0 * coarsestMean) + 1;
}
