// Bit-exactness of the engine's stages: each stage is compared, bit for bit, with a plain reference copy of
// the straightforward form it was first written in, on odd and even sizes, aligned and unaligned solver
// shapes, wrapped margins, both sample depths, the preview and settings that switch every step on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/poisson_hierarchy.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "engine/render_pixel.h"
#include "tests/engine/render_test_support.h"

namespace {

// ---- Reference solver ----
namespace ref_poisson {

constexpr double kCornerWeight = 0.5;
constexpr double kEdgeWeight = 0.3333;  // the decimal constant, not one third
constexpr double kInteriorWeight = 0.25;
constexpr int32_t kCycles = 4;
constexpr int32_t kSweepsDown = 3;
constexpr int32_t kSweepsUp = 2;
constexpr int32_t kMaxLevels = 30;

// A one-row or one-column level: the same scheme on a chain, each point coupling to the one or two
// neighbours it has (weight 1 / n). Ends first, then the two phases.
void RelaxChain(int64_t count, double h2, int32_t sweeps, float* u, const float* f) {
    if (count < 2) return;  // a single point has no neighbour to couple to
    const int64_t last = count - 1;
    for (int32_t s = 0; s < sweeps; ++s) {
        u[0] = static_cast<float>(static_cast<double>(u[1]) - h2 * f[0]);
        u[last] = static_cast<float>(static_cast<double>(u[last - 1]) - h2 * f[last]);
        for (int32_t p = 1; p >= 0; --p) {
            for (int64_t i = 2 - p; i < last; i += 2) {
                u[i] = static_cast<float>((static_cast<double>(u[i - 1]) + u[i + 1] - h2 * f[i]) *
                                          kCornerWeight);
            }
        }
    }
}

// Residual f + (n u - S) / h^2 of every point into r (entry y * lw + x). S sums the neighbours a point has
// in the order up, left, right, down.
void ComputeResidual(int32_t lw, int32_t lh, float h2, const float* u, const float* f, float* r) {
    const float invH2 = static_cast<float>(1.0 / static_cast<double>(h2));
    const int64_t w = lw;
    for (int64_t y = 0; y < lh; ++y) {
        const float* row = u + y * w;
        for (int64_t x = 0; x < w; ++x) {
            double sum = 0.0;
            int32_t n = 0;
            if (y > 0) sum += row[x - w], ++n;
            if (x > 0) sum += row[x - 1], ++n;
            if (x + 1 < w) sum += row[x + 1], ++n;
            if (y + 1 < lh) sum += row[x + w], ++n;
            const int64_t s = y * w + x;
            r[s] = static_cast<float>(static_cast<double>(invH2) * (n * static_cast<double>(row[x]) - sum) +
                                      f[s]);
        }
    }
}

// Plain halving: each coarse value is the mean of its 2 x 2 block of fine residuals.
void RestrictByHalving(int32_t fineWidth, int32_t coarseWidth, int32_t coarseHeight, const float* r,
                       float* coarse) {
    const int64_t fw = fineWidth;
    for (int64_t j = 0; j < coarseHeight; ++j) {
        const float* top = r + 2 * j * fw;
        const float* bottom = top + fw;
        float* out = coarse + j * coarseWidth;
        for (int64_t i = 0; i < coarseWidth; ++i) {
            out[i] = static_cast<float>(0.25 * (static_cast<double>(top[2 * i]) + top[2 * i + 1] +
                                                bottom[2 * i] + bottom[2 * i + 1]));
        }
    }
}

// Column spans are the same for every coarse row, so they are computed once per run of columns.
constexpr int32_t kSpanRun = 256;

// Box resampling from level 0 to level 1 of an unaligned hierarchy. The nine products are summed in
// double, rows top to bottom, each row left to right, and stored once.
void RestrictByResampling(const SolverShape& shape, int32_t fineWidth, int32_t fineHeight,
                          int32_t coarseWidth, int32_t coarseHeight, const float* r, float* coarse) {
    BoxSpan cols[kSpanRun];
    for (int32_t i0 = 0; i0 < coarseWidth; i0 += kSpanRun) {
        const int32_t run = std::min(kSpanRun, coarseWidth - i0);
        for (int32_t i = 0; i < run; ++i) {
            cols[i] = BoxResamplingSpan(i0 + i, shape.ratioX, shape.inverseX, shape.widthMultiple, fineWidth);
        }
        for (int32_t j = 0; j < coarseHeight; ++j) {
            const BoxSpan rows =
                BoxResamplingSpan(j, shape.ratioY, shape.inverseY, shape.heightMultiple, fineHeight);
            float* out = coarse + int64_t{j} * coarseWidth + i0;
            for (int32_t i = 0; i < run; ++i) {
                const BoxSpan& c = cols[i];
                double sum = 0.0;
                for (int32_t a = 0; a < rows.count; ++a) {
                    const float* row = r + (int64_t{rows.first} + a) * fineWidth + c.first;
                    for (int32_t b = 0; b < c.count; ++b) {
                        sum += static_cast<double>(rows.weights[a]) * c.weights[b] * row[b];
                    }
                }
                out[i] = static_cast<float>(sum);
            }
        }
    }
}

void ProlongByHalving(int32_t fineWidth, int32_t coarseWidth, int32_t coarseHeight, const float* coarse,
                      float* fine) {
    const int64_t fw = fineWidth;
    for (int64_t j = 0; j < coarseHeight; ++j) {
        const float* in = coarse + j * coarseWidth;
        float* top = fine + 2 * j * fw;
        float* bottom = top + fw;
        for (int64_t i = 0; i < coarseWidth; ++i) {
            top[2 * i] = top[2 * i + 1] = bottom[2 * i] = bottom[2 * i + 1] = in[i];
        }
    }
}

// Coarse cells in row order, each written over its block of fine cells; where blocks overlap the later
// one wins, so a fine cell ends with the coarse cell of the last row block and, within it, the last column
// block that contain it. Taking the columns in runs keeps that outcome: a later run holds the later column
// blocks of its cells. Block cells past the fine grid are skipped.
void ProlongByResampling(const SolverShape& shape, int32_t fineWidth, int32_t fineHeight, int32_t coarseWidth,
                         int32_t coarseHeight, const float* coarse, float* fine) {
    BoxSpan cols[kSpanRun];
    for (int32_t i0 = 0; i0 < coarseWidth; i0 += kSpanRun) {
        const int32_t run = std::min(kSpanRun, coarseWidth - i0);
        for (int32_t i = 0; i < run; ++i) {
            cols[i] = BoxResamplingSpan(i0 + i, shape.ratioX, shape.inverseX, shape.widthMultiple, fineWidth);
        }
        for (int32_t j = 0; j < coarseHeight; ++j) {
            const BoxSpan rows =
                BoxResamplingSpan(j, shape.ratioY, shape.inverseY, shape.heightMultiple, fineHeight);
            const float* in = coarse + int64_t{j} * coarseWidth + i0;
            for (int32_t a = 0; a < rows.count; ++a) {
                float* row = fine + (int64_t{rows.first} + a) * fineWidth;
                for (int32_t i = 0; i < run; ++i) {
                    const BoxSpan& c = cols[i];
                    for (int32_t b = 0; b < c.count; ++b) row[c.first + b] = in[i];
                }
            }
        }
    }
}

void RefRelaxRedBlack(int32_t levelWidth, int32_t levelHeight, float h2, int32_t sweeps, int32_t offset,
                      float* solution, float* rhs) {
    if (levelWidth < 1 || levelHeight < 1 || sweeps < 1 || offset < 0) return;
    float* u = solution + offset;
    const float* f = rhs + offset;
    const double h = h2;
    if (levelWidth == 1 || levelHeight == 1) {
        RelaxChain(int64_t{levelWidth} * levelHeight, h, sweeps, u, f);
        return;
    }
    const int64_t w = levelWidth;
    const int64_t lh = levelHeight;
    const int64_t lastRow = (lh - 1) * w;
    // Each update: (S - h^2 f) x weight in double, S summed in the order written, stored in single precision.
    auto corner = [&](int64_t s, int64_t a, int64_t b) {
        u[s] = static_cast<float>((static_cast<double>(u[a]) + u[b] - h * f[s]) * kCornerWeight);
    };
    auto edge = [&](int64_t s, int64_t a, int64_t b, int64_t c) {
        u[s] = static_cast<float>((static_cast<double>(u[a]) + u[b] + u[c] - h * f[s]) * kEdgeWeight);
    };
    for (int32_t sweep = 0; sweep < sweeps; ++sweep) {
        corner(0, 1, w);                                        // top-left: right, down
        corner(w - 1, w - 2, 2 * w - 1);                        // top-right: left, down
        corner(lastRow, lastRow + 1, lastRow - w);              // bottom-left: right, up
        corner(lastRow + w - 1, lastRow + w - 2, lastRow - 1);  // bottom-right: left, up
        for (int32_t p = 1; p >= 0; --p) {
            for (int64_t y = 1; y < lh - 1; ++y) {
                const int64_t row = y * w;
                for (int64_t x = 1 + ((1 + y + p) & 1); x < w - 1; x += 2) {
                    const int64_t s = row + x;
                    u[s] = static_cast<float>(
                        (static_cast<double>(u[s - w]) + u[s - 1] + u[s + 1] + u[s + w] - h * f[s]) *
                        kInteriorWeight);
                }
            }
            for (int64_t y = p + 1; y < lh - 1; y += 2) {
                const int64_t left = y * w;
                const int64_t right = left + w - 1;
                edge(left, left + 1, left - w, left + w);
                edge(right, right - 1, right - w, right + w);
            }
            const int64_t q = lh % 2 == 0 ? p : 1 - p;
            for (int64_t x = q + 1; x < w - 1; x += 2) edge(x, x - 1, x + 1, x + w);
            for (int64_t x = q + 1; x < w - 1; x += 2) {
                const int64_t s = lastRow + x;
                edge(s, s - 1, s + 1, s - w);
            }
        }
    }
}

int32_t RefSolvePoisson(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight,
                        int32_t coarsestWidth, int32_t coarsestHeight, int32_t totalEntries,
                        int32_t levelCount, float* scratch, float* solution, float* rhs) {
    const int64_t levelZero = int64_t{gridWidth} * gridHeight;
    if (gridWidth < 1 || gridHeight < 1 || width < 1 || height < 1 || width > gridWidth ||
        height > gridHeight || totalEntries < levelZero || !scratch || !solution || !rhs) {
        return kEngineRefusedSize;
    }
    const SolverShape shape =
        DecideSolverShape(gridWidth, gridHeight, coarsestWidth, coarsestHeight, levelCount);

    // Level sizes for the upward pass; the downward pass never builds more than levels + 1 grids.
    const int32_t tableSize = shape.levels + 2;
    std::unique_ptr<int32_t[]> widths(new (std::nothrow) int32_t[tableSize]);
    std::unique_ptr<int32_t[]> heights(new (std::nothrow) int32_t[tableSize]);
    if (!widths || !heights) return kEngineNoMemory;
    const int32_t grids = ListSolverGrids(shape, gridWidth, gridHeight, widths.get(), heights.get());

    int64_t offsets[kMaxLevels + 2];
    int64_t used = 0;
    for (int32_t k = 0; k < grids; ++k) {
        offsets[k] = used;
        used += int64_t{widths[k]} * heights[k];
    }
    if (used > totalEntries) return kEngineRefusedSize;

    const int64_t zeroCount =
        shape.aligned ? totalEntries : std::min<int64_t>(shape.zeroEntries, totalEntries);
    std::fill(solution, solution + std::max(zeroCount, used), 0.0f);
    std::fill(scratch, scratch + levelZero, 0.0f);

    const bool resampled = !shape.aligned && !shape.singleGrid;
    for (int32_t cycle = 0; cycle < kCycles; ++cycle) {
        if (grids == 1) {
            // No coarser grid to correct from: the cycle is the sweeps of level 0 alone.
            RefRelaxRedBlack(gridWidth, gridHeight, 1.0f, kSweepsDown, 0, solution, rhs);
            RefRelaxRedBlack(gridWidth, gridHeight, 1.0f, kSweepsUp, 0, solution, rhs);
            continue;
        }
        for (int32_t k = 0; k + 1 < grids; ++k) {
            const int32_t lw = widths[k];
            const int32_t lh = heights[k];
            const float h2 = SolverMeshSquared(gridWidth, gridHeight, lw, lh);
            float* u = solution + offsets[k];
            RefRelaxRedBlack(lw, lh, h2, kSweepsDown, static_cast<int32_t>(offsets[k]), solution, rhs);
            std::fill(scratch, scratch + levelZero, 0.0f);
            ComputeResidual(lw, lh, h2, u, rhs + offsets[k], scratch);
            float* coarseRhs = rhs + offsets[k + 1];
            if (k == 0 && resampled) {
                RestrictByResampling(shape, lw, lh, widths[1], heights[1], scratch, coarseRhs);
            } else {
                RestrictByHalving(lw, widths[k + 1], heights[k + 1], scratch, coarseRhs);
            }
            std::fill(solution + offsets[k + 1],
                      solution + offsets[k + 1] + int64_t{widths[k + 1]} * heights[k + 1], 0.0f);
        }
        // The coarsest grid is left as it is: its solution stays 0.
        for (int32_t k = grids - 2; k >= 0; --k) {
            const int32_t lw = widths[k];
            const int32_t lh = heights[k];
            const int64_t size = int64_t{lw} * lh;
            float* u = solution + offsets[k];
            std::memcpy(scratch, u, static_cast<size_t>(size) * sizeof(float));
            const float* coarse = solution + offsets[k + 1];
            if (k == 0 && resampled) {
                ProlongByResampling(shape, lw, lh, widths[1], heights[1], coarse, u);
            } else {
                ProlongByHalving(lw, widths[k + 1], heights[k + 1], coarse, u);
            }
            for (int64_t s = 0; s < size; ++s)
                u[s] = static_cast<float>(static_cast<double>(u[s]) + scratch[s]);
            RefRelaxRedBlack(lw, lh, SolverMeshSquared(gridWidth, gridHeight, lw, lh), kSweepsUp,
                             static_cast<int32_t>(offsets[k]), solution, rhs);
        }
    }

    for (int64_t y = 0; y < height; ++y) {
        const float* u = solution + y * gridWidth;
        float* out = rhs + y * width;
        for (int64_t x = 0; x < width; ++x) out[x] = static_cast<float>(std::exp(static_cast<double>(u[x])));
    }
    return gridWidth;
}
}  // namespace ref_poisson

// ---- Reference gradient attenuation ----
namespace ref_att {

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

int32_t RefAttenuateGradients(int32_t /*depthKind*/, int32_t width, int32_t height, int32_t compressionLevel,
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
}  // namespace ref_att

// ---- Reference colour reconstruction ----
namespace ref_render {
namespace ref_detail {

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

}  // namespace ref_detail

// Rebuilds one pixel from its linear input channels and its rescaled solved value v.
ReconstructedPixel RefReconstructPixel(const PixelRule& rule, float r, float g, float b, float v) {
    using namespace ref_detail;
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
float RefConvertChannel(float q, double outputGamma, float outputMax) {
    const double linear = outputGamma == 1.0 ? double(q) : std::pow(double(q), outputGamma);
    float out = static_cast<float>(linear * outputMax);
    if (out > outputMax) out = outputMax;
    if (!(out >= 0.0f)) out = 0.0f;
    return out;
}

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

int32_t RefRenderFinal(int32_t depthKind, int32_t width, int32_t height, int32_t planes, int32_t wrapMargin,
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
            const ReconstructedPixel px = RefReconstructPixel(rule, r, g, b, solvedRow[col]);
            // Stored red, green, blue in this order: with fewer planes a later channel overwrites.
            if (isFloat) {
                if (px.black) {
                    outputFloat[base + o.red] = outputFloat[base + o.green] = outputFloat[base + o.blue] =
                        0.0f;
                } else {
                    outputFloat[base + o.red] = RefConvertChannel(px.r, outputGamma, outputMax);
                    outputFloat[base + o.green] = RefConvertChannel(px.g, outputGamma, outputMax);
                    outputFloat[base + o.blue] = RefConvertChannel(px.b, outputGamma, outputMax);
                }
            } else {
                if (px.black) {
                    output16[base + o.red] = output16[base + o.green] = output16[base + o.blue] = 0;
                } else {
                    output16[base + o.red] =
                        static_cast<uint16_t>(RefConvertChannel(px.r, outputGamma, outputMax));
                    output16[base + o.green] =
                        static_cast<uint16_t>(RefConvertChannel(px.g, outputGamma, outputMax));
                    output16[base + o.blue] =
                        static_cast<uint16_t>(RefConvertChannel(px.b, outputGamma, outputMax));
                }
            }
        }
    }
    return levels.white;
}

int32_t RefRenderPreview(int32_t depthKind, int32_t imageWidth, int32_t imageHeight, int32_t previewWidth,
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
            const ReconstructedPixel px = RefReconstructPixel(rule, r, g, b, solved[i]);
            if (px.black) {
                redPlane[i] = greenPlane[i] = bluePlane[i] = 0;
                histogram[0] += 1;
                continue;
            }
            redPlane[i] = static_cast<uint8_t>(RefConvertChannel(px.r, outputGamma, outputMax));
            greenPlane[i] = static_cast<uint8_t>(RefConvertChannel(px.g, outputGamma, outputMax));
            bluePlane[i] = static_cast<uint8_t>(RefConvertChannel(px.b, outputGamma, outputMax));
            // The histogram shows the values before the output exponent.
            histogram[DisplayLuminance(DisplayValue(px.r), DisplayValue(px.g), DisplayValue(px.b))] += 1;
        }
    }
    return levels.white;
}
}  // namespace ref_render

