// The module file as a host sees it: loaded from disk, driven phase by phase through its entry point.
#include <elf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "module_test_support.h"

using host_core::Descriptor;
using host_core::Document;
using host_core::Key;
using host_core::Phase;
using host_core::RunOptions;
using host_core::RunResult;
using moduletest::DefaultValues;
using moduletest::ReadParameters;
using moduletest::ReadState;

namespace {

const char* const kLastUsedKey = "7dabbb82-dd01-11db-8314-0800200c9a66";
const char* const kCaption = "Tone Mapping plug-in requires higher bit-depth";
const char* const kMessageText =
    "The Tone Mapping plug-in works with images in 32 or 16 Bits/Channel mode.\n\nPlease either create a "
    "32-bit "
    "image via the function Merge to HDR under menu File->Automate,\nor open an existing HDR image file. "
    "\n\nYou "
    "can also apply the plug-in to an image in 16 bits/channel mode, by opening a RAW file for instance, "
    "\nor "
    "after changing the bit-depth using the Image->Mode menu. ";

// The key of the 360-degree flag, written after the fifteen values.
const DescriptorKey kWrapKey = Key("W360");

// The fifteen keys in the order the module writes them, with their conversions from field values.
const DescriptorKey kKeys[15] = {Key("srgh"), Key("CSat"), Key("Lumi"), Key("LSmo"), Key("MCon"),
                                 Key("MSmo"), Key("WCli"), Key("BCli"), Key("Gamm"), Key("CTem"),
                                 Key("SatH"), Key("SatS"), Key("SmHL"), Key("SmSH"), Key("ClSH")};

// The gamma exponents 2^((50 - v) / 50) of the gamma fields these tests use, worked out beforehand.
double GammaDescriptor(int32_t field) {
    const struct {
        int32_t field;
        double value;
    } kWorked[] = {
        {30, 1.3195079107728942}, {50, 1.0}, {57, 0.9075191553171609}, {70, 0.7578582832551991}, {100, 0.5}};
    for (const auto& w : kWorked)
        if (w.field == field) return w.value;
    ADD_FAILURE() << "no worked gamma value for field " << field;
    return 0.0;
}

// A descriptor holding the values of the block's fifteen fields, converted as the module writes them: the
// luminosity without its offset of 10, the clips as raw / 20000, the gamma as its exponent.
Descriptor DescriptorFor(const AdjustableValues& v, size_t keys = 15) {
    // Block order: luminosity, strength, colorSaturation, whitePoint, blackPoint, gamma, microcontrast,
    // lightSmoothing, microSmoothing, colorTemperature, saturationHighlights, saturationShadows,
    // highlightsSmoothing, shadowsSmoothing, shadowsClipping.
    Descriptor d;
    const host_core::DescriptorValue values[15] = {
        v[1], v[2],  v[0] - 10, v[7],  v[6],  v[8], v[3] / 20000.0, v[4] / 20000.0, GammaDescriptor(v[5]),
        v[9], v[10], v[11],     v[12], v[13], v[14]};
    for (size_t i = 0; i < keys; ++i) d.Put(kKeys[i], values[i]);
    return d;
}

int CountOccurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool Contains(const std::vector<Phase>& phases, Phase p) {
    return std::find(phases.begin(), phases.end(), p) != phases.end();
}

class ModuleFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        session = host_core::HostSession::Load(TM_MODULE_FILE, &error);
        ASSERT_TRUE(session) << error;
    }

    // A run from the filter menu, which hosts play with the dialog: the native module has none, so Start
    // ends it as cancelled.
    static RunOptions MenuOptions() {
        RunOptions o;
        o.playInfo = kPlayDisplay;
        return o;
    }
    RunResult FromMenu(Document& doc, RunOptions options = MenuOptions()) {
        options.callParameters = true;
        return session->Run(doc, options);
    }
    // A repeated run (no Parameters phase): no dialog unless a descriptor asks for one.
    RunResult Repeat(Document& doc, RunOptions options = {}) {
        options.callParameters = false;
        return session->Run(doc, options);
    }
    // Creates the module's blocks with a first, cancelled run, so that later repeated runs filter.
    void Prime(Document& doc) {
        const RunResult r = FromMenu(doc);
        ASSERT_EQ(r.result, kResultUserCancelled) << r.message;
    }
    RunOptions WithDescriptor(const Descriptor& d, int16_t playInfo) {
        RunOptions o;
        o.scriptDescriptor = d;
        o.playInfo = playInfo;
        return o;
    }
    void ExpectNoBufferLeft() {
        const host_core::MemoryStats m = session->memory().Stats();
        EXPECT_EQ(m.bufferCount, 0);
        EXPECT_EQ(m.lockedBuffers, 0);
        EXPECT_EQ(m.handleCount, 2);  // the parameters handle and the data slot's handle
        EXPECT_EQ(m.invalidCalls, 0);
        EXPECT_EQ(session->serviceStats().invalidCalls, 0);
    }

    std::unique_ptr<host_core::HostSession> session;
};

