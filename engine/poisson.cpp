// Multigrid Poisson solver: four fixed V-cycles of red-black Gauss-Seidel over a hierarchy of grids.
#include "engine/poisson.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "engine/parallel.h"
#include "engine/poisson_hierarchy.h"
#include "engine/vector_math.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kCornerWeight = 0.5;
constexpr double kEdgeWeight = 0.3333;  // the decimal constant, not one third
constexpr double kInteriorWeight = 0.25;
constexpr int32_t kCycles = 4;
constexpr int32_t kSweepsDown = 3;
constexpr int32_t kSweepsUp = 2;
constexpr int32_t kMaxLevels = 30;  // 2^30 is above any grid size the int32 totals admit
// Entries per task of the threaded loops; smaller levels run on the calling thread. Small enough that the
// preview's grids are shared out too.
constexpr int64_t kEntriesPerTask = 1 << 14;

// Rows [first, end) of a level of `width` columns, shared out in tasks of about kEntriesPerTask entries.
void ParallelRows(int64_t rows, int64_t width, const std::function<void(int64_t, int64_t)>& body) {
    ParallelRanges(rows, std::max<int64_t>(1, kEntriesPerTask / std::max<int64_t>(width, 1)), body);
}

void ParallelFill(float* first, int64_t count, float value) {
    ParallelRanges(count, kEntriesPerTask * 4,
                   [&](int64_t a, int64_t b) { std::fill(first + a, first + b, value); });
}

// Fine cells per coarse cell of the first unaligned coarsening, as the solver rounds it.
float ResamplingRatio(int32_t size, int32_t levels) {
    const int64_t p = int64_t{1} << levels;
    const int64_t half = p * (size / p) / 2;
    return static_cast<float>(static_cast<double>(size) / static_cast<double>(half));
}

bool DirectionFits(int32_t size, int32_t levels) {
    const int64_t p = int64_t{1} << levels;
    return size >= p && ResamplingRatio(size, levels) <= 3.0f;
}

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

// Residuals f + (n u - S) / h^2 of one level, row by row. S sums the neighbours a point has in the order
// up, left, right, down.
struct ResidualLevel {
    int32_t lw;
    int32_t lh;
    double scale;  // 1 / h^2, rounded to float
    const float* u;
    const float* f;

    ResidualLevel(int32_t width, int32_t height, float h2, const float* solution, const float* rhs)
        : lw(width), lh(height), scale(static_cast<float>(1.0 / static_cast<double>(h2))), u(solution),
          f(rhs) {}

    void Point(int64_t y, int64_t x, float* out) const {
        const int64_t w = lw;
        const float* row = u + y * w;
        double sum = 0.0;
        int32_t n = 0;
        if (y > 0) sum += row[x - w], ++n;
        if (x > 0) sum += row[x - 1], ++n;
        if (x + 1 < w) sum += row[x + 1], ++n;
        if (y + 1 < lh) sum += row[x + w], ++n;
        out[x] = static_cast<float>(scale * (n * static_cast<double>(row[x]) - sum) + f[y * w + x]);
    }

    // Row y into out[0 .. lw).
    void Row(int64_t y, float* out) const {
        const int64_t w = lw;
        if (y == 0 || y + 1 == lh || w < 3) {
            for (int64_t x = 0; x < w; ++x) Point(y, x, out);
            return;
        }
        // Interior points have all four neighbours; the sum still starts from 0.0, which keeps the sign
        // of a zero sum as it was.
        Point(y, 0, out);
        const float* row = u + y * w;
        const float* f0 = f + y * w;
        for (int64_t x = 1; x < w - 1; ++x) {
            double sum = 0.0;
            sum += row[x - w];
            sum += row[x - 1];
            sum += row[x + 1];
            sum += row[x + w];
            out[x] = static_cast<float>(scale * (4.0 * static_cast<double>(row[x]) - sum) + f0[x]);
        }
        Point(y, w - 1, out);
    }
};