bool SameBits(const void* a, const void* b, size_t bytes) {
    return std::memcmp(a, b, bytes) == 0;
}

template <typename T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && SameBits(a.data(), b.data(), a.size() * sizeof(T));
}

bool SameStats(const LuminanceStats& a, const LuminanceStats& b) {
    return SameBits(&a, &b, sizeof a);
}

// Index of the first differing float, for the failure message.
template <typename T>
size_t FirstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (!SameBits(&a[i], &b[i], sizeof(T))) return i;
    }
    return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

// Random values of a few decades, some negative (as relaxation right-hand sides and residuals are).
std::vector<float> RandomField(size_t n, uint32_t seed, float low, float high) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(low, high);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// Runs the stages on `threads` threads, each loop cut into the smallest tasks, so that the small scenes of
// these tests take every threaded path; restores the automatic count afterwards.
struct ThreadedStages {
    explicit ThreadedStages(int32_t threads) {
        SetEngineThreadCount(threads);
        SetParallelFineGrain(true);
    }
    ~ThreadedStages() {
        SetEngineThreadCount(0);
        SetParallelFineGrain(false);
    }
};

std::vector<int32_t> ThreadCounts() {
    return {1, 2, 3, 7, std::max<int32_t>(2, static_cast<int32_t>(std::thread::hardware_concurrency()))};
}

