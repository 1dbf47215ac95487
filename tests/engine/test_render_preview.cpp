// RenderPreview: size check, fractional levels, sampling of the source, planar bytes and the histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "engine/render.h"
#include "tests/engine/render_test_support.h"

namespace {

constexpr int32_t kUntouchedCount = 777;
constexpr uint8_t kUntouchedByte = 0xA5;

struct PreviewFixture {
    int32_t imageWidth, imageHeight, previewWidth, previewHeight, planes = 3;
    RenderSettings settings = PassThroughSettings();
    LuminanceStats stats = TypicalStats();
    std::vector<float> input;
    std::vector<uint16_t> input16;
    std::vector<float> table;
    std::vector<float> solved;
    std::vector<int32_t> histogram;
    std::vector<uint8_t> pixels;

    PreviewFixture(int32_t iw, int32_t ih, int32_t pw, int32_t ph)
        : imageWidth(iw), imageHeight(ih), previewWidth(pw), previewHeight(ph) {
        input.assign(size_t(iw) * ih * 3, 0.3f);
        input16.assign(size_t(iw) * ih * 3, 1000);
        table.resize(65537);
        for (size_t i = 0; i < table.size(); ++i) table[i] = float(i);
        solved.resize(size_t(std::max(pw, 0)) * std::max(ph, 0));
        for (size_t k = 0; k < solved.size(); ++k) solved[k] = 1.0f + float(k % 13);
    }
    size_t PlaneSize() const { return size_t(previewWidth) * previewHeight; }
    uint8_t Red(size_t i) const { return pixels[i]; }
    uint8_t Green(size_t i) const { return pixels[PlaneSize() + i]; }
    uint8_t Blue(size_t i) const { return pixels[2 * PlaneSize() + i]; }
    void SetPixel(size_t k, float r, float g, float b) {
        input[k * 3] = r;
        input[k * 3 + 1] = g;
        input[k * 3 + 2] = b;
    }
    int32_t Run(int32_t depthKind = kDepthFloat32) {
        histogram.assign(257, kUntouchedCount);
        const size_t plane = previewWidth > 0 && previewHeight > 0 ? PlaneSize() : 1;
        pixels.assign(3 * plane + 1, kUntouchedByte);
        const double gamma = depthKind == kDepthFloat32 ? 2.2 : 1.0;
        const RenderInput in{.depth = DepthKind(depthKind),
                             .width = imageWidth,
                             .height = imageHeight,
                             .planes = planes,
                             .samplesFloat = input.data(),
                             .samples16 = input16.data(),
                             .linearizationTable = table.data(),
                             .settings = &settings,
                             .outputGamma = gamma,
                             .stats = &stats};
        return RenderPreview(in, previewWidth, previewHeight, solved.data(), histogram.data(), pixels.data());
    }
    bool Untouched() const {
        return std::all_of(histogram.begin(), histogram.end(),
                           [](int32_t c) { return c == kUntouchedCount; }) &&
               std::all_of(pixels.begin(), pixels.end(), [](uint8_t b) { return b == kUntouchedByte; });
    }
};

TEST(RenderPreview, SizesBelowTenAreRefusedWithoutTouchingTheBuffers) {
    struct Case {
        int32_t iw, ih, pw, ph;
    } cases[] = {{9, 40, 20, 20}, {40, 9, 20, 20}, {40, 40, 9, 20}, {40, 40, 20, 9}, {40, 40, 20, -3}};
    for (const Case& c : cases) {
        PreviewFixture f(std::max(c.iw, 10), std::max(c.ih, 10), std::max(c.pw, 10), std::max(c.ph, 10));
        f.imageWidth = c.iw;
        f.imageHeight = c.ih;
        f.previewWidth = c.pw;
        f.previewHeight = c.ph;
        const std::vector<float> solved = f.solved;
        EXPECT_EQ(f.Run(), kEngineRefusedSize) << c.iw << " " << c.ih << " " << c.pw << " " << c.ph;
        EXPECT_TRUE(f.Untouched());
        EXPECT_EQ(f.solved, solved);
    }
}

TEST(RenderPreview, FlatSolvedImageLeavesTheBuffersUntouched) {
    PreviewFixture f(20, 20, 10, 10);
    f.solved.assign(f.solved.size(), 2.0f);
    EXPECT_EQ(f.Run(), kEngineFlatImage);
    EXPECT_TRUE(f.Untouched());
}

// Bin-axis solved values (min 0, max 65535) with white point 0 put the white level at 32768, so the
// grey pixels' channel values are entry / 32768.
PreviewFixture DisplayFixture() {
    PreviewFixture f(10, 10, 10, 10);
    f.settings.whitePoint = 0;
    f.settings.colorSaturation = 100;
    std::fill(f.solved.begin(), f.solved.end(), 0.0f);
    const float entries[] = {65535.0f, 32769.0f, 16384.0f, 8192.0f, 24576.0f};
    std::copy(std::begin(entries), std::end(entries), f.solved.begin());
    f.SetPixel(5, 0.0f, 0.0f, 0.0f);  // black
    f.solved[6] = 16384.0f;
    f.SetPixel(6, 0.6f, 0.2f, 0.1f);  // reddish
    return f;
}

TEST(RenderPreview, BytesTakeTheOutputExponentButTheHistogramDoesNot) {
    PreviewFixture f = DisplayFixture();
    ASSERT_EQ(f.Run(kDepthFloat32), 32768);
    const uint8_t bytes[5] = {255, 255, 55, 12, 135};  // trunc(min(255, 255 q^2.2))
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(f.Red(i), bytes[i]) << i;
        EXPECT_EQ(f.Green(i), bytes[i]) << i;
        EXPECT_EQ(f.Blue(i), bytes[i]) << i;
    }
    EXPECT_EQ(f.Red(5) | f.Green(5) | f.Blue(5), 0);
    // The reddish pixel: planes red, green, blue in this order.
    EXPECT_GT(f.Red(6), f.Green(6));
    EXPECT_GT(f.Green(6), f.Blue(6));
    // Display values before the exponent: 510 and 255.0078 cap at 255, then 127, 63, 191 and the
    // reddish pixel (275, 91, 45 give 126); everything else, the black pixel included, is 0.
    EXPECT_EQ(f.histogram[255], 2);
    EXPECT_EQ(f.histogram[127], 1);
    EXPECT_EQ(f.histogram[126], 1);
    EXPECT_EQ(f.histogram[63], 1);
    EXPECT_EQ(f.histogram[191], 1);
    EXPECT_EQ(f.histogram[0], 100 - 6);
    EXPECT_EQ(std::accumulate(f.histogram.begin(), f.histogram.begin() + 256, 0), 100);
    EXPECT_EQ(f.histogram[256], kUntouchedCount);
    EXPECT_EQ(f.pixels.back(), kUntouchedByte);
}

