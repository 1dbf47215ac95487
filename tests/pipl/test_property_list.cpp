// The module's property list as the host reads it, and the host's checks built on it.
#include <gtest/gtest.h>

#include <cstring>

#include "resources/pipl_parser.h"
#include "resources/plugin_properties.h"

namespace {

enum Mode : int32_t {
    kBitmap = 0,
    kGray = 1,
    kIndexed = 2,
    kRGB = 3,
    kCMYK = 4,
    kHSL = 5,
    kHSB = 6,
    kMultichannel = 7,
    kDuotone = 8,
    kLab = 9,
    kGray16 = 10,
    kRGB48 = 11,
    kLab48 = 12,
    kCMYK64 = 13,
    kRGB96 = 16,
    kGray32 = 17
};

PiplInfo ParseModuleList() {
    std::vector<uint8_t> bytes = BuildPropertyList(ModuleArch::kX86);
    std::string error;
    std::optional<PiplInfo> info = ParsePropertyList(bytes, &error);
    EXPECT_TRUE(info) << error;
    return info.value_or(PiplInfo{});
}

uint32_t ReadU32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

TEST(PropertyList, StoredLayout) {
    std::vector<uint8_t> b = BuildPropertyList(ModuleArch::kX86);
    ASSERT_GE(b.size(), 10u);
    const uint8_t header[] = {0x01, 0x00, 0, 0, 0, 0, 11, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b.data(), header, sizeof header));

    // Walk the properties by hand: vendor and key as little-endian codes, id 0, a length that is a
    // multiple of four and covers the data, zero padding after the data.
    const char* keys[] = {"kind", "name", "catg", "vers", "wx86", "mode",
                          "hstm", "enbl", "ms32", "flly", "fici"};
    const uint32_t lengths[] = {4, 16, 12, 4, 12, 4, 52, 164, 8, 4, 28};
    size_t at = 10;
    for (int i = 0; i < 11; ++i) {
        SCOPED_TRACE(keys[i]);
        ASSERT_LE(at + 16, b.size());
        EXPECT_EQ(0, std::memcmp(&b[at], "MIB8", 4));
        char reversed[4] = {keys[i][3], keys[i][2], keys[i][1], keys[i][0]};
        EXPECT_EQ(0, std::memcmp(&b[at + 4], reversed, 4));
        EXPECT_EQ(0u, ReadU32(b, at + 8));
        uint32_t length = ReadU32(b, at + 12);
        EXPECT_EQ(lengths[i], length);
        at += 16 + length;
    }
    EXPECT_EQ(b.size(), at);

    // Spot checks of data bytes as stored.
    PiplInfo info = ParseModuleList();
    ASSERT_EQ(11u, info.properties.size());
    EXPECT_EQ((std::vector<uint8_t>{'M', 'F', 'B', '8'}), info.properties[0].data);
    EXPECT_EQ(15, info.properties[1].data[0]);  // Pascal length of "Tone Mapping..."
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x04, 0x00}), info.properties[3].data);
    // The mode word high byte first: RGB, CMYK, HSL, HSB (0x1E) in the byte of modes 0..7, Lab (0x40) next.
    EXPECT_EQ((std::vector<uint8_t>{0x1E, 0x40, 0x00, 0x00}), info.properties[5].data);
    EXPECT_EQ((std::vector<uint8_t>{0x80, 0x3E}), std::vector<uint8_t>(info.properties[6].data.begin() + 12,
                                                                       info.properties[6].data.begin() + 14));
    for (const PiplProperty& p : info.properties) {
        // Padding is zero: the last data byte of a string property is its end or padding.
        if (p.key == "name" || p.key == "catg") {
            for (size_t k = 1 + p.data[0]; k < p.data.size(); ++k) EXPECT_EQ(0, p.data[k]) << p.key;
        }
    }
}

