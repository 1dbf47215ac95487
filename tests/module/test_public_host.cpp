// The module file in a host that behaves as the public hosts of the interface do: it marks the expected-key
// list as it hands out keys, offers errorString, plays steps silently or without display, passes documents
// of every mode, and may count fewer procedures in its tables than this host has. None of these runs may
// open a window, so the suite runs against the Windows module too.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/core/host_session.h"
#include "params/parameter_block.h"
#include "params/settings_table.h"
#include "resources/plugin_properties.h"

using host_core::Descriptor;
using host_core::Document;
using host_core::Key;
using host_core::Phase;
using host_core::RunOptions;
using host_core::RunResult;

namespace {

// A smooth scene with a few decades of range, in either depth.
Document Scene(int32_t width, int32_t height, int32_t depth, int32_t mode) {
    Document doc(width, height, 3, depth, mode);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const double v = 0.001 + (x + 2.0 * y + 7.0 * c) / (width + 2.0 * height) * 20.0;
                if (depth == 32)
                    doc.At32(x, y, c) = static_cast<float>(v);
                else if (depth == 16)
                    doc.At16(x, y, c) = static_cast<uint16_t>(std::min(32768.0, v * 1600.0));
                else
                    doc.At8(x, y, c) = static_cast<uint8_t>(std::min(255.0, v * 12.0));
            }
    return doc;
}

ToneMappingParameters Parameters(const host_core::HostSession& session) {
    ToneMappingParameters p{};
    const std::vector<unsigned char> bytes = session.ParametersBytes();
    if (bytes.size() >= sizeof(p)) std::memcpy(&p, bytes.data(), sizeof(p));
    return p;
}

// Strength 30 and saturation 80 in scripting terms; one value outside its range where asked.
Descriptor Scripted(bool outOfRange = false) {
    Descriptor d;
    d.Put(Key("srgh"), outOfRange ? 250 : 30);
    d.Put(Key("CSat"), outOfRange ? -40 : 80);
    d.Put(Key("Gamm"), outOfRange ? 9.0 : 1.0);
    return d;
}

enum class Script { kNone, kValues, kOutOfRange };

struct Case {
    const char* name;
    int32_t depth, mode;
    int16_t playInfo;
    Script script;
    int16_t expected;  // the run's result
    Phase phase;       // where it ends when it fails
    int32_t strength;  // what the run filtered with (when it succeeds)
    const char* says;  // a part of the module's message (kResultReportString), or null
    void (*adjust)(RunOptions&);
};

void NoErrorString(RunOptions& o) {
    o.errorString = false;
}
void NoReadProcs(RunOptions& o) {
    o.readProcCount = 0;
}
void ShortHandleTable(RunOptions& o) {  // new, dispose, size, resize: no lock
    o.handleProcCount = 4;
}
void ShortBufferTable(RunOptions& o) {  // allocate, lock, unlock: no free
    o.bufferProcCount = 3;
}
void ShortReadTable(RunOptions& o) {  // open, close, key: no value getters
    o.readProcCount = 3;
}
void ShortWriteTable(RunOptions& o) {  // open only
    o.writeProcCount = 1;
}
void Small(RunOptions& o) {
    o.filterRect = Rect32{0, 0, 99, 300};
}

std::string ModulePath() {
    std::string path = TM_MODULE_FILE;
#ifdef _WIN32
    // Under Wine the build's paths are those of the Unix side, on drive Z:.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
    return path;
}

class PublicHost : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        session = host_core::HostSession::Load(ModulePath(), &error);
        ASSERT_TRUE(session) << error;
    }
    std::unique_ptr<host_core::HostSession> session;
};