// Every residual of a level into r (entry y * lw + x).
void ComputeResidual(const ResidualLevel& level, float* r) {
    ParallelRows(level.lh, level.lw, [&](int64_t firstRow, int64_t endRow) {
        for (int64_t y = firstRow; y < endRow; ++y) level.Row(y, r + y * level.lw);
    });
}

// Fine rows of residuals a task forms for the coarse rows it restricts, in its thread's share of a buffer:
// the last four rows asked for, so that a coarse row's two or three fine rows are formed once even when
// the next coarse row needs one of them again.
class ResidualRows {
  public:
    static constexpr int32_t kRows = 4;

    ResidualRows(const ResidualLevel& level, float* buffer) : level_(level), buffer_(buffer) {}

    const float* Row(int64_t y) {
        const int32_t slot = static_cast<int32_t>(y % kRows);
        float* row = buffer_ + int64_t{slot} * level_.lw;
        if (held_[slot] != y) {
            level_.Row(y, row);
            held_[slot] = y;
        }
        return row;
    }

  private:
    const ResidualLevel& level_;
    float* buffer_;
    int64_t held_[kRows] = {-1, -1, -1, -1};
};

// One coarse row of the plain halving: each value is the mean of its 2 x 2 block of fine residuals.
void HalveRows(int64_t coarseWidth, const float* top, const float* bottom, float* out) {
    for (int64_t i = 0; i < coarseWidth; ++i) {
        out[i] = static_cast<float>(0.25 * (static_cast<double>(top[2 * i]) + top[2 * i + 1] + bottom[2 * i] +
                                            bottom[2 * i + 1]));
    }
}

// The halving of a stored level of residuals; an odd width reads the next row's first entry, an odd
// height the zeros past the level.
void RestrictByHalving(int32_t fineWidth, int32_t coarseWidth, int32_t coarseHeight, const float* r,
                       float* coarse) {
    const int64_t fw = fineWidth;
    ParallelRows(coarseHeight, coarseWidth, [&](int64_t firstRow, int64_t endRow) {
        for (int64_t j = firstRow; j < endRow; ++j) {
            const float* top = r + 2 * j * fw;
            HalveRows(coarseWidth, top, top + fw, coarse + j * coarseWidth);
        }
    });
}

// The residual of a level and its plain halving in one pass, for an exact halving (fine sizes twice the
// coarse ones): each coarse row's two fine rows are formed in the thread's buffer (kRows fine rows per
// thread) and never stored in full. The coarse solution rows are cleared on the way.
void RestrictResidualByHalving(const ResidualLevel& level, int32_t coarseWidth, int32_t coarseHeight,
                               float* buffers, float* coarse, float* coarseSolution) {
    ParallelRows(coarseHeight, 4 * int64_t{coarseWidth}, [&](int64_t firstRow, int64_t endRow) {
        float* buffer = buffers + int64_t{ParallelWorker()} * ResidualRows::kRows * level.lw;
        for (int64_t j = firstRow; j < endRow; ++j) {
            level.Row(2 * j, buffer);
            level.Row(2 * j + 1, buffer + level.lw);
            HalveRows(coarseWidth, buffer, buffer + level.lw, coarse + j * coarseWidth);
            std::fill_n(coarseSolution + j * coarseWidth, coarseWidth, 0.0f);
        }
    });
}

