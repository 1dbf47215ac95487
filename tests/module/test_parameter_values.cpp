// Values the module derives from the parameter block for the engine, and the descriptor conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "module/defaults.h"
#include "module/scripting.h"
#include "params/descriptor_values.h"

// Pins the numbers derived from the tone mapping parameters and the conversions between integer
// fields and descriptor doubles. The first tests check single derived values and then whole
// parameter blocks, which are filled by position through SetAdjustable and read back through
// GetAdjustable. The later tests cover conversion from descriptors: rejected input, saturation,
// fixed anchor points and finally a full round trip. Each test builds its own data, so they can
// run in any order.
TEST(EngineValues, CompressionLevelForEveryLuminosity) {
    const int32_t expected[21] = {1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 7, 7, 8, 8, 9, 10, 10, 11, 11, 12, 13};
    for (int32_t l = 0; l <= 20; ++l)
        EXPECT_EQ(params::CompressionLevel(l), expected[l]) << "luminosity " << l;
}

// The slope changes after 11: up to there each step adds 1/15 (3 gives 0.2), beyond it 0.1 (12 to
// 30 adds 1.8). EXPECT_FLOAT_EQ allows only 4 ULPs, so 0.8333 is meant to four digits and 5/6
// would fail.
TEST(EngineValues, SmoothingOffsetBothSidesOfEleven) {
    const struct {
        int32_t microSmoothing;
        float offset;
    } cases[] = {{0, 0.0f}, {3, 0.2f}, {11, static_cast<float>(11 / 15.0)}, {12, 0.8333f}, {30, 2.6333f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(params::SmoothingOffset(c.microSmoothing), c.offset) << c.microSmoothing;
}

TEST(EngineValues, OutputGammaByDepth) {
    EXPECT_EQ(OutputGamma(kDepthFloat32), 2.2);
    EXPECT_EQ(OutputGamma(kDepth16), 1.0);
}

TEST(EngineValues, ClampLimitsOnlyOutOfRangeValues) {
    ToneMappingParameters p{};
    SetParameterDefaults(p, 0);
    const AdjustableValues defaults = GetAdjustable(p);
    EXPECT_EQ(GetAdjustable(ClampToRanges(p)), defaults);

    const int32_t big = std::numeric_limits<int32_t>::max(), small = std::numeric_limits<int32_t>::min();
    // Even positions get the largest int32 and odd ones the smallest, matching the parity test in
    // the loop below.
    SetAdjustable(p,
                  {big, small, big, small, big, small, big, small, big, small, big, small, big, small, big});
    // Each field ends at its own row's limit, so a range changes in the row alone.
    AdjustableValues expected{};
    for (int i = 0; i < kAdjustableFieldCount; ++i) {
        const params::SettingInfo* row = params::FindByMember(params::kAdjustableFields[i]);
        // ASSERT rather than EXPECT, because row is dereferenced next.
        ASSERT_NE(row, nullptr);
        expected[i] = i % 2 == 0 ? row->high : row->low;
    }
    EXPECT_EQ(GetAdjustable(ClampToRanges(p)), expected);
}

TEST(EngineValues, RenderSettingsCarryRawValues) {
    ToneMappingParameters p{};
    // Position i holds i + 1, all distinct, so a swapped field shows up: strength at index 1 must
    // come out as 2.
    SetAdjustable(p, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const RenderSettings expected = {.strength = 2,
                                     .colorSaturation = 3,
                                     .whitePoint = 4,
                                     .blackPoint = 5,
                                     .gamma = 6,
                                     .highlightsSmoothing = 13,
                                     .shadowsSmoothing = 14,
                                     .shadowsClipping = 15,
                                     .colorTemperature = 10,
                                     .saturationHighlights = 11,
                                     .saturationShadows = 12};
    EXPECT_EQ(RenderSettingsOf(p), expected);
}

TEST(DescriptorConversions, ValuesWithoutFiniteConversionLeaveTheField) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double v : {0.0, -1.0, nan, -inf}) {
        // 77 is a marker: a rejected value must return false and also leave the caller's field
        // unwritten.
        int32_t field = 77;
        EXPECT_FALSE(GammaFromDescriptor(v, field)) << v;
        EXPECT_EQ(field, 77);
    }
    int32_t field = 77;
    EXPECT_FALSE(ClipFromDescriptor(nan, field));
    EXPECT_EQ(field, 77);
}

TEST(DescriptorConversions, LargeValuesSaturate) {
    const struct {
        double value;
        int32_t field;
    } clips[] = {{1.5, 30000},
                 {1e12, std::numeric_limits<int32_t>::max()},
                 {-1e12, std::numeric_limits<int32_t>::min()},
                 {std::numeric_limits<double>::infinity(), std::numeric_limits<int32_t>::max()},
                 {-0.00004, 0}};
    for (const auto& c : clips) {
        int32_t field = 77;
        EXPECT_TRUE(ClipFromDescriptor(c.value, field)) << c.value;
        EXPECT_EQ(field, c.field) << c.value;
    }
}

TEST(DescriptorConversions, GammaAndClipAnchors) {
    const struct {
        double value;
        int32_t field;
    } gammas[] = {{2.0, 0}, {1.0, 50}, {0.5, 100}, {0.35, 125}, {1.3, 31}};
    for (const auto& g : gammas) {
        int32_t field = -1;
        EXPECT_TRUE(GammaFromDescriptor(g.value, field));
        EXPECT_EQ(field, g.field) << g.value;
    }
    int32_t field = -1;
    EXPECT_TRUE(ClipFromDescriptor(0.25, field));
    EXPECT_EQ(field, 5000);
    EXPECT_TRUE(ClipFromDescriptor(0.123456789, field));  // a real fraction still truncates
    EXPECT_EQ(field, 2469);
}

// The values the module writes come back as the same fields: a save and a load change nothing.
TEST(DescriptorConversions, WrittenValuesReadBackUnchanged) {
    for (int32_t g = -200; g <= 300; ++g) {
        // Lies outside the tested range, so a field left unwritten cannot pass as a match.
        int32_t field = 12345;
        ASSERT_TRUE(GammaFromDescriptor(GammaToDescriptor(g), field));
        EXPECT_EQ(field, g);
    }
    for (int32_t c = 0; c <= 200000; ++c) {
        int32_t field = -1;
        ASSERT_TRUE(ClipFromDescriptor(ClipToDescriptor(c), field));
        // Stops at the first mismatch instead of reporting up to 200001 of them.
        ASSERT_EQ(field, c);
    }
}
