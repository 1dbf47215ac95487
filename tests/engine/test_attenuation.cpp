// Gradient attenuation: histogram and percentile search, Gaussian pyramid, level factors, combined factor,
// divergence, and the behaviour when the small tables cannot be allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/pyramid_plan.h"

// Makes the n-th array allocation with std::nothrow (counted while armed) fail, to reach the engine's
// out-of-memory paths; every other allocation goes to the ordinary array allocator.
namespace {
int gFailAllocationAt = 0;  // 0: never fail
int gNothrowAllocations = 0;
size_t gFailedAllocationSize = 0;
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (gFailAllocationAt > 0 && ++gNothrowAllocations == gFailAllocationAt) {
        gFailedAllocationSize = size;
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kGarbage = 12345.0f;
constexpr int32_t kBins = 65536;

using LogImage = std::function<float(int32_t, int32_t)>;

// The three work buffers of one call, sized as the filter run sizes them. Level 0 of bufferA holds the log
// image; everything else starts as garbage, so that unwritten or uncleared entries show.
struct Attenuation {
    int32_t width = 0, height = 0;
    PyramidPlan plan{};
    LuminanceStats stats{};
    std::vector<float> a, b, c;
    int32_t result = 0;

    float Log(int32_t x, int32_t y) const { return c[size_t(y) * width + x]; }
    float Factor(int32_t x, int32_t y) const { return b[size_t(y) * width + x]; }
    float Div(int32_t x, int32_t y) const { return a[size_t(y) * width + x]; }
};

Attenuation Prepare(int32_t width, int32_t height, int32_t halvings, const LogImage& logImage) {
    Attenuation t;
    t.width = width;
    t.height = height;
    PlanPyramids(width, height, 1, halvings, t.plan);
    const size_t entries =
        size_t(std::max({t.plan[kPlanSolverTotal], t.plan[kPlanAttenuationTotal], width * height}));
    t.a.assign(entries, kGarbage);
    t.b.assign(entries, kNaN);
    t.c.assign(entries, kNaN);
    float lowest = std::numeric_limits<float>::max(), highest = -lowest;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const float v = logImage(x, y);
            t.a[size_t(y) * width + x] = v;
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    }
    t.stats.minLuminance = float(std::exp(double(lowest)));
    t.stats.meanLuminance = 1.0f;
    t.stats.maxRatio = float(std::exp(double(highest)));
    return t;
}

void Attenuate(Attenuation& t, int32_t compressionLevel = 7, int32_t microcontrast = 0,
               float smoothingOffset = 0.0f) {
    t.result = AttenuateGradients(kDepthFloat32, t.width, t.height, compressionLevel, microcontrast,
                                  smoothingOffset, t.plan, t.stats, t.a.data(), t.b.data(), t.c.data());
}

// Divergence of the attenuated forward differences written as fluxes: Gx(x) - Gx(x-1) + Gy(y) - Gy(y-1).
double FluxDivergence(const Attenuation& t, int32_t x, int32_t y) {
    const auto gx = [&](int32_t i, int32_t j) {
        return i >= 0 && i < t.width - 1 ? double(t.Factor(i, j)) * (double(t.Log(i + 1, j)) - t.Log(i, j))
                                         : 0.0;
    };
    const auto gy = [&](int32_t i, int32_t j) {
        return j >= 0 && j < t.height - 1 ? double(t.Factor(i, j)) * (double(t.Log(i, j + 1)) - t.Log(i, j))
                                          : 0.0;
    };
    return gx(x, y) - gx(x - 1, y) + gy(x, y) - gy(x, y - 1);
}

TEST(BuildHistogram, BinsAndRefusals) {
    const struct {
        int32_t bins;
        float low, high, value;
        int32_t expectedBin;
    } cases[] = {
        {10, 0.0f, 9.0f, -5.0f, 0},        {10, 0.0f, 9.0f, 0.0f, 0},
        {10, 0.0f, 9.0f, 0.99f, 0},        {10, 0.0f, 9.0f, 1.0f, 1},
        {10, 0.0f, 9.0f, 8.99f, 8},        {10, 0.0f, 9.0f, 9.0f, 9},
        {10, 0.0f, 9.0f, 100.0f, 9},       {10, 0.0f, 9.0f, 1e30f, 9},
        {10, 0.0f, 9.0f, -1e30f, 0},       {kBins, -1.0f, 1.0f, 0.0f, 32767},
        {kBins, -1.0f, 1.0f, 1.0f, 65535}, {kBins, -1.0f, 1.0f, -0.99999f, 0},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> histogram(c.bins, 0);
        const float values[3] = {c.value, c.value, c.value};
        EXPECT_EQ(BuildHistogram(3, c.bins, c.low, c.high, values, histogram.data()), 3);
        EXPECT_EQ(histogram[c.expectedBin], 3)
            << "value " << c.value << " over [" << c.low << ", " << c.high << "]";
    }

    const std::pair<float, float> refused[] = {{2.0f, 2.0f}, {3.0f, 2.0f}, {kNaN, 1.0f}, {0.0f, kNaN}};
    for (const auto& [low, high] : refused) {
        std::vector<int32_t> histogram(16, 7);
        const float values[2] = {0.5f, 1.5f};
        EXPECT_EQ(BuildHistogram(2, 16, low, high, values, histogram.data()), -1) << low << ", " << high;
        for (int32_t count : histogram) ASSERT_EQ(count, 7);
    }
}

TEST(PercentileBin, FirstBinWhoseRunningSumExceedsTheTarget) {
    const int32_t histogram[4] = {1, 2, 3, 4};
    const struct {
        float fraction;
        int32_t expected;
    } cases[] = {{0.0f, 0}, {0.05f, 0}, {0.1f, 1}, {0.5f, 2}, {0.6f, 3}, {0.99f, 3}, {1.0f, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(PercentileBin(c.fraction, 10, 4, histogram), c.expected) << c.fraction;

    std::vector<int32_t> full(kBins, 0);
    full[123] = 1000;
    EXPECT_EQ(PercentileBin(1.0f, 1000, kBins, full.data()), kBins);
    EXPECT_EQ(PercentileBin(0.999f, 1000, kBins, full.data()), 123);
}

TEST(RefinePercentile, MovesByOnePercentAtMostFortyTimes) {
    const struct {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> counts;  // bin, count
        int32_t startAdjustments;
        float expected, tolerance;
        int32_t expectedAdjustments;
    } cases[] = {
        {"median in range", {{30000, 100}}, 0, 0.5f, 0.0f, 1},
        {"median at the lower limit", {{16384, 100}}, 0, 0.5f, 0.0f, 1},
        {"median at the upper limit", {{58982, 100}}, 0, 0.5f, 0.0f, 1},
        {"dark image: rises, capped", {{0, 90}, {65535, 10}}, 0, 0.74443f, 1e-4f, 40},
        {"just below the lower limit", {{16383, 100}}, 0, 0.74443f, 1e-4f, 40},
        {"bright image: falls, capped", {{0, 10}, {65535, 90}}, 0, 0.33448f, 1e-4f, 40},
        {"just above the upper limit", {{58983, 100}}, 0, 0.33448f, 1e-4f, 40},
        {"back and forth", {{10000, 50}, {60000, 50}}, 0, 0.5f, 0.01f, 40},
        {"counter exhausted", {{0, 100}}, 40, 0.5f, 0.0f, 40},
        {"one move left", {{0, 100}}, 39, 0.505f, 1e-6f, 40},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> histogram(kBins, 0);
        int32_t total = 0;
        for (const auto& [bin, count] : c.counts) {
            histogram[bin] += count;
            total += count;
        }
        int32_t adjustments = c.startAdjustments;
        EXPECT_NEAR(RefinePercentile(0.5f, total, kBins, histogram.data(), adjustments), c.expected,
                    c.tolerance)
            << c.name;
        EXPECT_EQ(adjustments, c.expectedAdjustments) << c.name;
    }
}

TEST(AttenuateGradients, UniformImage) {
    Attenuation t = Prepare(64, 48, 4, [](int32_t, int32_t) { return 3.0f; });
    Attenuate(t);
    EXPECT_EQ(t.result, 1);
    for (int32_t i = 0; i < 64 * 48; ++i) {
        ASSERT_EQ(t.b[i], 0.0f) << i;
        ASSERT_EQ(t.a[i], 0.0f) << i;
    }
    for (int32_t i = 64 * 48; i < t.plan[kPlanSolverTotal]; ++i) ASSERT_EQ(t.a[i], 0.0f) << i;
    EXPECT_EQ(t.stats.logMidTone, 0.0f);
    EXPECT_EQ(t.stats.logShadowTone, 0.0f);
    EXPECT_EQ(t.stats.logHighlightTone, 0.0f);
}

// One attenuation level only: the combined factor is the level factor of level 0.
TEST(AttenuateGradients, RampMagnitudesOnLevelZero) {
    for (bool horizontal : {true, false}) {
        SCOPED_TRACE(horizontal ? "H = x" : "H = y");
        Attenuation t = Prepare(16, 16, 0, [&](int32_t x, int32_t y) { return float(horizontal ? x : y); });
        Attenuate(t);
        // Magnitude 1 inside, 0.5 on the first and last column (row); mean 15 / 16.
        EXPECT_EQ(t.result, 9376);
        const auto factor = [&](int32_t along, int32_t across) {
            return horizontal ? t.Factor(along, across) : t.Factor(across, along);
        };
        for (int32_t across = 0; across < 16; ++across) {
            for (int32_t along = 1; along < 15; ++along) ASSERT_NEAR(factor(along, across), 0.837332, 1e-6);
            EXPECT_NEAR(factor(0, across), 0.882013, 1e-6);
            EXPECT_NEAR(factor(15, across), 0.882013, 1e-6);
        }
    }
}

// Rows identical, so only horizontal differences count. Increments are 1 except the two around the probe
// column, chosen so that the probe's magnitude is `ratio` times the level's mean; the mean of a monotone row
// is its total rise over its width.
TEST(AttenuateGradients, LevelFactorsAtVariousSettings) {
    const struct {
        float ratio;  // probe magnitude / mean magnitude of the level
        int32_t compressionLevel, microcontrast;
        float smoothingOffset;
        double expected;
    } cases[] = {
        {0.1f, 7, 0, 0.0f, 1.0},          // magnitude equal to the threshold
        {10.0f, 7, 0, 0.0f, 0.707946},    // one hundred times the threshold
        {0.01f, 7, 0, 0.0f, 1.188502},    // a tenth of the threshold
        {0.1f, 7, 0, 0.1f, 0.949342},     // offset equal to the threshold doubles the base
        {0.1f, 7, 10, 0.0f, 1.098093},    // threshold factor 0.34822
        {0.1f, 7, -10, 0.0f, 0.812252},   // threshold factor 0.00625
        {0.1f, 7, 2, 0.0f, 1.042466},     // threshold factor 0.17411
        {0.1f, 7, 6, 0.0f, 1.069918},     // threshold factor 0.1 x 2^1.3
        {10.0f, 13, 0, 0.0f, 0.537032},   // exponent -0.135
        {10.0f, 0, 0, 0.0f, 0.933254},    // compression clamped to 1: exponent -0.015
        {0.1f, 20, -50, 0.0f, 0.687771},  // both clamped
    };
    const int32_t width = 4000, probe = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "ratio " << c.ratio << ", compression " << c.compressionLevel << ", microcontrast "
                     << c.microcontrast << ", offset " << c.smoothingOffset);
        const double q = c.ratio * (width - 3.0) / (width - 2.0 * c.ratio);
        Attenuation t = Prepare(width, 3, 0, [&](int32_t x, int32_t) {
            // Centred on the probe so that the values there keep their precision.
            if (x < probe) return float(x - probe + 1 - q);
            if (x == probe) return 0.0f;
            return float(x - probe - 1 + q);
        });
        Attenuate(t, c.compressionLevel, c.microcontrast, c.smoothingOffset);
        for (int32_t y = 0; y < 3; ++y) EXPECT_NEAR(t.Factor(probe, y), c.expected, 2e-5);
    }
}

TEST(AttenuateGradients, GaussianPyramidKernelAndBorderRule) {
    Attenuation t = Prepare(40, 30, 4, [](int32_t x, int32_t y) { return float(x * x + y * y); });
    Attenuate(t);
    // Level 1 (20 x 15): the kernel adds 0.5 per direction to a square; the border takes the sample itself.
    const float* level1 = t.c.data() + 40 * 30;
    for (int32_t y = 0; y < 15; ++y) {
        for (int32_t x = 0; x < 20; ++x) {
            const bool border = x == 0 || y == 0 || x == 19 || y == 14;
            ASSERT_EQ(level1[y * 20 + x], 4.0f * (x * x + y * y) + (border ? 0.0f : 1.0f)) << x << ", " << y;
        }
    }
    for (int32_t i = 0; i < 40 * 30; ++i) ASSERT_EQ(t.c[i], t.Log(i % 40, i / 40));
}

TEST(AttenuateGradients, LevelSizesOfA1000By800Grid) {
    Attenuation t = Prepare(1000, 800, 4, [](int32_t x, int32_t y) { return float(x + 3 * y); });
    Attenuate(t);
    const std::pair<int32_t, int32_t> sizes[] = {{1000, 800}, {500, 400}, {250, 200}, {125, 100}, {63, 50}};
    size_t offset = 0;
    float step = 1.0f;
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << "level " << w << " x " << h);
        // The kernel and the border rule both keep a linear ramp: level k holds 2^k (x + 3y).
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                ASSERT_EQ(t.c[offset + size_t(y) * w + x], step * float(x + 3 * y));
        offset += size_t(w) * h;
        step *= 2.0f;
    }
    for (size_t i = offset; i < t.c.size(); ++i)
        ASSERT_TRUE(std::isnan(t.c[i])) << "no fifth halving, entry " << i;
    // The coarsest level's mean magnitude, at scale 1/32, is 3.10393.
    EXPECT_NEAR(t.result, 31040, 2);
    for (size_t i = 1000 * 800; i < size_t(t.plan[kPlanSolverTotal]); ++i) ASSERT_EQ(t.a[i], 0.0f) << i;
}

