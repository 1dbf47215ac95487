// Every setting of the table through each form it takes (slider position, stored field, descriptor value,
// settings-file text, command-line option) and back, as the table declares it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "params/settings_table.h"
#include "settings/settings_mapping.h"
#include "settings/xmp_settings.h"

using params::kSettings;
using params::SettingInfo;

namespace {

// Stored values worth trying for a setting: both ends, the defaults and a few inside.
std::vector<int32_t> Samples(const SettingInfo& s) {
    std::vector<int32_t> v = {s.low,     s.high, s.defaultFloat, s.default16, s.low + (s.high - s.low) / 3,
                              s.high - 1};
    if (s.high - s.low <= 200)
        for (int32_t x = s.low; x <= s.high; ++x) v.push_back(x);
    else
        for (int32_t x = s.low; x <= s.high; x += 997) v.push_back(x);
    return v;
}

std::string Name(const SettingInfo& s) {
    return s.field;
}

TEST(SettingsTable, EveryFormIsDeclaredOnceAndConsistently) {
    std::vector<uint32_t> keys;
    std::vector<int> xmpIndices, controls;
    for (const SettingInfo& s : kSettings) {
        SCOPED_TRACE(Name(s));
        for (uint32_t k : keys) EXPECT_NE(k, s.key);
        keys.push_back(s.key);
        EXPECT_LE(s.low, s.high);
        EXPECT_TRUE(s.defaultFloat >= s.low && s.defaultFloat <= s.high);
        EXPECT_TRUE(s.default16 >= s.low && s.default16 <= s.high);
        if (s.xmpIndex >= 0) {
            for (int i : xmpIndices) EXPECT_NE(i, s.xmpIndex);
            xmpIndices.push_back(s.xmpIndex);
        }
        for (int c : controls) EXPECT_NE(c, s.controlId);
        controls.push_back(s.controlId);
        EXPECT_EQ(s.member == nullptr, s.descriptor == params::DescriptorForm::kFlag);
        EXPECT_NE(s.option, nullptr);
    }
    EXPECT_EQ(xmpIndices.size(), size_t(kXmpSettingsCount));
    // The flag is the last key, so that a reader stopping at it has read the fifteen values.
    EXPECT_EQ(kSettings[params::kSettingCount - 1].key, params::FourChar("W360"));
}

// Worked values of each conversion, so that the table's forms are checked against known numbers and not
// against themselves.
TEST(SettingsTable, ConversionsGiveTheKnownValues) {
    const SettingInfo& luminosity = *params::FindByMember(&ToneMappingParameters::luminosity);
    const SettingInfo& white = *params::FindByMember(&ToneMappingParameters::whitePoint);
    const SettingInfo& gamma = *params::FindByMember(&ToneMappingParameters::gamma);
    const SettingInfo& smoothing = *params::FindByMember(&ToneMappingParameters::lightSmoothing);
    const SettingInfo& micro = *params::FindByMember(&ToneMappingParameters::microcontrast);
    EXPECT_EQ(params::IntegerToDescriptor(luminosity, 13), 3);
    EXPECT_EQ(params::IntegerFromDescriptor(luminosity, -10), 0);
    EXPECT_DOUBLE_EQ(params::FloatToDescriptor(white, 5000), 0.25);
    EXPECT_DOUBLE_EQ(params::FloatToDescriptor(gamma, 0), 2.0);
    EXPECT_DOUBLE_EQ(params::FloatToDescriptor(gamma, 100), 0.5);
    EXPECT_DOUBLE_EQ(params::DescriptorLow(gamma), 0.5);
    EXPECT_DOUBLE_EQ(params::DescriptorHigh(white), 10.0);
    EXPECT_EQ(params::XmpFromField(smoothing, 2), 0);   // "Very High"
    EXPECT_EQ(params::XmpFromField(smoothing, -2), 4);  // "Very Low"
    EXPECT_EQ(params::XmpFromField(luminosity, 0), -10);
    EXPECT_EQ(params::PositionFromValue(micro, -10), 0);
    EXPECT_EQ(params::SliderMaximum(micro), 20);
    EXPECT_EQ(params::ClipFromSlider(white, 30), 5000);  // the default white point stands at 30
    EXPECT_EQ(params::SliderFromClip(white, 5000), 30);
    EXPECT_EQ(params::ClipFromSlider(white, 100), 200000);
    EXPECT_EQ(params::CompressionLevel(20), 13);
    EXPECT_FLOAT_EQ(params::SmoothingOffset(12), 0.8333f);
}

// The text beside a slider is the shown value of the row's range and offset, whatever they are: a signed
// slider over -20..20 shows -20 at its left end, as does one that stores 0..40 with an offset of 20.
TEST(SettingsTable, SliderTextsShowTheShownValue) {
    const SettingInfo& luminosity = *params::FindByMember(&ToneMappingParameters::luminosity);
    const SettingInfo& micro = *params::FindByMember(&ToneMappingParameters::microcontrast);
    SettingInfo wide = micro;
    wide.low = -20, wide.high = 20;
    SettingInfo shifted = luminosity;
    shifted.high = 40, shifted.shownOffset = 20;
    const struct {
        const SettingInfo& row;
        int32_t position;
        const char* text;
    } cases[] = {
        {luminosity, 0, "-10"},
        {luminosity, 10, "0"},
        {luminosity, 20, "+10"},
        {micro, 0, "-10"},
        {micro, 13, "+3"},
        {wide, 0, "-20"},
        {wide, 40, "+20"},
        {shifted, 0, "-20"},
        {shifted, 25, "+5"},
        {*params::FindByMember(&ToneMappingParameters::strength), 70, "70"},
        {*params::FindByMember(&ToneMappingParameters::whitePoint), 30, "0.250"},
        {*params::FindByMember(&ToneMappingParameters::gamma), 0, "2.00"},
        {*params::FindByMember(&ToneMappingParameters::gamma), 75, "0.71"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(params::SliderValueText(c.row, c.position), c.text) << c.row.field << " at " << c.position;
}

TEST(SettingsTable, StoredValuesRoundTripThroughTheDescriptor) {
    for (const SettingInfo& s : kSettings) {
        SCOPED_TRACE(Name(s));
        for (const int32_t v : Samples(s)) {
            SCOPED_TRACE(v);
            ToneMappingParameters p{};
            params::Store(p, s, v);
            const int32_t stored = params::Stored(p, s);
            if (params::DescriptorIsFloat(s)) {
                int32_t back = -12345;
                ASSERT_TRUE(params::FloatFromDescriptor(s, params::FloatToDescriptor(s, stored), back));
                EXPECT_EQ(back, stored);
            } else {
                EXPECT_EQ(params::IntegerFromDescriptor(s, params::IntegerToDescriptor(s, stored)), stored);
            }
            // Every stored value inside the range is a descriptor value inside the shown range.
            const double d = params::DescriptorIsFloat(s) ? params::FloatToDescriptor(s, stored)
                                                          : params::IntegerToDescriptor(s, stored);
            EXPECT_GE(d, params::DescriptorLow(s));
            EXPECT_LE(d, params::DescriptorHigh(s));
        }
    }
}

TEST(SettingsTable, SliderPositionsRoundTrip) {
    for (const SettingInfo& s : kSettings) {
        if (s.control != params::Control::kLinearSlider && s.control != params::Control::kClipSlider)
            continue;
        SCOPED_TRACE(Name(s));
        int32_t previous = s.low - 1;
        for (int32_t position = 0; position <= params::SliderMaximum(s); ++position) {
            const int32_t value = params::ValueFromPosition(s, position);
            EXPECT_TRUE(value >= s.low && value <= s.high) << position;
            EXPECT_GE(value, previous) << position;
            previous = value;
            // Position 1 of a clip slider is below half a raw step and gives 0, as position 0 does.
            if (s.control == params::Control::kClipSlider && position == 1)
                EXPECT_EQ(value, 0);
            else
                EXPECT_EQ(params::PositionFromValue(s, value), position);
        }
        if (s.control == params::Control::kLinearSlider) {
            for (const int32_t v : Samples(s))
                EXPECT_EQ(params::ValueFromPosition(s, params::PositionFromValue(s, v)), v);
        }
    }
}

TEST(SettingsTable, StoredValuesRoundTripThroughTheSettingsFileText) {
    for (const SettingInfo& s : kSettings) {
        if (s.xmpIndex < 0) continue;
        SCOPED_TRACE(Name(s));
        for (const int32_t v : Samples(s)) {
            SCOPED_TRACE(v);
            ToneMappingParameters p{};
            params::SetDefaults(p, false);
            params::Store(p, s, v);
            const std::string text =
                FormatXmpSettings(kXmpMethodGradientDomain, XmpSettingsFromParameters(p));
            ASSERT_NE(text.find(std::string("<vkrs:") + s.xmpElement + ">"), std::string::npos);
            XmpSettings read{};
            ASSERT_GT(ReadXmpSettingsFromBuffer(text.data(), text.size(), kXmpMethodGradientDomain, read), 0);
            ToneMappingParameters back{};
            ApplyXmpSettings(read, back);
            EXPECT_EQ(params::Stored(back, s), v);
        }
    }
}

#ifdef TM_TONEMAP
// The command line takes the shown (descriptor) values; the settings it hands on come back from the preset it
// writes as the stored values they stand for.
TEST(SettingsTable, CommandLineOptionsReachTheStoredValues) {
    const char* const kWords[5] = {"very-low", "low", "medium", "high", "very-high"};
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tm_settings_table";
    std::filesystem::create_directories(dir);
    // Three sets of values: every setting at its low end, at its high end, one step inside the low end.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ToneMappingParameters expected{};
        std::string command = std::string(TM_TONEMAP) + " -q";
        for (const SettingInfo& s : kSettings) {
            if (s.member == nullptr) continue;  // the flag is not in settings files
            const int32_t v = round == 0 ? s.low : round == 1 ? s.high : s.low + 1;
            params::Store(expected, s, v);
            char value[64];
            if (s.control == params::Control::kButtons)
                std::snprintf(value, sizeof value, "%s", kWords[v + 2]);
            else if (params::DescriptorIsFloat(s))
                std::snprintf(value, sizeof value, "%.17g", params::FloatToDescriptor(s, v));
            else
                std::snprintf(value, sizeof value, "%d", int(params::IntegerToDescriptor(s, v)));
            command += std::string(" --") + s.option + " " + value;
        }
        const std::filesystem::path preset = dir / ("round" + std::to_string(round) + ".xmp");
        command += " --save-preset " + preset.string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ToneMappingParameters back{};
        ASSERT_GT(LoadSettingsFile(preset, back), 0);
        for (const SettingInfo& s : kSettings) {
            if (s.member == nullptr) continue;
            const int32_t want = expected.*s.member, got = back.*s.member;
            EXPECT_EQ(got, want) << s.option;
        }
    }
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
