// Log-luminance extraction: rounding, linearisation, cyclic margins, invalid pixels, statistics, preview
// sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "engine/log_luminance.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// Besides serving as an invalid sample, this fills the output buffers before a run. NaN compares
// unequal even to itself, so an entry the extraction failed to write makes the equality and
// finiteness checks fail.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Rgb {
    float r, g, b;
};

// Interleaved float samples of a width x height image with three planes.
std::vector<float> MakeImage(int32_t width, int32_t height,
                             const std::function<Rgb(int32_t, int32_t)>& pixel) {
    // Widening to size_t before multiplying keeps the element count out of 32-bit arithmetic. The
    // layout is row by row with no padding, three floats per pixel, which is what the pixel index
    // below relies on.
    std::vector<float> samples(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const Rgb p = pixel(x, y);
            float* s = &samples[(size_t(y) * width + x) * 3];
            s[0] = p.r;
            s[1] = p.g;
            s[2] = p.b;
        }
    }
    return samples;
}

Rgb Gray(float v) {
    return {v, v, v};
}

// Outcome of one extraction, used for the full and the preview variant alike. The tests expect
// result to be the number of invalid pixels, so 0 means that every pixel was valid.
struct FullRun {
    int32_t result;
    LuminanceStats stats;
    std::vector<float> out;
};

// Runs the full-size variant on float samples. Each output row holds the image columns plus
// wrapMargin columns on either side, so width 400 with margin 100 gives rows of 600 entries, and
// image column x lands at output column x + wrapMargin. No linearisation table is passed for float
// input.
FullRun RunFull(const std::vector<float>& samples, int32_t width, int32_t height, int32_t wrapMargin) {
    FullRun run{0, {}, std::vector<float>(size_t(width + 2 * wrapMargin) * height, kNaN)};
    run.result = ExtractLogLuminance(kDepthFloat32, width, height, width + 2 * wrapMargin, height, 3,
                                     wrapMargin, run.stats, samples.data(), nullptr, run.out.data());
    return run;
}

// Preview counterpart of RunFull: the output is previewWidth x previewHeight with no margins.
// Stats again start zeroed and the output starts as NaN.
FullRun RunPreview(const std::vector<float>& samples, int32_t width, int32_t height, int32_t previewWidth,
                   int32_t previewHeight) {
    FullRun run{0, {}, std::vector<float>(size_t(previewWidth) * previewHeight, kNaN)};
    run.result =
        ExtractPreviewLogLuminance(kDepthFloat32, width, height, previewWidth, previewHeight, previewWidth,
                                   previewHeight, 3, run.stats, samples.data(), nullptr, run.out.data());
    return run;
}

// Scaled luminance of a float grey pixel, through the single-precision weights.
double ScaledGray(float v) {
    // The weights stay float constants but the arithmetic is done in double, so the expected value
    // carries the rounding of the weights and little else. They add up to about 1, so grey 0.25
    // gives about 8192 and grey 1/32 about 1024.
    return (0.2126f * double(v) + 0.7152f * double(v) + 0.0722f * double(v)) * 32768.0;
}

TEST(RoundHalfDown, DiscardedFractionMustExceedOneHalf) {
    // The ties 1.5 to 1 and 2.5 to 2 rule out both rounding half up and rounding half to even.
    // Negative inputs drop their fraction, so -1.7 gives -1. 16777215 is 2^24 - 1, where adding
    // 0.5 in single precision would already round up to 16777216.
    const struct {
        float x;
        int32_t expected;
    } cases[] = {{0.0f, 0},     {0.49f, 0}, {0.5f, 0},   {0.51f, 1},  {1.5f, 1},
                 {2.5f, 2},     {2.51f, 3}, {3.0f, 3},   {4.5f, 4},   {1.953125f, 2},
                 {766.5f, 766}, {-0.7f, 0}, {-1.7f, -1}, {-2.5f, -2}, {16777215.0f, 16777215}};
    for (const auto& c : cases) EXPECT_EQ(RoundHalfDown(c.x), c.expected) << "x = " << c.x;
}

