// The whole pipeline pinned: small fixed scenes through the module's filter run and its preview run, compared
// sample for sample with outputs kept in tests/golden/data. Any change of a picture fails here; a change
// meant to change pictures rewrites the files with TM_GOLDEN_WRITE=1 and says so in its commit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/parallel.h"
#include "golden_preview.h"
#include "host/core/descriptor.h"
#include "host/core/host_session.h"

using host_core::Descriptor;
using host_core::Document;
using host_core::Key;
using host_core::RunOptions;
using host_core::RunResult;

namespace {

// Scenes are made with integer arithmetic and exact float operations only, so that they are the same
// wherever the test runs. Six decades of range: sky gradient, deep shadow band, texture, a small sun.
struct Scene {
    const char* name;
    int32_t width, height, depth;
    bool wrap360;
    bool twoLevel;  // only two luminance values: a bright square on a dark ground
};

double Texture(int32_t x, int32_t y, int32_t c) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xffff) / 65536.0;
}

double SceneValue(const Scene& s, int32_t x, int32_t y, int32_t c) {
    const double u = (x + 0.5) / s.width, v = (y + 0.5) / s.height;
    if (s.twoLevel) {
        const bool inside = u > 0.3 && u < 0.7 && v > 0.25 && v < 0.75;
        return (inside ? 40.0 : 0.01) * (1.0 + 0.25 * c);
    }
    double value = 0.02 + 0.5 * v + 0.08 * Texture(x / 3, y / 3, c) + 0.02 * Texture(x, y, c);
    if (u > 0.55 && u < 0.75) value *= 0.004;
    const double dx = u - 0.3, dy = v - 0.3;
    if (dx * dx + dy * dy < 0.004) value *= 800.0;
    // The right edge continues into the left one for a 360-degree scene, with a seam the wrap must carry.
    if (s.wrap360 && u > 0.9) value *= 3.0;
    return value * (1.0 + 0.15 * c);
}

Document MakeScene(const Scene& s) {
    Document doc(s.width, s.height, 3, s.depth, s.depth == 16 ? kModeRGB48 : kModeRGB96);
    for (int32_t y = 0; y < s.height; ++y)
        for (int32_t x = 0; x < s.width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const double value = SceneValue(s, x, y, c);
                doc.Set(x, y, c, s.depth == 16 ? std::min(32768.0, value * 2000.0) : value);
            }
    return doc;
}

// Busy settings in the parameter block's order (luminosity .. shadowsClipping), every one off its default,
// and the same values as the scripting descriptor carries them.
const int32_t kBusyBlock[15] = {13, 90, 70, 12000, 300, 35, 4, -1, 12, 3, -2, 4, 20, 30, 5};
Descriptor BusyDescriptor(bool wrap360) {
    Descriptor d;
    d.Put(Key("srgh"), 90);
    d.Put(Key("CSat"), 70);
    d.Put(Key("Lumi"), 3);
    d.Put(Key("LSmo"), -1);
    d.Put(Key("MCon"), 4);
    d.Put(Key("MSmo"), 12);
    d.Put(Key("WCli"), 0.6);
    d.Put(Key("BCli"), 0.015);
    d.Put(Key("Gamm"), 1.2311444133449163);  // 2^((50 - 35) / 50)
    d.Put(Key("CTem"), 3);
    d.Put(Key("SatH"), -2);
    d.Put(Key("SatS"), 4);
    d.Put(Key("SmHL"), 20);
    d.Put(Key("SmSH"), 30);
    d.Put(Key("ClSH"), 5);
    d.Put(Key("W360"), wrap360 ? 1 : 0);
    return d;
}

const Scene kScenes[] = {
    {"float", 160, 112, 32, false, false},   {"16bit", 160, 112, 16, false, false},
    {"wrap360", 200, 100, 32, true, false},  {"unaligned", 141, 103, 32, false, false},
    {"twolevel", 120, 100, 16, false, true},
};
// Larger than the preview, so that it is reduced; also an unaligned size.
const Scene kPreviewScenes[] = {
    {"wide-float", 1000, 500, 32, false, false},
    {"wide-16bit", 700, 300, 16, false, false},
    {"small-wrap360", 200, 100, 32, true, false},
};

std::string GoldenPath(const std::string& name) {
    return std::string(TM_GOLDEN_DIR) + "/" + name + ".gz";
}

bool Writing() {
    const char* w = std::getenv("TM_GOLDEN_WRITE");
    return w != nullptr && std::string(w) == "1";
}

