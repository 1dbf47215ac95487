// The reader's tolerance, case by case, on small fixture files and on text built here.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "settings/xmp_settings.h"
#include "settings_test_support.h"

using namespace settings_test;

namespace {

constexpr int32_t S = 777;  // the caller's value: the file did not change the element
constexpr int32_t MAX = INT32_MAX;
constexpr int32_t MIN = INT32_MIN;
constexpr int kRead = 1;  // any positive result

XmpSettings Filled(int32_t v) {
    XmpSettings s;
    s.fill(v);
    return s;
}

struct FixtureCase {
    const char* file;
    int result;  // kRead or the error code
    XmpSettings expected;
};

// The clips and gamma of the every-property file come back as the steps they were written from:
// 1.195800 -> 23916, 1.414214 -> 25.
const XmpSettings kEveryPropertyRead = {-7, 85, 62, 23916, 1234, 4, -4, 12, 25, 35, 64, 9, -3, 7, -8};

const FixtureCase kFixtureCases[] = {
    {"expected_every_property.xmp", kRead, kEveryPropertyRead},
    {"edge_booster.xmp", kRead, kEveryPropertyRead},
    {"crlf.xmp", kRead, kEveryPropertyRead},
    // Refused, but the line before the Method line has been read.
    {"luma_flattener.xmp", kXmpErrorMethod, {4, S, S, S, S, S, S, S, S, S, S, S, S, S, S}},
    {"unknown_method.xmp", kXmpErrorMethod, {S, S, S, S, S, S, S, S, S, S, S, S, S, S, S}},
    {"v24_microcontrast_words.xmp", kRead, {S, S, S, S, S, S, -6, S, 50, S, S, S, S, S, S}},
    {"v25_microcontrast_words.xmp", kRead, {S, S, S, S, S, S, S, S, 50, S, S, S, S, S, S}},
    {"v25_microcontrast_number.xmp", kRead, {S, S, S, S, S, S, -6, S, 50, S, S, S, S, S, S}},
    // No Method, no Strength, no ColorTemperature, no Gamma.
    {"missing_properties.xmp", kRead, {2, S, 51, S, S, S, S, 3, 50, S, S, S, S, S, S}},
    {"properties_on_namespace_line.xmp", kRead, {4, S, S, S, S, S, S, S, 50, S, S, S, S, S, S}},
    {"empty.xmp", kXmpErrorNoNamespace, {S, S, S, S, S, S, S, S, S, S, S, S, S, S, S}},
    {"no_namespace.xmp", kXmpErrorNoNamespace, {S, S, S, S, S, S, S, S, S, S, S, S, S, S, S}},
    {"long_line_before_namespace.xmp", kXmpErrorNoNamespace, {S, S, S, S, S, S, S, S, S, S, S, S, S, S, S}},
    {"long_line_after_namespace.xmp", kRead, {4, S, S, S, S, S, S, S, 50, S, S, S, S, S, S}},
    // Cut inside the Gamma property: the lines before it are read, the cut one is not.
    {"truncated.xmp", kRead, {-7, 85, 62, 23916, 1234, 4, -4, 12, 50, S, S, S, S, S, S}},
    {"last_line_unread.xmp", kRead, {4, S, S, S, S, S, S, S, 50, S, S, S, S, S, S}},
    {"line_before_last_byte.xmp", kRead, {4, S, S, S, S, S, S, S, 50, S, S, S, S, S, S}},
    // 255 characters are read, 256 end the scan.
    {"window_boundary.xmp", kRead, {4, S, S, S, S, S, S, S, 50, S, S, S, S, S, S}},
    // "   -3", "=55", "==40" then 41 (already found), NoiseSmoothing before Microsmoothing, "\n" + 7 from
    // the byte after the line, " Low" (words are not preceded by blanks).
    {"retry_and_found_marks.xmp", kRead, {-3, 55, S, S, S, S, S, 6, 50, S, S, 7, S, S, S}},
    // Saturated integers, 1e39 (beyond float), -1e30, gamma of 1e-50 (zero as a float).
    {"extreme_values_a.xmp", kRead, {MIN, MAX, 2147483647, MAX, MIN, S, S, S, MAX, MIN, MAX, S, S, S, S}},
    // Version 99999999999.-99999999999 reads integer micro-contrast; hex clip; a NaN clip leaves its
    // element, a gamma of -1 counts as missing (50); "%d" of 0x1p-2 is 0.
    {"extreme_values_b.xmp", kRead, {S, S, S, 5000, S, S, -6, S, 50, S, S, 0, S, S, S}},
};

TEST(XmpReader, FixtureFiles) {
    for (const auto& c : kFixtureCases) {
        SCOPED_TRACE(c.file);
        XmpSettings fromFile = Filled(S);
        const int r = ReadXmpSettings(Fixture(c.file), kXmpMethodGradientDomain, fromFile);
        if (c.result == kRead)
            EXPECT_GT(r, 0);
        else
            EXPECT_EQ(r, c.result);
        EXPECT_EQ(fromFile, c.expected);

        // The same bytes in memory read the same.
        const std::string bytes = ReadBytes(Fixture(c.file));
        XmpSettings fromBuffer = Filled(S);
        EXPECT_EQ(ReadXmpSettingsFromBuffer(bytes.data(), bytes.size(), kXmpMethodGradientDomain, fromBuffer),
                  r);
        EXPECT_EQ(fromBuffer, fromFile);
    }
}

TEST(XmpReader, MissingFileCannotBeOpened) {
    XmpSettings s = Filled(S);
    EXPECT_EQ(ReadXmpSettings(Fixture("no_such_file.xmp"), kXmpMethodGradientDomain, s), kXmpErrorOpen);
    EXPECT_EQ(s, Filled(S));
}

// The result counts the characters scanned, up to and including the line where the scan stopped.
TEST(XmpReader, CountsTheCharactersScanned) {
    struct Case {
        const char* file;
        const char* stopLine;  // the scan ends after this line; null: at the file's last byte
    };
    const Case kCases[] = {
        {"expected_every_property.xmp", " </rdf:Description>\n"},
        {"long_line_after_namespace.xmp", " -->\n"},
        {"window_boundary.xmp", "<vkrs:Strength>33</vkrs:Strength>\n"},
        {"truncated.xmp", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = ReadBytes(Fixture(c.file));
        const size_t expected =
            c.stopLine ? bytes.find(c.stopLine) + std::string(c.stopLine).size() : bytes.size() - 1;
        XmpSettings s{};
        EXPECT_EQ(ReadXmpSettings(Fixture(c.file), kXmpMethodGradientDomain, s), static_cast<int>(expected));
    }
}

const std::string kHeader =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
    " <rdf:Description rdf:about=''\n"
    "  xmlns:vkrs='http://ns.tonemapping.invalid/tone_mapping_settings'>\n";
const std::string kTrailer = " </rdf:Description>\n</x:xmpmeta>\n";

int ReadText(const std::string& lines, XmpSettings& s, int method = kXmpMethodGradientDomain) {
    const std::string text = kHeader + lines + kTrailer;
    return ReadXmpSettingsFromBuffer(text.data(), text.size(), method, s);
}

struct WordCase {
    const char* lines;
    int32_t expected;
};

TEST(XmpReader, SmoothingWords) {
    const WordCase kCases[] = {
        {"<vkrs:Smoothing>Very High", 0}, {"<vkrs:Smoothing>High    ", 1}, {"<vkrs:Smoothing>Medium", 2},
        {"<vkrs:Smoothing>Low", 3},       {"<vkrs:Smoothing>Very Low", 4}, {"<vkrs:Smoothing>Highest", 1},
        {"<vkrs:Smoothing>very high", S}, {"<vkrs:Smoothing>Very", S},     {"<vkrs:Smoothing>2", S},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lines);
        XmpSettings s = Filled(S);
        EXPECT_GT(ReadText(std::string(c.lines) + "\n", s), 0);
        EXPECT_EQ(s[kXmpSmoothing], c.expected);
    }
}

TEST(XmpReader, MicrocontrastWordsUpToVersion24) {
    const WordCase kCases[] = {
        {"<vkrs:Version>2.4</vkrs:Version>\n<vkrs:Microcontrast>High", 0},
        {"<vkrs:Version>2.4</vkrs:Version>\n<vkrs:Microcontrast>Medium High", -2},
        {"<vkrs:Version>2.4</vkrs:Version>\n<vkrs:Microcontrast>Medium Low", -6},
        {"<vkrs:Version>2.4</vkrs:Version>\n<vkrs:Microcontrast>Medium", -2},
        {"<vkrs:Version>2.4</vkrs:Version>\n<vkrs:Microcontrast>Low", -9},
        {"<vkrs:Version>2.4</vkrs:Version>\n<vkrs:Microcontrast>Very Low", -10},
        {"<vkrs:Version>2.4</vkrs:Version>\n<vkrs:Microcontrast>3", S},
        {"<vkrs:Microcontrast>Low", -9},  // no version: 0.0
        {"<vkrs:Version>2.5</vkrs:Version>\n<vkrs:Microcontrast>3", 3},
        {"<vkrs:Version>3.0</vkrs:Version>\n<vkrs:Microcontrast>Low", S},
        // Versions compare as numbers: 1.7 comes before 2.4, 2.10 after it.
        {"<vkrs:Version>1.7</vkrs:Version>\n<vkrs:Microcontrast>Low", -9},
        {"<vkrs:Version>1.9</vkrs:Version>\n<vkrs:Microcontrast>3", S},
        {"<vkrs:Version>2.10</vkrs:Version>\n<vkrs:Microcontrast>3", 3},
        {"<vkrs:Version>2 .4</vkrs:Version>\n<vkrs:Microcontrast>3", S},
        // The version counts from its own line on.
        {"<vkrs:Microcontrast>3\n<vkrs:Version>2.5</vkrs:Version>", S},
        {"<vkrs:Version>2.5</vkrs:Version><vkrs:Microcontrast>3", 3},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lines);
        XmpSettings s = Filled(S);
        EXPECT_GT(ReadText(std::string(c.lines) + "\n", s), 0);
        EXPECT_EQ(s[kXmpMicrocontrast], c.expected);
    }
}