// The residual of level 0 and its box resampling to level 1 of an unaligned hierarchy in one pass: each
// task forms the fine rows its coarse rows need in its thread's buffer (kRows fine rows per thread).
// `columns` holds the spans of every coarse column. The nine products are summed in double, rows top to
// bottom, each row left to right, and stored once. The coarse solution rows are cleared on the way.
void RestrictResidualByResampling(const SolverShape& shape, const ResidualLevel& level, int32_t coarseWidth,
                                  int32_t coarseHeight, const BoxSpan* columns, float* buffers, float* coarse,
                                  float* coarseSolution) {
    // Each coarse entry is formed once from its own block: coarse rows can be shared out.
    ParallelRows(coarseHeight, 3 * int64_t{coarseWidth}, [&](int64_t firstRow, int64_t endRow) {
        ResidualRows residuals(level, buffers + int64_t{ParallelWorker()} * ResidualRows::kRows * level.lw);
        for (int64_t j = firstRow; j < endRow; ++j) {
            const BoxSpan rows = BoxResamplingSpan(static_cast<int32_t>(j), shape.ratioY, shape.inverseY,
                                                   shape.heightMultiple, level.lh);
            const float* fine[3] = {nullptr, nullptr, nullptr};
            for (int32_t a = 0; a < rows.count; ++a) fine[a] = residuals.Row(int64_t{rows.first} + a);
            float* out = coarse + j * coarseWidth;
            // Weight products of two floats are exact in double, so forming them once per row changes no
            // bit.
            const double rw0 = rows.weights[0], rw1 = rows.weights[1], rw2 = rows.weights[2];
            for (int32_t i = 0; i < coarseWidth; ++i) {
                const BoxSpan& c = columns[i];
                if (rows.count == 3 && c.count == 3) {
                    // The usual full block, unrolled in the same order as the loops below.
                    const float* r0 = fine[0] + c.first;
                    const float* r1 = fine[1] + c.first;
                    const float* r2 = fine[2] + c.first;
                    const double cw0 = c.weights[0], cw1 = c.weights[1], cw2 = c.weights[2];
                    double sum = 0.0;
                    sum += rw0 * cw0 * r0[0];
                    sum += rw0 * cw1 * r0[1];
                    sum += rw0 * cw2 * r0[2];
                    sum += rw1 * cw0 * r1[0];
                    sum += rw1 * cw1 * r1[1];
                    sum += rw1 * cw2 * r1[2];
                    sum += rw2 * cw0 * r2[0];
                    sum += rw2 * cw1 * r2[1];
                    sum += rw2 * cw2 * r2[2];
                    out[i] = static_cast<float>(sum);
                    continue;
                }
                double sum = 0.0;
                for (int32_t a = 0; a < rows.count; ++a) {
                    const float* row = fine[a] + c.first;
                    for (int32_t b = 0; b < c.count; ++b) {
                        sum += static_cast<double>(rows.weights[a]) * c.weights[b] * row[b];
                    }
                }
                out[i] = static_cast<float>(sum);
            }
            std::fill_n(coarseSolution + j * coarseWidth, coarseWidth, 0.0f);
        }
    });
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

// The correction u + prolonged coarse value in one pass, for the fine cells that the prolongation writes
// exactly once: each fine row and column names the coarse row and column whose value it ends with (-1 for
// a cell no block reaches, which keeps its own value, as the separate passes give). Rows are independent.
void ProlongAndCorrect(int32_t fineWidth, int32_t fineHeight, int32_t coarseWidth, const int32_t* rowSource,
                       const int32_t* columnSource, const float* coarse, float* fine) {
    ParallelRows(fineHeight, fineWidth, [&](int64_t firstRow, int64_t endRow) {
        for (int64_t y = firstRow; y < endRow; ++y) {
            float* row = fine + y * fineWidth;
            const int32_t j = rowSource[y];
            const float* in = coarse + int64_t{j} * coarseWidth;
            for (int64_t x = 0; x < fineWidth; ++x) {
                const int32_t i = columnSource[x];
                const float value = j >= 0 && i >= 0 ? in[i] : row[x];
                row[x] = static_cast<float>(static_cast<double>(value) + row[x]);
            }
        }
    });
}

// The coarse index each fine index of one direction ends with under ProlongByHalving or
// ProlongByResampling: blocks in order, later ones overwriting.
void ProlongationSources(bool resampled, const SolverShape& shape, bool columns, int32_t fineSize,
                         int32_t coarseSize, int32_t* source) {
    std::fill(source, source + fineSize, -1);
    for (int32_t c = 0; c < coarseSize; ++c) {
        if (!resampled) {
            for (int32_t a = 2 * c; a < std::min(2 * c + 2, fineSize); ++a) source[a] = c;
            continue;
        }
        const BoxSpan span =
            columns ? BoxResamplingSpan(c, shape.ratioX, shape.inverseX, shape.widthMultiple, fineSize)
                    : BoxResamplingSpan(c, shape.ratioY, shape.inverseY, shape.heightMultiple, fineSize);
        for (int32_t a = 0; a < span.count; ++a) source[span.first + a] = c;
    }
}

}  // namespace

