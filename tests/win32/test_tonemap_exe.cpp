// tonemap.exe as a person runs it: --list against the host's parser reading the same module file, --about
// with its box over the host window, whole filter runs of a sample photo that must give exactly the samples
// of the native tonemap (also with files named in any script), and Ctrl-C in its console.
#include <windows.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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
#include "text/utf8.h"

namespace {

std::string Quote(const std::string& s) {
    return "\"" + s + "\"";
}

// Starts tonemap.exe with `arguments`.
bool Start(const std::string& arguments, Process& p) {
    return StartProcess(Quote(TONEMAP_EXE) + " " + arguments, p);
}

int RunTonemap(const std::string& arguments, std::string& output, DWORD milliseconds = 120000,
               const std::string& folder = {}) {
    Process p;
    if (!StartProcess(Quote(TONEMAP_EXE) + " " + arguments, p, 0, folder)) return -2;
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
    const std::vector<uint8_t> pipl =
        ModuleResource(module, TM_PROPERTY_LIST_TYPE, MAKEINTRESOURCEA(TM_PROPERTY_LIST_ID));
    std::optional<PiplInfo> info = ParsePropertyList(pipl);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->terminology && info->maxWidth && info->maxHeight && info->modeBits);
    std::optional<Terminology> terms = ParseTerminology(
        ModuleResource(module, TM_TERMINOLOGY_TYPE, MAKEINTRESOURCEA(info->terminology->resourceId)));
    ASSERT_TRUE(terms);

    std::string output;
    ASSERT_EQ(0, RunTonemap("--list " + Quote(TM_MODULE_FILE), output)) << output;
    const std::vector<std::string> lines = Lines(output);
    EXPECT_TRUE(HasLine(lines, "kind: 8BFM (filter)")) << output;
    EXPECT_TRUE(HasLine(lines, "filter: " + info->category + " > " + info->name)) << output;
    EXPECT_TRUE(HasLine(lines, "filter: Dravenholt > Tone Mapping...")) << output;
    const std::string key(CodePropertyKey(kThisArch));
    EXPECT_TRUE(HasLine(lines, "code entries: " + key + " -> PluginMain")) << output;
    EXPECT_TRUE(HasLine(lines, "entry point of this " + std::string(ArchName(kThisArch)) + " host (" + key +
                                   "): " + EntryPointFor(*info, kThisArch) + " (exported)"))
        << output;
    EXPECT_TRUE(HasLine(lines, "size limit: " + std::to_string(*info->maxWidth) + " x " +
                                   std::to_string(*info->maxHeight) + " pixels (width x height)"))
        << output;