TEST(BitExactRelaxation, EveryShapeAndSweepCountMatchesTheReference) {
    for (int32_t w = 1; w <= 11; ++w) {
        for (int32_t h = 1; h <= 11; ++h) {
            for (int32_t sweeps = 1; sweeps <= 3; ++sweeps) {
                const int32_t offset = (w * h) % 5;  // a level stored after others
                const size_t n = size_t(offset) + size_t(w) * h;
                const std::vector<float> f = RandomField(n, uint32_t(w * 131 + h * 7 + sweeps), -2.0f, 2.0f);
                const std::vector<float> u0 = RandomField(n, uint32_t(w * 17 + h), -5.0f, 5.0f);
                std::vector<float> uRef = u0, uOpt = u0, fRef = f, fOpt = f;
                ref_poisson::RefRelaxRedBlack(w, h, 3.5f, sweeps, offset, uRef.data(), fRef.data());
                RelaxRedBlack(w, h, 3.5f, sweeps, offset, uOpt.data(), fOpt.data());
                ASSERT_TRUE(SameBits(uRef, uOpt))
                    << w << "x" << h << " sweeps " << sweeps << " at " << FirstDifference(uRef, uOpt);
                ASSERT_TRUE(SameBits(fRef, fOpt)) << w << "x" << h;
            }
        }
    }
    // Larger levels, where the sweeps run together as a wavefront, on several threads in bands of rows
    // (the smallest bands the sweep count allows, even and odd heights, bands of unequal length).
    const int32_t sizes[][2] = {{64, 48},   {97, 61},  {300, 7}, {5, 300},
                                {256, 130}, {601, 37}, {40, 30}, {37, 33}};
    for (int32_t threads : ThreadCounts()) {
        const ThreadedStages scope(threads);
        const ParallelScope pool;  // the solver opens one for its levels
        for (int32_t sweeps : {2, 3}) {
            for (const auto& s : sizes) {
                const size_t n = size_t(s[0]) * s[1];
                const std::vector<float> f = RandomField(n, 99, -1.0f, 1.0f);
                std::vector<float> uRef = RandomField(n, 98, -3.0f, 3.0f), uOpt = uRef, fRef = f, fOpt = f;
                ref_poisson::RefRelaxRedBlack(s[0], s[1], 1.0f, sweeps, 0, uRef.data(), fRef.data());
                RelaxRedBlack(s[0], s[1], 1.0f, sweeps, 0, uOpt.data(), fOpt.data());
                ASSERT_TRUE(SameBits(uRef, uOpt))
                    << s[0] << "x" << s[1] << " sweeps " << sweeps << " threads " << threads << " at "
                    << FirstDifference(uRef, uOpt);
            }
        }
    }
}