TEST(BuildLinearizationLut, SixteenBitTable) {
    // One entry more than the table needs, left at zero so that a write past the end shows up in
    // the last check.
    std::vector<float> table(65537, 0.0f);
    EXPECT_EQ(BuildLinearizationLut(0, 65536, table.data()), 65536);
    // Entry 0 takes the value of entry 1 instead of zero, which keeps the logarithm of a black
    // sample finite.
    EXPECT_EQ(table[0], table[1]);
    EXPECT_NEAR(table[1], 1.66e-6, 0.005e-6);
    // The curve is count * (i / count)^2.2, so the middle entry is 65536 * 0.5^2.2, about 14263.1.
    EXPECT_NEAR(table[32768], 14263.1, 0.05);
    EXPECT_NEAR(table[65535], 65536.0 * std::pow(65535.0 / 65536.0, 2.2), 0.01);
    // Starts at 2 because entries 0 and 1 are equal; from there on the table must rise strictly.
    for (int32_t i = 2; i < 65536; ++i) ASSERT_GT(table[i], table[i - 1]) << "i = " << i;
    EXPECT_EQ(table[65536], 0.0f) << "the spare entry is not written";
}

TEST(BuildLinearizationLut, LinearAndSmallCounts) {
    std::vector<float> table(257, -1.0f);
    EXPECT_EQ(BuildLinearizationLut(1, 256, table.data()), 256);
    // In the linear table each entry equals its index, except that entry 0 is raised to 1, the
    // value of entry 1.
    EXPECT_EQ(table[0], 1.0f);
    for (int32_t i = 1; i < 256; ++i) ASSERT_EQ(table[i], float(i)) << "i = " << i;
    EXPECT_EQ(table[256], -1.0f);

    std::vector<float> defaulted(257, -1.0f);
    // A count of 0 falls back to 256 entries, and the return value reports the size actually used.
    EXPECT_EQ(BuildLinearizationLut(0, 0, defaulted.data()), 256);
    EXPECT_EQ(defaulted[0], defaulted[1]);
    EXPECT_NEAR(defaulted[128], 256.0 * std::pow(0.5, 2.2), 1e-4);
    EXPECT_EQ(defaulted[256], -1.0f);

    // A one-entry table: exactly one float is written and nothing past it is read (the sanitizer build
    // sees any access beyond the single-element allocation).
    for (int32_t linear : {0, 1}) {
        // Entry 0 normally shares the value of entry 1, which does not exist here, so the single
        // entry must come out as 1 without looking at a neighbour.
        std::vector<float> single(1, -1.0f);
        EXPECT_EQ(BuildLinearizationLut(linear, 1, single.data()), 1);
        EXPECT_EQ(single[0], 1.0f);
    }
}