// A V-shaped image symmetric about fine pixel (18, 22): the magnitude is 0 there on level 0 and at (9, 11)
// on level 1, so the combined factor is 0 on the 2 x 2 block under (9, 11) and nowhere else.
TEST(AttenuateGradients, ZeroMagnitudeZeroesEverythingBelow) {
    Attenuation t = Prepare(
        64, 64, 4, [](int32_t x, int32_t y) { return float(std::abs(x - 18) + 2 * std::abs(y - 22)); });
    Attenuate(t);
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            const bool under = (x == 18 || x == 19) && (y == 22 || y == 23);
            if (under) {
                ASSERT_EQ(t.Factor(x, y), 0.0f) << x << ", " << y;
            } else {
                ASSERT_GT(t.Factor(x, y), 0.0f) << x << ", " << y;
            }
            ASSERT_NEAR(t.Div(x, y), FluxDivergence(t, x, y), 1e-5) << x << ", " << y;
        }
    }
    // (19, 22) has a non-zero gradient of its own; only the coarser zero removes it.
    EXPECT_NE(t.Log(20, 22) - t.Log(18, 22), 0.0f);
}

// Period-4 patterns 0 1 1 0 have one-sided and central differences of the same size everywhere, so every
// magnitude and hence the factor is the same: the divergence is that factor times the Laplacian of the log
// image with zero-flux borders. A step of 150 adds differences beyond the +-100 limit: they count as 0 in
// the magnitudes (which stay constant) and the divergence values they give beyond +-100 become 0.
TEST(AttenuateGradients, ConstantFactorGivesScaledLaplacian) {
    static constexpr float kPattern[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    const struct {
        const char* name;
        LogImage logImage;
        int32_t expectedClamped;
    } cases[] = {
        {"patterns in both directions",
         [](int32_t x, int32_t y) { return kPattern[x % 4] + 2.0f * kPattern[y % 4]; }, 0},
        {"vertical pattern and a step",
         [](int32_t x, int32_t y) { return (x >= 8 ? 150.0f : 0.0f) + 0.5f * kPattern[y % 4]; }, 24},
    };
    const int32_t width = 16, height = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attenuation t = Prepare(width, height, 0, c.logImage);
        Attenuate(t);
        const float factor = t.Factor(0, 0);
        EXPECT_NEAR(factor, 0.841395, 1e-6);  // magnitude equal to the mean: (1 / 0.1)^-0.075
        int32_t nonZero = 0, clamped = 0;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                ASSERT_EQ(t.Factor(x, y), factor) << x << ", " << y;
                double laplacian = 0.0;
                const std::pair<int32_t, int32_t> neighbours[] = {
                    {x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
                for (const auto& [i, j] : neighbours) {
                    if (i >= 0 && i < width && j >= 0 && j < height)
                        laplacian += double(t.Log(i, j)) - t.Log(x, y);
                }
                const double expected = factor * laplacian;
                const bool beyond = std::abs(expected) > 100.0;
                ASSERT_NEAR(t.Div(x, y), beyond ? 0.0 : expected, 1e-5) << x << ", " << y;
                nonZero += laplacian != 0.0;
                clamped += beyond;
            }
        }
        EXPECT_GT(nonZero, width * height / 2);
        EXPECT_EQ(clamped, c.expectedClamped);
    }
}