bool ReadGolden(const std::string& name, std::vector<unsigned char>& out) {
    gzFile f = gzopen(GoldenPath(name).c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    unsigned char chunk[65536];
    int n;
    while ((n = gzread(f, chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
    const bool ok = n == 0;
    gzclose(f);
    return ok;
}

void WriteGolden(const std::string& name, const std::vector<unsigned char>& bytes) {
    gzFile f = gzopen(GoldenPath(name).c_str(), "wb9");
    ASSERT_NE(f, nullptr) << GoldenPath(name);
    ASSERT_EQ(gzwrite(f, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
}

// Compares with the kept output; on a difference, says where the first one is and how many there are.
void ExpectGolden(const std::string& name, const std::vector<unsigned char>& actual, size_t sampleBytes,
                  int32_t width, int32_t planes) {
    if (Writing()) {
        WriteGolden(name, actual);
        return;
    }
    std::vector<unsigned char> expected;
    ASSERT_TRUE(ReadGolden(name, expected)) << "cannot read " << GoldenPath(name);
    ASSERT_EQ(actual.size(), expected.size()) << name;
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < actual.size(); i += sampleBytes)
        if (std::memcmp(&actual[i], &expected[i], sampleBytes) != 0 && differing++ == 0)
            first = i / sampleBytes;
    if (differing != 0) {
        const size_t pixel = first / planes;
        ADD_FAILURE() << name << ": " << differing << " samples differ, the first at x " << pixel % width
                      << ", y " << pixel / width << ", plane " << first % planes;
    }
}

std::vector<unsigned char> Bytes(const Document& doc) {
    return std::vector<unsigned char>(doc.data(), doc.data() + doc.sizeBytes());
}

class Golden : public ::testing::Test {
  protected:
    // A host of its own for every case: a run leaves its settings in the host's registry for the next.
    void NewSession() {
        session = std::make_unique<host_core::HostSession>(&PluginMain);
        session->memory().SetScribble(scribble);
    }
    void TearDown() override { golden::SetPreviewStep(nullptr); }

    // The module's defaults for this document: a first run from the menu creates them (and is cancelled by
    // the dialog it asks for), the repeated run filters with them.
    RunResult DefaultRun(Document& doc, bool wrap360) {
        RunOptions first;
        first.callParameters = true;
        first.playInfo = kPlayDisplay;
        EXPECT_EQ(session->Run(doc, first).result, kResultUserCancelled);
        RunOptions repeat;
        repeat.callParameters = false;
        if (wrap360) {  // the flag alone, by the descriptor
            Descriptor d;
            d.Put(Key("W360"), 1);
            repeat.scriptDescriptor = d;
        }
        return session->Run(doc, repeat);
    }
    RunResult BusyRun(Document& doc, bool wrap360) {
        RunOptions options;
        options.callParameters = false;
        options.scriptDescriptor = BusyDescriptor(wrap360);
        options.playInfo = kPlayDontDisplay;
        options.outputOverInput = true;  // as tonemap replays it: the result lands in the document itself
        return session->Run(doc, options);
    }

    std::unique_ptr<host_core::HostSession> session;
    bool scribble = false;  // the host's new blocks filled with NaN bytes
    void CheckFilterRuns();
    void CheckPreviews();
    void CheckOnOneThreadAndSeveral();
};

void Golden::CheckFilterRuns() {
    for (const Scene& s : kScenes)
        for (const bool busy : {false, true}) {
            const std::string name = std::string(s.name) + (busy ? "-busy" : "-default") + ".run";
            SCOPED_TRACE(name);
            NewSession();
            Document doc = MakeScene(s);
            const Document input = doc;
            const RunResult r = busy ? BusyRun(doc, s.wrap360) : DefaultRun(doc, s.wrap360);
            ASSERT_TRUE(r.ok()) << r.message;
            if (busy) {
                ASSERT_TRUE(r.descriptor.has_value());
                EXPECT_TRUE(*r.descriptor == BusyDescriptor(s.wrap360));
            }
            ASSERT_NE(Bytes(doc), Bytes(input));
            ExpectGolden(name, Bytes(doc), doc.bytesPerSample(), s.width, 3);
        }
}

void Golden::CheckPreviews() {
    for (const Scene& s : kPreviewScenes)
        for (const bool busy : {false, true}) {
            const std::string name = std::string(s.name) + (busy ? "-busy" : "-default") + ".preview";
            SCOPED_TRACE(name);
            NewSession();
            Document doc = MakeScene(s);
            golden::PreviewResult preview;
            golden::SetPreviewStep(
                [&](golden::PreviewInputs& in) {
                    in.wrap360 = s.wrap360;
                    if (busy) in.block = kBusyBlock;
                },
                &preview);
            RunOptions first;
            first.callParameters = true;
            first.playInfo = kPlayDisplay;
            const RunResult r = session->Run(doc, first);
            EXPECT_EQ(r.result, kResultUserCancelled) << r.message;  // the stand-in closes with Cancel
            ASSERT_TRUE(preview.ran);
            ASSERT_EQ(preview.result, kResultOk);
            // The 8-bit planes, then the histogram (256 counts, little-endian).
            std::vector<unsigned char> bytes = preview.pixels;
            for (int32_t count : preview.histogram)
                for (int b = 0; b < 4; ++b)
                    bytes.push_back(static_cast<unsigned char>(uint32_t(count) >> (8 * b)));
            ExpectGolden(name, bytes, 1, preview.width, 1);
            golden::SetPreviewStep(nullptr);  // `preview` goes out of scope
        }
}

TEST_F(Golden, FilterRunOutputsStayTheSame) {
    CheckFilterRuns();
}

TEST_F(Golden, PreviewOutputsStayTheSame) {
    CheckPreviews();
}

// The same outputs on one thread and on several, with the work cut into the smallest tasks so that these
// small scenes take every threaded path. Every thread count is the engine's bit-exact test; here the module
// only has to hand the count on, so one and an odd count that splits unevenly are enough.
void Golden::CheckOnOneThreadAndSeveral() {
    SetParallelFineGrain(true);
    for (const int32_t threads : {1, 7}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        SetEngineThreadCount(threads);
        CheckFilterRuns();
        CheckPreviews();
    }
    SetEngineThreadCount(0);
    SetParallelFineGrain(false);
}

TEST_F(Golden, OneThreadAndSeveralGiveTheSameOutputs) {
    CheckOnOneThreadAndSeveral();
}

// The module writes every sample of its buffers before it reads one: blocks that start as NaN bytes change
// no output.
TEST_F(Golden, ScribbledHostMemoryGivesTheSameOutputs) {
    scribble = true;
    CheckOnOneThreadAndSeveral();
}

}  // namespace