int32_t LimitSolverLevels(int32_t gridWidth, int32_t gridHeight, int32_t levelCount) {
    for (int32_t levels = std::min(levelCount, kMaxLevels); levels > 1; --levels) {
        if (SolverLevelsFit(gridWidth, gridHeight, levels)) return levels;
    }
    return 1;
}

bool SolverLevelsFit(int32_t gridWidth, int32_t gridHeight, int32_t levelCount) {
    if (levelCount < 1 || levelCount > kMaxLevels) return false;
    return DirectionFits(gridWidth, levelCount) && DirectionFits(gridHeight, levelCount);
}

SolverShape DecideSolverShape(int32_t gridWidth, int32_t gridHeight, int32_t coarsestWidth,
                              int32_t coarsestHeight, int32_t levelCount) {
    SolverShape shape;
    shape.levels = LimitSolverLevels(gridWidth, gridHeight, levelCount);
    shape.zeroEntries = int64_t{gridWidth} * gridHeight;
    if (!SolverLevelsFit(gridWidth, gridHeight, shape.levels)) {
        // Too small for even one coarsening: level 0 stands alone and is relaxed directly.
        shape.singleGrid = true;
        shape.coarsestWidth = gridWidth;
        shape.coarsestHeight = gridHeight;
        return shape;
    }
    const int64_t p = int64_t{1} << shape.levels;
    shape.widthMultiple = gridWidth % p == 0;
    shape.heightMultiple = gridHeight % p == 0;
    shape.aligned = shape.widthMultiple && shape.heightMultiple;
    if (shape.aligned) {
        shape.coarsestWidth = coarsestWidth;
        shape.coarsestHeight = coarsestHeight;
        return shape;
    }
    shape.alignedWidth = static_cast<int32_t>(p * (gridWidth / p));
    shape.alignedHeight = static_cast<int32_t>(p * (gridHeight / p));
    shape.ratioX = ResamplingRatio(gridWidth, shape.levels);
    shape.ratioY = ResamplingRatio(gridHeight, shape.levels);
    shape.inverseX = static_cast<float>(1.0 / static_cast<double>(shape.ratioX));
    shape.inverseY = static_cast<float>(1.0 / static_cast<double>(shape.ratioY));
    int32_t f = shape.alignedWidth;
    int32_t g = shape.alignedHeight;
    for (int32_t k = 0; k < shape.levels; ++k) {
        if (f > 3 && g > 3) {
            f /= 2;
            g /= 2;
        }
        shape.zeroEntries += int64_t{f} * g;
    }
    shape.coarsestWidth = f;
    shape.coarsestHeight = g;
    return shape;
}

int32_t ListSolverGrids(const SolverShape& shape, int32_t gridWidth, int32_t gridHeight, int32_t* widths,
                        int32_t* heights) {
    widths[0] = gridWidth;
    heights[0] = gridHeight;
    int32_t count = 1;
    if (shape.singleGrid) return count;
    if (!shape.aligned && gridWidth > shape.coarsestWidth) {
        widths[count] = shape.alignedWidth / 2;
        heights[count] = shape.alignedHeight / 2;
        ++count;
    }
    // Every further grid halves exactly: at most `levels` coarsenings of multiples of 2^levels.
    while (count <= shape.levels && widths[count - 1] > shape.coarsestWidth) {
        widths[count] = CeilHalf(widths[count - 1]);
        heights[count] = CeilHalf(heights[count - 1]);
        ++count;
    }
    return count;
}