// Grids one pixel across have no neighbour in that direction: the difference there is 0, nothing is read
// outside the level, and the outputs stay finite.
TEST(AttenuateGradients, ThinGrids) {
    const std::pair<int32_t, int32_t> sizes[] = {{1, 20}, {20, 1}, {1, 1}, {2, 2}, {3, 50}, {50, 4}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        Attenuation t =
            Prepare(width, height, 4, [](int32_t x, int32_t y) { return float((x * 7 + y * 3) % 5); });
        Attenuate(t);
        EXPECT_GE(t.result, 1);
        for (int32_t i = 0; i < width * height; ++i) {
            ASSERT_TRUE(std::isfinite(t.a[i])) << i;
            ASSERT_TRUE(std::isfinite(t.b[i])) << i;
        }
        if (width == 1) {
            for (int32_t y = 0; y < height; ++y) ASSERT_NEAR(t.Div(0, y), FluxDivergence(t, 0, y), 1e-5) << y;
        }
    }
}

TEST(AttenuateGradients, PercentileTones) {
    const double range = std::log(10000.0);
    const struct {
        const char* name;
        std::function<double(double)> quantile;  // fraction of the range below which a share u of pixels lies
        double shadow, mid, highlight;           // expected tones as fractions of the range
    } cases[] = {
        {"uniform", [](double u) { return u; }, 0.25, 0.5, 0.75},
        // 80 % of the pixels in the lowest fifth: the middle fraction rises to its cap 0.74443.
        {"dark", [](double u) { return u < 0.8 ? 0.25 * u : 0.2 + 4.0 * (u - 0.8); }, 0.093054, 0.186108,
         0.488858},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Pixels in a scrambled order (7919 is prime to 10000), which only the gradients notice.
        Attenuation t = Prepare(100, 100, 4, [&](int32_t x, int32_t y) {
            const int32_t i = (y * 100 + x) * 7919 % 10000;
            return float(range * c.quantile((i + 0.5) / 10000.0));
        });
        t.stats.minLuminance = 1.0f;
        t.stats.meanLuminance = 100.0f;
        t.stats.maxRatio = 100.0f;
        Attenuate(t);
        EXPECT_NEAR(t.stats.logShadowTone, c.shadow * range, 0.002);
        EXPECT_NEAR(t.stats.logMidTone, c.mid * range, 0.002);
        EXPECT_NEAR(t.stats.logHighlightTone, c.highlight * range, 0.002);
    }
}