TEST(PropertyList, Values) {
    PiplInfo info = ParseModuleList();
    EXPECT_EQ(0, info.version);
    std::vector<std::string> keys;
    for (const PiplProperty& p : info.properties) {
        EXPECT_EQ("8BIM", p.vendor);
        EXPECT_EQ(0, p.id);
        keys.push_back(p.key);
    }
    EXPECT_EQ((std::vector<std::string>{"kind", "name", "catg", "vers", "wx86", "mode", "hstm", "enbl",
                                        "ms32", "flly", "fici"}),
              keys);
    EXPECT_EQ("8BFM", info.kind);
    EXPECT_EQ("Tone Mapping...", info.name);
    EXPECT_EQ("Dravenholt", info.category);
    EXPECT_EQ(std::optional<uint32_t>(0x00040000u), info.interfaceVersion);
    EXPECT_EQ("PluginMain", EntryPointFor(info, ModuleArch::kX86));
    EXPECT_EQ(std::optional<uint16_t>(0x1E40), info.modeBits);
    ASSERT_TRUE(info.terminology);
    EXPECT_EQ(0, info.terminology->version);
    EXPECT_EQ("sdk1", info.terminology->classId);
    EXPECT_EQ("sdk1", info.terminology->eventId);
    EXPECT_EQ(16000, info.terminology->resourceId);
    EXPECT_EQ("7dabbb82-dd01-11db-8314-0800200c9a66", info.terminology->uniqueString);
    EXPECT_EQ(std::optional<std::string>("in (PSHOP_ImageMode, RGBMode,CMYKMode, HSLMode, HSBMode, LabMode, "
                                         "RGB48Mode, RGB96Mode) &&(PSHOP_ImageDepth == 8 ||"
                                         "PSHOP_ImageDepth == 16 ||PSHOP_ImageDepth == 32)"),
              info.enableExpression);
    EXPECT_EQ(std::optional<int32_t>(2000000), info.maxHeight);
    EXPECT_EQ(std::optional<int32_t>(2000000), info.maxWidth);
    EXPECT_EQ(std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{0x80, 0, 0, 0}), info.layerFlags);

    const uint8_t cases[7][3] = {{4, 4, 6},  {4, 4, 14}, {4, 4, 14}, {4, 4, 6},
                                 {4, 4, 14}, {4, 4, 6},  {4, 4, 14}};
    ASSERT_EQ(7u, info.filterCases.size());
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(cases[i][0], info.filterCases[i].input) << i;
        EXPECT_EQ(cases[i][1], info.filterCases[i].output) << i;
        EXPECT_EQ(cases[i][2], info.filterCases[i].flags) << i;
        EXPECT_EQ(0, info.filterCases[i].reserved) << i;
    }
}

// Each architecture's module names its entry point under its own code property and only there; the lists
// differ in nothing else, and a host of either architecture finds only its own entry.
TEST(PropertyList, CodePropertyPerArchitecture) {
    const std::vector<uint8_t> x86 = BuildPropertyList(ModuleArch::kX86);
    const struct {
        ModuleArch arch, other;
        const char* key;
    } cases[] = {{ModuleArch::kX86, ModuleArch::kX64, "wx86"}, {ModuleArch::kX64, ModuleArch::kX86, "8664"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::vector<uint8_t> bytes = BuildPropertyList(c.arch);
        std::string error;
        std::optional<PiplInfo> info = ParsePropertyList(bytes, &error);
        ASSERT_TRUE(info) << error;
        ASSERT_EQ(1u, info->codeEntries.size());
        EXPECT_EQ(c.key, info->codeEntries[0].key);
        EXPECT_EQ("PluginMain", info->codeEntries[0].entryPoint);
        EXPECT_EQ("PluginMain", EntryPointFor(*info, c.arch));
        EXPECT_EQ("", EntryPointFor(*info, c.other));
        EXPECT_EQ(c.key, info->properties[4].key);
        EXPECT_EQ((std::vector<uint8_t>{'P', 'l', 'u', 'g', 'i', 'n', 'M', 'a', 'i', 'n', 0, 0}),
                  info->properties[4].data);

        // Only the four bytes of the key differ from the 32-bit list.
        ASSERT_EQ(x86.size(), bytes.size());
        size_t keyAt = 10;
        for (int i = 0; i < 4; ++i) keyAt += 16 + info->properties[i].data.size();
        keyAt += 4;
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i >= keyAt && i < keyAt + 4) continue;
            ASSERT_EQ(x86[i], bytes[i]) << "byte " << i;
        }
    }

    // A list that carries both (as a module built for both would) serves both hosts.
    std::vector<uint8_t> both = BuildPropertyList(ModuleArch::kX86);
    std::optional<PiplInfo> x86Info = ParsePropertyList(both);
    ASSERT_TRUE(x86Info);
    size_t at = 10;
    for (int i = 0; i < 5; ++i) at += 16 + x86Info->properties[i].data.size();  // after "wx86"
    const std::vector<uint8_t> x64 = BuildPropertyList(ModuleArch::kX64);
    both.insert(both.begin() + at, x64.begin() + at - 28, x64.begin() + at);
    both[6] = 12;  // property count
    std::string error;
    std::optional<PiplInfo> info = ParsePropertyList(both, &error);
    ASSERT_TRUE(info) << error;
    ASSERT_EQ(2u, info->codeEntries.size());
    EXPECT_EQ("PluginMain", EntryPointFor(*info, ModuleArch::kX86));
    EXPECT_EQ("PluginMain", EntryPointFor(*info, ModuleArch::kX64));
}