// The names of the symbols the module file defines and exports, from its ELF dynamic symbol table.
std::vector<std::string> ExportedSymbols(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << path << " is not a 64-bit ELF file";
        return names;
    }
    auto at = [&](uint64_t offset, uint64_t size) {
        if (offset > bytes.size() || size > bytes.size() - offset)
            throw std::out_of_range("outside the file");
        return bytes.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        std::memcpy(&section, at(header.e_shoff + uint64_t(i) * header.e_shentsize, sizeof section),
                    sizeof section);
        if (section.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr strings;
        std::memcpy(&strings,
                    at(header.e_shoff + uint64_t(section.sh_link) * header.e_shentsize, sizeof strings),
                    sizeof strings);
        for (uint64_t k = 0; k < section.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, at(section.sh_offset + k * sizeof symbol, sizeof symbol), sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
            const char* name = at(strings.sh_offset + symbol.st_name, 1);
            names.emplace_back(name, strnlen(name, bytes.size() - (name - bytes.data())));
        }
    }
    return names;
}

TEST_F(ModuleFile, ExportsOnlyTheEntryPoint) {
    EXPECT_NE(session->module()->Symbol("PluginMain"), nullptr);
    EXPECT_EQ(ExportedSymbols(TM_MODULE_FILE), std::vector<std::string>{"PluginMain"});
}

TEST_F(ModuleFile, AboutShowsTextAndTouchesNoBlock) {
    testing::internal::CaptureStderr();
    const RunResult r = session->About();
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_NE(text.find("Tone Mapping Plug-In"), std::string::npos);
    EXPECT_EQ(session->memory().Stats().handleAllocations, 0);
    EXPECT_EQ(session->memory().Stats().invalidCalls, 0);
}

// From the menu (with windows): one message box, and a positive result that tells the host it was shown.
TEST_F(ModuleFile, UnsupportedDocumentsAreRefusedAtPrepare) {
    const char* const kBadMode = "Tone Mapping plug-in requires an RGB image";
    const struct {
        const char* name;
        int32_t planes, depth, mode;
        Rect32 rect;  // width or height 0 when empty
        int16_t result;
        const char* caption;  // of the one message, or null
    } cases[] = {
        {"8-bit RGB", 3, 8, kModeRGB, {0, 0, 120, 120}, kResultReported, kCaption},
        {"8-bit Lab", 3, 8, kModeLab, {0, 0, 120, 120}, kResultReported, kCaption},
        {"8-bit grayscale", 1, 8, kModeGrayscale, {0, 0, 120, 120}, kResultReported, kBadMode},
        {"16-bit grayscale", 1, 16, kModeGray16, {0, 0, 120, 120}, kResultReported, kBadMode},
        {"32-bit grayscale", 1, 32, kModeGray32, {0, 0, 120, 120}, kResultReported, kBadMode},
        {"Lab48", 3, 16, kModeLab48, {0, 0, 120, 120}, kResultReported, kBadMode},
        {"CMYK64", 4, 16, kModeCMYK64, {0, 0, 120, 120}, kResultReported, kBadMode},
        {"multichannel", 3, 16, kModeDeepMultichannel, {0, 0, 120, 120}, kResultReported, kBadMode},
        {"empty width", 3, 32, kModeRGB96, {0, 5, 120, 5}, kResultBadParameters, nullptr},
        {"empty height", 3, 32, kModeRGB96, {7, 0, 7, 120}, kResultBadParameters, nullptr},
        {"reversed", 3, 32, kModeRGB96, {0, 100, 120, 20}, kResultBadParameters, nullptr},
        {"wider than int32",
         3,
         32,
         kModeRGB96,
         {0, -2000000000, 120, 2000000000},
         kResultBadParameters,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Document doc(120, 120, c.planes, c.depth, c.mode);
        RunOptions options = MenuOptions();
        options.filterRect = c.rect;
        testing::internal::CaptureStderr();
        const RunResult r = FromMenu(doc, options);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.phase, Phase::kPrepare);
        EXPECT_FALSE(Contains(r.phases, Phase::kStart));
        if (c.caption == nullptr) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(CountOccurrences(err, c.caption), 1) << err;
        }
        if (c.caption == kCaption) {
            // Caption, then the text with its blanks before the line breaks and at the end.
            EXPECT_EQ(err, std::string(kCaption) + "\n" + kMessageText + "\n");
        }
    }
}

TEST_F(ModuleFile, PrepareCapsMaxSpace) {
    const struct {
        int32_t offered, expected;
    } cases[] = {{1 << 30, 524303}, {524304, 524303}, {524303, 524303}, {1000, 1000}};
    for (const auto& c : cases) {
        Document doc(120, 120, 3, 32, kModeRGB96);
        RunOptions options;
        options.maxSpace = c.offered;
        host_core::FilterRun run(*session, doc, options);
        ASSERT_EQ(run.Call(kSelectorParameters), kResultOk);
        ASSERT_EQ(run.Call(kSelectorPrepare), kResultOk);
        EXPECT_EQ(run.record().maxSpace, c.expected) << c.offered;
        EXPECT_EQ(session->memory().Stats().bufferAllocations, 0);
    }
}

