// tonemap.exe as a person runs it: --list against the host's parser reading the same module file, --about
// with its box over the host window, and a whole filter run of a sample photo that must give exactly the
// samples of the native tonemap.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/document.h"
#include "host/image_io/image_io.h"
#include "resources/pipl_parser.h"
#include "resources/resource_ids.h"
#include "tests/win32/win32_support.h"

namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// Starts tonemap.exe with `arguments`.
bool Start(const std::string& arguments, Process& p) { return StartProcess(Quote(TONEMAP_EXE) + " " + arguments, p); }

int RunTonemap(const std::string& arguments, std::string& output, DWORD milliseconds = 120000) {
    Process p;
    if (!Start(arguments, p)) return -2;
    const int code = p.Wait(milliseconds);
    output = p.text;
    return code;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& l : lines)
        if (l == wanted) return true;
    return false;
}

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

TEST(TonemapExe, ListShowsWhatTheHostParserReadsFromTheModule) {
    HMODULE module = LoadToneMappingModule();
    ASSERT_NE(nullptr, module);
    const std::vector<uint8_t> pipl = ModuleResource(module, TM_PROPERTY_LIST_TYPE, MAKEINTRESOURCEA(TM_PROPERTY_LIST_ID));
    std::optional<PiplInfo> info = ParsePropertyList(pipl);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->terminology && info->maxWidth && info->maxHeight && info->modeBits);
    std::optional<Terminology> terms =
        ParseTerminology(ModuleResource(module, TM_TERMINOLOGY_TYPE, MAKEINTRESOURCEA(info->terminology->resourceId)));
    ASSERT_TRUE(terms);

    std::string output;
    ASSERT_EQ(0, RunTonemap("--list " + Quote(TM_MODULE_FILE), output)) << output;
    const std::vector<std::string> lines = Lines(output);
    EXPECT_TRUE(HasLine(lines, "kind: 8BFM (filter)")) << output;
    EXPECT_TRUE(HasLine(lines, "filter: " + info->category + " > " + info->name)) << output;
    EXPECT_TRUE(HasLine(lines, "filter: Dravenholt > Tone Mapping...")) << output;
    EXPECT_TRUE(HasLine(lines, "entry point (wx86): " + info->entryPoint + " (exported)")) << output;
    EXPECT_TRUE(HasLine(lines, "size limit: " + std::to_string(*info->maxWidth) + " x " +
                                   std::to_string(*info->maxHeight) + " pixels (width x height)"))
        << output;

    // Each document row: offered as the enable expression decides, the mode bit as the bit set says.
    struct Row {
        const char* mode;
        int32_t number, depth;
    };
    const Row rows[] = {{"BitmapMode", 0, 1},   {"GrayScaleMode", 1, 8}, {"RGBMode", 3, 8},     {"LabMode", 9, 8},
                        {"Gray16Mode", 10, 16}, {"RGB48Mode", 11, 16},  {"RGB96Mode", 16, 32}, {"Gray32Mode", 17, 32}};
    for (const Row& r : rows) {
        std::vector<std::string> words;
        for (const std::string& l : lines) {
            std::vector<std::string> w = Words(l);
            if (w.size() == 4 && w[0] == r.mode) words = w;
        }
        ASSERT_EQ(4u, words.size()) << "no row for " << r.mode << " in\n" << output;
        EXPECT_EQ(std::to_string(r.depth) + "-bit", words[1]) << r.mode;
        EXPECT_EQ(FilterEnabledFor(*info, {r.number, r.depth}) ? "yes" : "no", words[2]) << r.mode;
        EXPECT_EQ(r.number > 15 ? "-" : ModeBitsAllow(*info->modeBits, r.number) ? "yes" : "no", words[3]) << r.mode;
    }

    // The scripting parameters, named from the terminology, in its order.
    const std::vector<TerminologyParameter>& parameters = terms->suites.at(0).events.at(0).parameters;
    ASSERT_EQ(9u, parameters.size());
    size_t next = 0;
    for (const std::string& l : lines) {
        const std::vector<std::string> w = Words(l);
        if (next < parameters.size() && w.size() >= 3 && w[0] == parameters[next].name) {
            EXPECT_EQ("'" + parameters[next].key + "'", w[1]) << l;
            EXPECT_EQ(parameters[next].type, w[2]) << l;
            ++next;
        }
    }
    EXPECT_EQ(parameters.size(), next) << "parameters missing or out of order in\n" << output;
}

TEST(TonemapExe, ListRefusesAFileWithoutPropertyList) {
    std::string output;
    EXPECT_EQ(1, RunTonemap("--list " + Quote(TONEMAP_EXE), output));
    EXPECT_NE(std::string::npos, output.find("has no property list")) << output;
}