float SolverMeshSquared(int32_t gridWidth, int32_t gridHeight, int32_t levelWidth, int32_t levelHeight) {
    const int64_t fine = (int64_t{gridWidth} - 1) * (int64_t{gridHeight} - 1);
    const int64_t coarse = (int64_t{levelWidth} - 1) * (int64_t{levelHeight} - 1);
    // A one-pixel direction has no mesh to measure; such grids keep the mesh width of level 0.
    if (fine <= 0 || coarse <= 0) return 1.0f;
    return static_cast<float>(fine / coarse);
}

BoxSpan BoxResamplingSpan(int32_t coarseIndex, float ratio, float inverse, bool multiple, int32_t fineSize) {
    BoxSpan span;
    const float start = static_cast<float>(static_cast<double>(coarseIndex) * ratio);
    span.first = static_cast<int32_t>(start);
    float first = static_cast<float>(static_cast<double>(span.first) + 1.0 - start);
    if (first < 1e-30) first = 1.0f;
    first = static_cast<float>(static_cast<double>(first) * inverse);

    const float end = static_cast<float>((static_cast<double>(coarseIndex) + 1.0) * ratio);
    const int32_t endCell = static_cast<int32_t>(end);
    float last = static_cast<float>(static_cast<double>(end) - endCell);
    if (last < 1e-30) last = 1.0f;
    last = static_cast<float>(static_cast<double>(last) * inverse);
    // A coarse cell reaching into a fourth fine cell folds that share into the third weight.
    if (static_cast<double>(first) + last + inverse < 0.9) {
        last = static_cast<float>(1.0 - first - static_cast<double>(inverse));
    }
    span.weights[0] = first;
    span.weights[1] = inverse;
    span.weights[2] = last;
    // The last block can reach one cell past the grid when its start rounds up to a whole number.
    const int32_t cells = multiple ? 2 : 3;
    span.count = std::max(0, std::min(cells, fineSize - span.first));
    return span;
}

namespace {

// One level of at least 3 x 3 points, seen by the relaxation as rows of interior points between the side
// points (left and right ends of each row) and the top and bottom rows.
struct RedBlackLevel {
    float* u;
    const float* f;
    double h;
    int64_t w;
    int64_t lh;