TEST_F(PublicHost, RunsAsTheHostAsks) {
    constexpr int16_t kDont = kPlayDontDisplay, kSilent = kPlaySilent;
    const Case cases[] = {
        {"replayed step", 32, kModeRGB96, kDont, Script::kValues, kResultOk, Phase::kNone, 30, nullptr,
         nullptr},
        {"replayed 16-bit step", 16, kModeRGB48, kDont, Script::kValues, kResultOk, Phase::kNone, 30, nullptr,
         nullptr},
        {"silent step", 32, kModeRGB96, kSilent, Script::kValues, kResultOk, Phase::kNone, 30, nullptr,
         nullptr},
        {"silent, no descriptor", 32, kModeRGB96, kSilent, Script::kNone, kResultOk, Phase::kNone, 70,
         nullptr, nullptr},
        {"silent, no read procs", 32, kModeRGB96, kSilent, Script::kValues, kResultOk, Phase::kNone, 70,
         nullptr, NoReadProcs},
        {"don't display, no descriptor", 32, kModeRGB96, kDont, Script::kNone, kResultOk, Phase::kNone, 70,
         nullptr, nullptr},
        {"don't display, no descriptor, 16-bit", 16, kModeRGB48, kDont, Script::kNone, kResultOk,
         Phase::kNone, 40, nullptr, nullptr},
        {"scripted values out of range", 32, kModeRGB96, kDont, Script::kOutOfRange, kResultOk, Phase::kNone,
         100, nullptr, nullptr},
        {"8-bit document", 8, kModeRGB, kDont, Script::kValues, kResultReportString, Phase::kPrepare, 0,
         "32 or 16 Bits/Channel", nullptr},
        {"8-bit document, no errorString", 8, kModeRGB, kSilent, Script::kNone, kResultBadMode,
         Phase::kPrepare, 0, nullptr, NoErrorString},
        {"Lab48", 16, kModeLab48, kDont, Script::kNone, kResultReportString, Phase::kPrepare, 0, "RGB images",
         nullptr},
        {"CMYK64", 16, kModeCMYK64, kDont, Script::kNone, kResultBadMode, Phase::kPrepare, 0, nullptr,
         NoErrorString},
        {"Gray16", 16, kModeGray16, kSilent, Script::kNone, kResultReportString, Phase::kPrepare, 0,
         "RGB images", nullptr},
        {"below 100 pixels", 32, kModeRGB96, kDont, Script::kNone, kResultReportString, Phase::kStart, 0,
         "300 x 99 pixels", Small},
        {"handle table without lock", 32, kModeRGB96, kDont, Script::kNone, kResultOutOfMemory,
         Phase::kParameters, 0, nullptr, ShortHandleTable},
        {"buffer table without free", 32, kModeRGB96, kDont, Script::kNone, kResultOutOfMemory, Phase::kStart,
         0, nullptr, ShortBufferTable},
        {"read table without getters", 32, kModeRGB96, kDont, Script::kValues, kResultOk, Phase::kNone, 70,
         nullptr, ShortReadTable},
        {"write table without puts", 32, kModeRGB96, kDont, Script::kValues, kResultOk, Phase::kNone, 30,
         nullptr, ShortWriteTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->ResetModuleState();
        session->registry().Erase(params::kUniqueString);
        const int32_t width = 300, height = 200;
        Document doc = Scene(width, height, c.depth, c.mode);
        const Document before = doc;
        RunOptions options;
        options.playInfo = c.playInfo;
        if (c.script != Script::kNone) options.scriptDescriptor = Scripted(c.script == Script::kOutOfRange);
        if (c.adjust) c.adjust(options);

        const RunResult r = session->Run(doc, options);
        EXPECT_EQ(r.result, c.expected) << r.message;
        const host_core::ServiceStats stats = session->serviceStats();
        EXPECT_EQ(stats.beyondCountCalls, 0) << "a procedure beyond its table's count was called";
        if (c.says != nullptr) {
            EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        }
        if (c.expected != kResultOk) {
            EXPECT_EQ(r.phase, c.phase);
            EXPECT_EQ(std::memcmp(doc.data(), before.data(), doc.sizeBytes()), 0)
                << "a refused document changed";
            continue;
        }
        EXPECT_NE(std::memcmp(doc.data(), before.data(), doc.sizeBytes()), 0);
        EXPECT_EQ(Parameters(*session).strength, c.strength);
        EXPECT_EQ(stats.lastProgressDone, stats.lastProgressTotal) << "progress ended short of its total";
        if (c.adjust == ShortWriteTable) {
            EXPECT_FALSE(r.descriptor);
            continue;
        }
        // The step is recorded with the values it ran with: clamped into the dialog's ranges.
        ASSERT_TRUE(r.descriptor);
        EXPECT_EQ(r.descriptor->GetInteger(Key("srgh")), c.strength);
        if (c.script == Script::kOutOfRange) {
            EXPECT_EQ(r.descriptor->GetInteger(Key("CSat")), 0);
            EXPECT_EQ(r.descriptor->GetFloat(Key("Gamm")), 2.0);  // the exponent of the range's lowest field
        }
    }
}

// The resources as the public hosts' scanners read them, byte by byte: the mode word's first byte carries
// modes 0..7 (0x80 Bitmap, 0x10 RGB), the second 8..15; terminology strings follow each other unpadded.
TEST(PublicHostResources, ModeWordAndTerminologyReadAsHostsReadThem) {
    auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
        return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
    };
    for (ModuleArch arch : {ModuleArch::kX86, ModuleArch::kX64}) {
        SCOPED_TRACE(std::string(ArchName(arch)));
        const std::vector<uint8_t> pipl = BuildPropertyList(arch);
        // Header: reserved word, version, count; then properties of vendor, key, id, length, data.
        ASSERT_GE(pipl.size(), 10u);
        const uint32_t count = u32(pipl, 6);
        std::optional<std::pair<uint8_t, uint8_t>> modes;
        size_t at = 10;
        for (uint32_t i = 0; i < count && at + 16 <= pipl.size(); ++i) {
            const uint32_t key = u32(pipl, at + 4), length = u32(pipl, at + 12);
            if (key == Key("mode")) modes = std::make_pair(pipl[at + 16], pipl[at + 17]);
            at += 16 + ((length + 3) & ~3u);
        }
        ASSERT_TRUE(modes);
        // RGB, CMYK, HSL and HSB in the first byte; Lab, and none of Gray, Lab48, CMYK64 or the deep modes.
        EXPECT_EQ(modes->first, 0x10 | 0x08 | 0x04 | 0x02);
        EXPECT_EQ(modes->second, 0x40);
    }

    // The terminology as one public scanner walks it: strings without padding, the reply type and its empty
    // description and flags as seven bytes, the direct parameter's type up to its terminating zero.
    const std::vector<uint8_t> aete = BuildTerminology();
    size_t p = 2 + 2 + 2 + 2;
    ASSERT_EQ(aete[p] | aete[p + 1] << 8, 1);  // one suite
    p += 2;
    auto pascal = [&](size_t& q) {
        const std::string s(reinterpret_cast<const char*>(&aete[q + 1]), aete[q]);
        q += 1 + aete[q];
        return s;
    };
    EXPECT_EQ(pascal(p), "Dravenholt");
    EXPECT_EQ(pascal(p), "Vantorq");
    p += 4 + 2 + 2;
    ASSERT_EQ(aete[p] | aete[p + 1] << 8, 1);  // one event
    p += 2;
    EXPECT_EQ(pascal(p), "Tone Mapping");
    pascal(p);
    p += 4 + 4;
    EXPECT_EQ(u32(aete, p), Key("null"));
    p += 7;
    std::string direct;
    while (aete[p] != 0) direct += static_cast<char>(aete[p++]);
    EXPECT_EQ(direct, "RmI#");  // "#ImR" as a little-endian code
    p += 1;
    EXPECT_EQ(aete[p] | aete[p + 1] << 8, 0xB000);
    p += 2;
    const int parameters = aete[p] | aete[p + 1] << 8;
    p += 2;
    std::vector<std::string> names;
    for (int i = 0; i < parameters; ++i) {
        names.push_back(pascal(p));
        const uint32_t key = u32(aete, p);
        EXPECT_NE(params::FindByKey(key), nullptr) << names.back();
        p += 4 + 4;
        pascal(p);
        p += 2;
        ASSERT_LE(p, aete.size());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"strength", "saturation", "luminosity", "smoothing", "microcontrast",
                                        "micro-smoothing", "whiteclip", "blackclip", "gamma"}));
    // No classes, comparison operators or enumerations follow.
    for (int i = 0; i < 3; ++i, p += 2) EXPECT_EQ(aete[p] | aete[p + 1] << 8, 0);
}

}  // namespace