// Values the reader cannot take whole are reported with their text: nothing taken (the element is as if
// missing, Gamma 1.0 included) or only a part. Values read whole, padded words and a closing tag are not.
TEST(XmpReader, ValuesNotReadWholeAreReported) {
    enum Read { kWhole, kPart, kNothing };
    const struct {
        const char* element;
        int index;
        const char* text;
        Read read;
        int32_t expected;  // with the caller's array zeroed
    } kCases[] = {
        {"Gamma", kXmpGamma, "abc", kNothing, 50},
        {"Gamma", kXmpGamma, "-1", kNothing, 50},
        {"Gamma", kXmpGamma, "nan", kNothing, 50},
        {"Gamma", kXmpGamma, "", kNothing, 50},
        {"Gamma", kXmpGamma, "1.000000", kWhole, 50},
        {"Strength", kXmpStrength, "abc", kNothing, 0},
        {"Strength", kXmpStrength, "1e3", kPart, 1},
        {"Strength", kXmpStrength, " 42 ", kWhole, 42},
        {"WhiteClip", kXmpWhiteClip, "abc", kNothing, 0},
        {"WhiteClip", kXmpWhiteClip, "Infinity", kWhole, INT32_MAX},
        {"Smoothing", kXmpSmoothing, "low", kNothing, 0},
        {"Smoothing", kXmpSmoothing, "Huge", kNothing, 0},
        {"Smoothing", kXmpSmoothing, " Low", kNothing, 0},
        {"Smoothing", kXmpSmoothing, "", kNothing, 0},
        {"Smoothing", kXmpSmoothing, "Highest", kPart, 1},
        {"Smoothing", kXmpSmoothing, "High    ", kWhole, 1},
    };
    ScratchDir scratch;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.element) + " '" + c.text + "'");
        const fs::path file = scratch.path / "p.xmp";
        WriteBytes(file,
                   kHeader + "<vkrs:" + c.element + ">" + c.text + "</vkrs:" + c.element + ">\n" + kTrailer);
        XmpSettings s{};
        XmpReadReport report;
        EXPECT_GT(ReadXmpSettingsReport(file, kXmpMethodGradientDomain, s, report), 0);
        EXPECT_EQ(s[c.index], c.expected);
        EXPECT_TRUE(report.found[c.index]);
        EXPECT_EQ(report.unreadable[c.index], c.read == kNothing);
        EXPECT_EQ(report.partly[c.index], c.read == kPart);
        if (c.read != kWhole) {
            EXPECT_EQ(report.text[c.index], c.text);
        }
    }
}