TEST(ExtractLogLuminance, CyclicMarginsCopyImageColumns) {
    const int32_t width = 400, height = 3;
    // Every pixel has its own value: the rows run over 1 to 400, 501 to 900 and 1001 to 1400, each
    // divided by 1024. A copy from the wrong column or row therefore cannot match by chance.
    const auto samples =
        MakeImage(width, height, [](int32_t x, int32_t y) { return Gray((1 + x + 500 * y) / 1024.0f); });
    const FullRun plain = RunFull(samples, width, height, 0);
    const FullRun wrapped = RunFull(samples, width, height, 100);
    ASSERT_EQ(wrapped.result, 0);

    // Both ends of the left margin, the image and the right margin, where an off-by-one would
    // appear first.
    const struct {
        int32_t outputColumn, imageColumn;
    } named[] = {{0, 300}, {99, 399}, {100, 0}, {499, 399}, {500, 0}, {599, 99}};
    for (int32_t y = 0; y < height; ++y) {
        for (const auto& c : named) {
            EXPECT_EQ(wrapped.out[y * 600 + c.outputColumn], plain.out[y * 400 + c.imageColumn])
                << "row " << y << " column " << c.outputColumn;
        }
        for (int32_t c = 0; c < 600; ++c) {
            // Output column c shows image column c - 100, taken cyclically. Adding 300 instead of
            // subtracting 100 keeps the remainder non-negative: c = 0 gives 300, c = 100 gives 0
            // and c = 500 gives 0 again.
            ASSERT_EQ(wrapped.out[y * 600 + c], plain.out[y * 400 + (c + 300) % 400])
                << "row " << y << " column " << c;
        }
    }

    // Only the image columns count: the margins repeat the darkest and brightest columns unevenly.
    EXPECT_EQ(wrapped.stats.meanLuminance, plain.stats.meanLuminance);
    EXPECT_EQ(wrapped.stats.maxRatio, plain.stats.maxRatio);
    EXPECT_EQ(wrapped.stats.minLuminance, plain.stats.minLuminance);
    // Each luminance is narrowed to float before it is added in double, and the sum is divided by
    // the 1200 image pixels, not the 1800 output entries.
    double sum = 0.0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) sum += float(ScaledGray((1 + x + 500 * y) / 1024.0f));
    EXPECT_NEAR(plain.stats.meanLuminance, sum / (width * height), 1e-3);
    EXPECT_NEAR(plain.stats.minLuminance, ScaledGray(1 / 1024.0f), 1e-3);
    // maxRatio is the largest luminance divided by the mean. The brightest pixel is the last one,
    // 1 + 399 + 1000 = 1400.
    EXPECT_NEAR(plain.stats.maxRatio, ScaledGray(1400 / 1024.0f) / (sum / (width * height)), 1e-6);
}

TEST(ExtractLogLuminance, InvalidPixelInTheWrappedColumnsIsCountedOnce) {
    const int32_t width = 400, height = 2;
    // The one black pixel sits in image column 0, which a margin of 100 shows twice: at output
    // column 100 and again at column 500 in the right margin.
    const auto samples =
        MakeImage(width, height, [](int32_t x, int32_t y) { return Gray(x == 0 && y == 1 ? 0.0f : 0.5f); });
    const FullRun run = RunFull(samples, width, height, 100);
    EXPECT_EQ(run.result, 1);
    // The logarithm is taken in double and then narrowed, so that the comparison below can be
    // exact.
    const float replacement = float(std::log(double(run.stats.minLuminance)));
    // The offset 600 selects the second output row. The replacement has to reach the margin copy
    // as well as the image column.
    for (int32_t column : {100, 500}) EXPECT_EQ(run.out[600 + column], replacement) << "column " << column;
    for (float v : run.out) ASSERT_TRUE(std::isfinite(v));
}