// A synthetic panorama through extraction and attenuation: sky gradient, a sun four thousand times white,
// deep shadow, noise, and a few unusable pixels including infinite and NaN channels.
Attenuation RealisticRun(bool keep = true) {
    const int32_t imageWidth = 203, height = 157, margin = imageWidth / 4, width = imageWidth + 2 * margin;
    std::vector<float> samples(size_t(imageWidth) * height * 3);
    uint32_t seed = 12345;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < imageWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const float noise = 1.0f + 0.2f * float(seed >> 8) / float(1 << 24);
            const double sun = std::hypot(x - 150.0, y - 30.0) < 6.0 ? 4000.0 : 0.0;
            const double level = (y < 90 ? 2.0 - y / 60.0 : 0.002) * noise + sun;
            float* s = &samples[(size_t(y) * imageWidth + x) * 3];
            s[0] = float(level * 0.9);
            s[1] = float(level);
            s[2] = float(level * (y < 90 ? 1.3 : 0.7));
        }
    }
    samples[(10 * imageWidth + 20) * 3] = std::numeric_limits<float>::infinity();
    samples[(100 * imageWidth + 0) * 3 + 1] = kNaN;
    for (int k = 0; k < 3; ++k) samples[(156 * imageWidth + 202) * 3 + k] = 0.0f;

    Attenuation t;
    t.width = width;
    t.height = height;
    PlanPyramids(width, height, 1, 4, t.plan);
    const size_t entries = size_t(std::max(t.plan[kPlanSolverTotal], t.plan[kPlanAttenuationTotal]));
    t.a.assign(entries, kGarbage);
    t.b.assign(entries, kNaN);
    t.c.assign(entries, kNaN);
    EXPECT_EQ(ExtractLogLuminance(kDepthFloat32, imageWidth, height, width, height, 3, margin, t.stats,
                                  samples.data(), nullptr, t.a.data()),
              3);
    if (keep) Attenuate(t);
    return t;
}