TEST(XmpReader, MethodNames) {
    struct Case {
        const char* lines;
        int method;  // the method the caller accepts
        int result;
    };
    const Case kCases[] = {
        {"<vkrs:Method>Range Sculptor</vkrs:Method>", 1, kRead},
        {"<vkrs:Method>Edge Booster</vkrs:Method>", 1, kRead},
        {"<vkrs:Method>Range Sculptors</vkrs:Method>", 1, kRead},
        {"<vkrs:Method>Calm Balancer</vkrs:Method>", 1, kXmpErrorMethod},
        {"<vkrs:Method>range sculptor</vkrs:Method>", 1, kXmpErrorMethod},
        {"<vkrs:Method>Range Sculptor</vkrs:Method>", 2, kXmpErrorMethod},
        {"<vkrs:Method>Luma Flattener</vkrs:Method>", 2, kRead},
        // An unknown name keeps the method found before.
        {"<vkrs:Method>Range Sculptor</vkrs:Method>\n<vkrs:Method>Other</vkrs:Method>", 1, kRead},
        // Every occurrence in a line counts before the line is judged.
        {"<vkrs:Method>Calm Balancer</vkrs:Method><vkrs:Method>Edge Booster</vkrs:Method>", 1, kRead},
        {"<vkrs:Method>Edge Booster</vkrs:Method>\n<vkrs:Method>Luma Flattener</vkrs:Method>", 1,
         kXmpErrorMethod},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lines);
        XmpSettings s{};
        const int r = ReadText(std::string(c.lines) + "\n", s, c.method);
        if (c.result == kRead)
            EXPECT_GT(r, 0);
        else
            EXPECT_EQ(r, c.result);
    }
}