// One unusual pixel in a grey 10 x 10 image, seen by both variants (the preview samples every pixel).
TEST(ExtractLogLuminance, InvalidPixelsInBothVariants) {
    // Validity depends on the luminance left after negative channels are read as 0. Negative red
    // alone leaves 0 and is invalid, while 1e-4 red beside negative green and blue leaves a small
    // positive value. 1e35 is finite, but times 32768 it exceeds the float range.
    const struct {
        const char* name;
        Rgb pixel;
        bool validInFull;
        bool validInPreview;
    } cases[] = {
        {"black", {0.0f, 0.0f, 0.0f}, false, false},
        {"NaN channel", {kNaN, 0.5f, 0.5f}, false, false},
        {"infinite channel", {kInf, 0.5f, 0.5f}, false, false},
        {"negative infinite channel (read as 0)", {-kInf, 0.1f, 0.1f}, true, true},
        {"opposite infinite channels", {kInf, -kInf, 0.0f}, false, false},
        {"luminance overflowing when scaled", {1e35f, 1e35f, 1e35f}, false, false},
        {"negative red alone", {-0.01f, 0.0f, 0.0f}, false, false},
        {"negative blue beside positive red", {1e-4f, -1e-5f, -1e-4f}, true, true},
        {"tiny positive", {0.0f, 1e-30f, 0.0f}, true, true},
    };
    // Brighter than each valid unusual pixel in the table, so when that pixel is valid it is also
    // the minimum.
    const float background = 0.25f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = MakeImage(
            10, 10, [&](int32_t x, int32_t y) { return x == 3 && y == 4 ? c.pixel : Gray(background); });
        const FullRun full = RunFull(samples, 10, 10, 0);
        const FullRun preview = RunPreview(samples, 10, 10, 10, 10);
        for (const auto* run : {&full, &preview}) {
            const bool valid = run == &full ? c.validInFull : c.validInPreview;
            SCOPED_TRACE(run == &full ? "full" : "preview");
            EXPECT_EQ(run->result, valid ? 0 : 1);
            // The darkest valid case, green 1e-30, has a logarithm of about -59, so anything near
            // -1000 would be a placeholder and not a real luminance.
            for (float v : run->out) ASSERT_TRUE(std::isfinite(v) && v > -1000.0f) << v;
            // Row 4, column 3 is the unusual pixel; both outputs are 10 wide here, so one index
            // serves both.
            const float entry = run->out[4 * 10 + 3];
            if (valid) {
                EXPECT_LE(run->stats.minLuminance, ScaledGray(background));
                EXPECT_NEAR(entry, std::log(double(run->stats.minLuminance)), 1e-6);
            } else {
                // Replaced by the log of the smallest valid luminance, and left out of every statistic.
                EXPECT_EQ(entry, float(std::log(double(run->stats.minLuminance))));
                EXPECT_FLOAT_EQ(run->stats.minLuminance, float(ScaledGray(background)));
                EXPECT_FLOAT_EQ(run->stats.meanLuminance, float(ScaledGray(background)));
                // With the unusual pixel left out only equal background pixels remain, so the
                // maximum equals the mean.
                EXPECT_FLOAT_EQ(run->stats.maxRatio, 1.0f);
            }
        }
    }
}

// A negative sample is read as 0 in both variants: it neither lowers nor raises the luminance of the rest.
TEST(ExtractLogLuminance, NegativeSamplesCountAsZero) {
    // Green at -0.3 on the diagonal would outweigh even the brightest red, 0.2, and make the
    // luminance negative. A zero result for this image therefore shows that the sample was
    // clamped. Red is at least 0.02 everywhere, which keeps each pixel valid.
    const auto negative = MakeImage(10, 10, [](int32_t x, int32_t y) {
        return Rgb{0.02f * float(x + 1), x == y ? -0.3f : 0.1f, (x + y) % 3 == 0 ? -1e-5f : 0.05f};
    });
    const auto clamped = MakeImage(10, 10, [](int32_t x, int32_t y) {
        return Rgb{0.02f * float(x + 1), x == y ? 0.0f : 0.1f, (x + y) % 3 == 0 ? 0.0f : 0.05f};
    });
    const FullRun full[2] = {RunFull(negative, 10, 10, 2), RunFull(clamped, 10, 10, 2)};
    const FullRun preview[2] = {RunPreview(negative, 10, 10, 10, 10), RunPreview(clamped, 10, 10, 10, 10)};
    // Each array decays to a pointer, so pair[0] is the run on negative samples and pair[1] the
    // run on the same image with zeros in their place.
    for (const FullRun* pair : {full, preview}) {
        EXPECT_EQ(pair[0].result, 0);
        EXPECT_EQ(pair[0].stats.minLuminance, pair[1].stats.minLuminance);
        EXPECT_EQ(pair[0].stats.meanLuminance, pair[1].stats.meanLuminance);
        // Exact equality of the whole output, margins included. A leftover NaN in either vector
        // would also fail it.
        EXPECT_EQ(pair[0].out, pair[1].out);
    }
}

