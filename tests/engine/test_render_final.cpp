// RenderFinal: levels of the solved image, rescaling, output conversion and sample layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/render.h"
#include "tests/engine/render_test_support.h"

namespace {

constexpr float kUntouched = -7.0f;
constexpr uint16_t kUntouched16 = 4321;

// An image of grey float pixels with a chosen solved image; output buffers pre-filled with a marker and
// one spare sample at the end to catch writes past the image.
struct FinalFixture {
    int32_t width, height, planes = 3, wrapMargin = 0;
    RenderSettings settings = PassThroughSettings();
    LuminanceStats stats = TypicalStats();
    std::vector<float> input;
    std::vector<uint16_t> input16;
    std::vector<float> table;
    std::vector<float> solved;
    std::vector<float> out;
    std::vector<uint16_t> out16;

    FinalFixture(int32_t w, int32_t h, int32_t margin = 0) : width(w), height(h), wrapMargin(margin) {
        input.assign(size_t(w) * h * planes, 0.3f);
        input16.assign(size_t(w) * h * planes, 1000);
        table.resize(65537);
        for (size_t i = 0; i < table.size(); ++i) table[i] = float(i);  // linear: 1000 is a grey of 1000
        solved.assign(size_t(w + 2 * margin) * h, 0.0f);
    }
    void SetPlanes(int32_t p, float value) {
        planes = p;
        input.assign(size_t(width) * height * planes, value);
        input16.assign(size_t(width) * height * planes, 1000);
    }
    int32_t Run(int32_t depthKind = kDepthFloat32) {
        out.assign(size_t(width) * height * planes + 1, kUntouched);
        out16.assign(size_t(width) * height * planes + 1, kUntouched16);
        const double gamma = depthKind == kDepthFloat32 ? 2.2 : 1.0;
        const RenderInput in{.depth = DepthKind(depthKind),
                             .width = width,
                             .height = height,
                             .planes = planes,
                             .samplesFloat = input.data(),
                             .samples16 = input16.data(),
                             .linearizationTable = table.data(),
                             .settings = &settings,
                             .outputGamma = gamma,
                             .stats = &stats};
        void* output = depthKind == kDepthFloat32 ? static_cast<void*>(out.data()) : out16.data();
        return RenderFinal(in, wrapMargin, solved.data(), output);
    }
};

// A negative float sample is read as 0: near-black pixels with one negative channel keep their own colour
// instead of turning into a saturated speck (the ratio of a channel to a tiny luminance is huge).
TEST(RenderFinal, NegativeSamplesRenderAsZero) {
    const float pixels[][3] = {{1e-4f, -1e-5f, -1e-4f},
                               {5e-4f, 4e-4f, -1e-5f},
                               {-0.2f, 0.3f, 0.3f},
                               {0.2f, -0.0f, 0.1f},
                               {-1e-6f, -1e-6f, 1e-3f}};
    for (int32_t temperature : {0, 5}) {
        FinalFixture negative(12, 10), clamped(12, 10);
        for (FinalFixture* f : {&negative, &clamped}) {
            f->settings = DefaultRenderSettings();
            f->settings.colorTemperature = temperature;
            for (size_t k = 0; k < f->solved.size(); ++k) f->solved[k] = 0.5f + float(k % 23);
        }
        for (size_t k = 0; k < std::size(pixels); ++k) {
            for (int c = 0; c < 3; ++c) {
                negative.input[(k + 20) * 3 + c] = pixels[k][c];
                clamped.input[(k + 20) * 3 + c] = std::max(pixels[k][c], 0.0f);
            }
        }
        SCOPED_TRACE(temperature);
        ASSERT_EQ(negative.Run(), clamped.Run());
        EXPECT_EQ(negative.out, clamped.out);
    }
}

TEST(RenderFinal, FlatSolvedImageIsRefusedBeforeAnyWrite) {
    for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
        for (float value : {0.0f, 1.0f, 123.5f}) {
            FinalFixture f(12, 10);
            f.solved.assign(f.solved.size(), value);
            EXPECT_EQ(f.Run(kind), kEngineFlatImage);
            for (float o : f.out) ASSERT_EQ(o, kUntouched);
            for (uint16_t o : f.out16) ASSERT_EQ(o, kUntouched16);
            for (float e : f.solved) ASSERT_EQ(e, value);
        }
    }
    // NaN entries never widen the range: all-NaN is flat too.
    FinalFixture f(12, 10);
    f.solved.assign(f.solved.size(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(f.Run(), kEngineFlatImage);
}

// 1000 entries on the bin axis (min 0, max 65535, so each value is its own bin): k x 65 for k < 999
// and the top bin once.
FinalFixture LevelsFixture() {
    FinalFixture f(40, 25);
    for (int k = 0; k < 999; ++k) f.solved[size_t(k)] = float(k * 65);
    f.solved[999] = 65535.0f;
    return f;
}

TEST(RenderFinal, LevelsFromTruncatedCountsAndTheWhiteSearchBelowTheTopBin) {
    struct Case {
        int32_t blackPoint, whitePoint;
        int32_t blackLevel, whiteLevel;
    } cases[] = {
        // Default white point: whiteClip 0.251, whiteCount trunc(997.49) = 997. The top bin is never
        // subtracted, so the search passes entries 998 and 997 and stops after entry 996 (bin 64740).
        {0, 5000, 0, 64739},
        // blackPoint 10000: blackCount trunc(2.5) = 2, reached after entry 1 (bin 65).
        {10000, 5000, 66, 64739},
        // whitePoint 0: whiteCount trunc(999.99) = 999, reached after the first entry below the top.
        {0, 0, 0, 64869},
        // blackPoint 200000 (blackClip 10): blackCount 50, white point 200000: whiteCount trunc(899.99).
        {200000, 200000, 49 * 65 + 1, 898 * 65 - 1},
    };
    for (const Case& c : cases) {
        FinalFixture f = LevelsFixture();
        f.settings.blackPoint = c.blackPoint;
        f.settings.whitePoint = c.whitePoint;
        SCOPED_TRACE(testing::Message() << c.blackPoint << " " << c.whitePoint);
        ASSERT_EQ(f.Run(), c.whiteLevel);
        // The solved image now holds (e - blackLevel) / whiteLevel, never below 0.
        for (int k = 0; k < 1000; ++k) {
            const double e = k < 999 ? k * 65.0 : 65535.0;
            const float expected = float(std::max(0.0, (e - c.blackLevel) / c.whiteLevel));
            ASSERT_EQ(f.solved[size_t(k)], expected) << k;
        }
    }
}

TEST(RenderFinal, OutputConversionPerDepthKind) {
    // Bin axis again; the entry at 32769 puts the white level at 32768 with white point 0.
    const float values[] = {65535.0f, 32769.0f, 32767.9f, 16384.0f, 8192.0f};
    FinalFixture f(10, 10);
    for (size_t k = 0; k < std::size(values); ++k) f.solved[k] = values[k];
    f.settings.whitePoint = 0;
    const std::vector<float> solved = f.solved;
    struct Expect {
        float value;
        uint16_t out16;
        float outFloat;
    } expected[] = {{65535.0f, 32768, 1.0f},
                    {32769.0f, 32768, 1.0f},
                    {32767.9f, 32767, float(std::pow(32767.9 / 32768, 2.2))},
                    {16384.0f, 16384, float(std::pow(0.5, 2.2))},
                    {8192.0f, 8192, float(std::pow(0.25, 2.2))}};
    ASSERT_EQ(f.Run(kDepth16), 32768);
    for (size_t k = 0; k < std::size(expected); ++k) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(f.out16[k * 3 + c], expected[k].out16) << expected[k].value;
    }
    f.solved = solved;
    ASSERT_EQ(f.Run(kDepthFloat32), 32768);
    for (size_t k = 0; k < std::size(expected); ++k) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(f.out[k * 3 + c], expected[k].outFloat, 1e-6) << expected[k].value;
    }
    EXPECT_EQ(f.out.back(), kUntouched);
    EXPECT_EQ(f.out16.back(), kUntouched16);
}