    // Each document row: offered as the enable expression decides, the mode bit as the bit set says.
    struct Row {
        const char* mode;
        int32_t number, depth;
    };
    const Row rows[] = {{"BitmapMode", 0, 1},  {"GrayScaleMode", 1, 8}, {"RGBMode", 3, 8},
                        {"LabMode", 9, 8},     {"Gray16Mode", 10, 16},  {"RGB48Mode", 11, 16},
                        {"RGB96Mode", 16, 32}, {"Gray32Mode", 17, 32}};
    for (const Row& r : rows) {
        std::vector<std::string> words;
        for (const std::string& l : lines) {
            std::vector<std::string> w = Words(l);
            if (w.size() == 4 && w[0] == r.mode) words = w;
        }
        ASSERT_EQ(4u, words.size()) << "no row for " << r.mode << " in\n" << output;
        EXPECT_EQ(std::to_string(r.depth) + "-bit", words[1]) << r.mode;
        EXPECT_EQ(FilterEnabledFor(*info, {r.number, r.depth}) ? "yes" : "no", words[2]) << r.mode;
        EXPECT_EQ(r.number > 15                              ? "-"
                  : ModeBitsAllow(*info->modeBits, r.number) ? "yes"
                                                             : "no",
                  words[3])
            << r.mode;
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

// One version everywhere: the project's, in each program's version resource and in --version.
TEST(TonemapExe, ProgramsCarryTheProjectVersion) {
    const std::pair<const char*, const char*> programs[] = {
        {TONEMAP_EXE, "tonemap.exe"},
#ifdef TMHOST_EXE
        {TMHOST_EXE, "tmhost.exe"},
#endif
    };
    for (const auto& [path, name] : programs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TM_PROJECT_VERSION, VersionText(WindowsPath(path), "FileVersion"));
        EXPECT_EQ(TM_PROJECT_VERSION, VersionText(WindowsPath(path), "ProductVersion"));
        EXPECT_EQ(name, VersionText(WindowsPath(path), "OriginalFilename"));
    }
    EXPECT_EQ(TM_PROJECT_VERSION, VersionText(WindowsPath(TM_MODULE_FILE), "FileVersion"));
    std::string output;
    ASSERT_EQ(0, RunTonemap("--version", output)) << output;
    EXPECT_NE(std::string::npos, output.find(TM_PROJECT_VERSION)) << output;
}

// The Windows build writes no TIFF: its help offers none of TIFF's options, and a .tif output is refused in
// words that fit tonemap.exe and tmhost alike.
TEST(TonemapExe, OffersNoTiffAndSaysSo) {
    std::string help;
    ASSERT_EQ(0, RunTonemap("--help", help)) << help;
    EXPECT_EQ(std::string::npos, help.find(".tif")) << help;
    for (size_t at = help.find("TIFF"); at != std::string::npos; at = help.find("TIFF", at + 4))
        EXPECT_TRUE(at >= 20 && help.compare(at - 20, 24, "reads and writes no TIFF") == 0)
            << help.substr(at);
    std::string output;
    EXPECT_EQ(2,  // a usage error, found before any work
              RunTonemap(Quote(TM_SAMPLE_PHOTO) + " -o " + Quote(OutputFolder() + "\\refused.tif"), output));
    EXPECT_NE(std::string::npos, output.find("TIFF files cannot be written on Windows")) << output;
    EXPECT_EQ(std::string::npos, output.find("build of tonemap")) << output;
    EXPECT_FALSE(FileExists(OutputFolder() + "\\refused.tif"));
}

TEST(TonemapExe, ListRefusesAFileWithoutPropertyList) {
    std::string output;
    EXPECT_EQ(1, RunTonemap("--list " + Quote(TONEMAP_EXE), output));
    EXPECT_NE(std::string::npos, output.find("has no property list")) << output;
}

// A module of the other architecture (this module with the other machine in its header) is refused by name,
// before the system tries to load it, by --list and by a filter run.
TEST(TonemapExe, RefusesAModuleOfTheOtherArchitecture) {
    std::string bytes = ReadFileBytes(TM_MODULE_FILE);
    ASSERT_GT(bytes.size(), 0x100u);
    const size_t machine = (uint8_t(bytes[0x3C]) | uint8_t(bytes[0x3D]) << 8) + 4;
    const bool is64 = sizeof(void*) == 8;
    ASSERT_EQ(is64 ? 0x8664 : 0x014C, uint8_t(bytes[machine]) | uint8_t(bytes[machine + 1]) << 8);
    bytes[machine] = char(is64 ? 0x4C : 0x64);
    bytes[machine + 1] = char(is64 ? 0x01 : 0x86);
    const std::string folder = OutputFolder() + "/other_arch";
    ASSERT_TRUE(MakeFolder(folder));
    const std::string other = folder + "/ToneMapping.8bf";
    {
        FILE* f = std::fopen(other.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
    const std::string expected = is64 ? "ToneMapping.8bf is a 32-bit module; this program is 64-bit"
                                      : "ToneMapping.8bf is a 64-bit module; this program is 32-bit";
    for (const std::string& arguments :
         {"--list " + Quote(other),
          Quote(TM_SAMPLE_PHOTO) + " -o " + Quote(folder + "/out.png") + " --module " + Quote(other)}) {
        SCOPED_TRACE(arguments);
        std::string output;
        EXPECT_EQ(1, RunTonemap(arguments, output)) << output;
        EXPECT_NE(std::string::npos, output.find(expected)) << output;
    }
    EXPECT_FALSE(FileExists(folder + "/out.png"));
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
            << "box " << b.left << "," << b.top << " - " << b.right << "," << b.bottom
            << " is not over the host window " << o.left << "," << o.top << " - " << o.right << ","
            << o.bottom;
        wchar_t title[256] = {};
        GetDlgItemTextW(box, TM_ABOUT_TITLE, title, 256);
        EXPECT_NE(0u, std::wcslen(title));

        PressKey(box, key);
        EXPECT_EQ(0, p.Wait(10000)) << "tonemap --about did not end after the key; output:\n" << p.text;
    }
}

// The native tonemap's outputs for the same photo and settings are made before this suite runs, by
// native_reference.sh: NAME/sample_photo.EXT for each format of the case. The float files are compared here
// as decoded samples; the PNG files by the native comparison after the suite (its decoder is not at hand
// here).
struct IdentityCase {
    const char* name;
    const char* options;
    std::vector<const char*> formats;  // read back here: exr, hdr, pfm
    bool png = true;                   // also written, for the comparison after the suite
};

class TonemapIdentity : public ::testing::TestWithParam<IdentityCase> {};

// Two float documents hold the same samples bit for bit; where not, the report says where they differ.
void ExpectSameSamples(const host_core::Document& expected, const host_core::Document& actual) {
    ASSERT_EQ(expected.width(), actual.width());
    ASSERT_EQ(expected.height(), actual.height());
    ASSERT_EQ(expected.planes(), actual.planes());
    ASSERT_GT(expected.width(), 100);
    const size_t n = expected.sampleCount();
    if (std::memcmp(expected.Samples32(), actual.Samples32(), n * sizeof(float)) == 0) return;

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

// The float samples of two image files are the same; `reference` is the native program's.
void ExpectSameImage(const std::string& reference, const std::string& mine) {
    image_io::LoadedImage expected, actual;
    std::string error;
    ASSERT_TRUE(image_io::ReadImage(utf8::ToPath(reference), image_io::DepthRequest::kAuto, expected, error))
        << reference << ": " << error << " (made by the test win32_tonemap_native_reference)";
    ASSERT_TRUE(image_io::ReadImage(utf8::ToPath(mine), image_io::DepthRequest::kAuto, actual, error))
        << mine << ": " << error;
    ExpectSameSamples(expected.document, actual.document);
}

TEST_P(TonemapIdentity, OutputSamplesEqualTheNativeProgramsBitForBit) {
    const IdentityCase& c = GetParam();
    const std::string reference = std::string(TM_IDENTITY_DIR) + "/native_" + c.name;
    const std::string mine = std::string(TM_IDENTITY_DIR) + "/windows_" + c.name;
    std::string formats = c.png ? "png" : "";
    for (const char* f : c.formats) {
        formats += formats.empty() ? "" : ",";
        formats += f;
        DeleteFileA((mine + "/sample_photo." + f).c_str());
    }
    CreateDirectoryA(TM_IDENTITY_DIR, nullptr);
    CreateDirectoryA(mine.c_str(), nullptr);
    std::string output;
    ASSERT_EQ(0, RunTonemap(Quote(TM_SAMPLE_PHOTO) + " --out-dir " + Quote(mine) + " --format " + formats +
                                " -q " + c.options,
                            output, 600000))
        << output;

    for (const char* format : c.formats) {
        SCOPED_TRACE(format);
        const std::string file = std::string("/sample_photo.") + format;
        ExpectSameImage(reference + file, mine + file);
    }
}

// Keep these in step with tests/win32/native_reference.sh.
INSTANTIATE_TEST_SUITE_P(Settings, TonemapIdentity,
                         ::testing::Values(IdentityCase{"default", "", {"exr", "hdr", "pfm"}},
                                           IdentityCase{"custom",
                                                        "--strength 90 --temperature 5 --wrap360 "
                                                        "--shadows-smoothing 40",
                                                        {"exr"}},
                                           // Half samples rounded as the native writer rounds them.
                                           IdentityCase{"half", "--half", {"exr"}, false}),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                             return std::string(info.param.name);
                         });

// Files named in any script. Each name is the folder's, and the input's, output's, preset's, recorded
// action's and saved preset's in it, given as a person types them in that folder: quoted, relative, in
// --option=value form and the input after "--", so that a leading dash is a name. The picture, the action and
// the saved preset are the native program's for the same preset.
struct NameCase {
    const char* label;
    const char* name;  // UTF-8
};

class TonemapNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(TonemapNames, EveryFileOfARunMayHaveTheName) {
    const std::string name = GetParam().name;
    const std::string root = WindowsPath(TM_IDENTITY_DIR) + "\\names";
    const std::string folder = root + "\\" + name;
    ASSERT_TRUE(MakeFolder(WindowsPath(TM_IDENTITY_DIR)) && MakeFolder(root) && MakeFolder(folder)) << folder;
    RemoveFolderContents(folder);
    ASSERT_TRUE(CopyFileTo(WindowsPath(TM_SAMPLE_PHOTO), folder + "\\" + name + ".exr"));
    ASSERT_TRUE(CopyFileTo(WindowsPath(TM_IDENTITY_PRESET), folder + "\\" + name + ".xmp"));

    std::string output;
    ASSERT_EQ(0,
              RunTonemap(Quote("--output=" + name + "-out.exr") + " " + Quote("--preset=" + name + ".xmp") +
                             " " + Quote("--record=" + name + ".json") + " " +
                             Quote("--save-preset=" + name + "-saved.xmp") + " -- " + Quote(name + ".exr"),
                         output, 600000, folder))
        << output;
    // Redirected, the messages are UTF-8.
    EXPECT_NE(std::string::npos, output.find(name + ".exr -> " + name + "-out.exr (")) << output;

    const std::string reference = WindowsPath(TM_IDENTITY_DIR) + "\\native_preset";
    ExpectSameImage(reference + "\\sample_photo.exr", folder + "\\" + name + "-out.exr");
    const std::string action = ReadFileBytes(reference + "\\action.json");
    ASSERT_FALSE(action.empty()) << "no native action (made by the test win32_tonemap_native_reference)";
    EXPECT_EQ(action, ReadFileBytes(folder + "\\" + name + ".json"));
    const std::string saved = ReadFileBytes(reference + "\\saved.xmp");
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved, ReadFileBytes(folder + "\\" + name + "-saved.xmp"));
    // Nothing else: no temporary file, no file under a name with lost characters.
    std::vector<std::string> expected = {name + "-out.exr", name + "-saved.xmp", name + ".exr",
                                         name + ".json", name + ".xmp"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, FolderEntries(folder));
}

INSTANTIATE_TEST_SUITE_P(Names, TonemapNames,
                         ::testing::Values(NameCase{"Ascii", "photo"}, NameCase{"Latin1", "café_crème"},
                                           NameCase{"Cyrillic", "фото_Жанна"}, NameCase{"Cjk", "東京の夜"},
                                           NameCase{"Emoji", "sunset_🌅"}, NameCase{"Space", "my photo"},
                                           NameCase{"LeadingDash", "-photo"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             return std::string(info.param.label);
                         });

// Names in messages and in the outputs of --out-dir, with characters of no code page.
TEST(TonemapExe, MessagesAndOutputFolderKeepNamesWhole) {
    const std::string folder = WindowsPath(TM_IDENTITY_DIR) + "\\names\\ж 🌅";
    ASSERT_TRUE(MakeFolder(WindowsPath(TM_IDENTITY_DIR) + "\\names") && MakeFolder(folder));
    RemoveFolderContents(folder + "\\выход");
    RemoveDirectoryW(utf8::ToWide(folder + "\\выход").c_str());
    RemoveFolderContents(folder);
    std::string output;
    EXPECT_EQ(1, RunTonemap(Quote("нет 🌅.exr") + " -o out.png", output, 120000, folder));
    EXPECT_NE(std::string::npos,
              output.find("tonemap: cannot read 'нет 🌅.exr': no such file; check the name"))
        << output;

    // The option parser's messages too.
    EXPECT_EQ(2, RunTonemap("x.exr -o x.png --depth " + Quote("глубина 🌅"), output, 120000, folder));
    EXPECT_NE(std::string::npos, output.find("глубина 🌅")) << output;

    const std::string input = "фото 🌅.exr";
    ASSERT_TRUE(CopyFileTo(WindowsPath(TM_SAMPLE_PHOTO), folder + "\\" + input));
    EXPECT_EQ(1, RunTonemap(Quote(input) + " --out-dir " + Quote("выход") + " -q", output, 120000, folder));
    EXPECT_NE(std::string::npos,
              output.find("tonemap: the output folder 'выход' does not exist; create it first"))
        << output;
    ASSERT_TRUE(MakeFolder(folder + "\\выход"));
    ASSERT_EQ(0, RunTonemap(Quote(input) + " --out-dir " + Quote("выход") + " --format exr -q", output,
                            600000, folder))
        << output;
    ExpectSameImage(WindowsPath(TM_IDENTITY_DIR) + "\\native_default\\sample_photo.exr",
                    folder + "\\выход\\фото 🌅.exr");
}

// A read-only output is refused without --force; with it the file is replaced and stays read-only.
TEST(TonemapExe, ReadOnlyOutputsAreReplacedOnlyWithForce) {
    const std::string folder = WindowsPath(TM_IDENTITY_DIR) + "\\read-only";
    ASSERT_TRUE(MakeFolder(folder));
    const std::wstring target = utf8::ToWide(folder + "\\out.pfm");
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveFolderContents(folder);
    // A small picture: 128x100 of a ramp, written as a little-endian PFM.
    std::string input = "PF\n128 100\n-1.0\n";
    for (int i = 0; i < 128 * 100 * 3; ++i) {
        const float v = 0.001f * static_cast<float>(1 + i % 997);
        input.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    {
        std::FILE* f = _wfopen(utf8::ToWide(folder + "\\in.pfm").c_str(), L"wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(input.size(), std::fwrite(input.data(), 1, input.size(), f));
        std::fclose(f);
        f = _wfopen(target.c_str(), L"wb");
        ASSERT_NE(nullptr, f);
        std::fputs("old", f);
        std::fclose(f);
    }
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));

    std::string output;
    EXPECT_EQ(1, RunTonemap("in.pfm -o out.pfm -q", output, 120000, folder));
    EXPECT_NE(std::string::npos, output.find("write-protected; pass --force")) << output;
    EXPECT_EQ("old", ReadFileBytes(folder + "\\out.pfm"));

    EXPECT_EQ(0, RunTonemap("in.pfm -o out.pfm -q --force", output, 120000, folder)) << output;
    EXPECT_EQ(0u, ReadFileBytes(folder + "\\out.pfm").rfind("PF\n128 100\n", 0));
    EXPECT_NE(0u, GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// On a console, names show whole whatever its code page: the program writes there with the wide call.
TEST(TonemapExe, ConsoleShowsNamesWhole) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, screen);
    SetConsoleOutputCP(437);  // a code page with none of these letters
    const std::wstring missing = L"нет 東京 🌅.exr";
    std::wstring line = L"\"" + utf8::ToWide(TONEMAP_EXE) + L"\" \"" + missing + L"\" -o out.png";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // Inherits this console as its standard streams.
    ASSERT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 60000));
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    EXPECT_EQ(1u, code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);