TEST(PropertyList, ModuleIsOfferedForTheDocumentsItHandles) {
    PiplInfo info = ParseModuleList();
    struct Case {
        int32_t mode, depth;
        bool enabled;
    } cases[] = {
        {kRGB, 8, true},
        {kRGB, 16, true},
        {kRGB, 32, true},
        {kCMYK, 8, true},
        {kLab, 8, true},
        {kHSL, 8, true},
        {kHSB, 8, true},
        {kRGB48, 8, true},
        {kRGB48, 16, true},
        {kRGB96, 32, true},
        {kGray, 8, false},
        {kIndexed, 8, false},
        {kBitmap, 1, false},
        {kDuotone, 8, false},
        {kMultichannel, 8, false},
        {kRGB, 1, false},
        // The depths are bracketed: a 16-bit or 32-bit document of another mode is not offered.
        {kGray16, 16, false},
        {kGray32, 32, false},
        {kLab48, 16, false},
        {kCMYK64, 16, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.enabled, FilterEnabledFor(info, {c.mode, c.depth}))
            << "mode " << c.mode << " depth " << c.depth;
}

TEST(PropertyList, ModeBits) {
    const bool supported[16] = {false, false, false, true,  true,  true,  true,  false,
                                false, true,  false, false, false, false, false, false};
    for (int32_t mode = 0; mode < 16; ++mode) EXPECT_EQ(supported[mode], ModeBitsAllow(0x1E40, mode)) << mode;
    for (int32_t mode : {-1, 16, 17, 100}) EXPECT_FALSE(ModeBitsAllow(0xFFFF, mode)) << mode;
    EXPECT_TRUE(ModeBitsAllow(0x8000, 0));
    EXPECT_TRUE(ModeBitsAllow(0x0001, 15));
}

TEST(PropertyList, WhatDecidesWhenTheFilterIsOffered) {
    PiplInfo info;  // neither expression nor mode bits: always offered
    EXPECT_TRUE(FilterEnabledFor(info, {kGray, 8}));
    info.modeBits = 0x1E40;  // bits alone
    EXPECT_TRUE(FilterEnabledFor(info, {kRGB, 8}));
    EXPECT_FALSE(FilterEnabledFor(info, {kGray, 8}));
    EXPECT_FALSE(FilterEnabledFor(info, {kRGB48, 16}));
    info.enableExpression = "PSHOP_ImageDepth == 16";  // the expression overrides the bits
    EXPECT_TRUE(FilterEnabledFor(info, {kRGB48, 16}));
    EXPECT_FALSE(FilterEnabledFor(info, {kRGB, 8}));
    info.enableExpression = "PSHOP_ImageDepth ==";  // malformed: never offered
    EXPECT_FALSE(FilterEnabledFor(info, {kRGB, 8}));
}

TEST(PropertyList, SizeLimit) {
    PiplInfo info = ParseModuleList();
    EXPECT_TRUE(FitsSizeLimit(info, 2000000, 2000000));
    EXPECT_TRUE(FitsSizeLimit(info, 1, 1));
    EXPECT_FALSE(FitsSizeLimit(info, 2000001, 10));
    EXPECT_FALSE(FitsSizeLimit(info, 10, 2000001));
    info.maxWidth = 100;  // width and height are told apart
    info.maxHeight = 50;
    EXPECT_TRUE(FitsSizeLimit(info, 100, 50));
    EXPECT_FALSE(FitsSizeLimit(info, 50, 100));
    EXPECT_TRUE(FitsSizeLimit(PiplInfo{}, int64_t{1} << 40, int64_t{1} << 40));
}

TEST(EnableExpression, Grammar) {
    struct Case {
        const char* expression;
        int32_t mode, depth;
        bool result;
    } cases[] = {
        {"true", 0, 0, true},
        {"false", 0, 0, false},
        {"1 == 1", 0, 0, true},
        {"1 != 1", 0, 0, false},
        {"!(1 == 2)", 0, 0, true},
        {"!!0", 0, 0, false},
        {"1 < 2 && 2 <= 2 && 3 > 2 && 3 >= 3", 0, 0, true},
        {"2 < 1 || 2 >= 3", 0, 0, false},
        {"true || false && false", 0, 0, true},
        {"(true || false) && false", 0, 0, false},
        {"in (3, 1, 2)", 0, 0, false},
        {"in (2, 1, 2)", 0, 0, true},
        {"in(PSHOP_ImageMode,RGBMode)", kRGB, 8, true},
        {"in (PSHOP_ImageMode, LabMode, CMYKMode)", kRGB, 8, false},
        {"PSHOP_ImageDepth==16", kRGB48, 16, true},
        {"  PSHOP_ImageMode == Gray32Mode  ", kGray32, 32, true},
        {"PSHOP_ImageMode == RGB96Mode", kRGB96, 32, true},
        {"in (PSHOP_ImageDepth, 8, 16) && !in (PSHOP_ImageMode, GrayScaleMode)", kRGB, 16, true},
        {"in (PSHOP_ImageDepth, 8, 16) && !in (PSHOP_ImageMode, GrayScaleMode)", kGray, 16, false},
    };
    for (const Case& c : cases) {
        std::string error;
        std::optional<bool> r = EvaluateEnableExpression(c.expression, {c.mode, c.depth}, &error);
        ASSERT_TRUE(r) << c.expression << ": " << error;
        EXPECT_EQ(c.result, *r) << c.expression;
    }
}

TEST(EnableExpression, MalformedExpressionsAreRefused) {
    for (const char* expression :
         {"", "   ", "1 ==", "(1", "1)", "1 2", "&& 1", "in ()", "in (1)", "in 1, 2", "in (1, 2",
          "PSHOP_Foo == 1", "RGBmode == 3", "1 = 1", "1 & 1", "#", "99999999999999999999 == 1"}) {
        std::string error;
        EXPECT_FALSE(EvaluateEnableExpression(expression, {kRGB, 8}, &error)) << expression;
        EXPECT_FALSE(error.empty()) << expression;
    }
}

TEST(PropertyListParser, EveryTruncationIsRefused) {
    std::vector<uint8_t> bytes = BuildPropertyList(ModuleArch::kX86);
    for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_FALSE(ParsePropertyList(std::span<const uint8_t>(bytes.data(), n))) << n;
}

TEST(PropertyListParser, MalformedHeadersAndProperties) {
    std::vector<uint8_t> good = BuildPropertyList(ModuleArch::kX86);
    auto refused = [](std::vector<uint8_t> b) {
        std::string error;
        bool refused = !ParsePropertyList(b, &error);
        return refused && !error.empty();
    };
    std::vector<uint8_t> b = good;
    b[0] = 2;  // reserved word
    EXPECT_TRUE(refused(b));
    b = good;
    b[2] = 1;  // version 1
    EXPECT_TRUE(refused(b));
    b = good;
    b[6] = 200;  // more properties than the data holds
    EXPECT_TRUE(refused(b));
    b = good;
    b[10 + 12 + 3] = 0x7F;  // first property's length far beyond the end
    EXPECT_TRUE(refused(b));

    // A C string without its terminator inside its property.
    PiplInfo info = ParseModuleList();
    size_t at = 10;
    for (int i = 0; i < 4; ++i) at += 16 + info.properties[i].data.size();  // start of "wx86"
    b = good;
    for (size_t k = at + 16; k < at + 16 + 12; ++k) b[k] = 'x';
    EXPECT_TRUE(refused(b));
}

TEST(PropertyListParser, UnpaddedLengthsAndForeignVendorsAreRead) {
    // A writer that stores the exact data length instead of the padded one: the data still spans a multiple
    // of four, and the parser reads the same list.
    std::vector<uint8_t> b = BuildPropertyList(ModuleArch::kX86);
    ASSERT_EQ(16, b[10 + 16 + 4 + 12]);  // "name" length
    b[10 + 16 + 4 + 12] = 15;
    // Another vendor's property is kept as stored but not interpreted.
    std::memcpy(&b[10 + 20 + 32], "XYZW", 4);  // vendor of "catg", as stored (reversed)
    std::optional<PiplInfo> info = ParsePropertyList(b);
    ASSERT_TRUE(info);
    EXPECT_EQ("Tone Mapping...", info->name);
    EXPECT_EQ(11u, info->properties.size());
    EXPECT_EQ("WZYX", info->properties[2].vendor);
    EXPECT_EQ("", info->category);
    EXPECT_EQ("PluginMain", EntryPointFor(*info, ModuleArch::kX86));
}

}  // namespace