TEST(ExtractLogLuminance, NoValidPixel) {
    const auto samples = MakeImage(12, 10, [](int32_t, int32_t) { return Gray(0.0f); });
    for (const FullRun& run : {RunFull(samples, 12, 10, 3), RunPreview(samples, 12, 10, 12, 10)}) {
        // 12 x 10 image pixels; the margin of 3 makes the full output 18 wide but must not raise
        // the count.
        EXPECT_EQ(run.result, 120);
        EXPECT_EQ(run.stats.meanLuminance, 0.0f);
        EXPECT_EQ(run.stats.maxRatio, 0.0f);
        // With no valid pixel the minimum keeps its starting value of 1e9, and its logarithm,
        // about 20.7233, fills the output. Mean and ratio are 0, so no division by an empty count
        // shows through.
        EXPECT_EQ(run.stats.minLuminance, 1e9f);
        for (float v : run.out) ASSERT_NEAR(v, 20.7233, 1e-4);
    }
}

TEST(ExtractLogLuminance, StatisticsOfKnownPixels) {
    // Column x of every row has grey 2^(x - 5): one white column, the rest spread over ten stops.
    const auto samples = MakeImage(10, 10, [](int32_t x, int32_t) { return Gray(std::ldexp(1.0f, x - 5)); });
    double mean = 0.0;
    // Each column holds 10 of the 100 pixels, so the mean over the image is the mean over one row.
    // The luminances run from 1024 to 524288, giving a mean near 104755 and a ratio near 5.005.
    for (int32_t x = 0; x < 10; ++x) mean += float(ScaledGray(std::ldexp(1.0f, x - 5))) / 10.0;
    for (const FullRun& run : {RunFull(samples, 10, 10, 0), RunPreview(samples, 10, 10, 10, 10)}) {
        EXPECT_EQ(run.result, 0);
        EXPECT_NEAR(run.stats.meanLuminance, mean, mean * 1e-7);
        EXPECT_NEAR(run.stats.maxRatio, ScaledGray(16.0f) / mean, 1e-5);
        EXPECT_NEAR(run.stats.minLuminance, 1024.0, 1e-3);
        // Column 5 has grey 1, whose scaled luminance is 32768, and the logarithm of that is about
        // 10.397.
        EXPECT_NEAR(run.out[5], 10.397, 0.0005) << "white";
        for (int32_t i = 0; i < 100; ++i)
            ASSERT_NEAR(run.out[i], std::log(ScaledGray(std::ldexp(1.0f, i % 10 - 5))), 1e-5);
        // The other statistics belong to later stages and stay as the caller left them.
        EXPECT_EQ(run.stats.logMidTone, 0.0f);
        EXPECT_EQ(run.stats.channelFloors[2], 0.0f);
    }
}

TEST(ExtractLogLuminance, SixteenBitSamplesAreNeverInvalid) {
    std::vector<float> lut(65537, 0.0f);
    BuildLinearizationLut(0, 65536, lut.data());
    const int32_t width = 10, height = 10;
    // All samples start at 0. They read table entry 0, which is small but positive, so even black
    // pixels have a finite logarithm and the invalid count stays 0.
    std::vector<uint16_t> samples(size_t(width) * height * 3, 0);
    for (size_t i = 0; i < 3; ++i) samples[i] = 32768;  // one white pixel
    std::vector<float> full(100), preview(100);
    LuminanceStats fullStats{}, previewStats{};
    EXPECT_EQ(ExtractLogLuminance(kDepth16, width, height, width, height, 3, 0, fullStats, samples.data(),
                                  lut.data(), full.data()),
              0);
    EXPECT_EQ(ExtractPreviewLogLuminance(kDepth16, width, height, width, height, width, height, 3,
                                         previewStats, samples.data(), lut.data(), preview.data()),
              0);
    // Table values are used without the factor 32768 that float samples get, so black is the sum
    // of the weights times about 1.66e-6. The cast makes the sum run in double.
    const double black = (0.2126f + double(0.7152f) + 0.0722f) * lut[1];
    for (const auto& [out, stats] : {std::pair{&full, &fullStats}, std::pair{&preview, &previewStats}}) {
        EXPECT_NEAR((*out)[0], std::log(double(lut[32768])), 1e-6) << "white, through the table, unscaled";
        EXPECT_NEAR((*out)[1], std::log(black), 1e-5);
        EXPECT_NEAR(stats->minLuminance, black, 1e-12);
        // One white pixel and 99 black ones out of 100, so the mean is close to 14263.1 / 100.
        EXPECT_NEAR(stats->meanLuminance, (lut[32768] + 99 * black) / 100, 1e-4);
    }
}