TEST(RenderFinal, NonPositiveLuminanceIsWrittenAsZero) {
    RenderSettings busy = DefaultRenderSettings();
    busy.shadowsClipping = 60;
    busy.colorTemperature = -5;
    busy.gamma = 0;
    for (const RenderSettings& s : {DefaultRenderSettings(), PassThroughSettings(), busy}) {
        FinalFixture f(12, 10);
        for (size_t k = 0; k < f.solved.size(); ++k) f.solved[k] = 1.0f + float(k % 17);
        // Negative samples count as 0.
        const float black[][3] = {{0, 0, 0}, {-0.2f, -0.01f, 0.0f}, {-0.0f, -1e-3f, -0.0f}};
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) f.input[size_t(k * 5) * 3 + c] = black[k][c];
        }
        f.settings = s;
        ASSERT_GE(f.Run(), 0);
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(f.out[size_t(k * 5) * 3 + c], 0.0f);
        }
        EXPECT_GT(f.out[3], 0.0f);  // an ordinary neighbour (solved value above the minimum) is not black
        // A 16-bit document with a table that maps sample 0 to 0: its black pixels store 0 too.
        FinalFixture g(12, 10);
        g.solved = f.solved;
        g.settings = s;
        g.table[0] = 0.0f;
        for (int c = 0; c < 3; ++c) g.input16[size_t(7 * 3 + c)] = 0;
        ASSERT_GE(g.Run(kDepth16), 0);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(g.out16[size_t(7 * 3 + c)], 0);
        EXPECT_GT(g.out16[3], 0);
    }
}