struct SolverRun {
    int32_t status;
    std::vector<float> scratch, solution, rhs;
};

// The engine's solver without a progress report, in the reference's form.
int32_t OptimisedSolver(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight,
                        int32_t coarsestW, int32_t coarsestH, int32_t total, int32_t levels, float* scratch,
                        float* solution, float* rhs) {
    return SolvePoisson(width, height, gridWidth, gridHeight, coarsestW, coarsestH, total, levels, scratch,
                        solution, rhs);
}

// Solves a random right-hand side on the plan's grid of a width x height run with the given solver.
template <typename Solve>
SolverRun RunSolver(Solve solve, int32_t width, int32_t height, int32_t extraLevels) {
    PyramidPlan plan{};
    PlanPyramids(width, height, extraLevels, 4, plan);
    const size_t total = size_t(plan[kPlanSolverTotal]);
    SolverRun run;
    run.scratch.assign(size_t(plan[kPlanPaddedWidth]) * plan[kPlanPaddedHeight], 7.0f);
    run.solution.assign(total, 9.0f);
    run.rhs = RandomField(total, uint32_t(width * 1000 + height), -0.5f, 0.5f);
    run.status = solve(width, height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                       plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                       plan[kPlanSolverLevels], run.scratch.data(), run.solution.data(), run.rhs.data());
    return run;
}