// The parameter defaults are the document's own, whatever the previous run filtered.
TEST_F(ModuleFile, DefaultStrengthFollowsTheDocument) {
    Document deep(120, 110, 3, 16, kModeRGB48), flat(120, 110, 3, 32, kModeRGB96);
    const struct {
        Document* doc;
        int32_t strength;   // after the Parameters phase of this run
        int32_t depthKind;  // after its Prepare
    } runs[] = {{&deep, 40, 1}, {&deep, 40, 1}, {&flat, 70, 0}, {&flat, 70, 0}, {&deep, 40, 1}};
    for (const auto& run : runs) {
        const RunResult r = FromMenu(*run.doc);
        EXPECT_EQ(r.result, kResultUserCancelled) << r.message;
        EXPECT_EQ(GetAdjustable(ReadParameters(*session)), DefaultValues(run.strength));
        const FilterState s = ReadState(*session);
        EXPECT_EQ(s.depthKind, run.depthKind);
        EXPECT_EQ(s.width, 120);
        EXPECT_EQ(s.height, 110);
        EXPECT_EQ(s.previewWidth, 512);
        EXPECT_EQ(s.previewHeight, 342);
        EXPECT_FALSE(s.dialogRequested);  // cleared by every Start
        const ToneMappingParameters p = ReadParameters(*session);
        EXPECT_FALSE(p.wrap360);
        EXPECT_TRUE(p.showToneMapped && p.originalStale512 && p.originalStale768 && p.originalStale1024);
        EXPECT_FALSE(p.restoreToneMapped);
    }
}

TEST_F(ModuleFile, StartDecidesOnTheDialog) {
    const AdjustableValues stored = {12, 55, 40, 8000, 200, 30, 2, 0, 5, 1, -1, 2, 10, 20, 3};
    const AdjustableValues scripted = {8, 35, 60, 4000, 400, 70, -3, -1, 14, -2, 3, -4, 30, 40, 9};
    constexpr int16_t kShow = kPlayDisplay, kDont = kPlayDontDisplay, kSilent = kPlaySilent;
    const struct {
        const char* name;
        bool menu, descriptor, scripting;
        int16_t playInfo;
        int16_t result;  // the native module's dialog cancels
        const AdjustableValues* after;
    } cases[] = {
        {"menu", true, false, true, kShow, kResultUserCancelled, &stored},
        {"repeat", false, false, true, kDont, kResultOk, &stored},
        {"menu, don't display", true, false, true, kDont, kResultOk, &stored},
        {"menu, silent", true, false, true, kSilent, kResultOk, &stored},
        {"repeat, display", false, false, true, kShow, kResultUserCancelled, &stored},
        {"descriptor asking for the dialog", false, true, true, kShow, kResultUserCancelled, &stored},
        {"menu, descriptor asking for the dialog", true, true, true, kShow, kResultUserCancelled, &stored},
        {"descriptor without dialog", false, true, true, kDont, kResultOk, &scripted},
        {"menu, descriptor without dialog", true, true, true, kDont, kResultOk, &scripted},
        {"silent descriptor", false, true, true, kSilent, kResultOk, &scripted},
        // A host without scripting: the dialog of a menu run, none when repeated.
        {"no scripting, menu", true, false, false, kDont, kResultUserCancelled, &stored},
        {"no scripting, repeat", false, false, false, kDont, kResultOk, &stored},
    };
    Document doc = moduletest::MakeScene(120, 110, 3, 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->registry().Register(kLastUsedKey, DescriptorFor(stored), true);
        Prime(doc);
        RunOptions options =
            c.descriptor ? WithDescriptor(DescriptorFor(scripted), c.playInfo) : RunOptions{};
        options.playInfo = c.playInfo;
        options.scripting = c.scripting;
        const RunResult r = c.menu ? FromMenu(doc, options) : Repeat(doc, options);
        EXPECT_EQ(r.result, c.result) << r.message;
        if (c.result != kResultOk) {
            EXPECT_EQ(r.phase, Phase::kStart);
        }
        EXPECT_EQ(GetAdjustable(ReadParameters(*session)), *c.after);
        EXPECT_EQ(session->memory().Stats().bufferCount, 0);
    }
}