// A 16-bit document has no output exponent: a grey pixel's byte is its display luminance.
TEST(RenderPreview, SixteenBitBytesAreTheDisplayValues) {
    PreviewFixture f(16, 16, 16, 16);
    for (size_t k = 0; k < f.solved.size(); ++k) f.solved[k] = float(k);
    f.input16[0] = f.input16[1] = f.input16[2] = 0;
    f.table[0] = 0.0f;  // pixel 0 is black
    for (size_t k = 1; k < 256; ++k) {
        f.input16[k * 3] = f.input16[k * 3 + 1] = f.input16[k * 3 + 2] = uint16_t(k * 97 % 20000 + 1);
    }
    f.settings = DefaultRenderSettings();
    f.settings.strength = 40;
    ASSERT_GE(f.Run(kDepth16), 0);
    std::vector<int32_t> fromBytes(256, 0);
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(f.Red(i), f.Green(i));
        ASSERT_EQ(f.Red(i), f.Blue(i));
        fromBytes[f.Red(i)] += 1;
    }
    EXPECT_EQ(std::vector<int32_t>(f.histogram.begin(), f.histogram.begin() + 256), fromBytes);
    EXPECT_GT(std::count_if(fromBytes.begin() + 1, fromBytes.end(), [](int32_t n) { return n > 0; }), 50);
}

// whiteLevel 0 is rescaled by 1, so the top entries reach 65535 and their display values exceed what
// 32-bit arithmetic of the luminance sum can hold; they must still land in the top bin.
TEST(RenderPreview, HugeChannelValuesLandInTheTopBin) {
    for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
        PreviewFixture f(10, 10, 10, 10);
        for (size_t k = 0; k < f.solved.size(); ++k) f.solved[k] = k % 2 ? 9.0f : 3.0f;
        // A nearly cancelling pixel: red / Y about 5000, so its display value exceeds the int32 range.
        f.settings.colorSaturation = 100;
        f.SetPixel(1, 1.0f, -0.297f, 0.0f);
        ASSERT_EQ(f.Run(kind), 0);
        EXPECT_EQ(f.histogram[255], 50) << kind;
        for (size_t i = 1; i < 100; i += 2) EXPECT_EQ(f.Red(i), 255);
        if (kind == kDepthFloat32) {
            EXPECT_EQ(f.histogram[0], 50);  // in 16-bit previews 15 % of the global curve lifts them
        }
    }
}