// No NaN or infinity ever reaches the output, whatever the input or the solved image holds.
TEST(RenderFinal, NonFiniteInputNeverReachesTheOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (bool infiniteEntry : {false, true}) {
        for (int32_t temperature : {0, 6}) {
            FinalFixture f(12, 10);
            f.settings = DefaultRenderSettings();
            f.settings.colorTemperature = temperature;
            f.settings.highlightsSmoothing = 30;
            for (size_t k = 0; k < f.solved.size(); ++k) f.solved[k] = 0.5f + float(k % 23);
            f.solved[3] = nan;
            if (infiniteEntry) f.solved[4] = inf;
            const float pixels[][3] = {{nan, 0.2f, 0.2f},      {inf, 0.2f, 0.2f},  {-0.05f, 0.3f, 0.3f},
                                       {3e38f, 3e38f, -3e38f}, {1e6f, 1e6f, 1e6f}, {0.2f, 0.2f, -inf}};
            for (size_t k = 0; k < std::size(pixels); ++k) {
                for (int c = 0; c < 3; ++c) f.input[(k + 10) * 3 + c] = pixels[k][c];
            }
            SCOPED_TRACE(testing::Message()
                         << "infinite entry " << infiniteEntry << " temperature " << temperature);
            ASSERT_GE(f.Run(), 0);
            for (float e : f.solved) ASSERT_TRUE(std::isfinite(e) && e >= 0.0f);
            for (size_t k = 0; k + 1 < f.out.size(); ++k) {
                ASSERT_TRUE(f.out[k] >= 0.0f && f.out[k] <= 1.0f) << k << " " << f.out[k];
            }
            EXPECT_EQ(f.out[10 * 3], 0.0f);  // NaN channel: black
            EXPECT_EQ(f.out[11 * 3], 0.0f);  // infinite channel: black
            EXPECT_EQ(f.out[15 * 3 + 2], 0.0f);
            EXPECT_EQ(f.out[13 * 3], 0.0f);  // luminance beyond the float range once scaled: black
            if (!infiniteEntry) {
                EXPECT_GT(f.out[14 * 3], 0.0f);  // a huge but finite pixel is not black
            }
        }
    }
}