TEST_F(ModuleFile, LastUsedEntryIsReadWithinItsRanges) {
    const AdjustableValues values = {12, 55, 40, 8000, 200, 30, 2, 0, 5, 1, -1, 2, 10, 20, 3};
    auto with = [&](DescriptorKey key, host_core::DescriptorValue v) {
        Descriptor d = DescriptorFor(values);
        d.Put(key, v);
        return d;
    };
    auto changed = [&](int index, int32_t v) {
        AdjustableValues a = values;
        a[index] = v;
        return a;
    };
    auto without = [&](DescriptorKey key) {
        Descriptor all = DescriptorFor(values), d;
        for (const auto& e : all.entries())
            if (e.key != key) d.Put(e.key, e.value);
        return d;
    };
    AdjustableValues nineKeys = values;
    for (int i : {9, 10, 11, 12, 13, 14}) nineKeys[i] = DefaultValues()[i];
    const struct {
        const char* name;
        std::optional<Descriptor> entry;
        AdjustableValues expected;
    } cases[] = {
        {"no entry", std::nullopt, DefaultValues()},
        {"all keys", DescriptorFor(values), values},
        {"srgh 0", with(Key("srgh"), 0), changed(1, 70)},
        {"srgh 100", with(Key("srgh"), 100), changed(1, 100)},
        {"Lumi -11", with(Key("Lumi"), -11), changed(0, 10)},
        // Clips are kept over the dialog's whole range (0..10), as tonemap's --remember promises.
        {"WCli 1.5", with(Key("WCli"), 1.5), changed(3, 30000)},
        {"WCli 10", with(Key("WCli"), 10.0), changed(3, 200000)},
        {"WCli 10.5", with(Key("WCli"), 10.5), changed(3, 5000)},
        {"WCli 1.0", with(Key("WCli"), 1.0), changed(3, 20000)},
        {"WCli NaN", with(Key("WCli"), std::numeric_limits<double>::quiet_NaN()), changed(3, 5000)},
        {"Gamm 2.0", with(Key("Gamm"), 2.0), changed(5, 0)},
        {"Gamm 1.0", with(Key("Gamm"), 1.0), changed(5, 50)},
        {"Gamm 0.3", with(Key("Gamm"), 0.3), changed(5, 50)},
        {"Gamm 0.35", with(Key("Gamm"), 0.35), changed(5, 125)},
        {"BCli 0.6", with(Key("BCli"), 0.6), changed(4, 12000)},
        {"BCli -0.1", with(Key("BCli"), -0.1), changed(4, 0)},
        {"nine keys of an earlier version", DescriptorFor(values, 9), nineKeys},
        // A key the entry lacks is skipped: the ones after it are still read.
        {"no micro-smoothing", without(Key("MSmo")), changed(8, 0)},
    };
    Document doc(120, 110, 3, 32, kModeRGB96);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session->registry().Erase(kLastUsedKey);
        if (c.entry) session->registry().Register(kLastUsedKey, *c.entry, true);
        // The cancelled run leaves exactly what Start loaded from the registry.
        const RunResult r = FromMenu(doc);
        EXPECT_EQ(r.result, kResultUserCancelled) << r.message;
        EXPECT_EQ(GetAdjustable(ReadParameters(*session)), c.expected);
        EXPECT_EQ(session->serviceStats().suitesHeld, 0);
        EXPECT_EQ(session->serviceStats().actionDescriptorsLive, 0);
    }
}

TEST_F(ModuleFile, ScriptDescriptorIsStoredWithoutRangeChecks) {
    const AdjustableValues values = {12, 55, 40, 8000, 200, 30, 2, 0, 5, 1, -1, 2, 10, 20, 3};
    auto changed = [&](int index, int32_t v) {
        AdjustableValues a = values;
        a[index] = v;
        return a;
    };
    Descriptor foreign;
    foreign.PutInteger(Key("srgh"), 33);
    foreign.PutInteger(Key("XXXX"), 1);
    foreign.PutInteger(Key("CSat"), 20);
    const int32_t int32Max = std::numeric_limits<int32_t>::max();
    const struct {
        const char* name;
        DescriptorKey key;
        host_core::DescriptorValue value;
        AdjustableValues expected;
    } cases[] = {
        {"WCli 1.5", Key("WCli"), 1.5, changed(3, 30000)},
        {"Gamm 2.0", Key("Gamm"), 2.0, changed(5, 0)},
        {"Gamm 1.0", Key("Gamm"), 1.0, changed(5, 50)},
        {"srgh 0", Key("srgh"), 0, changed(1, 0)},
        {"srgh 5000 is clamped", Key("srgh"), 5000, changed(1, 100)},
        {"Lumi at the int32 limit is clamped", Key("Lumi"), int32Max, changed(0, 20)},
        {"Gamm 0 has no value", Key("Gamm"), 0.0, changed(5, 30)},
        {"Gamm -1 has no value", Key("Gamm"), -1.0, changed(5, 30)},
        {"WCli 1e300 saturates and is clamped", Key("WCli"), 1e300, changed(3, 200000)},
    };
    Document doc = moduletest::MakeScene(120, 110, 3, 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptor d = DescriptorFor(values);
        d.Put(c.key, c.value);
        const RunResult r = Repeat(doc, WithDescriptor(d, kPlayDontDisplay));
        EXPECT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(GetAdjustable(ReadParameters(*session)), c.expected);
        EXPECT_EQ(session->serviceStats().readTokensOpen, 0);
    }
    // A foreign key ends the reading: what came before it is kept, the rest keeps its value.
    Descriptor base = DescriptorFor(DefaultValues());
    ASSERT_TRUE(Repeat(doc, WithDescriptor(base, kPlayDontDisplay)).ok());
    const RunResult r = Repeat(doc, WithDescriptor(foreign, kPlayDontDisplay));
    EXPECT_TRUE(r.ok()) << r.message;
    AdjustableValues expected = DefaultValues();
    expected[1] = 33;
    EXPECT_EQ(GetAdjustable(ReadParameters(*session)), expected);
}