    CONSOLE_SCREEN_BUFFER_INFO buffer = {};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &buffer));
    std::wstring shown;
    for (SHORT row = 0; row <= buffer.dwCursorPosition.Y; ++row) {
        std::wstring text(size_t(buffer.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, text.data(), DWORD(text.size()), COORD{0, row}, &read);
        shown += text.substr(0, read);
    }
    CloseHandle(screen);
    FreeConsole();
    EXPECT_NE(std::wstring::npos,
              shown.find(L"tonemap: cannot read '" + missing + L"': no such file; check the name"))
        << utf8::FromWide(shown);
}

// A float image large enough that the filter runs for seconds under Wine, as PFM.
bool WriteLargePfm(const std::string& path, int width, int height) {
    std::string bytes = "PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n";
    const size_t header = bytes.size();
    bytes.resize(header + size_t(width) * height * 12);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float sky =
                y > height / 2 ? 4.0f + float(x % 97) / 16.0f : 0.05f + float((x * y) % 89) / 400.0f;
            const float rgb[3] = {sky, sky * 0.9f, sky * 0.7f};
            std::memcpy(&bytes[header + (size_t(y) * width + x) * 12], rgb, 12);
        }
    HANDLE file =
        CreateFileW(utf8::ToWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    CloseHandle(file);
    return ok;
}