TEST(AttenuateGradients, RealisticImageGivesFiniteOutputs) {
    const Attenuation before = RealisticRun(false);
    const Attenuation t = RealisticRun();
    const int32_t pixels = t.width * t.height;
    EXPECT_GE(t.result, 1);
    int32_t attenuated = 0;
    for (int32_t i = 0; i < pixels; ++i) {
        ASSERT_EQ(t.c[i], before.a[i]) << "level 0 of the pyramid is the log image, entry " << i;
        ASSERT_TRUE(std::isfinite(t.b[i]) && t.b[i] >= 0.0f) << i;
        ASSERT_TRUE(std::isfinite(t.a[i]) && std::abs(t.a[i]) <= 100.0f) << i;
        attenuated += t.b[i] < 0.5f;
    }
    EXPECT_GT(attenuated, 0) << "the sun's edge is compressed";
    for (int32_t i = pixels; i < t.plan[kPlanSolverTotal]; ++i) ASSERT_EQ(t.a[i], 0.0f) << i;
    for (int32_t y = 0; y < t.height; ++y) {
        for (int32_t x = 0; x < t.width; ++x) {
            const double flux = FluxDivergence(t, x, y);
            ASSERT_NEAR(t.Div(x, y), std::abs(flux) > 100.0 ? 0.0 : flux, 1e-5 * (1.0 + std::abs(flux)))
                << x << ", " << y;
        }
    }
    const float low = float(std::log(double(t.stats.minLuminance)));
    const float high = float(std::log(double(t.stats.maxRatio) * t.stats.meanLuminance));
    EXPECT_LT(low, t.stats.logShadowTone);
    EXPECT_LE(t.stats.logShadowTone, t.stats.logMidTone);
    EXPECT_LT(t.stats.logMidTone, t.stats.logHighlightTone);
    EXPECT_LE(t.stats.logHighlightTone, high);
}

