// Saving and loading the parameter block through settings files.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "settings/settings_mapping.h"
#include "settings_test_support.h"

using namespace settings_test;

namespace {

ToneMappingParameters Defaults(int32_t strength) {
    ToneMappingParameters p{};
    p.luminosity = 10;
    p.strength = strength;
    p.colorSaturation = 46;
    p.whitePoint = 5000;
    p.blackPoint = 0;
    p.gamma = 50;
    p.lightSmoothing = 1;
    p.showToneMapped = true;
    p.originalStale512 = p.originalStale768 = p.originalStale1024 = true;
    return p;
}

struct Flags {
    bool wrap360, showToneMapped, restoreToneMapped, stale512, stale768, stale1024;
    bool operator==(const Flags&) const = default;
};
Flags FlagsOf(const ToneMappingParameters& p) {
    return {p.wrap360,          p.showToneMapped,   p.restoreToneMapped,
            p.originalStale512, p.originalStale768, p.originalStale1024};
}

TEST(SettingsMapping, SavesTheDefaultsExactly) {
    ScratchDir dir;
    const fs::path path = dir.path / "ToneMappingSettings.xmp";
    ASSERT_EQ(SaveSettingsFile(path, Defaults(70)), kXmpWriteOk);
    EXPECT_EQ(ReadBytes(path), ReadBytes(Fixture("expected_defaults.xmp")));

    ASSERT_EQ(SaveSettingsFile(path, Defaults(40)), kXmpWriteOk);
    EXPECT_NE(ReadBytes(path).find("\n  <vkrs:Strength>40</vkrs:Strength>\n"), std::string::npos);
}

// Parameters in their dialog ranges, different from one i to the next.
ToneMappingParameters Varied(int32_t i) {
    ToneMappingParameters p{};
    p.luminosity = i % 21;
    p.strength = i % 101;
    p.colorSaturation = (i * 7) % 101;
    p.whitePoint = i;
    p.blackPoint = 200000 - i;
    p.gamma = (i * 3) % 101;
    p.microcontrast = (i * 5) % 21 - 10;
    p.lightSmoothing = i % 5 - 2;
    p.microSmoothing = i % 31;
    p.colorTemperature = (i * 11) % 21 - 10;
    p.saturationHighlights = (i * 13) % 21 - 10;
    p.saturationShadows = (i * 17) % 21 - 10;
    p.highlightsSmoothing = (i * 19) % 101;
    p.shadowsSmoothing = (i * 23) % 101;
    p.shadowsClipping = (i * 29) % 101;
    return p;
}

// Empty when every field came back exactly, else the fields that did not.
std::string RoundTripDifference(const ToneMappingParameters& saved, const ToneMappingParameters& loaded) {
    const AdjustableValues a = GetAdjustable(saved), b = GetAdjustable(loaded);
    std::string diff;
    for (int k = 0; k < kAdjustableFieldCount; ++k) {
        if (b[k] != a[k])
            diff += "field " + std::to_string(k) + ": " + std::to_string(a[k]) + " -> " +
                    std::to_string(b[k]) + "; ";
    }
    return diff;
}

TEST(SettingsMapping, RoundTripThroughAFile) {
    ScratchDir dir;
    const fs::path path = dir.path / "settings.xmp";
    for (const int32_t i : {0, 1, 17, 99999, 123457, 200000}) {
        SCOPED_TRACE(i);
        const ToneMappingParameters saved = Varied(i);
        ASSERT_EQ(SaveSettingsFile(path, saved), kXmpWriteOk);
        ToneMappingParameters loaded{};
        loaded.wrap360 = loaded.restoreToneMapped = true;
        const Flags flags = FlagsOf(loaded);
        ASSERT_GT(LoadSettingsFile(path, loaded), 0);
        EXPECT_EQ(RoundTripDifference(saved, loaded), "");
        EXPECT_EQ(FlagsOf(loaded), flags);
    }
}

// White and black points across the slider range; with a stride prime to 5, 21, 31 and 101 every value
// of the other fields comes by as well.
TEST(SettingsMapping, RoundTripOverTheRanges) {
    for (int32_t i = 0; i <= 200000; i += 11) {
        const ToneMappingParameters saved = Varied(i);
        const std::string text =
            FormatXmpSettings(kXmpMethodGradientDomain, XmpSettingsFromParameters(saved));
        XmpSettings s{};
        ASSERT_GT(ReadXmpSettingsFromBuffer(text.data(), text.size(), kXmpMethodGradientDomain, s), 0);
        ToneMappingParameters loaded{};
        ApplyXmpSettings(s, loaded);
        const std::string diff = RoundTripDifference(saved, loaded);
        if (!diff.empty()) {
            ADD_FAILURE() << "i = " << i << ": " << diff;
            break;
        }
    }
}

// Every raw clip value of the range (each slider position and each value the command line can give) and
// every gamma slider position comes back exactly, so that loading and saving again never drifts.
TEST(SettingsMapping, ClipsAndGammaComeBackExactly) {
    auto readBack = [](const XmpSettings& written) {
        const std::string text = FormatXmpSettings(kXmpMethodGradientDomain, written);
        XmpSettings s{};
        EXPECT_GT(ReadXmpSettingsFromBuffer(text.data(), text.size(), kXmpMethodGradientDomain, s), 0);
        return s;
    };
    int failures = 0;
    for (int32_t raw = 0; raw <= 200000 && failures < 5; ++raw) {
        XmpSettings written{};
        written[kXmpWhiteClip] = raw;
        written[kXmpBlackClip] = 200000 - raw;
        written[kXmpGamma] = raw % 101;
        const XmpSettings read = readBack(written);
        for (int k : {kXmpWhiteClip, kXmpBlackClip, kXmpGamma}) {
            if (read[k] != written[k]) {
                ADD_FAILURE() << "element " << k << ": " << written[k] << " came back as " << read[k];
                ++failures;
            }
        }
    }
}

TEST(SettingsMapping, LoadingSetsWhatTheFileLacks) {
    ToneMappingParameters p = Varied(4321);
    p.strength = 55;
    p.colorTemperature = 7;
    p.gamma = 20;
    p.wrap360 = true;
    const Flags flags = FlagsOf(p);
    ASSERT_GT(LoadSettingsFile(Fixture("missing_properties.xmp"), p), 0);
    // The file holds Luminosity 2, ColorSaturation 51 and Microsmoothing 3, nothing else.
    const AdjustableValues expected = {12, 0, 51, 0, 0, 50, 0, 2, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(GetAdjustable(p), expected);
    EXPECT_EQ(FlagsOf(p), flags);
}

TEST(SettingsMapping, AFailedLoadChangesNothing) {
    struct Case {
        const char* file;
        int result;
    };
    const Case kCases[] = {
        {"no_such_file.xmp", kXmpErrorOpen},
        {"no_namespace.xmp", kXmpErrorNoNamespace},
        {"empty.xmp", kXmpErrorNoNamespace},
        {"luma_flattener.xmp", kXmpErrorMethod},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        ToneMappingParameters p = Varied(777);
        p.restoreToneMapped = true;
        const AdjustableValues before = GetAdjustable(p);
        const Flags flags = FlagsOf(p);
        EXPECT_EQ(LoadSettingsFile(Fixture(c.file), p), c.result);
        EXPECT_EQ(GetAdjustable(p), before);
        EXPECT_EQ(FlagsOf(p), flags);
    }
}

// A file may hold any int32; the offsets of luminosity and light smoothing saturate instead of overflowing.
TEST(SettingsMapping, OffsetsSaturate) {
    XmpSettings s{};
    s[kXmpLuminosity] = INT32_MAX;
    s[kXmpSmoothing] = INT32_MIN;
    ToneMappingParameters p{};
    ApplyXmpSettings(s, p);
    EXPECT_EQ(p.luminosity, INT32_MAX);
    EXPECT_EQ(p.lightSmoothing, INT32_MAX);

    s[kXmpLuminosity] = INT32_MIN;
    s[kXmpSmoothing] = INT32_MAX;
    ApplyXmpSettings(s, p);
    EXPECT_EQ(p.luminosity, INT32_MIN + 10);
    EXPECT_EQ(p.lightSmoothing, INT32_MIN + 3);

    p.luminosity = INT32_MIN;
    p.lightSmoothing = INT32_MIN;
    const XmpSettings saved = XmpSettingsFromParameters(p);
    EXPECT_EQ(saved[kXmpLuminosity], INT32_MIN);
    EXPECT_EQ(saved[kXmpSmoothing], INT32_MAX);
}

}  // namespace

// The check the dialog's Load... and tonemap's presets share: a file cut off before its end is refused with
// nothing changed, and the elements a file lacks (which the format makes 0) are named.
TEST(SettingsMapping, CheckedReadRefusesCutFilesAndNamesWhatIsMissing) {
    struct Case {
        const char* file;
        int result;  // > 0: read, any count
        bool truncated;
        std::vector<std::string> missing;
    };
    const std::vector<std::string> all = [] {
        std::vector<std::string> names;
        for (int k = 0; k < kXmpSettingsCount; ++k) names.push_back(XmpSettingName(k));
        return names;
    }();
    std::vector<std::string> lacking;
    for (const std::string& n : all)
        if (n != "Luminosity" && n != "ColorSaturation" && n != "Microsmoothing") lacking.push_back(n);
    const Case kCases[] = {
        {"expected_every_property.xmp", 1, false, {}},
        {"missing_properties.xmp", 1, false, lacking},
        {"truncated.xmp", 1, true, {}},
        {"no_namespace.xmp", kXmpErrorNoNamespace, false, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const ToneMappingParameters current = Varied(99);
        const CheckedSettingsFile r = ReadCheckedSettingsFile(Fixture(c.file), current);
        if (c.result > 0) {
            EXPECT_GT(r.result, 0);
        } else {
            EXPECT_EQ(r.result, c.result);
        }
        EXPECT_EQ(r.truncated, c.truncated);
        EXPECT_EQ(r.missing, c.missing);
        EXPECT_EQ(r.usable(), c.result > 0 && !c.truncated);
        // What a usable file loads is exactly what the plain loader sets; otherwise nothing changes.
        ToneMappingParameters plain = current;
        if (r.usable()) {
            ASSERT_GT(LoadSettingsFile(Fixture(c.file), plain), 0);
        }
        EXPECT_EQ(GetAdjustable(r.loaded), GetAdjustable(plain));
        EXPECT_EQ(FlagsOf(r.loaded), FlagsOf(current));
    }
}