TEST(BitExactSolver, AlignedUnalignedAndDegenerateGridsMatchTheReference) {
    // Aligned multiples of the coarsest power of two, odd and even unaligned sizes, thin and tiny grids.
    const int32_t cases[][3] = {{256, 128, 1}, {512, 384, 2}, {600, 400, 1}, {301, 199, 1}, {37, 23, 1},
                                {1000, 11, 1}, {13, 400, 0},  {10, 10, 1},   {64, 64, 3},   {200, 150, 1}};
    for (const auto& c : cases) {
        const SolverRun ref = RunSolver(ref_poisson::RefSolvePoisson, c[0], c[1], c[2]);
        const SolverRun opt = RunSolver(OptimisedSolver, c[0], c[1], c[2]);
        const std::string where = std::to_string(c[0]) + "x" + std::to_string(c[1]);
        ASSERT_GT(ref.status, 0) << where;
        EXPECT_EQ(ref.status, opt.status) << where;
        EXPECT_TRUE(SameBits(ref.rhs, opt.rhs))
            << where << " output at " << FirstDifference(ref.rhs, opt.rhs);
        EXPECT_TRUE(SameBits(ref.solution, opt.solution))
            << where << " solution at " << FirstDifference(ref.solution, opt.solution);
        // The scratch buffer is a work area: what it holds afterwards is no result.
    }
}

// A small HDR scene: smooth light over several decades, fine texture, coloured, grey and partly grey
// pixels, a few negative and zero samples (unusable pixels) and one very bright spot.
std::vector<float> MakeScene(int32_t width, int32_t height, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> rgb(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double light = 0.002 * std::pow(10.0, 4.0 * x / std::max(1, width - 1)) *
                                 (1.0 + 0.4 * std::sin(0.7 * y) * std::cos(0.3 * x));
            float* p = &rgb[(size_t(y) * width + x) * 3];
            const float tint = noise(gen);
            p[0] = float(light * (0.6 + 0.8 * tint));
            p[1] = float(light * (0.9 + 0.2 * noise(gen)));
            p[2] = float(light * (1.4 - 0.8 * tint));
            if ((x + y) % 13 == 0) p[1] = p[2] = p[0];  // grey
            if ((x * 3 + y) % 17 == 0) p[2] = p[0];     // two equal channels
            if ((x * 7 + y * 3) % 97 == 0) p[0] = -0.01f;
            if ((x * 5 + y * 11) % 211 == 0) p[0] = p[1] = p[2] = 0.0f;
        }
    }
    rgb[(size_t(height / 3) * width + width / 2) * 3 + 1] = 5000.0f;
    return rgb;
}

std::vector<uint16_t> To16(const std::vector<float>& rgb) {
    std::vector<uint16_t> out(rgb.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        const double v = std::clamp(double(rgb[i]) / 20.0, 0.0, 1.0);
        out[i] = uint16_t(std::lround(32768.0 * std::pow(v, 1.0 / 2.2)));
    }
    return out;
}

// Every ramp, the colour temperature, a tone gamma and a black point switched on.
RenderSettings EverythingOn(int32_t depthKind) {
    RenderSettings s = DefaultRenderSettings(depthKind);
    s.strength = 55;
    s.colorSaturation = 60;
    s.blackPoint = 3000;
    s.gamma = 35;
    s.highlightsSmoothing = 40;
    s.shadowsSmoothing = 30;
    s.shadowsClipping = 20;
    s.colorTemperature = 4;
    s.saturationHighlights = 6;
    s.saturationShadows = -5;
    return s;
}

// Strength 100, full saturation, only the shadows ramp and the highlight saturation ramp.
RenderSettings SomeOn(int32_t depthKind) {
    RenderSettings s = DefaultRenderSettings(depthKind);
    s.strength = 100;
    s.colorSaturation = 100;
    s.shadowsSmoothing = 50;
    s.saturationHighlights = -3;
    s.colorTemperature = -2;
    return s;
}

struct Buffers {
    LuminanceStats stats{};
    std::vector<float> a, b, c;
    int32_t status = 0;
    bool operator==(const Buffers& o) const {
        return status == o.status && SameStats(stats, o.stats) && SameBits(a, o.a) && SameBits(b, o.b) &&
               SameBits(c, o.c);
    }
    // After the solver b is its scratch area, whose contents are no result.
    bool SameSolve(const Buffers& o) const {
        return status == o.status && SameStats(stats, o.stats) && SameBits(a, o.a) && SameBits(c, o.c);
    }
};

struct ChainCase {
    int32_t width, height;
    int32_t depthKind;
    bool wrap360;
    int32_t compression, microcontrast;
    float smoothingOffset;
    RenderSettings (*settings)(int32_t);
    double outputGamma;
};