// Every allocation of the stage fails in turn: a missing level-size table gives -4 with nothing written, a
// missing histogram only leaves the percentile tones as they were.
TEST(AttenuateGradients, AllocationFailures) {
    const Attenuation normal = RealisticRun();
    bool sawTableFailure = false, sawHistogramFailure = false;
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(testing::Message() << "allocation " << failAt << " fails");
        Attenuation t = RealisticRun(false);
        const Attenuation before = t;
        gNothrowAllocations = 0;
        gFailedAllocationSize = 0;
        gFailAllocationAt = failAt;
        Attenuate(t);
        gFailAllocationAt = 0;
        if (gFailedAllocationSize == 0) break;  // every allocation of the stage has been tried
        ASSERT_LT(failAt, 10);
        if (gFailedAllocationSize == kBins * sizeof(int32_t)) {
            sawHistogramFailure = true;
            EXPECT_EQ(t.result, normal.result);
            EXPECT_EQ(t.stats.logMidTone, 0.0f);
            EXPECT_EQ(t.stats.logShadowTone, 0.0f);
            EXPECT_EQ(t.stats.logHighlightTone, 0.0f);
            EXPECT_EQ(t.a, normal.a);
            EXPECT_EQ(0, std::memcmp(t.b.data(), normal.b.data(), t.b.size() * sizeof(float)));
        } else {
            sawTableFailure = true;
            EXPECT_EQ(t.result, kEngineNoMemory);
            EXPECT_EQ(t.a, before.a);
            EXPECT_EQ(0, std::memcmp(t.b.data(), before.b.data(), t.b.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(t.c.data(), before.c.data(), t.c.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(&t.stats, &before.stats, sizeof(LuminanceStats)));
        }
    }
    EXPECT_TRUE(sawTableFailure);
    EXPECT_TRUE(sawHistogramFailure);
}

}  // namespace