    void Corner(int64_t s, int64_t a, int64_t b) const {
        u[s] = static_cast<float>((static_cast<double>(u[a]) + u[b] - h * f[s]) * kCornerWeight);
    }
    void Edge(int64_t s, int64_t a, int64_t b, int64_t c) const {
        u[s] = static_cast<float>((static_cast<double>(u[a]) + u[b] + u[c] - h * f[s]) * kEdgeWeight);
    }
    void TopCorners() const {
        Corner(0, 1, w);                  // top-left: right, down
        Corner(w - 1, w - 2, 2 * w - 1);  // top-right: left, down
    }
    void BottomCorners() const {
        const int64_t lastRow = (lh - 1) * w;
        Corner(lastRow, lastRow + 1, lastRow - w);              // bottom-left: right, up
        Corner(lastRow + w - 1, lastRow + w - 2, lastRow - 1);  // bottom-right: left, up
    }
    // The interior points of phase p in row y (those with x + y of p's parity), then the row's side
    // points when they belong to phase p (rows y = p + 1, p + 3, ...).
    // vector = false keeps every read to the point's own neighbours: the pair loads also read (and drop)
    // points of the same phase in the rows above and below, which another thread may be updating.
    void Row(int64_t y, int32_t p, bool vector = true) const {
        const int64_t row = y * w;
        int64_t x = 1 + ((1 + y + p) & 1);
#if defined(__SSE2__)
        // Two points of the phase at a time, each in its own lane with the scalar update's operations in
        // the same order; the 4-float loads stay within the level (at most three entries into the next row).
        if (vector) {
            const __m128d hv = _mm_set1_pd(h);
            const __m128d weight = _mm_set1_pd(kInteriorWeight);
            const auto evens = [](__m128 v) {
                return _mm_cvtps_pd(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0)));
            };
            // The right neighbours of a pair are the second left neighbour and the first left neighbour of
            // the next pair, which the next step needs anyway.
            __m128d left = evens(_mm_loadu_ps(u + row + x - 1));
            for (; x + 2 < w - 1; x += 4) {
                const int64_t s = row + x;
                const __m128d up = evens(_mm_loadu_ps(u + s - w));
                const __m128d nextLeft = evens(_mm_loadu_ps(u + s + 3));
                const __m128d right = _mm_shuffle_pd(left, nextLeft, 1);
                const __m128d down = evens(_mm_loadu_ps(u + s + w));
                const __m128d rhs = evens(_mm_loadu_ps(f + s));
                const __m128d sum = _mm_add_pd(_mm_add_pd(_mm_add_pd(up, left), right), down);
                const __m128 result = _mm_cvtpd_ps(_mm_mul_pd(_mm_sub_pd(sum, _mm_mul_pd(hv, rhs)), weight));
                _mm_store_ss(u + s, result);
                _mm_store_ss(u + s + 2, _mm_shuffle_ps(result, result, _MM_SHUFFLE(1, 1, 1, 1)));
                left = nextLeft;
            }
        }
#else
        (void)vector;
#endif
        for (; x < w - 1; x += 2) {
            const int64_t s = row + x;
            u[s] = static_cast<float>(
                (static_cast<double>(u[s - w]) + u[s - 1] + u[s + 1] + u[s + w] - h * f[s]) *
                kInteriorWeight);
        }
        if (((y - p - 1) & 1) == 0) {
            const int64_t right = row + w - 1;
            Edge(row, row + 1, row - w, row + w);
            Edge(right, right - 1, right - w, right + w);
        }
    }
    // Phase p of the top or bottom row.
    void TopRow(int32_t p) const {
        const int64_t q = lh % 2 == 0 ? p : 1 - p;
        for (int64_t x = q + 1; x < w - 1; x += 2) Edge(x, x - 1, x + 1, x + w);
    }
    void BottomRow(int32_t p) const {
        const int64_t q = lh % 2 == 0 ? p : 1 - p;
        const int64_t lastRow = (lh - 1) * w;
        for (int64_t x = q + 1; x < w - 1; x += 2) {
            const int64_t s = lastRow + x;
            Edge(s, s - 1, s + 1, s - w);
        }
    }

    // Unit r (1 .. lh - 1) of half-sweep q (0 .. 2 x sweeps - 1), which is phase 1 - q % 2 of sweep q / 2.
    // Row 0 goes with row 1 (when the height is even its points read row 1's new values), a sweep's corners
    // with its first half: the top ones with row 1, the bottom ones before row lh - 2. So a unit reads only
    // its own rows and those of units r - 1 and r + 1 as half-sweep q - 1 left them: any order in which
    // each unit follows those two and its own previous half-sweep gives the bits of the plain order.
    void Unit(int32_t q, int64_t r, bool vector) const {
        const int32_t p = 1 - (q & 1);
        const bool firstHalf = (q & 1) == 0;
        if (r == lh - 1) {
            BottomRow(p);
            return;
        }
        if (firstHalf && r == lh - 2) BottomCorners();
        Row(r, p, vector);
        if (r == 1) {
            if (firstHalf) TopCorners();
            TopRow(p);
        }
    }
};

// Entries per band of the relaxation: a band runs all sweeps on its own thread, so even the preview's
// small levels are worth sharing out.
constexpr int64_t kEntriesPerBand = kEntriesPerTask / 2;

// The units of a level are cut into bands of at least this many, so that the triangles between
// bands (below) never meet.
int64_t MinimumBand(int32_t halves) {
    return 2 * int64_t{halves} + 2;
}