TEST(RenderPreview, HistogramCountsEveryPreviewPixel) {
    PreviewFixture f(64, 48, 32, 24);
    f.settings = DefaultRenderSettings();
    f.settings.shadowsSmoothing = 40;
    for (int32_t k = 0; k < 64 * 48; ++k) {
        const float t = float(k % 64) / 64.0f;
        f.SetPixel(size_t(k), t * t * 4.0f, t, 0.05f + t);
    }
    for (int32_t k = 0; k < 64; k += 2) f.SetPixel(size_t(k), 0.0f, 0.0f, 0.0f);  // black in row 0
    for (size_t k = 0; k < f.solved.size(); ++k) f.solved[k] = std::exp(float(k % 32) / 8.0f);
    ASSERT_GE(f.Run(), 0);
    EXPECT_EQ(std::accumulate(f.histogram.begin(), f.histogram.begin() + 256, 0), 32 * 24);
    EXPECT_GE(f.histogram[0], 16);  // at least the black ones of preview row 0 (source columns 0, 2, ...)
    EXPECT_EQ(f.histogram[256], kUntouchedCount);
    EXPECT_EQ(f.pixels.back(), kUntouchedByte);
}

// Strength 0 is rendered as strength 1; a 16-bit preview at strength 100 still blends the global curve.
TEST(RenderPreview, StrengthFloorAndTheGlobalCurveOf16BitPreviews) {
    auto render = [](int32_t kind, int32_t strength) {
        PreviewFixture f(30, 20, 15, 10);
        f.settings = DefaultRenderSettings();
        f.settings.strength = strength;
        for (int32_t k = 0; k < 30 * 20; ++k) {
            f.SetPixel(size_t(k), 0.01f + 0.02f * float(k % 30), 0.2f, 0.1f);
            f.input16[size_t(k) * 3] = uint16_t(100 + 600 * (k % 30));
        }
        EXPECT_GE(f.Run(kind), 0);
        return f;
    };
    for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
        const PreviewFixture zero = render(kind, 0), one = render(kind, 1), two = render(kind, 2);
        EXPECT_EQ(zero.pixels, one.pixels) << kind;
        EXPECT_EQ(zero.histogram, one.histogram) << kind;
        EXPECT_NE(one.pixels, two.pixels) << kind;
    }
    // At strength 100 the float preview shows the solved values alone, the 16-bit one does not.
    for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
        PreviewFixture f(10, 10, 10, 10);
        f.settings.whitePoint = 0;
        std::fill(f.solved.begin(), f.solved.end(), 0.0f);
        f.solved[0] = 65535.0f;
        f.solved[1] = 32769.0f;
        f.solved[2] = 16384.0f;
        ASSERT_EQ(f.Run(kind), 32768);
        if (kind == kDepthFloat32) {
            EXPECT_EQ(f.Red(2), 55);
            EXPECT_EQ(f.Red(3), 0);
        } else {
            EXPECT_NE(f.Red(2), 127);
            EXPECT_GT(f.Red(3), 0);  // solved value 0, but 15 % of the global curve
        }
    }
}

// Which source column or row each preview column or row reads: blacken one source line at a time and
// see which preview lines turn black.
TEST(RenderPreview, SourceIsSampledByTruncatedSteps) {
    struct Case {
        int32_t imageSize, previewSize;
        std::vector<int32_t> source;
    } cases[] = {
        {25, 10, {0, 2, 5, 7, 10, 12, 15, 17, 20, 22}},    // step 2.5
        {15, 10, {0, 1, 3, 4, 6, 7, 9, 10, 12, 13}},       // step 1.5
        {12, 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},  // same size: every pixel once
    };
    for (const Case& c : cases) {
        for (bool columns : {true, false}) {
            std::vector<int32_t> found(size_t(c.previewSize), -1);
            for (int32_t line = 0; line < c.imageSize; ++line) {
                const int32_t iw = columns ? c.imageSize : 10, ih = columns ? 10 : c.imageSize;
                PreviewFixture f(iw, ih, columns ? c.previewSize : 10, columns ? 10 : c.previewSize);
                f.settings = DefaultRenderSettings();  // no pixel but a black one comes out as 0
                for (int32_t other = 0; other < 10; ++other) {
                    const int32_t k = columns ? other * iw + line : line * iw + other;
                    f.SetPixel(size_t(k), 0.0f, 0.0f, 0.0f);
                }
                ASSERT_GE(f.Run(), 0);
                for (int32_t j = 0; j < c.previewSize; ++j) {
                    const size_t i = columns ? size_t(j) : size_t(j) * 10;  // preview row 0 or column 0
                    if (f.Red(i) == 0 && f.Green(i) == 0 && f.Blue(i) == 0) {
                        EXPECT_EQ(found[size_t(j)], -1) << "preview line " << j << " reads two lines";
                        found[size_t(j)] = line;
                    }
                }
            }
            EXPECT_EQ(found, c.source)
                << (columns ? "columns " : "rows ") << c.imageSize << " -> " << c.previewSize;
        }
    }
}