// Values outside the control ranges are limited to those ranges as they are read (and recorded so).
TEST_F(ModuleFile, OutOfRangeScriptValuesRunLikeTheirLimits) {
    const AdjustableValues limits = {20, 100, 0, 200000, 0, 100, 10, -2, 30, -10, 10, -10, 100, 0, 100};
    Descriptor wild;
    const host_core::DescriptorValue values[15] = {5000, -7,  1000, -40, 99,   1000,  1e9, -3.0,
                                                   1e-9, -50, 60,   -60, 1000, -1000, 700};
    for (int i = 0; i < 15; ++i) wild.Put(kKeys[i], values[i]);
    const Document original = moduletest::MakeScene(130, 120, 3, 32);
    Document a = original, b = original;
    const RunResult ra = Repeat(a, WithDescriptor(wild, kPlayDontDisplay));
    ASSERT_TRUE(ra.ok()) << ra.message;
    EXPECT_EQ(GetAdjustable(ReadParameters(*session)), limits);
    const RunResult rb = Repeat(b, WithDescriptor(DescriptorFor(limits), kPlayDontDisplay));
    ASSERT_TRUE(rb.ok()) << rb.message;
    EXPECT_EQ(GetAdjustable(ReadParameters(*session)), limits);
    ASSERT_EQ(a.sizeBytes(), b.sizeBytes());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.sizeBytes()), 0);
    EXPECT_NE(std::memcmp(a.data(), original.data(), a.sizeBytes()), 0);
}

TEST_F(ModuleFile, DescriptorRoundTripThroughFinishAndNextStart) {
    // Gamma 57 and white point 3 are values a plain truncation would turn into 56 and 2 on the way back.
    const AdjustableValues values = {3, 88, 12, 3, 29, 57, -4, 2, 13, 7, -6, 5, 44, 66, 21};
    Document doc = moduletest::MakeScene(120, 110, 3, 32);
    const RunResult r = Repeat(doc, WithDescriptor(DescriptorFor(values), kPlayDontDisplay));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(Contains(r.phases, Phase::kFinish));
    ASSERT_TRUE(r.descriptor.has_value());
    Descriptor expected = DescriptorFor(values);  // keys in order, values converted
    expected.PutInteger(kWrapKey, 0);             // and the 360-degree flag after them
    EXPECT_EQ(*r.descriptor, expected);
    EXPECT_EQ(r.recordInfo, kRecordDontDisplay);
    const host_core::DescriptorRegistry::Entry* entry = session->registry().Get(kLastUsedKey);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->persistent);
    EXPECT_EQ(entry->descriptor, expected);

    // The next run from the menu opens with them (read from the registry) ...
    EXPECT_EQ(FromMenu(doc).result, kResultUserCancelled);
    EXPECT_EQ(GetAdjustable(ReadParameters(*session)), values);
    // ... and the recorded step replays them in a host that has never run the module.
    std::string error;
    auto other = host_core::HostSession::Load(TM_MODULE_FILE, &error);
    ASSERT_TRUE(other) << error;
    RunOptions replay = WithDescriptor(*r.descriptor, kPlayDontDisplay);
    replay.callParameters = false;
    ASSERT_TRUE(other->Run(doc, replay).ok());
    EXPECT_EQ(GetAdjustable(ReadParameters(*other)), values);
}

TEST_F(ModuleFile, HostWithoutSuitesOrScriptingStillFilters) {
    Document doc = moduletest::MakeScene(120, 110, 3, 32);
    RunOptions options;
    options.basicSuite = false;
    options.scripting = false;
    options.bigDocument = false;
    Prime(doc);
    const RunResult r = Repeat(doc, options);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_FALSE(r.descriptor.has_value());
    EXPECT_TRUE(session->registry().entries().empty());
    ExpectNoBufferLeft();
}

TEST_F(ModuleFile, ImagesBelowOneHundredPixelsAreRefusedAfterDelivery) {
    for (const auto& [w, h] : {std::pair{99, 2000}, std::pair{2000, 99}}) {
        Document doc(w, h, 3, 32, kModeRGB96);
        Prime(doc);
        const int64_t advanced = session->serviceStats().advanceStateCalls;
        const RunResult r = Repeat(doc);
        // The host is told why, in its errorString.
        EXPECT_EQ(r.result, kResultReportString) << w << "x" << h;
        EXPECT_NE(r.message.find("needs at least 100 x 100 pixels"), std::string::npos) << r.message;
        EXPECT_EQ(r.phase, Phase::kStart);
        EXPECT_EQ(session->serviceStats().advanceStateCalls, advanced + 1);
        EXPECT_EQ(session->memory().Stats().bufferAllocations, 0);
    }
}

// Filter rectangles up to the largest document the module admits (and beyond): refused before the host is
// asked for pixels and before any buffer is taken.
TEST_F(ModuleFile, DocumentsTooLargeForTheBuffersAreRefusedUpFront) {
    const struct {
        Rect32 rect;
        bool wrap360;
    } cases[] = {{{0, 0, 2000000, 2000000}, false},
                 {{0, 0, 25000, 25000}, false},
                 {{0, 0, 200, 2000000000}, false},
                 {{0, 0, 200, 2000000000}, true},
                 {{0, 0, 20000, 40000}, true}};
    Document doc(120, 110, 3, 32, kModeRGB96);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rect.right) + "x" + std::to_string(c.rect.bottom));
        RunOptions options;
        options.filterRect = c.rect;
        Prime(doc);
        ToneMappingParameters p = ReadParameters(*session);
        p.wrap360 = c.wrap360;
        moduletest::WriteParameters(*session, p);
        const int64_t advanced = session->serviceStats().advanceStateCalls;
        const RunResult r = Repeat(doc, options);
        EXPECT_EQ(r.result, kResultOutOfMemory) << r.message;
        EXPECT_EQ(r.phase, Phase::kStart);
        EXPECT_EQ(session->serviceStats().advanceStateCalls, advanced);
        EXPECT_EQ(session->memory().Stats().bufferAllocations, 0);
    }
}