TEST(ExtractPreviewLogLuminance, NearestNeighbourSampling) {
    // The source index is the preview index times image size / preview size, rounded with ties
    // going down. At 768 to 512 the step is 1.5, so column 3 reads 4.5, giving 4, and column 511
    // reads 766.5, giving 766. At 1000 to 512 the step is 1.953125, so column 1 gives 2, which
    // plain truncation would miss.
    const struct {
        int32_t imageWidth, imageHeight, previewWidth, previewHeight;
        std::vector<std::pair<int32_t, int32_t>> columns;  // preview column -> source column
        std::vector<std::pair<int32_t, int32_t>> rows;     // preview row -> source row
    } cases[] = {
        {768, 12, 512, 12, {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {511, 766}}, {{0, 0}, {11, 11}}},
        {1000, 15, 512, 10, {{1, 2}, {256, 500}, {511, 998}}, {{1, 1}, {3, 4}, {9, 13}}},
        {20, 1000, 10, 512, {{1, 2}, {9, 18}}, {{1, 2}, {256, 500}, {511, 998}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.imageWidth << " x " << c.imageHeight);
        // Values increase by 1/4096 from pixel to pixel across the whole image, so each source
        // position can be told apart.
        const auto samples = MakeImage(c.imageWidth, c.imageHeight, [&](int32_t x, int32_t y) {
            return Gray((1 + x + c.imageWidth * y) / 4096.0f);
        });
        // The full run without margins acts as the reference: its entry at a source position is
        // what the preview must reproduce exactly.
        const FullRun full = RunFull(samples, c.imageWidth, c.imageHeight, 0);
        const FullRun preview =
            RunPreview(samples, c.imageWidth, c.imageHeight, c.previewWidth, c.previewHeight);
        ASSERT_EQ(preview.result, 0);
        for (const auto& [row, sourceRow] : c.rows) {
            for (const auto& [column, sourceColumn] : c.columns) {
                EXPECT_EQ(preview.out[row * c.previewWidth + column],
                          full.out[sourceRow * c.imageWidth + sourceColumn])
                    << "preview (" << column << ", " << row << ")";
            }
        }
    }
}

TEST(ExtractPreviewLogLuminance, SizeBelowTenIsRefusedUntouched) {
    const auto samples = MakeImage(20, 20, [](int32_t, int32_t) { return Gray(0.5f); });
    // Each case breaks the limit in one dimension only, of either the preview or the image,
    // including zero and negative sizes, so each check is exercised by itself.
    const struct {
        int32_t imageWidth, imageHeight, previewWidth, previewHeight;
    } cases[] = {{20, 20, 10, 9}, {20, 20, 9, 10}, {9, 20, 10, 10},
                 {20, 9, 10, 10}, {20, 20, 0, 10}, {20, 20, 10, -5}};
    for (const auto& c : cases) {
        // The sentinel 7 and the distinct statistics below reveal any write made before the sizes
        // are checked. The refusal returns -1, which cannot be confused with a count of invalid
        // pixels.
        std::vector<float> out(400, 7.0f);
        LuminanceStats stats{1, 2, 3, 4, 5, 6, {7, 8, 9}};
        EXPECT_EQ(ExtractPreviewLogLuminance(kDepthFloat32, c.imageWidth, c.imageHeight, c.previewWidth,
                                             c.previewHeight, c.previewWidth, c.previewHeight, 3, stats,
                                             samples.data(), nullptr, out.data()),
                  -1);
        for (float v : out) ASSERT_EQ(v, 7.0f);
        EXPECT_EQ(stats.meanLuminance, 1.0f);
        EXPECT_EQ(stats.maxRatio, 2.0f);
        EXPECT_EQ(stats.minLuminance, 3.0f);
    }
}

}  // namespace