// The sweeps of a level at once, as a wavefront through bands of rows. Each band first does, on its own
// thread, every unit that needs nothing from the other bands: half-sweep q stops q units short of each
// edge it shares with another band (a trapezoid). In each band the half-sweeps follow each other one
// unit apart, so the few rows in use stay in cache. Then the triangles left at the shared edges are done,
// each on its own thread. A unit next to a band's shared edge takes the plain loop, whose reads stay with
// the point's neighbours: the pair loads also read points of the rows above and below (up to two entries
// of the second row below), which another band may be updating.
void RelaxLevel(const RedBlackLevel& level, int32_t sweeps) {
    const int32_t halves = 2 * sweeps;
    const int64_t units = level.lh - 1;
    const int64_t bands = std::max<int64_t>(
        1, std::min(ParallelParts(level.w * level.lh, kEntriesPerBand), units / MinimumBand(halves)));
    const auto edge = [&](int64_t k) { return 1 + units * k / bands; };
    ParallelFor(bands, [&](int64_t k) {
        const int64_t lo = edge(k);
        const int64_t hi = edge(k + 1);
        const bool sharedLo = k > 0;
        const bool sharedHi = k + 1 < bands;
        for (int64_t t = lo; t < hi + halves - 1; ++t) {
            for (int32_t q = 0; q < halves; ++q) {
                const int64_t r = t - q;
                const int64_t first = sharedLo ? lo + q : lo;
                const int64_t end = sharedHi ? hi - q : hi;
                if (r < first) break;  // later half-sweeps start further down
                if (r >= end) continue;
                level.Unit(q, r, !(sharedLo && r == first) && !(sharedHi && r >= end - 2));
            }
        }
    });
    ParallelFor(bands - 1, [&](int64_t k) {
        const int64_t b = edge(k + 1);
        for (int32_t q = 1; q < halves; ++q) {
            for (int64_t r = b - q; r < b + q; ++r) level.Unit(q, r, true);
        }
    });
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
    if (levelWidth >= 3 && levelHeight >= 3) {
        RelaxLevel(RedBlackLevel{u, f, h, levelWidth, levelHeight}, sweeps);
        return;
    }
    // Two points across: no interior, the sides and the top and bottom rows in the plain order.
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
                     float* scratch, float* solution, float* rhs, const StageProgress* progress) {
    const int64_t levelZero = int64_t{gridWidth} * gridHeight;
    if (gridWidth < 1 || gridHeight < 1 || width < 1 || height < 1 || width > gridWidth ||
        height > gridHeight || totalEntries < levelZero || !scratch || !solution || !rhs) {
        return kEngineRefusedSize;
    }
    ParallelScope threads;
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
    const bool resampled = !shape.aligned && !shape.singleGrid;

    // Which coarse row and column each fine row and column of a level takes its prolonged value from,
    // for the levels whose correction is fused with the prolongation: level 0 of an unaligned hierarchy
    // and every exact halving. Other levels (odd sizes) keep the separate passes.
    const auto fusable = [&](int32_t k) {
        return (k == 0 && resampled) || (widths[k] == 2 * widths[k + 1] && heights[k] == 2 * heights[k + 1]);
    };
    // The same levels form their residuals row by row in per-thread buffers during the restriction.
    std::unique_ptr<int32_t[]> rowSources(new (std::nothrow) int32_t[static_cast<size_t>(gridHeight)]);
    std::unique_ptr<int32_t[]> columnSources(new (std::nothrow) int32_t[static_cast<size_t>(gridWidth)]);
    std::unique_ptr<float[]> residualRows(
        new (std::nothrow) float[static_cast<size_t>(ParallelWidth()) * ResidualRows::kRows * gridWidth]);
    std::unique_ptr<BoxSpan[]> columnSpans;
    if (resampled && grids > 1) {
        columnSpans.reset(new (std::nothrow) BoxSpan[static_cast<size_t>(widths[1])]);
        if (!columnSpans) return kEngineNoMemory;
        for (int32_t i = 0; i < widths[1]; ++i) {
            columnSpans[i] =
                BoxResamplingSpan(i, shape.ratioX, shape.inverseX, shape.widthMultiple, gridWidth);
        }
    }
    if (!rowSources || !columnSources || !residualRows) return kEngineNoMemory;

    const int64_t zeroCount =
        shape.aligned ? totalEntries : std::min<int64_t>(shape.zeroEntries, totalEntries);
    ParallelFill(solution, std::max(zeroCount, used), 0.0f);

    // Scratch entries from `dirty` on are known to be zero: a stored residual needs zeros past its own
    // level (the restriction of an odd size reads one entry beyond), and only what was written since has
    // to be cleared. Nothing is known of the scratch at first; levels that never store a residual never
    // clear it.
    int64_t dirty = levelZero;
    for (int32_t cycle = 0; cycle < kCycles; ++cycle) {
        if (progress && cycle > 0 && !progress->report(progress->context, cycle, kCycles))
            return kEngineStopped;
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
            const ResidualLevel level(lw, lh, h2, u, rhs + offsets[k]);
            float* coarseRhs = rhs + offsets[k + 1];
            float* coarseSolution = solution + offsets[k + 1];
            if (k == 0 && resampled) {
                RestrictResidualByResampling(shape, level, widths[1], heights[1], columnSpans.get(),
                                             residualRows.get(), coarseRhs, coarseSolution);
            } else if (fusable(k)) {
                RestrictResidualByHalving(level, widths[k + 1], heights[k + 1], residualRows.get(), coarseRhs,
                                          coarseSolution);
            } else {
                const int64_t size = int64_t{lw} * lh;
                if (dirty > size) ParallelFill(scratch + size, dirty - size, 0.0f);
                dirty = size;
                ComputeResidual(level, scratch);
                RestrictByHalving(lw, widths[k + 1], heights[k + 1], scratch, coarseRhs);
                ParallelFill(coarseSolution, int64_t{widths[k + 1]} * heights[k + 1], 0.0f);
            }
        }
        // The coarsest grid is left as it is: its solution stays 0.
        for (int32_t k = grids - 2; k >= 0; --k) {
            const int32_t lw = widths[k];
            const int32_t lh = heights[k];
            const int64_t size = int64_t{lw} * lh;
            float* u = solution + offsets[k];
            const float* coarse = solution + offsets[k + 1];
            if (fusable(k)) {
                const bool boxes = k == 0 && resampled;
                ProlongationSources(boxes, shape, false, lh, heights[k + 1], rowSources.get());
                ProlongationSources(boxes, shape, true, lw, widths[k + 1], columnSources.get());
                ProlongAndCorrect(lw, lh, widths[k + 1], rowSources.get(), columnSources.get(), coarse, u);
            } else {
                std::memcpy(scratch, u, static_cast<size_t>(size) * sizeof(float));
                dirty = std::max(dirty, size);
                ProlongByHalving(lw, widths[k + 1], heights[k + 1], coarse, u);
                for (int64_t s = 0; s < size; ++s)
                    u[s] = static_cast<float>(static_cast<double>(u[s]) + scratch[s]);
            }
            RelaxRedBlack(lw, lh, SolverMeshSquared(gridWidth, gridHeight, lw, lh), kSweepsUp,
                          static_cast<int32_t>(offsets[k]), solution, rhs);
        }
    }

    // Row y of the result lands at or before row y of the solution in a different buffer: rows are
    // independent.
    ParallelRows(height, width, [&](int64_t firstRow, int64_t endRow) {
        for (int64_t y = firstRow; y < endRow; ++y) {
            const float* u = solution + y * gridWidth;
            float* out = rhs + y * width;
            // In chunks of the row, the exponentials several at a time.
            constexpr int64_t kChunk = 256;
            double exponent[kChunk];
            for (int64_t first = 0; first < width; first += kChunk) {
                const int64_t n = std::min<int64_t>(kChunk, width - first);
                for (int64_t x = 0; x < n; ++x) exponent[x] = u[first + x];
                vecmath::ExpToFloat(n, exponent, out + first);
            }
        }
    });
    return gridWidth;
}