// Ctrl-C or Ctrl-Break in the console of a run stops it through the filter's abort test, as a signal does
// elsewhere: exit status 130, the message, and no file beside the input (no output, no temporary file).
struct ConsoleEventCase {
    const char* name;
    DWORD event;
};

class TonemapInterrupt : public ::testing::TestWithParam<ConsoleEventCase> {};

TEST_P(TonemapInterrupt, StopsTheRunAndLeavesNoFile) {
    const std::string folder = OutputFolder() + "\\interrupted";
    ASSERT_TRUE(MakeFolder(folder));
    RemoveFolderContents(folder);
    const std::string input = "large ж.pfm";
    ASSERT_TRUE(WriteLargePfm(folder + "\\" + input, 2400, 1600));
    Process p;
    ASSERT_TRUE(StartProcess(Quote(TONEMAP_EXE) + " " + Quote(input) + " -o result.exr", p,
                             CREATE_NEW_CONSOLE, folder));
    ASSERT_TRUE(p.WaitOutput(input + ": filtering", 120000)) << p.Output();
    if (!SendConsoleEvent(p.id, GetParam().event)) {
        // Wine (8.0) refuses to generate Ctrl-Break (ERROR_INVALID_HANDLE); Windows delivers it.
        const DWORD error = GetLastError();
        p.Wait(0);
        GTEST_SKIP() << "this system does not generate " << GetParam().name << " events (error " << error
                     << ")";
    }
    EXPECT_EQ(130, p.Wait(60000)) << p.text;
    EXPECT_NE(std::string::npos, p.text.find("tonemap: " + input + ": interrupted; nothing written"))
        << p.text;
    EXPECT_EQ(std::vector<std::string>{input}, FolderEntries(folder));
}

INSTANTIATE_TEST_SUITE_P(ConsoleEvents, TonemapInterrupt,
                         ::testing::Values(ConsoleEventCase{"CtrlC", CTRL_C_EVENT},
                                           ConsoleEventCase{"CtrlBreak", CTRL_BREAK_EVENT}),
                         [](const ::testing::TestParamInfo<ConsoleEventCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