// The preview's fractional counts move the black level past entries that the final image's truncated
// count stops at: blackCount 2.5 against 2.
TEST(RenderPreview, BlackSearchUsesFractionalCounts) {
    PreviewFixture f(40, 25, 40, 25);
    for (int k = 0; k < 999; ++k) f.solved[size_t(k)] = float(k * 65);
    f.solved[999] = 65535.0f;
    f.settings.blackPoint = 10000;
    ASSERT_EQ(f.Run(), 64739);
    EXPECT_EQ(f.solved[2], 0.0f);  // entry at bin 130 is below blackLevel 131
    EXPECT_EQ(f.solved[3], float((195.0 - 131.0) / 64739.0));
}

// One per-pixel rule: a preview as large as the image shows the final image's float samples as bytes.
TEST(RenderPreview, AgreesWithTheFinalImage) {
    const int32_t w = 40, h = 30;
    RenderSettings s = DefaultRenderSettings();
    s.highlightsSmoothing = 35;
    s.shadowsSmoothing = 20;
    s.shadowsClipping = 10;
    s.colorTemperature = -3;
    s.saturationHighlights = 4;
    s.saturationShadows = -2;
    s.gamma = 62;
    PreviewFixture f(w, h, w, h);
    f.settings = s;
    for (int32_t k = 0; k < w * h; ++k) {
        const float t = std::exp(float(k % w) / 4.0f - 7.0f);
        f.SetPixel(size_t(k), t * 1.3f, t, t * (0.5f + float(k / w) / h));
        f.solved[size_t(k)] = std::exp(float(k % w) / 12.0f) * (1.0f + 0.01f * float(k / w));
    }
    f.stats.meanLuminance = 2000.0f;
    std::vector<float> solved = f.solved;
    std::vector<float> out(size_t(w) * h * 3);
    const RenderInput in{.width = w,
                         .height = h,
                         .planes = 3,
                         .samplesFloat = f.input.data(),
                         .settings = &s,
                         .outputGamma = 2.2,
                         .stats = &f.stats};
    const int32_t white = RenderFinal(in, 0, solved.data(), out.data());
    ASSERT_EQ(f.Run(), white);
    int32_t differing = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint8_t bytes[3] = {f.Red(i), f.Green(i), f.Blue(i)};
        for (int c = 0; c < 3; ++c) {
            const float expected = out[i * 3 + c] * 255.0f;
            ASSERT_NEAR(bytes[c], expected, 1.0) << i << " " << c;
            differing += bytes[c] != uint8_t(expected);
        }
    }
    EXPECT_LT(differing, w * h / 10);
}

// The preview reads negative float samples as 0, as the final image does.
TEST(RenderPreview, NegativeSamplesRenderAsZero) {
    PreviewFixture negative(20, 20, 20, 20), clamped(20, 20, 20, 20);
    for (PreviewFixture* f : {&negative, &clamped}) f->settings = DefaultRenderSettings();
    const float pixels[][3] = {{1e-4f, -1e-5f, -1e-4f}, {5e-4f, 4e-4f, -1e-5f}, {-0.2f, 0.3f, 0.3f}};
    for (size_t k = 0; k < std::size(pixels); ++k) {
        negative.SetPixel(k * 7, pixels[k][0], pixels[k][1], pixels[k][2]);
        clamped.SetPixel(k * 7, std::max(pixels[k][0], 0.0f), std::max(pixels[k][1], 0.0f),
                         std::max(pixels[k][2], 0.0f));
    }
    ASSERT_EQ(negative.Run(), clamped.Run());
    EXPECT_EQ(negative.pixels, clamped.pixels);
    EXPECT_EQ(negative.histogram, clamped.histogram);
}

}  // namespace