// The filter run's chain with every optimised stage checked against its reference on the same input.
void CheckFinalChain(const ChainCase& k) {
    const std::string where = std::to_string(k.width) + "x" + std::to_string(k.height) + " depth " +
                              std::to_string(k.depthKind) + (k.wrap360 ? " wrapped" : "");
    const std::vector<float> rgb = MakeScene(k.width, k.height, uint32_t(k.width + k.height));
    const std::vector<uint16_t> rgb16 = To16(rgb);
    std::vector<float> table(65537, 0.0f);
    BuildLinearizationLut(0, 65536, table.data());
    const bool isFloat = k.depthKind == kDepthFloat32;
    const void* samples = isFloat ? static_cast<const void*>(rgb.data()) : rgb16.data();

    const int32_t margin = k.wrap360 ? k.width / 4 : 0;
    const int32_t padded = k.width + 2 * margin;
    PyramidPlan plan{};
    PlanPyramids(padded, k.height, 1, 4, plan);
    plan[kPlanWidth] = padded;
    plan[kPlanHeight] = k.height;
    const size_t count = size_t(std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]));
    Buffers start;
    start.a.assign(count, 3.0f), start.b.assign(count, 5.0f), start.c.assign(count, 11.0f);
    ASSERT_GE(
        ExtractLogLuminance(k.depthKind, k.width, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                            3, margin, start.stats, samples, table.data(), start.a.data()),
        0)
        << where;

    Buffers ref = start, opt = start;
    ref.status = ref_att::RefAttenuateGradients(k.depthKind, padded, k.height, k.compression, k.microcontrast,
                                                k.smoothingOffset, plan, ref.stats, ref.a.data(),
                                                ref.b.data(), ref.c.data());
    opt.status =
        AttenuateGradients(k.depthKind, padded, k.height, k.compression, k.microcontrast, k.smoothingOffset,
                           plan, opt.stats, opt.a.data(), opt.b.data(), opt.c.data());
    ASSERT_GT(ref.status, 0) << where;
    ASSERT_TRUE(ref == opt) << where << " attenuation, divergence at " << FirstDifference(ref.a, opt.a)
                            << ", factor at " << FirstDifference(ref.b, opt.b);

    ref.status = ref_poisson::RefSolvePoisson(
        padded, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight], plan[kPlanSolverCoarsestW],
        plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal], plan[kPlanSolverLevels], ref.b.data(),
        ref.c.data(), ref.a.data());
    opt.status = SolvePoisson(padded, k.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                              plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                              plan[kPlanSolverLevels], opt.b.data(), opt.c.data(), opt.a.data());
    ASSERT_GT(ref.status, 0) << where;
    ASSERT_TRUE(ref.SameSolve(opt)) << where << " solver, output at " << FirstDifference(ref.a, opt.a);

    const RenderSettings settings = k.settings(k.depthKind);
    const size_t outCount =
        size_t(k.width) * k.height * 3 + 1;  // one spare entry catches a write past the end
    std::vector<float> refFloat(outCount, -1.0f), optFloat(outCount, -1.0f);
    std::vector<uint16_t> ref16(outCount, 65535), opt16(outCount, 65535);
    const int32_t refLevel = ref_render::RefRenderFinal(
        k.depthKind, k.width, k.height, 3, margin, settings, k.outputGamma, ref.stats, rgb.data(),
        table.data(), rgb16.data(), ref.a.data(), refFloat.data(), ref16.data());
    const RenderInput in{.depth = DepthKind(k.depthKind),
                         .width = k.width,
                         .height = k.height,
                         .planes = 3,
                         .samplesFloat = rgb.data(),
                         .samples16 = rgb16.data(),
                         .linearizationTable = table.data(),
                         .settings = &settings,
                         .outputGamma = k.outputGamma,
                         .stats = &opt.stats};
    void* optOut = k.depthKind == kDepthFloat32 ? static_cast<void*>(optFloat.data()) : opt16.data();
    const int32_t optLevel = RenderFinal(in, margin, opt.a.data(), optOut);
    ASSERT_GE(refLevel, 0) << where;
    EXPECT_EQ(refLevel, optLevel) << where;
    EXPECT_TRUE(SameBits(ref.a, opt.a)) << where << " rescaled luminance";
    EXPECT_TRUE(SameBits(refFloat, optFloat))
        << where << " float output at " << FirstDifference(refFloat, optFloat);
    EXPECT_TRUE(SameBits(ref16, opt16)) << where << " 16-bit output at " << FirstDifference(ref16, opt16);
}

TEST(BitExactChain, FilterRunMatchesTheReferenceStageByStage) {
    const ChainCase cases[] = {
        {200, 150, kDepthFloat32, false, 7, 0, 0.0f, DefaultRenderSettings, 2.2},
        {200, 150, kDepth16, false, 7, 0, 0.0f, DefaultRenderSettings, 1.0},
        {301, 199, kDepthFloat32, false, 11, 5, 0.3f, EverythingOn, 2.2},
        {301, 199, kDepth16, false, 3, -4, 0.0f, EverythingOn, 1.8},
        {256, 128, kDepthFloat32, false, 7, 0, 0.0f, SomeOn, 1.0},
        {240, 97, kDepth16, true, 7, 2, 0.0f, DefaultRenderSettings, 1.0},
        {160, 120, kDepthFloat32, true, 9, 8, 0.1f, EverythingOn, 2.2},
        {37, 23, kDepthFloat32, false, 7, 0, 0.0f, EverythingOn, 2.2},
        {600, 400, kDepthFloat32, false, 7, 0, 0.0f, DefaultRenderSettings, 2.2},
    };
    for (const ChainCase& k : cases) CheckFinalChain(k);
}

