/*
 * Checks how settings pass between three forms: an array of doubles indexed by setting, typed
 * optional SettingValues, and a StoredValues block of bytes, and checks the size picked for a
 * preview. ValuesFromArguments and RestoreValues report refusal by returning false and must then
 * leave the caller's values as they were. The tests therefore fill the target with defaults before
 * a refused call and compare it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/gimp/plugin_settings.h"

namespace {

using namespace gimp;
using tonemap::DefaultValues;

std::array<double, kSettingCount> DefaultArguments() {
    return ArgumentsFromValues(DefaultValues(32));
}

TEST(GimpArguments, DefaultsGiveTheModulesFirstRunValues) {
    SettingValues values;
    std::string error;
    ASSERT_TRUE(ValuesFromArguments(ArgumentsFromValues(DefaultValues(16)), values, error)) << error;
    EXPECT_EQ(values, DefaultValues(16));
    // `values` still holds the result of the 16 call, so this one must replace it completely.
    ASSERT_TRUE(ValuesFromArguments(DefaultArguments(), values, error)) << error;
    EXPECT_EQ(values, DefaultValues(32));
    // Integer settings become integers, the clips and the gamma doubles, as the descriptor has them.
    EXPECT_TRUE(std::holds_alternative<int32_t>(*values[tonemap::kStrength]));
    EXPECT_TRUE(std::holds_alternative<double>(*values[tonemap::kWhiteClip]));
}

TEST(GimpArguments, ValuesOutsideTheDialogsRangesAreRefusedByName) {
    // NaN compares false with both ends of a range, so a plain "below low or above high" test
    // would let it pass.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int index;
        double value;
        // Only a part of the error has to match; the longer entries also pin the setting's name
        // and how the number is printed.
        const char* message;
    } cases[] = {
        {tonemap::kStrength, 101, "strength 101 is outside 0..100"},
        {tonemap::kStrength, -1, "is outside 0..100"},
        {tonemap::kLuminosity, 10.5, "luminosity 10.5 is outside -10..10"},
        {tonemap::kLightSmoothing, 3, "is outside -2..2"},
        {tonemap::kLightSmoothing, 0.5, "light-smoothing must be a whole number -2..2"},
        {tonemap::kWhiteClip, 10.001, "is outside 0.000..10.000"},
        {tonemap::kGamma, 0.49, "gamma 0.49 is outside 0.50..2.00"},
        {tonemap::kGamma, nan, "is outside 0.50..2.00"},
        {tonemap::kWrap360, 2, "wrap360 2 is outside 0..1"},
    };
    for (const auto& c : cases) {
        // Fresh defaults for each case leave the changed setting as the sole reason to refuse.
        std::array<double, kSettingCount> arguments = DefaultArguments();
        arguments[c.index] = c.value;
        SettingValues values = DefaultValues(16);
        std::string error;
        EXPECT_FALSE(ValuesFromArguments(arguments, values, error)) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(values, DefaultValues(16)) << "values changed by a refused call: " << c.message;
    }
}

TEST(GimpArguments, RangeEndsAreAccepted) {
    std::array<double, kSettingCount> low{}, high{};
    for (int i = 0; i < kSettingCount; ++i) {
        // Light smoothing is offered here as -2..2, so its ends are written out instead of read
        // from the settings table.
        low[i] = i == tonemap::kLightSmoothing ? -2 : tonemap::Settings()[i].low;
        high[i] = i == tonemap::kLightSmoothing ? 2 : tonemap::Settings()[i].high;
    }
    SettingValues values;
    std::string error;
    EXPECT_TRUE(ValuesFromArguments(low, values, error)) << error;
    EXPECT_TRUE(ValuesFromArguments(high, values, error)) << error;
    // Compared exactly: turning doubles into integer settings and back must lose nothing.
    EXPECT_EQ(ArgumentsFromValues(values), high);
}

TEST(GimpStoredValues, RoundTripAndRefusalOfForeignBytes) {
    std::array<double, kSettingCount> busy = {55, 60, 3, -1, 4, 5, 0.5, 0.1, 1.3, 2, -3, 4, 20, 30, 10, 1};
    SettingValues values;
    std::string error;
    ASSERT_TRUE(ValuesFromArguments(busy, values, error)) << error;
    const StoredValues stored = StoreValues(values);

    // Starts from the defaults, so that matching `values` has to come from the stored bytes.
    SettingValues back = DefaultValues(32);
    ASSERT_TRUE(RestoreValues(&stored, sizeof stored, back));
    EXPECT_EQ(back, values);

    // Another size, another layout's mark, or a value no dialog offers leave the values alone.
    StoredValues foreign = stored;
    // One flipped bit is enough to make the mark a different one, while the size stays right.
    foreign.magic ^= 1;
    StoredValues outside = stored;
    // Size and mark are both valid here, so only a check of the value itself can refuse the block.
    outside.values[tonemap::kSaturation] = 200;
    const struct {
        const void* bytes;
        size_t size;
    } refused[] = {{&stored, sizeof stored - 1},
                   {nullptr, sizeof stored},
                   {&foreign, sizeof foreign},
                   {&outside, sizeof outside}};
    for (const auto& r : refused) {
        SettingValues kept = DefaultValues(32);
        EXPECT_FALSE(RestoreValues(r.bytes, r.size, kept));
        EXPECT_EQ(kept, DefaultValues(32));
    }
}

// The box sets the scale unless that takes the short side below 100. For 4000 x 500 in 400,
// fitting gives 400 x 50, so the height is held at 100 and the width becomes 800, beyond the box.
// For 120 x 4000 the width is held at 100 and the height is 4000 * 100 / 120, cut to 3333.
TEST(GimpPreview, TheWholeAreaFitsTheBoxAndStaysLargeEnoughForTheFilter) {
    const struct {
        int width, height, box;
        PreviewSize want;
    } cases[] = {
        {6000, 3000, 400, {400, 200}},  // reduced to the box
        {3000, 6000, 400, {200, 400}},
        {300, 200, 400, {300, 200}},   // never enlarged
        {4000, 500, 400, {800, 100}},  // a strip keeps the filter's 100 pixels across
        {120, 4000, 400, {100, 3333}},
        {80, 4000, 400, {8, 400}},  // too thin for the filter anyway: the box decides
        {0, 100, 400, {0, 0}},
    };
    for (const auto& c : cases) {
        const PreviewSize got = PreviewSizeFor(c.width, c.height, c.box);
        EXPECT_EQ(got.width, c.want.width) << c.width << " x " << c.height;
        EXPECT_EQ(got.height, c.want.height) << c.width << " x " << c.height;
    }
}

}  // namespace