// Nearly every entry in the two end bins gives whiteLevel 0; it is rescaled as if it were 1.
TEST(RenderFinal, WhiteLevelZeroStaysDefined) {
    FinalFixture f(10, 10);
    for (size_t k = 0; k < f.solved.size(); ++k) f.solved[k] = k % 2 ? 5.0f : 1.0f;  // a two-level image
    const std::vector<float> original = f.solved;
    for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
        f.solved = original;
        ASSERT_EQ(f.Run(kind), 0);
        for (size_t k = 0; k < 100; ++k) {
            EXPECT_EQ(f.solved[k], k % 2 ? 65535.0f : 0.0f);
            for (int c = 0; c < 3; ++c) {
                if (kind == kDepthFloat32) {
                    EXPECT_EQ(f.out[k * 3 + c], k % 2 ? 1.0f : 0.0f);
                } else {
                    EXPECT_EQ(f.out16[k * 3 + c], k % 2 ? 32768 : 0);
                }
            }
        }
    }
}

// With fewer than three planes the channels share samples and the later store wins.
TEST(RenderFinal, PlaneOffsetsForOneAndTwoPlanes) {
    RenderSettings warm = DefaultRenderSettings();
    warm.colorTemperature = 10;  // makes a grey pixel's channels differ
    auto solvedImage = [](FinalFixture& f) {
        for (size_t k = 0; k < f.solved.size(); ++k) f.solved[k] = 1.0f + float(k % 7);
    };
    FinalFixture three(12, 10);
    three.settings = warm;
    solvedImage(three);
    three.input.assign(three.input.size(), 0.3f);
    ASSERT_GE(three.Run(), 0);
    ASSERT_GT(three.out[0], three.out[2]);  // warmer: red above blue

    FinalFixture one(12, 10);
    one.settings = warm;
    solvedImage(one);
    one.SetPlanes(1, 0.3f);
    ASSERT_GE(one.Run(), 0);
    for (size_t k = 0; k < 120; ++k) ASSERT_EQ(one.out[k], three.out[k * 3 + 2]) << k;  // the blue result
    EXPECT_EQ(one.out[120], kUntouched);

    // Two planes read (s0, s0, s1) and store green over red at 0 and blue at 1.
    FinalFixture two(12, 10);
    two.settings = warm;
    solvedImage(two);
    two.SetPlanes(2, 0.3f);
    for (size_t k = 0; k < 120; ++k) two.input[k * 2 + 1] = 0.1f;
    FinalFixture same(12, 10);
    same.settings = warm;
    solvedImage(same);
    for (size_t k = 0; k < 120; ++k) same.input[k * 3 + 2] = 0.1f;
    ASSERT_GE(two.Run(), 0);
    ASSERT_GE(same.Run(), 0);
    for (size_t k = 0; k < 120; ++k) {
        ASSERT_EQ(two.out[k * 2], same.out[k * 3 + 1]) << k;
        ASSERT_EQ(two.out[k * 2 + 1], same.out[k * 3 + 2]) << k;
    }
    EXPECT_EQ(two.out[240], kUntouched);
}

// A 360-degree image: the margins take part in the levels, but only the image columns are written.
TEST(RenderFinal, WrapMarginsCountInTheLevelsButAreNotWritten) {
    const int32_t width = 8, height = 10, margin = 2, padded = width + 2 * margin;
    FinalFixture f(width, height, margin);
    f.settings.whitePoint = 0;  // whiteCount = trunc(0.99999 x 120) = 119
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t col = 0; col < padded; ++col) {
            float e;
            if (col < margin) {
                e = 0.0f;  // the minimum lives only in the left margin
            } else if (col >= margin + width) {
                e = 65535.0f;  // and the maximum only in the right margin
            } else {
                e = float(100 * (col - margin + 1) + row);
            }
            f.solved[size_t(row) * padded + col] = e;
        }
    }
    // Bin axis from the margins: the top bin is never subtracted and the highest image entry (809)
    // sets the white level.
    ASSERT_EQ(f.Run(), 808);
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t col = 0; col < width; ++col) {
            const float v = float((100.0 * (col + 1) + row) / 808.0);
            const float expected = std::min(1.0f, float(std::pow(double(v), 2.2)));
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(f.out[(size_t(row) * width + col) * 3 + c], expected, 1e-6) << row << " " << col;
            }
        }
    }
    EXPECT_EQ(f.out.back(), kUntouched);
}

}  // namespace