// The preview run's chain at the dialog's preview sizes (reduced) and a few odd ones.
void CheckPreviewChains() {
    struct Case {
        int32_t imageWidth, imageHeight, previewWidth, previewHeight;
        int32_t depthKind;
        RenderSettings (*settings)(int32_t);
        double outputGamma;
    };
    const Case cases[] = {
        {900, 600, 512, 341, kDepthFloat32, DefaultRenderSettings, 2.2},
        {700, 500, 384, 274, kDepth16, EverythingOn, 1.0},
        {300, 200, 151, 101, kDepthFloat32, SomeOn, 2.2},
        {120, 90, 64, 48, kDepthFloat32, EverythingOn, 1.5},
    };
    std::vector<float> table(65537, 0.0f);
    BuildLinearizationLut(0, 65536, table.data());
    for (const Case& k : cases) {
        const std::string where = std::to_string(k.previewWidth) + "x" + std::to_string(k.previewHeight);
        const std::vector<float> rgb = MakeScene(k.imageWidth, k.imageHeight, 5);
        const std::vector<uint16_t> rgb16 = To16(rgb);
        const void* samples =
            k.depthKind == kDepthFloat32 ? static_cast<const void*>(rgb.data()) : rgb16.data();
        PyramidPlan plan{};
        PlanPyramids(k.previewWidth, k.previewHeight, 1, 4, plan);
        plan[kPlanWidth] = k.previewWidth;
        plan[kPlanHeight] = k.previewHeight;
        const size_t count = size_t(std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]));
        Buffers start;
        start.a.assign(count, 0.0f), start.b.assign(count, 0.0f), start.c.assign(count, 0.0f);
        ASSERT_GE(ExtractPreviewLogLuminance(k.depthKind, k.imageWidth, k.imageHeight, k.previewWidth,
                                             k.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                                             3, start.stats, samples, table.data(), start.a.data()),
                  0);
        Buffers ref = start, opt = start;
        ref.status =
            ref_att::RefAttenuateGradients(k.depthKind, k.previewWidth, k.previewHeight, 7, 0, 0.0f, plan,
                                           ref.stats, ref.a.data(), ref.b.data(), ref.c.data());
        opt.status = AttenuateGradients(k.depthKind, k.previewWidth, k.previewHeight, 7, 0, 0.0f, plan,
                                        opt.stats, opt.a.data(), opt.b.data(), opt.c.data());
        ASSERT_TRUE(ref == opt) << where << " attenuation";
        ref.status = ref_poisson::RefSolvePoisson(
            k.previewWidth, k.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
            plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
            plan[kPlanSolverLevels], ref.b.data(), ref.c.data(), ref.a.data());
        opt.status =
            SolvePoisson(k.previewWidth, k.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                         plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                         plan[kPlanSolverLevels], opt.b.data(), opt.c.data(), opt.a.data());
        ASSERT_TRUE(ref.SameSolve(opt)) << where << " solver";

        const size_t planes = size_t(k.previewWidth) * k.previewHeight * 3;
        std::vector<uint8_t> refPixels(planes, 0xA5), optPixels(planes, 0xA5);
        std::vector<int32_t> refHistogram(256, -1), optHistogram(256, -1);
        const RenderSettings settings = k.settings(k.depthKind);
        const int32_t refLevel = ref_render::RefRenderPreview(
            k.depthKind, k.imageWidth, k.imageHeight, k.previewWidth, k.previewHeight, 3, settings,
            k.outputGamma, ref.stats, rgb.data(), table.data(), rgb16.data(), ref.a.data(),
            refHistogram.data(), refPixels.data());
        const RenderInput in{.depth = DepthKind(k.depthKind),
                             .width = k.imageWidth,
                             .height = k.imageHeight,
                             .planes = 3,
                             .samplesFloat = rgb.data(),
                             .samples16 = rgb16.data(),
                             .linearizationTable = table.data(),
                             .settings = &settings,
                             .outputGamma = k.outputGamma,
                             .stats = &opt.stats};
        const int32_t optLevel = RenderPreview(in, k.previewWidth, k.previewHeight, opt.a.data(),
                                               optHistogram.data(), optPixels.data());
        ASSERT_GE(refLevel, 0) << where;
        EXPECT_EQ(refLevel, optLevel) << where;
        EXPECT_TRUE(SameBits(refPixels, optPixels))
            << where << " pixels at " << FirstDifference(refPixels, optPixels);
        EXPECT_TRUE(SameBits(refHistogram, optHistogram)) << where << " histogram";
        EXPECT_TRUE(SameBits(ref.a, opt.a)) << where << " rescaled luminance";
    }
}

TEST(BitExactChain, PreviewRunMatchesTheReferenceStageByStage) {
    CheckPreviewChains();
}

// Every stage on several threads gives the single-threaded reference's bits, the relaxation included
// (which on several threads runs in bands of rows, each band a wavefront of its own).
TEST(BitExactThreads, EveryThreadCountMatchesTheReference) {
    const ChainCase cases[] = {
        {1023, 509, kDepthFloat32, true, 7, 0, 0.0f, DefaultRenderSettings, 2.2},
        {301, 199, kDepth16, false, 3, -4, 0.0f, EverythingOn, 1.8},
        {256, 128, kDepthFloat32, false, 7, 0, 0.0f, SomeOn, 1.0},
        {240, 97, kDepth16, true, 7, 2, 0.0f, DefaultRenderSettings, 1.0},
    };
    for (int32_t threads : ThreadCounts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const ThreadedStages scope(threads);
        for (const ChainCase& k : cases) CheckFinalChain(k);
        CheckPreviewChains();
        constexpr int32_t kSolverSizes[][3] = {{1023, 509, 1}, {600, 400, 1}};
        for (const auto& size : kSolverSizes) {
            const SolverRun ref = RunSolver(ref_poisson::RefSolvePoisson, size[0], size[1], size[2]);
            const SolverRun opt = RunSolver(OptimisedSolver, size[0], size[1], size[2]);
            EXPECT_TRUE(SameBits(ref.rhs, opt.rhs)) << size[0] << "x" << size[1];
            EXPECT_TRUE(SameBits(ref.solution, opt.solution)) << size[0] << "x" << size[1];
        }
    }
}