TEST(XmpReader, NumbersByTheFormattedInputRules) {
    struct Case {
        const char* lines;
        int index;
        int32_t expected;
    };
    const Case kCases[] = {
        {"<vkrs:Strength>+12x", kXmpStrength, 12},
        {"<vkrs:Strength>- 12", kXmpStrength, 12},  // fails at the sign, then reads from the blank
        {"<vkrs:Strength>--x12", kXmpStrength, S},
        {"<vkrs:Strength>x-12", kXmpStrength, -12},
        {"<vkrs:Strength>\t\v\f\r 8", kXmpStrength, 8},
        {"<vkrs:Strength>000000000000000000000000000042", kXmpStrength, 42},
        {"<vkrs:Strength>-2147483649", kXmpStrength, MIN},
        {"<vkrs:WhiteClip>.5", kXmpWhiteClip, 10000},
        {"<vkrs:WhiteClip>2.", kXmpWhiteClip, 40000},
        {"<vkrs:WhiteClip>1e", kXmpWhiteClip, 20000},
        {"<vkrs:WhiteClip>1e+", kXmpWhiteClip, 20000},
        {"<vkrs:WhiteClip>25e-2x", kXmpWhiteClip, 5000},
        {"<vkrs:WhiteClip>0x", kXmpWhiteClip, 0},
        {"<vkrs:WhiteClip>-0.00004", kXmpWhiteClip, 0},
        {"<vkrs:WhiteClip>-inf", kXmpWhiteClip, MIN},
        {"<vkrs:WhiteClip>Infinity", kXmpWhiteClip, MAX},
        {"<vkrs:WhiteClip>nan", kXmpWhiteClip, S},
        {"<vkrs:WhiteClip>.", kXmpWhiteClip, S},
        {"<vkrs:WhiteClip>107374.19", kXmpWhiteClip, MAX},
        {"<vkrs:Gamma>inf", kXmpGamma, MIN},
        {"<vkrs:Gamma>0.5", kXmpGamma, 100},
        {"<vkrs:Gamma>2", kXmpGamma, 0},
        {"<vkrs:Gamma>4", kXmpGamma, -50},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lines);
        XmpSettings s = Filled(S);
        EXPECT_GT(ReadText(std::string(c.lines) + "\n", s), 0);
        EXPECT_EQ(s[c.index], c.expected);
    }
}

// Long and degenerate inputs end in bounded time with a definite answer.
TEST(XmpReader, LargeInputs) {
    XmpSettings s = Filled(S);
    const std::string noLineEnd(1 << 20, 'x');
    EXPECT_EQ(ReadXmpSettingsFromBuffer(noLineEnd.data(), noLineEnd.size(), 1, s), kXmpErrorNoNamespace);
    EXPECT_EQ(ReadXmpSettingsFromBuffer(nullptr, 0, 1, s), kXmpErrorNoNamespace);
    EXPECT_EQ(s, Filled(S));

    const std::string lineEnds = kHeader + std::string(1 << 20, '\n');
    EXPECT_EQ(ReadXmpSettingsFromBuffer(lineEnds.data(), lineEnds.size(), 1, s),
              static_cast<int>(lineEnds.size() - 1));
    EXPECT_EQ(s[kXmpGamma], 50);
}

}  // namespace