TEST(TonemapExe, AboutShowsTheBoxOverTheHostWindowAndClosesOnAKey) {
    for (WORD key : {WORD(VK_ESCAPE), WORD(VK_RETURN)}) {
        SCOPED_TRACE(key == VK_ESCAPE ? "Escape" : "Enter");
        Process p;
        ASSERT_TRUE(Start("--about " + Quote(TM_MODULE_FILE), p));
        HWND box = nullptr;
        for (int i = 0; i < 500 && box == nullptr; ++i) {
            box = FindProcessDialog(p.id);
            if (box == nullptr) Sleep(20);
        }
        ASSERT_NE(nullptr, box) << "no About box appeared; output:\n" << p.text;
        // Modal, over a visible host window of tonemap itself.
        HWND owner = GetWindow(box, GW_OWNER);
        ASSERT_NE(nullptr, owner);
        DWORD ownerProcess = 0;
        GetWindowThreadProcessId(owner, &ownerProcess);
        EXPECT_EQ(p.id, ownerProcess);
        EXPECT_TRUE(IsWindowVisible(owner));
        EXPECT_FALSE(IsWindowEnabled(owner)) << "the box is not modal";
        RECT o = {}, b = {};
        GetWindowRect(owner, &o);
        GetWindowRect(box, &b);
        EXPECT_TRUE(b.left >= o.left && b.right <= o.right && b.top >= o.top && b.bottom <= o.bottom)
            << "box " << b.left << "," << b.top << " - " << b.right << "," << b.bottom << " is not over the host window "
            << o.left << "," << o.top << " - " << o.right << "," << o.bottom;
        wchar_t title[256] = {};
        GetDlgItemTextW(box, TM_ABOUT_TITLE, title, 256);
        EXPECT_NE(0u, std::wcslen(title));

        PressKey(box, key);
        EXPECT_EQ(0, p.Wait(10000)) << "tonemap --about did not end after the key; output:\n" << p.text;
    }
}

// The native tonemap's outputs for the same photo and settings are made before this suite runs, by
// native_reference.sh: NAME/sample_photo.EXT for each format of the case. The float files are compared here as
// decoded samples; the PNG files by the native comparison after the suite (its decoder is not at hand here).
struct IdentityCase {
    const char* name;
    const char* options;
    std::vector<const char*> formats;  // read back here: exr, hdr, pfm
};

class TonemapIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(TonemapIdentity, OutputSamplesEqualTheNativeProgramsBitForBit) {
    const IdentityCase& c = GetParam();
    const std::string reference = std::string(TM_IDENTITY_DIR) + "/native_" + c.name;
    const std::string mine = std::string(TM_IDENTITY_DIR) + "/windows_" + c.name;
    std::string formats = "png";
    for (const char* f : c.formats) {
        formats += ",";
        formats += f;
        DeleteFileA((mine + "/sample_photo." + f).c_str());
    }
    CreateDirectoryA(TM_IDENTITY_DIR, nullptr);
    CreateDirectoryA(mine.c_str(), nullptr);
    std::string output;
    ASSERT_EQ(0, RunTonemap(Quote(TM_SAMPLE_PHOTO) + " --out-dir " + Quote(mine) + " --format " + formats + " -q " +
                                c.options,
                            output, 600000))
        << output;

    for (const char* format : c.formats) {
        SCOPED_TRACE(format);
        const std::string file = std::string("/sample_photo.") + format;
        tonemap::LoadedImage expectedFile, actualFile;
        std::string error;
        ASSERT_TRUE(tonemap::ReadImage(reference + file, tonemap::DepthRequest::kAuto, expectedFile, error))
            << reference + file << ": " << error << " (made by the test win32_tonemap_native_reference)";
        ASSERT_TRUE(tonemap::ReadImage(mine + file, tonemap::DepthRequest::kAuto, actualFile, error))
            << mine + file << ": " << error;
        const tmhost::Document& expected = expectedFile.document;
        const tmhost::Document& actual = actualFile.document;
        ASSERT_EQ(expected.width(), actual.width());
        ASSERT_EQ(expected.height(), actual.height());
        ASSERT_EQ(expected.planes(), actual.planes());
        ASSERT_GT(expected.width(), 100);
        const size_t n = expected.sampleCount();
        if (std::memcmp(expected.Samples32(), actual.Samples32(), n * sizeof(float)) == 0) continue;

        // Where they differ, for the report.
        size_t differing = 0, first = n;
        double largest = 0;
        for (size_t i = 0; i < n; ++i) {
            const float e = expected.Samples32()[i], a = actual.Samples32()[i];
            if (std::memcmp(&e, &a, sizeof e) == 0) continue;
            ++differing;
            if (first == n) first = i;
            const double d = std::fabs(double(e) - double(a));
            if (d > largest || std::isnan(d)) largest = d;
        }
        const size_t pixel = first / size_t(expected.planes());
        ADD_FAILURE() << differing << " of " << n << " samples differ, largest difference " << largest
                      << "; first at x " << pixel % size_t(expected.width()) << ", y "
                      << pixel / size_t(expected.width()) << ", plane " << first % size_t(expected.planes())
                      << ": native " << expected.Samples32()[first] << ", Windows " << actual.Samples32()[first];
    }
}

// Keep these in step with tests/win32/native_reference.sh.
INSTANTIATE_TEST_SUITE_P(Settings, TonemapIdentity,
                         ::testing::Values(IdentityCase{"default", "", {"exr", "hdr", "pfm"}},
                                           IdentityCase{"custom",
                                                        "--strength 90 --temperature 5 --wrap360 "
                                                        "--shadows-smoothing 40",
                                                        {"exr"}}),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

}  // namespace