// The extraction has no separate reference: its statistics and logs on several threads must equal the
// single-threaded ones, margins and unusable pixels included.
TEST(BitExactThreads, ExtractionIsTheSameOnEveryThreadCount) {
    const int32_t width = 1023, height = 509, margin = width / 4, padded = width + 2 * margin;
    const std::vector<float> rgb = MakeScene(width, height, 77);
    const std::vector<uint16_t> rgb16 = To16(rgb);
    std::vector<float> table(65537, 0.0f);
    BuildLinearizationLut(0, 65536, table.data());
    struct Result {
        LuminanceStats stats{};
        std::vector<float> logs, preview;
        int32_t invalid = 0, previewInvalid = 0;
    };
    const auto run = [&](int32_t depthKind) {
        Result r;
        const void* samples =
            depthKind == kDepthFloat32 ? static_cast<const void*>(rgb.data()) : rgb16.data();
        r.logs.assign(size_t(padded) * height, 1.0f);
        r.invalid = ExtractLogLuminance(depthKind, width, height, padded, height, 3, margin, r.stats, samples,
                                        table.data(), r.logs.data());
        LuminanceStats previewStats{};
        r.preview.assign(size_t(512) * 255, 1.0f);
        r.previewInvalid = ExtractPreviewLogLuminance(depthKind, width, height, 512, 255, 512, 255, 3,
                                                      previewStats, samples, table.data(), r.preview.data());
        r.logs.push_back(previewStats.meanLuminance);
        r.logs.push_back(previewStats.maxRatio);
        r.logs.push_back(previewStats.minLuminance);
        return r;
    };
    for (int32_t depthKind : {kDepthFloat32, kDepth16}) {
        const Result one = run(depthKind);
        // Zero pixels are unusable in a float document; the 16-bit table maps 0 to a positive value.
        if (depthKind == kDepthFloat32) {
            ASSERT_GT(one.invalid, 0);
        }
        for (int32_t threads : ThreadCounts()) {
            const ThreadedStages scope(threads);
            const Result many = run(depthKind);
            EXPECT_EQ(one.invalid, many.invalid) << threads;
            EXPECT_EQ(one.previewInvalid, many.previewInvalid) << threads;
            EXPECT_TRUE(SameStats(one.stats, many.stats)) << threads;
            EXPECT_TRUE(SameBits(one.logs, many.logs))
                << threads << " at " << FirstDifference(one.logs, many.logs);
            EXPECT_TRUE(SameBits(one.preview, many.preview)) << threads;
        }
    }
}

// The renderer's blocks against the plain rule pixel by pixel, on pixels of every kind: ordinary colours
// over many magnitudes, grey, one channel zero or negative, subnormal, infinite and NaN samples, and
// solved values from 0 up, in blocks of every length.
TEST(BitExactRender, PixelBlocksMatchThePlainRuleOnEveryKindOfPixel) {
    std::mt19937 rng(5);
    const auto magnitude = [&] {
        return float(std::pow(10.0, std::uniform_real_distribution<double>(-9, 4)(rng)));
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float odd[] = {0.0f, -0.0f, -0.02f, 1e-42f, inf, nan, 1.0f, 3e38f};
    const int32_t count = 5000;
    std::vector<float> r(count), g(count), b(count), v(count);
    for (int32_t i = 0; i < count; ++i) {
        r[i] = magnitude();
        g[i] = i % 5 == 0 ? r[i] : magnitude();
        b[i] = i % 7 == 0 ? g[i] : magnitude();
        if (i % 3 == 0) (i % 2 ? g[i] : b[i]) = odd[(i / 3) % 8];
        if (i % 11 == 0) r[i] = odd[(i / 11) % 8];
        v[i] = i % 13 == 0 ? 0.0f : std::uniform_real_distribution<float>(0.0f, 1.5f)(rng);
    }
    LuminanceStats stats{};
    stats.meanLuminance = 900.0f;
    stats.maxRatio = 40.0f;
    stats.minLuminance = 0.002f;
    stats.logMidTone = 6.5f;
    stats.logShadowTone = 4.0f;
    stats.logHighlightTone = 8.5f;
    for (const auto settingsOf : {DefaultRenderSettings, EverythingOn, SomeOn}) {
        for (const int32_t depth : {kDepthFloat32, kDepth16}) {
            for (const RenderTarget target : {RenderTarget::kFinal, RenderTarget::kPreview}) {
                const RenderSettings settings = settingsOf(depth);
                const PixelRule rule = MakePixelRule(target, depth, settings, stats);
                const double outputGamma = depth == kDepth16 ? 1.0 : 2.2;
                const float outputMax = rule.constants.outputMax;
                GlobalCurveMemo memo;
                int32_t first = 0;
                for (int32_t n = 1; first < count; n = n % kBlockPixels + 1) {
                    n = std::min(n, count - first);
                    PixelBlock block;
                    std::copy_n(&r[first], n, block.r);
                    std::copy_n(&g[first], n, block.g);
                    std::copy_n(&b[first], n, block.b);
                    std::copy_n(&v[first], n, block.v);
                    ReconstructBlock(rule, n, block, depth == kDepth16 ? &memo : nullptr);
                    float cr[kBlockPixels], cg[kBlockPixels], cb[kBlockPixels];
                    ConvertBlock(block, n, outputGamma, outputMax, cr, cg, cb);
                    for (int32_t i = 0; i < n; ++i) {
                        const int32_t k = first + i;
                        const ReconstructedPixel px =
                            ref_render::RefReconstructPixel(rule, r[k], g[k], b[k], v[k]);
                        const float want[] = {px.r, px.g, px.b};
                        const float got[] = {block.outR[i], block.outG[i], block.outB[i]};
                        const float converted[] = {cr[i], cg[i], cb[i]};
                        ASSERT_EQ(px.black, block.black[i]) << k;
                        for (int c = 0; c < 3; ++c) {
                            // Or NaN both: a NaN's bits depend on the compiler's operand order, and
                            // the conversion below makes every NaN 0.
                            const bool bothNaN = want[c] != want[c] && got[c] != got[c];
                            ASSERT_TRUE(bothNaN || SameBits(&want[c], &got[c], sizeof(float)))
                                << "pixel " << k << " channel " << c << ": " << want[c] << " vs " << got[c]
                                << " (" << r[k] << ", " << g[k] << ", " << b[k] << ", v " << v[k] << ")";
                            const float ref =
                                px.black ? 0.0f
                                         : ref_render::RefConvertChannel(want[c], outputGamma, outputMax);
                            ASSERT_TRUE(SameBits(&ref, &converted[c], sizeof(float))) << "pixel " << k;
                        }
                    }
                    first += n;
                }
            }
        }
    }
}

}  // namespace