struct EndToEndCase {
    const char* name;
    int32_t width, height, planes, depth;
    bool wrap360;
    AdjustableValues values;
    int32_t compressionLevel;  // what the values stand for
    float smoothingOffset;
};
// Test names carry the case name; the default printer would list the case's bytes.
void PrintTo(const EndToEndCase& c, std::ostream* os) {
    *os << c.name;
}

class ModuleEndToEnd : public ModuleFile, public ::testing::WithParamInterface<EndToEndCase> {};

// The module's output is exactly what the engine stages give when called directly, with the host's blocks
// starting as NaN bytes: the module reads none it has not written.
TEST_P(ModuleEndToEnd, OutputEqualsTheEngineStages) {
    const EndToEndCase& c = GetParam();
    session->memory().SetScribble(true);
    const Document original = moduletest::MakeScene(c.width, c.height, c.planes, c.depth);
    Document doc = original;
    Prime(doc);
    ToneMappingParameters p = ReadParameters(*session);
    SetAdjustable(p, c.values);
    p.wrap360 = c.wrap360;
    moduletest::WriteParameters(*session, p);
    std::vector<int32_t> progress;
    session->SetProgressHook([&](int32_t done, int32_t total) {
        EXPECT_EQ(total, 100);
        progress.push_back(done);
    });

    const RunResult r = Repeat(doc);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(progress, (std::vector<int32_t>{0, 5, 30, 70, 100}));
    EXPECT_EQ(r.continueCalls, 1);
    ExpectNoBufferLeft();
    const FilterState s = ReadState(*session);
    EXPECT_EQ(s.workWidth, c.width + (c.wrap360 ? 2 * (c.width / 4) : 0));
    EXPECT_EQ(s.workHeight, c.height);

    const std::vector<unsigned char> expected = moduletest::EngineOutput(
        original, moduletest::ArgumentsFor(c.values, c.compressionLevel, c.smoothingOffset), c.wrap360);
    const std::vector<unsigned char> got = moduletest::ColourTile(doc);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the module's output differs from the engine's";
    EXPECT_FALSE(got == moduletest::ColourTile(original)) << "nothing was tone-mapped";
    // Planes beyond the third (alpha) are neither requested nor changed.
    for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x)
            for (int32_t k = 3; k < c.planes; ++k) ASSERT_EQ(doc.Get(x, y, k), original.Get(x, y, k));
}

const AdjustableValues kBusy = {13, 90, 70, 12000, 300, 35, 4, -1, 12, 3, -2, 4, 20, 30, 5};

