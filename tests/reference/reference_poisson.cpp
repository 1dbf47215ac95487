// The solver in its plain single-thread form: red-black sweeps in the order written, the V-cycle level by
// level.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "engine/poisson.h"
#include "engine/poisson_hierarchy.h"
#include "tests/reference/reference_stages.h"

namespace reference {

namespace {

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

}  // namespace

void RelaxRedBlack(int32_t levelWidth, int32_t levelHeight, float h2, int32_t sweeps, int32_t offset,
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

int32_t SolvePoisson(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight,
                     int32_t coarsestWidth, int32_t coarsestHeight, int32_t totalEntries, int32_t levelCount,
                     float* scratch, float* solution, float* rhs) {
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
            RelaxRedBlack(gridWidth, gridHeight, 1.0f, kSweepsDown, 0, solution, rhs);
            RelaxRedBlack(gridWidth, gridHeight, 1.0f, kSweepsUp, 0, solution, rhs);
            continue;
        }
        for (int32_t k = 0; k + 1 < grids; ++k) {
            const int32_t lw = widths[k];
            const int32_t lh = heights[k];
            const float h2 = SolverMeshSquared(gridWidth, gridHeight, lw, lh);
            float* u = solution + offsets[k];
            RelaxRedBlack(lw, lh, h2, kSweepsDown, static_cast<int32_t>(offsets[k]), solution, rhs);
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
            RelaxRedBlack(lw, lh, SolverMeshSquared(gridWidth, gridHeight, lw, lh), kSweepsUp,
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

}  // namespace reference