INSTANTIATE_TEST_SUITE_P(
    Runs, ModuleEndToEnd,
    ::testing::Values(EndToEndCase{"float", 160, 120, 3, 32, false, DefaultValues(), 7, 0.0f},
                      EndToEndCase{"sixteen", 160, 120, 3, 16, false, DefaultValues(40), 7, 0.0f},
                      EndToEndCase{"alpha", 130, 110, 4, 32, false, DefaultValues(), 7, 0.0f},
                      EndToEndCase{"sixteen_alpha", 130, 110, 5, 16, false, kBusy, 8, 0.8333f},
                      EndToEndCase{"busy", 170, 140, 3, 32, false, kBusy, 8, 0.8333f},
                      EndToEndCase{"wrap", 1000, 120, 3, 32, true, DefaultValues(), 7, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that spaces its rows (inRowBytes/outRowBytes beyond the samples of a row) gets the same picture as
// one with gapless rows, and the bytes between its rows stay as they were; so does a host that hands the
// output over the input (the module reads no input sample after writing its output sample).
TEST_F(ModuleFile, PaddedRowsGiveTheSamePicture) {
    struct Case {
        int32_t width, height, planes, depth, padding;
    };
    for (const Case& c : {Case{160, 120, 3, 32, 16}, Case{131, 107, 3, 16, 6}, Case{130, 110, 4, 32, 64},
                          Case{129, 101, 5, 16, 2}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " planes " << c.planes << " depth "
                                        << c.depth << " padding " << c.padding);
        const Document original = moduletest::MakeScene(c.width, c.height, c.planes, c.depth);
        Document gapless = original;
        Prime(gapless);
        ASSERT_TRUE(Repeat(gapless).ok());
        for (const auto& [padding, overInput] : {std::pair{c.padding, false}, {0, true}, {c.padding, true}}) {
            SCOPED_TRACE(testing::Message()
                         << "padding " << padding << (overInput ? ", output over input" : ""));
            Document other = original;
            RunOptions options;
            options.rowPadding = padding;
            options.outputOverInput = overInput;
            const RunResult r = Repeat(other, options);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(std::memcmp(gapless.data(), other.data(), gapless.sizeBytes()), 0)
                << "this host got another picture";
            EXPECT_NE(std::memcmp(original.data(), other.data(), original.sizeBytes()), 0);
            EXPECT_EQ(session->serviceStats().paddingBytesChanged, 0);
            ExpectNoBufferLeft();
        }
    }
}

// The margins of a 360-degree image change the result but not the document's size.
TEST_F(ModuleFile, WrapAroundDiffersFromAPlainRun) {
    const Document original = moduletest::MakeScene(1000, 120, 3, 32);
    Document plain = original, wrapped = original;
    Prime(plain);
    ASSERT_TRUE(Repeat(plain).ok());
    ToneMappingParameters p = ReadParameters(*session);
    p.wrap360 = true;
    moduletest::WriteParameters(*session, p);
    session->registry().Erase(kLastUsedKey);  // the last-used store would restore the flag of the plain run
    ASSERT_TRUE(Repeat(wrapped).ok());
    EXPECT_EQ(ReadState(*session).workWidth, 1500);
    EXPECT_EQ(wrapped.width(), 1000);
    EXPECT_NE(std::memcmp(plain.data(), wrapped.data(), plain.sizeBytes()), 0);
}

// The 360-degree flag travels as the last key of both descriptors: a step recorded with it replays it, the
// last-used store carries it to the next run, and descriptors without it leave the flag alone.
TEST_F(ModuleFile, WrapFlagIsScriptedAndRemembered) {
    const Document original = moduletest::MakeScene(1000, 120, 3, 32);
    Document plain = original, wrapped = original, replayed = original, remembered = original;
    Descriptor on = DescriptorFor(DefaultValues());
    on.PutInteger(kWrapKey, 1);
    const RunResult r = Repeat(wrapped, WithDescriptor(on, kPlayDontDisplay));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(ReadParameters(*session).wrap360);
    EXPECT_EQ(ReadState(*session).workWidth, 1500);
    ASSERT_TRUE(r.descriptor.has_value());
    ASSERT_FALSE(r.descriptor->entries().empty());
    EXPECT_EQ(r.descriptor->entries().back(), (Descriptor::Entry{kWrapKey, int32_t{1}}));
    const host_core::DescriptorRegistry::Entry* entry = session->registry().Get(kLastUsedKey);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->descriptor.GetInteger(kWrapKey), 1);

    // A descriptor of the fifteen values only keeps the flag; the next run starts from the store.
    ASSERT_TRUE(Repeat(remembered, WithDescriptor(DescriptorFor(DefaultValues()), kPlayDontDisplay)).ok());
    EXPECT_TRUE(ReadParameters(*session).wrap360);
    EXPECT_EQ(std::memcmp(remembered.data(), wrapped.data(), wrapped.sizeBytes()), 0);

    // A recorded step replays the flag in a host that has never run the module.
    std::string error;
    auto other = host_core::HostSession::Load(TM_MODULE_FILE, &error);
    ASSERT_TRUE(other) << error;
    RunOptions replay = WithDescriptor(*r.descriptor, kPlayDontDisplay);
    replay.callParameters = false;
    ASSERT_TRUE(other->Run(replayed, replay).ok());
    EXPECT_EQ(std::memcmp(replayed.data(), wrapped.data(), wrapped.sizeBytes()), 0);

    Descriptor off = DescriptorFor(DefaultValues());
    off.PutInteger(kWrapKey, 0);
    ASSERT_TRUE(other->Run(plain, WithDescriptor(off, kPlayDontDisplay)).ok());
    EXPECT_FALSE(ReadParameters(*other).wrap360);
    EXPECT_NE(std::memcmp(plain.data(), wrapped.data(), wrapped.sizeBytes()), 0);

    // A last-used entry of an earlier version (fifteen values) restores them and leaves the flag as it is.
    ToneMappingParameters p = ReadParameters(*other);
    p.wrap360 = true;
    moduletest::WriteParameters(*other, p);
    AdjustableValues values = DefaultValues();
    values[1] = 33;
    RunOptions repeat;
    repeat.callParameters = false;
    const struct {
        const char* name;
        std::optional<int32_t> flag;
        bool expected;
    } entries[] = {{"no flag", std::nullopt, true},
                   {"flag 5 refused", 5, true},
                   {"flag 0", 0, false},
                   {"flag 1", 1, true}};
    for (const auto& c : entries) {
        SCOPED_TRACE(c.name);
        Descriptor last = DescriptorFor(values);
        if (c.flag) last.PutInteger(kWrapKey, *c.flag);
        other->registry().Register(kLastUsedKey, last, true);
        Document doc = original;
        ASSERT_TRUE(other->Run(doc, repeat).ok());
        EXPECT_EQ(GetAdjustable(ReadParameters(*other)), values);
        EXPECT_EQ(ReadParameters(*other).wrap360, c.expected);
    }
}

TEST_F(ModuleFile, CancellingAtEachCheckReleasesEverything) {
    const Document original = moduletest::MakeScene(150, 120, 3, 32);
    Document doc = original;
    Prime(doc);
    for (int cancelAt = 1; cancelAt <= 6; ++cancelAt) {
        SCOPED_TRACE(cancelAt);
        doc = original;
        int checks = 0;
        session->SetAbortHook([&] { return ++checks == cancelAt; });
        const RunResult r = Repeat(doc);
        // Five checks: after delivery and after each of the four stages; a sixth never comes.
        EXPECT_EQ(r.result, cancelAt <= 5 ? kResultUserCancelled : kResultOk) << r.message;
        EXPECT_EQ(checks, std::min(cancelAt, 5));
        ExpectNoBufferLeft();
    }
}

// On one thread and on many, each cancellation check stops the run at that stage boundary with nothing left
// allocated, and the host's abort and progress callbacks are only ever called from the host's own thread.
TEST_F(ModuleFile, CancellingUnderThreadsStopsAtEachCheck) {
    const Document original =
        moduletest::MakeScene(700, 500, 3, 32);  // large enough for every stage to split
    Document doc = original;
    Prime(doc);
    const std::thread::id host = std::this_thread::get_id();
    std::vector<unsigned char> reference;
    for (const char* threads : {"1", "16"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        setenv("TM_THREADS", threads, 1);
        // The result of an uncancelled run is the same for every thread count.
        Document first = original;
        ASSERT_TRUE(Repeat(first).ok());
        const std::vector<unsigned char> bytes(first.data(), first.data() + first.sizeBytes());
        if (reference.empty()) reference = bytes;
        EXPECT_TRUE(bytes == reference);
        for (int cancelAt = 1; cancelAt <= 5; ++cancelAt) {
            SCOPED_TRACE(cancelAt);
            doc = original;
            int checks = 0;
            bool foreignThread = false;
            session->SetAbortHook([&] {
                foreignThread = foreignThread || std::this_thread::get_id() != host;
                return ++checks == cancelAt;
            });
            session->SetProgressHook([&](int32_t, int32_t) {
                foreignThread = foreignThread || std::this_thread::get_id() != host;
            });
            const RunResult r = Repeat(doc);
            EXPECT_EQ(r.result, kResultUserCancelled) << r.message;
            EXPECT_EQ(checks, cancelAt);
            EXPECT_FALSE(foreignThread);
            ExpectNoBufferLeft();
        }
        session->SetAbortHook(nullptr);
        session->SetProgressHook(nullptr);
    }
    unsetenv("TM_THREADS");
}

// The colour reconstruction of a larger image reports its rows between 70 and 100 and can be cancelled
// there, so that a long last stage neither looks hung nor ignores the user; the picture is the same.
TEST_F(ModuleFile, TheLastStageReportsProgressAndCanBeCancelled) {
    const Document original = moduletest::MakeScene(1024, 1100, 3, 32);
    Document doc = original;
    Prime(doc);
    std::vector<int32_t> progress;
    session->SetProgressHook([&](int32_t done, int32_t) { progress.push_back(done); });
    doc = original;
    ASSERT_TRUE(Repeat(doc).ok());
    ASSERT_GT(progress.size(), 5u);
    EXPECT_EQ(std::vector<int32_t>(progress.begin(), progress.begin() + 4),
              (std::vector<int32_t>{0, 5, 30, 70}));
    for (size_t i = 4; i < progress.size(); ++i) EXPECT_GT(progress[i], progress[i - 1]);
    EXPECT_EQ(progress.back(), 100);  // reported to the end
    const std::vector<unsigned char> whole = moduletest::ColourTile(doc);

    // Cancelled at the first report within the stage.
    Document cancelled = original;
    bool inLastStage = false;
    session->SetProgressHook([&](int32_t done, int32_t) { inLastStage = done > 70; });
    session->SetAbortHook([&] { return inLastStage; });
    const RunResult r = Repeat(cancelled);
    EXPECT_EQ(r.result, kResultUserCancelled) << r.message;
    ExpectNoBufferLeft();
    session->SetAbortHook({});
    session->SetProgressHook({});
    Document again = original;
    ASSERT_TRUE(Repeat(again).ok());
    EXPECT_TRUE(moduletest::ColourTile(again) == whole);
}

TEST_F(ModuleFile, AllocationFailureAtEachBufferReleasesEverything) {
    Document doc = moduletest::MakeScene(150, 120, 3, 32);
    Prime(doc);
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        session->memory().FailNthAllocation(n, host_core::AllocationKind::kBuffer);
        const RunResult r = Repeat(doc);
        EXPECT_EQ(r.result, n <= 3 ? kResultOutOfMemory : kResultOk) << r.message;
        ExpectNoBufferLeft();
    }
    session->memory().FailNthAllocation(0);
}

TEST_F(ModuleFile, HandleAllocationFailureEndsTheFirstPhase) {
    for (int n = 1; n <= 2; ++n) {
        std::string error;
        auto fresh = host_core::HostSession::Load(TM_MODULE_FILE, &error);
        ASSERT_TRUE(fresh) << error;
        fresh->memory().FailNthAllocation(n, host_core::AllocationKind::kHandle);
        Document doc(120, 110, 3, 32, kModeRGB96);
        const RunResult r = fresh->Run(doc);
        EXPECT_EQ(r.result, kResultOutOfMemory) << n;
        EXPECT_EQ(r.phase, Phase::kParameters);
        EXPECT_EQ(fresh->memory().Stats().invalidCalls, 0);
    }
}

TEST_F(ModuleFile, EngineFailureIsBadParametersAndReleasesEverything) {
    Document doc(150, 120, 3, 32, kModeRGB96);  // flat black: no usable luminance anywhere
    Prime(doc);
    const RunResult r = Repeat(doc);
    EXPECT_EQ(r.result, kResultBadParameters) << r.message;
    EXPECT_EQ(r.phase, Phase::kStart);
    ExpectNoBufferLeft();
}

}  // namespace
