// The main dialog as a host opens it (PluginMain in a real host window), driven from a helper thread with
// real window messages and mouse input, its controls and the parameter block read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "module/win32/settings_dialogs.h"
#include "params/settings_table.h"
#include "tests/win32/dialog_driver.h"
#include "tests/win32/win32_support.h"
#include "text/utf8.h"

namespace {

using host_core::Key;

const int kAllSliders[] = {100, 110, 120, 130, 140, 160, 170, 180, 210, 220, 230, 240, 250, 260};

std::string Fixture(const char* name) {
    return WindowsPath(TM_SETTINGS_FIXTURES) + "\\" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

RECT ClientRect(const OpenDialog& d, int id) {
    RECT r = d.ScreenRect(id);
    MapWindowPoints(nullptr, d.window(), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

POINT Centre(const RECT& r) {
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// The preview as it shows on the screen: the picture's rectangle at the preview area's corner.
Capture ShownPreview(const OpenDialog& d) {
    const RECT area = ClientRect(d, 5);
    const SIZE size = d.LastDrawSize();
    const Capture screen = CaptureClient(d.window());
    Capture picture;
    picture.width = size.cx;
    picture.height = size.cy;
    for (int y = area.top; y < area.top + size.cy; ++y)
        for (int x = area.left; x < area.left + size.cx; ++x)
            picture.rgb.insert(picture.rgb.end(), screen.At(x, y), screen.At(x, y) + 3);
    return picture;
}

void Ok(const OpenDialog& d) {
    d.PostCommand(1);
}
void Cancel(const OpenDialog& d) {
    d.PostCommand(2);
}

// The control that has the keyboard focus in the dialog's thread.
HWND Focused(const OpenDialog& d) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(d.window(), nullptr), &info);
    return info.hwndFocus;
}

// A key pressed where the focus is, as the keyboard delivers it; Alt+key as a mnemonic.
void Press(const OpenDialog& d, UINT key, bool alt = false) {
    HWND to = Focused(d);
    if (alt) {
        PostMessageA(to, WM_SYSCHAR, key, LPARAM(1) << 29);
    } else {
        PostMessageA(to, WM_KEYDOWN, key, 1);
        PostMessageA(to, WM_KEYUP, key, LPARAM(0xC0000001));
    }
    d.Settle();
}

class MainDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        DeleteModuleRegistryValue("LastUsedDir");
        DeleteModuleRegistryValue("LastUsedDirUnicode");
        DeleteModuleRegistryValue("Path");
        // The mouse waits outside where the dialog opens, so that no control shows help at once.
        SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 5, GetSystemMetrics(SM_CYSCREEN) - 5);
    }
    DialogDriver driver_;
};

struct DefaultsCase {
    int depth;
    const char* strength;
};

TEST_F(MainDialog, OpensWithTheFirstRunDefaults) {
    // The defaults are the document's own: Strength 40 for a 16-bit document from its first run on, also
    // right after a float one, and 70 again for the next float one.
    for (const DefaultsCase c :
         {DefaultsCase{32, "70"}, DefaultsCase{16, "40"}, DefaultsCase{16, "40"}, DefaultsCase{32, "70"}}) {
        SCOPED_TRACE(c.depth);
        host_core::Document doc = MakeScene(320, 200, c.depth);
        const host_core::RunResult r = driver_.Run(doc, [&](OpenDialog& d) {
            EXPECT_EQ("Tone Mapping " TM_PROJECT_VERSION, WindowText(d.window()));
            EXPECT_EQ("0", d.Text(101));
            EXPECT_EQ(c.strength, d.Text(111));
            EXPECT_EQ("46", d.Text(121));
            EXPECT_EQ("0.250", d.Text(131));
            EXPECT_EQ("0.000", d.Text(141));
            EXPECT_EQ("1.00", d.Text(181));
            for (int id : {161, 171, 211, 221, 231, 241, 251, 261}) EXPECT_EQ("0", d.Text(id)) << id;
            EXPECT_EQ(30, d.Position(130));
            EXPECT_EQ(10, d.Position(210));
            EXPECT_EQ(50, d.Position(180));
            EXPECT_EQ("High", d.Text(155));
            for (int id = 150; id <= 154; ++id) EXPECT_EQ(id == 153, d.Checked(id)) << id;
            EXPECT_TRUE(d.Checked(201));
            EXPECT_FALSE(d.Checked(202) || d.Checked(203));
            EXPECT_EQ(" ", d.Text(500));
            EXPECT_EQ("Show Original", d.Text(350));
            EXPECT_FALSE(d.Checked(300));
            const std::pair<int, int> maxima[] = {{100, 20}, {110, 100}, {120, 100}, {130, 100}, {140, 100},
                                                  {160, 20}, {170, 30},  {180, 100}, {210, 20},  {220, 20},
                                                  {230, 20}, {240, 100}, {250, 100}, {260, 100}};
            for (auto [id, max] : maxima) EXPECT_EQ(max, d.Maximum(id)) << id;
            EXPECT_EQ(4, SendMessageA(d.Item(700), 0x1304 /* TCM_GETITEMCOUNT */, 0, 0));
            EXPECT_GE(d.PreviewRuns(), 1);
            EXPECT_GE(d.Draws(), 1);
            Cancel(d);
        });
        EXPECT_EQ(kResultUserCancelled, r.result);
    }
}

struct ShownCase {
    const char* key;
    double value;  // integer keys take the truncated value
    bool isFloat;
    int textId;
    const char* text;
    int slider;
    int position;
};

TEST_F(MainDialog, OpensWithTheValuesOfAReplayedStep) {
    const ShownCase cases[] = {
        {"Lumi", 4, false, 101, "+4", 100, 14},        {"Lumi", -4, false, 101, "-4", 100, 6},
        {"CTem", 3, false, 211, "+3", 210, 13},        {"SatS", -10, false, 231, "-10", 230, 0},
        {"MCon", 7, false, 161, "+7", 160, 17},        {"WCli", 1.0, true, 131, "1.000", 130, 47},
        {"WCli", 10.0, true, 131, "10.000", 130, 100}, {"WCli", 0.0, true, 131, "0.000", 130, 0},
        {"Gamm", 0.5, true, 181, "0.50", 180, 100},    {"Gamm", 2.0, true, 181, "2.00", 180, 0},
        {"MSmo", 30, false, 171, "30", 170, 30},       {"SmHL", 35, false, 241, "35", 240, 35},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        host_core::Descriptor script;
        const char k[5] = {c.key[0], c.key[1], c.key[2], c.key[3], 0};
        if (c.isFloat)
            script.PutFloat(Key(k), c.value);
        else
            script.PutInteger(Key(k), static_cast<int32_t>(c.value));
        script.PutInteger(Key("LSmo"), -2);
        host_core::Document doc = MakeScene(160, 100, 32);
        driver_.Run(
            doc,
            [&](OpenDialog& d) {
                EXPECT_EQ(c.text, d.Text(c.textId));
                EXPECT_EQ(c.position, d.Position(c.slider));
                EXPECT_EQ("Very Low", d.Text(155));
                for (int id = 150; id <= 154; ++id) EXPECT_EQ(id == 150, d.Checked(id)) << id;
                Cancel(d);
            },
            script);
    }
}

TEST_F(MainDialog, Offers360OnlyForLandscapeImages) {
    struct Case {
        int width, height;
        bool enabled;
    };
    for (const Case c : {Case{320, 200, true}, Case{200, 320, false}, Case{256, 256, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        host_core::Document doc = MakeScene(c.width, c.height, 32);
        driver_.Run(doc, [&](OpenDialog& d) {
            EXPECT_EQ(c.enabled, d.Enabled(300));
            EXPECT_EQ("360\xB0 Image", d.Text(300));
            Cancel(d);
        });
    }
}

TEST_F(MainDialog, TabsShowTheirRowsInTheToneRows) {
    const int pages[4][3] = {{130, 140, 180}, {210, 220, 230}, {160, 170, 0}, {240, 250, 260}};
    host_core::Document doc = MakeScene(320, 200, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        RECT tone[3][3];
        for (int row = 0; row < 3; ++row)
            for (int k = 0; k < 3; ++k) tone[row][k] = d.ScreenRect(pages[0][row] + k);
        for (int page : {3, 1, 2, 0}) {
            SCOPED_TRACE(page);
            d.ClickTab(page);
            EXPECT_EQ(page, SendMessageA(d.Item(700), 0x130B /* TCM_GETCURSEL */, 0, 0));
            for (int p = 0; p < 4; ++p) {
                for (int row = 0; row < 3; ++row) {
                    const int id = pages[p][row];
                    if (id == 0) continue;
                    for (int k = 0; k < 3; ++k) {
                        EXPECT_EQ(p == page, d.Visible(id + k)) << id + k;
                        EXPECT_EQ(p == page, d.Enabled(id + k)) << id + k;
                    }
                    // Sliders and labels stand at the Tone row's corner.
                    for (int k : {0, 2}) {
                        const RECT r = d.ScreenRect(id + k);
                        EXPECT_EQ(tone[row][k].left, r.left) << id + k;
                        EXPECT_EQ(tone[row][k].top, r.top) << id + k;
                    }
                    EXPECT_EQ(tone[row][1].top, d.ScreenRect(id + 1).top) << id + 1;
                }
            }
            for (int id : {100, 110, 120, 150, 155}) EXPECT_TRUE(d.Visible(id)) << id;
        }
        Cancel(d);
    });
}

// Arrows, trough clicks (Page Up/Down) and Home/End all store the value the slider and its text show.
TEST_F(MainDialog, EveryScrollStepStoresWhatTheSliderShows) {
    host_core::Document doc = MakeScene(160, 100, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        struct Step {
            int code;
            int position;  // slider and text afterwards
            int stored;    // strength afterwards
            bool preview;
        };
        const Step steps[] = {
            {SB_LINERIGHT, 71, 71, true},   {SB_LINELEFT, 70, 70, true},    {SB_PAGELEFT, 60, 60, true},
            {SB_PAGERIGHT, 70, 70, true},   {SB_ENDSCROLL, 70, 70, false},  {SB_LEFT, 0, 0, true},
            {SB_LINELEFT, 0, 0, true},      {SB_PAGELEFT, 0, 0, true},      {SB_RIGHT, 100, 100, true},
            {SB_LINERIGHT, 100, 100, true}, {SB_PAGERIGHT, 100, 100, true},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.code);
            const int64_t before = d.PreviewRuns();
            d.Scroll(110, s.code);
            EXPECT_EQ(s.position, d.Position(110));
            EXPECT_EQ(std::to_string(s.position), d.Text(111));
            EXPECT_EQ(s.stored, d.Parameters().strength);
            EXPECT_EQ(before + (s.preview ? 1 : 0), d.PreviewRuns());
        }
        // The left arrow at the left end still stores and recomputes.
        d.Scroll(100, SB_LEFT);
        d.Scroll(100, SB_LINERIGHT);
        const int64_t before = d.PreviewRuns();
        d.Scroll(100, SB_LINELEFT);
        d.Scroll(100, SB_LINELEFT);
        EXPECT_EQ("-10", d.Text(101));
        EXPECT_EQ(0, d.Parameters().luminosity);
        EXPECT_EQ(before + 2, d.PreviewRuns());
        // A scroll message from a window that is not a slider changes nothing.
        SendMessageA(d.window(), WM_HSCROLL, SB_LINERIGHT, reinterpret_cast<LPARAM>(d.Item(350)));
        SendMessageA(d.window(), WM_HSCROLL, SB_LINERIGHT, 0);
        EXPECT_EQ(before + 2, d.PreviewRuns());
        Cancel(d);
    });
}

TEST_F(MainDialog, SliderPositionsShowAndStoreTheirValues) {
    struct Case {
        int slider;
        int position;
        const char* text;
        int32_t ToneMappingParameters::*field;
        int32_t stored;
    };
    const Case cases[] = {
        {130, 1, "0.000", &ToneMappingParameters::whitePoint, 0},
        {130, 50, "1.196", &ToneMappingParameters::whitePoint, 23916},
        {130, 30, "0.250", &ToneMappingParameters::whitePoint, 5000},
        {130, 100, "10.000", &ToneMappingParameters::whitePoint, 200000},
        {140, 80, "5.048", &ToneMappingParameters::blackPoint, 100950},
        {180, 25, "1.41", &ToneMappingParameters::gamma, 25},
        {180, 75, "0.71", &ToneMappingParameters::gamma, 75},
        {240, 35, "35", &ToneMappingParameters::highlightsSmoothing, 35},
        {100, 14, "+4", &ToneMappingParameters::luminosity, 14},
        {210, 7, "-3", &ToneMappingParameters::colorTemperature, -3},
        {220, 20, "+10", &ToneMappingParameters::saturationHighlights, 10},
        {160, 11, "+1", &ToneMappingParameters::microcontrast, 1},
        {170, 12, "12", &ToneMappingParameters::microSmoothing, 12},
    };
    host_core::Document doc = MakeScene(160, 100, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.slider) + " at " + std::to_string(c.position));
            // One arrow step onto the position.
            SetScrollPos(d.Item(c.slider), SB_CTL, c.position - 1, TRUE);
            d.Scroll(c.slider, SB_LINERIGHT);
            EXPECT_EQ(c.position, d.Position(c.slider));
            EXPECT_EQ(c.text, d.Text(c.slider + 1));
            EXPECT_EQ(c.stored, d.Parameters().*c.field);
        }
        Cancel(d);
    });
}

TEST_F(MainDialog, DraggingUpdatesTheTextAndStoresOnceOnRelease) {
    host_core::Document doc = MakeScene(160, 100, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        SCROLLBARINFO bar = {};
        bar.cbSize = sizeof bar;
        ASSERT_TRUE(SendMessageA(d.Item(110), SBM_GETSCROLLBARINFO, 0, reinterpret_cast<LPARAM>(&bar)));
        const RECT slider = d.ScreenRect(110);
        const POINT thumb = {bar.rcScrollBar.left + (bar.xyThumbTop + bar.xyThumbBottom) / 2,
                             (slider.top + slider.bottom) / 2};
        const int64_t before = d.PreviewRuns();
        d.MouseTo(thumb);
        d.MouseDown();
        std::set<std::string> texts;
        int x = thumb.x;
        for (int i = 0; i < 200 && d.Text(111) != "90"; ++i) {
            d.MouseTo({++x, thumb.y});
            texts.insert(d.Text(111));
            EXPECT_EQ(70, d.Parameters().strength);
        }
        EXPECT_EQ("90", d.Text(111));
        EXPECT_GE(texts.size(), 5u) << "the text follows the thumb";
        EXPECT_EQ(before, d.PreviewRuns());
        d.MouseUp();
        EXPECT_EQ(90, d.Parameters().strength);
        EXPECT_EQ(90, d.Position(110));
        EXPECT_EQ(before + 1, d.PreviewRuns());
        Cancel(d);
    });
}

TEST_F(MainDialog, LightSmoothingButtonsStoreTheirValue) {
    host_core::Document doc = MakeScene(160, 100, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        const char* words[5] = {"Very Low", "Low", "Medium", "High", "Very High"};
        for (int id : {150, 154, 151, 152, 153}) {
            SCOPED_TRACE(id);
            const int64_t before = d.PreviewRuns();
            SendMessageA(d.Item(id), BM_CLICK, 0, 0);
            d.Settle();
            EXPECT_EQ(words[id - 150], d.Text(155));
            EXPECT_EQ(id - 152, d.Parameters().lightSmoothing);
            for (int other = 150; other <= 154; ++other) EXPECT_EQ(other == id, d.Checked(other)) << other;
            EXPECT_EQ(before + 1, d.PreviewRuns());
        }
        Cancel(d);
    });
}

TEST_F(MainDialog, DefaultRestoresTheDialogDefaults) {
    struct Case {
        int depth;
        int strength;
        const char* text;
    };
    for (const Case c : {Case{32, 70, "70"}, Case{16, 40, "40"}}) {
        SCOPED_TRACE(c.depth);
        host_core::Descriptor script;
        for (auto [key, v] : {std::pair{Key("srgh"), 12},
                              {Key("MSmo"), 9},
                              {Key("CTem"), 5},
                              {Key("Lumi"), -6},
                              {Key("LSmo"), -1},
                              {Key("ClSH"), 40}})
            script.PutInteger(key, v);
        script.PutFloat(Key("Gamm"), 0.5);
        script.PutFloat(Key("WCli"), 2.0);
        host_core::Document doc = MakeScene(320, 200, c.depth);
        driver_.Run(
            doc,
            [&](OpenDialog& d) {
                SendMessageA(d.Item(300), BM_CLICK, 0, 0);
                d.Settle();
                ASSERT_TRUE(d.Parameters().wrap360);
                ASSERT_TRUE(d.Checked(300));
                const int64_t before = d.PreviewRuns();
                d.Command(310);
                const ToneMappingParameters p = d.Parameters();
                const AdjustableValues expected = {10, c.strength, 46, 5000, 0, 50, 0, 1,
                                                   2,  0,          0,  0,    0, 0,  0};
                EXPECT_EQ(expected, GetAdjustable(p));
                EXPECT_FALSE(p.wrap360);
                EXPECT_FALSE(d.Checked(300));
                EXPECT_EQ(c.text, d.Text(111));
                EXPECT_EQ("2", d.Text(171));
                EXPECT_EQ("0", d.Text(101));
                EXPECT_EQ("0", d.Text(211));
                EXPECT_EQ("0.250", d.Text(131));
                EXPECT_EQ(30, d.Position(130));
                EXPECT_EQ("1.00", d.Text(181));
                EXPECT_EQ("High", d.Text(155));
                EXPECT_TRUE(d.Checked(153));
                EXPECT_EQ(before + 1, d.PreviewRuns());
                Cancel(d);
            },
            script);
    }
}

TEST_F(MainDialog, OkRunsTheFilterWithTheChangedValuesAndPreviousBringsThemBack) {
    host_core::Document doc = MakeScene(160, 100, 32);
    const host_core::Document original = doc;
    host_core::RunResult r = driver_.Run(doc, [&](OpenDialog& d) {
        d.Scroll(110, SB_LINELEFT);   // 69
        d.Scroll(240, SB_LINERIGHT);  // 1
        Ok(d);
    });
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(r.descriptor.has_value());
    EXPECT_EQ(69, r.descriptor->GetInteger(Key("srgh")));
    EXPECT_EQ(1, r.descriptor->GetInteger(Key("SmHL")));
    EXPECT_NE(0, std::memcmp(original.data(), doc.data(), doc.sizeBytes())) << "the filter ran";

    host_core::Document second = MakeScene(160, 100, 32);
    r = driver_.Run(second, [&](OpenDialog& d) {
        EXPECT_EQ("69", d.Text(111));  // the last run's values
        d.Scroll(110, SB_RIGHT);
        d.Scroll(110, SB_LINERIGHT);
        d.Scroll(120, SB_LINELEFT);
        ASSERT_EQ(100, d.Parameters().strength);
        const int64_t before = d.PreviewRuns();
        d.Command(3);
        EXPECT_EQ(69, d.Parameters().strength);
        EXPECT_EQ(46, d.Parameters().colorSaturation);
        EXPECT_EQ("69", d.Text(111));
        EXPECT_EQ(69, d.Position(110));
        EXPECT_EQ("46", d.Text(121));
        EXPECT_EQ(before + 1, d.PreviewRuns());
        Cancel(d);
    });
    EXPECT_TRUE(r.cancelled());
}

TEST_F(MainDialog, CancelRestoresTheFifteenFieldsButKeeps360) {
    host_core::Document doc = MakeScene(320, 200, 32);
    AdjustableValues atOpening{};
    const host_core::RunResult r = driver_.Run(doc, [&](OpenDialog& d) {
        atOpening = GetAdjustable(d.Parameters());
        for (int id : kAllSliders) d.Scroll(id, SB_LINERIGHT);
        SendMessageA(d.Item(151), BM_CLICK, 0, 0);
        SendMessageA(d.Item(300), BM_CLICK, 0, 0);
        d.Settle();
        EXPECT_NE(atOpening, GetAdjustable(d.Parameters()));
        Cancel(d);
    });
    EXPECT_EQ(kResultUserCancelled, r.result);
    ToneMappingParameters after = {};
    const std::vector<unsigned char> bytes = driver_.session().ParametersBytes();
    ASSERT_GE(bytes.size(), sizeof after);
    std::memcpy(&after, bytes.data(), sizeof after);
    EXPECT_EQ(atOpening, GetAdjustable(after));
    EXPECT_TRUE(after.wrap360);
}

TEST_F(MainDialog, SaveAndLoadGoThroughTheFileDialogs) {
    const std::string folder = OutputFolder() + "\\dialog-settings";
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string saved = folder + "\\saved.xmp";
    DeleteFileA(saved.c_str());
    host_core::Document doc = MakeScene(160, 100, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        d.Scroll(110, SB_LINERIGHT);  // strength 71
        d.PostCommand(330);
        HWND save = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, save);
        ChooseFile(save, saved);
        d.Settle();
        EXPECT_NE(std::string::npos, ReadFile(saved).find("<vkrs:Strength>71</vkrs:Strength>"));

        // A name typed without an extension gets ".xmp", so that Load... lists it.
        const std::string bare = folder + "\\bare";
        DeleteFileA((bare + ".xmp").c_str());
        d.PostCommand(330);
        save = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, save);
        ChooseFile(save, bare);
        d.Settle();
        EXPECT_TRUE(FileExists(bare + ".xmp"));
        EXPECT_FALSE(FileExists(bare));
        // A file that cannot be written is said, with its name.
        const std::string nowhere = folder + "\\no such folder\\lost.xmp";
        d.PostCommand(330);
        save = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, save);
        ChooseFile(save, nowhere);
        HWND failed = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, failed) << "no message for a failed save";
        EXPECT_EQ(0u, MessageBoxText(failed).rfind("The settings could not be saved to " + nowhere, 0))
            << MessageBoxText(failed);
        CloseOwnedWindow(failed);

        // A cancelled dialog changes nothing and shows no message.
        const AdjustableValues before = GetAdjustable(d.Parameters());
        d.PostCommand(320);
        HWND open = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, open);
        CloseOwnedWindow(open, IDCANCEL);
        EXPECT_EQ(nullptr, d.WaitOwnedWindow(500));
        EXPECT_EQ(before, GetAdjustable(d.Parameters()));

        struct Failure {
            const char* file;
            const char* message;
        };
        for (const Failure f :
             {Failure{"no_namespace.xmp", "XMP file does not contain Tone Mapping settings."},
              Failure{"unknown_method.xmp", "Error found when loading XMP file."},
              Failure{"truncated.xmp",
                      "The settings file is cut off before its end (truncated or damaged).\n\nNothing was "
                      "loaded."}}) {
            SCOPED_TRACE(f.file);
            d.PostCommand(320);
            open = d.WaitOwnedWindow();
            ASSERT_NE(nullptr, open);
            ChooseFile(open, Fixture(f.file));
            HWND box = d.WaitOwnedWindow();
            ASSERT_NE(nullptr, box);
            char caption[64] = {};
            GetWindowTextA(box, caption, sizeof caption);
            EXPECT_STREQ("Error", caption);
            EXPECT_EQ(f.message, MessageBoxText(box));
            CloseOwnedWindow(box);
            EXPECT_EQ(before, GetAdjustable(d.Parameters()));
            EXPECT_EQ("71", d.Text(111));
        }

        // A file that lacks settings names them and is loaded only when the user says so.
        for (const int answer : {IDNO, IDYES}) {
            d.PostCommand(320);
            open = d.WaitOwnedWindow();
            ASSERT_NE(nullptr, open);
            ChooseFile(open, Fixture("missing_properties.xmp"));
            HWND question = d.WaitOwnedWindow();
            ASSERT_NE(nullptr, question);
            EXPECT_EQ(0u, MessageBoxText(question).rfind(
                              "The settings file does not hold these settings: Strength,", 0))
                << MessageBoxText(question);
            CloseOwnedWindow(question, answer);
            d.Settle();
            if (answer == IDNO) {
                EXPECT_EQ(before, GetAdjustable(d.Parameters()));
            } else {
                EXPECT_EQ(12, d.Parameters().luminosity);  // the file's Luminosity 2
                EXPECT_EQ(51, d.Parameters().colorSaturation);
                EXPECT_EQ(0, d.Parameters().strength);
                EXPECT_EQ("51", d.Text(121));
            }
        }

        const int64_t runs = d.PreviewRuns();
        d.PostCommand(320);
        open = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, open);
        ChooseFile(open, Fixture("expected_every_property.xmp"));
        d.Settle();
        EXPECT_EQ(nullptr, d.WaitOwnedWindow(300));
        const ToneMappingParameters p = d.Parameters();
        EXPECT_EQ(3, p.luminosity);
        EXPECT_EQ(85, p.strength);
        EXPECT_EQ(-2, p.lightSmoothing);
        EXPECT_EQ(-8, p.saturationShadows);
        EXPECT_EQ("-7", d.Text(101));
        EXPECT_EQ("85", d.Text(111));
        EXPECT_EQ("Very Low", d.Text(155));
        EXPECT_EQ("-8", d.Text(231));
        EXPECT_EQ("35", d.Text(241));
        EXPECT_EQ(runs + 1, d.PreviewRuns());
        Cancel(d);
    });
    // The folder of the last chosen file is remembered.
    char remembered[260] = {};
    DWORD size = sizeof remembered;
    EXPECT_EQ(ERROR_SUCCESS,
              RegGetValueA(HKEY_CURRENT_USER, "Software\\OrlenbrookWorks\\Dravenholt\\ToneMappingPlugin",
                           "LastUsedDir", RRF_RT_REG_SZ, nullptr, remembered, &size));
    EXPECT_EQ(WindowsPath(TM_SETTINGS_FIXTURES), remembered);
}

// A value of the module's key as a narrow reader gets it (the code page's bytes), or none.
std::optional<std::string> NarrowRegistryValue(const char* name) {
    char text[kPathBufferSize] = {};
    DWORD size = sizeof text;
    if (RegGetValueA(HKEY_CURRENT_USER, "Software\\OrlenbrookWorks\\Dravenholt\\ToneMappingPlugin", name,
                     RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::string(text);
}

// As the module reads it (UTF-8 here), or none.
std::optional<std::string> WideRegistryValue(const wchar_t* name) {
    wchar_t text[kPathBufferSize] = {};
    if (ReadRegistryString(kToneMappingRegistryKey, name, text) != ERROR_SUCCESS) return std::nullopt;
    return utf8::FromWide(text);
}

void SetWideRegistryValue(const wchar_t* name, const std::string& text) {
    const std::wstring wide = utf8::ToWide(text);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kToneMappingRegistryKey, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// The code page's form of a name it can hold.
std::string InCodePage(const std::string& text) {
    const std::wstring wide = utf8::ToWide(text);
    char narrow[kPathBufferSize] = {};
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, narrow, sizeof narrow, nullptr, nullptr);
    return narrow;
}

struct DialogSearch {
    HWND keep, found;
};

BOOL CALLBACK FindInputDialog(HWND w, LPARAM l) {
    auto* s = reinterpret_cast<DialogSearch*>(l);
    DWORD process = 0;
    GetWindowThreadProcessId(w, &process);
    char name[16] = {};
    GetClassNameA(w, name, sizeof name);
    if (w != s->keep && process == GetCurrentProcessId() && IsWindowVisible(w) && IsWindowEnabled(w) &&
        std::strcmp(name, "#32770") == 0)
        s->found = w;
    return s->found == nullptr;
}

// Closes the dialogs this process shows above `keep`, the one that takes input first.
void CloseWindowsAbove(HWND keep) {
    for (int round = 0; round < 10; ++round) {
        DialogSearch search = {keep, nullptr};
        EnumWindows(FindInputDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) return;
        CloseOwnedWindow(search.found, IDCANCEL);
    }
}

// Settings files of any name through Save... and Load..., and the folder the next dialog opens in. A folder
// the code page can name is "LastUsedDir", exactly as a narrow reader has always read it; one it cannot goes
// to "LastUsedDirUnicode", while "LastUsedDir" keeps the last folder a narrow reader can reach.
TEST_F(MainDialog, SettingsFilesOfAnyNameAndTheirRememberedFolder) {
    const std::string base = OutputFolder() + "\\dialog-settings-names";
    const std::string latin = base + "\\café crème";            // in the code page of the tests (1252)
    const std::string anyScript = base + "\\Настройки 設定 🌅";  // in no code page but UTF-8
    for (const std::string& f : {base, latin, anyScript}) {
        ASSERT_TRUE(MakeFolder(f)) << f;
        RemoveFolderContents(f);
    }
    ASSERT_NE(InCodePage(anyScript), anyScript) << "the tests' code page names every character";
    SetModuleRegistryValue("LastUsedDir", std::string("C:\\before") + '\0');
    const std::string saved = anyScript + "\\пресет 🌅.xmp";
    host_core::Document doc = MakeScene(160, 100, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        d.Scroll(110, SB_LINERIGHT);  // strength 71
        d.PostCommand(330);
        HWND save = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, save);
        ChooseFile(save, saved);
        d.Settle();
        EXPECT_NE(std::string::npos, ReadFileBytes(saved).find("<vkrs:Strength>71</vkrs:Strength>"));
        EXPECT_EQ(anyScript, WideRegistryValue(L"LastUsedDirUnicode"));
        EXPECT_EQ("C:\\before", NarrowRegistryValue("LastUsedDir"));

        d.PostCommand(330);
        save = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, save);
        ChooseFile(save, latin + "\\réglage.xmp");
        d.Settle();
        EXPECT_TRUE(FileExists(latin + "\\réglage.xmp"));
        EXPECT_EQ(InCodePage(latin), NarrowRegistryValue("LastUsedDir"));
        EXPECT_EQ(std::nullopt, WideRegistryValue(L"LastUsedDirUnicode"));
        Cancel(d);
    });

    // The next dialog opens in the Unicode folder: a bare name typed there loads the file saved in it.
    SetWideRegistryValue(L"LastUsedDirUnicode", anyScript);
    SetCurrentDirectoryW(utf8::ToWide(base).c_str());
    doc = MakeScene(160, 100, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        ASSERT_NE(71, d.Parameters().strength);
        d.PostCommand(320);
        HWND open = d.WaitOwnedWindow();
        ASSERT_NE(nullptr, open);
        ChooseFile(open, "пресет 🌅.xmp");
        d.Settle();
        if (IsWindowVisible(open)) {
            // The dialog did not find the file where it opened, and says so in a box of its own.
            ADD_FAILURE() << "the Load dialog did not open in the remembered folder";
            CloseWindowsAbove(d.window());
        }
        EXPECT_EQ(71, d.Parameters().strength);
        EXPECT_EQ("71", d.Text(111));
        Cancel(d);
    });
    EXPECT_EQ(anyScript, WideRegistryValue(L"LastUsedDirUnicode"));
    EXPECT_EQ(InCodePage(latin), NarrowRegistryValue("LastUsedDir"));
}

TEST_F(MainDialog, HelpTextsFollowTheMouseAndStay) {
    struct Case {
        int id;
        int tab;
        const char* start;  // the beginning of the text
    };
    const Case cases[] = {
        {100, 0, "Luminosity controls"},
        {110, 0, "Strength controls"},
        {120, 0, "Color Saturation controls"},
        {130, 0, "White Point sets"},
        {140, 0, "Black Point sets"},
        {180, 0, "Gamma adjusts"},
        {150, 0, "Light Smoothing sets"},
        {154, 0, "Light Smoothing sets"},
        {210, 1, "Adjusts the color temperature"},
        {220, 1, "Adjusts the color saturation of the highlights"},
        {230, 1, "Adjusts the color saturation of the shadows"},
        {160, 2, "Micro-contrast sets"},
        {170, 2, "Micro-smoothing smoothes"},
        {240, 3, "Reduces the contrast enhancements in the highlights"},
        {250, 3, "Reduces the contrast enhancements in the shadows"},
        {260, 3, "Controls the clipping"},
        {300, 3, "Checking this option"},
        {3, 3, "Revert to parameters"},
        {320, 3, "Load Tone Mapping"},
        {330, 3, "Save Tone Mapping"},
        {350, 3, "Switch between"},
        {4, 3, "Show the help"},
        {310, 3, "Set the default Tone Mapping parameters."},
    };
    host_core::Document doc = MakeScene(320, 200, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        EXPECT_EQ(" ", d.Text(500));
        int tab = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.id);
            if (c.tab != tab) d.ClickTab(tab = c.tab);
            d.MouseTo(Centre(d.ScreenRect(c.id)));
            d.MouseTo({Centre(d.ScreenRect(c.id)).x + 1, Centre(d.ScreenRect(c.id)).y});
            EXPECT_EQ(0u, d.Text(500).rfind(c.start, 0)) << d.Text(500);
        }
        // Nothing clears the note when the mouse leaves for an empty part of the dialog.
        const RECT frame = d.ScreenRect(0);
        d.MouseTo({frame.right - 20, frame.bottom - 20});
        EXPECT_EQ("Set the default Tone Mapping parameters.", d.Text(500));
        d.ClickTab(0);
        d.MouseTo(Centre(d.ScreenRect(180)));
        d.MouseTo({Centre(d.ScreenRect(180)).x + 1, Centre(d.ScreenRect(180)).y});
        EXPECT_EQ(
            "Gamma adjusts the mid-tone of the tone mapped image, brightening or darkening the image "
            "globally.\n",
            d.Text(500));
        // The subclassed slider still works with the mouse: a click on its right arrow steps it.
        const RECT gamma = d.ScreenRect(180);
        d.Click({gamma.right - 3, (gamma.top + gamma.bottom) / 2});
        // Real input can reach a loaded window server late: wait for the step, then check it was one.
        for (int i = 0; i < 40 && d.Parameters().gamma == 50; ++i) Sleep(50), d.Settle();
        EXPECT_EQ(51, d.Parameters().gamma);
        Cancel(d);
    });
}

// Waits until the marker under the preview reads `text`: the exact preview follows once the values rest.
bool MarkerReads(const OpenDialog& d, const std::string& text) {
    for (int waited = 0; waited < 30000; waited += 50) {
        if (d.Text(510) == text) return true;
        Sleep(50);
    }
    ADD_FAILURE() << "the marker reads \"" << d.Text(510) << "\", not \"" << text << "\"";
    return false;
}

// The dialog at rest: the exact picture has followed the approximate one, and nothing else is to come.
void SettleOnTheExactPreview(const OpenDialog& d) {
    EXPECT_TRUE(MarkerReads(d, "Exact preview"));
    d.Settle();
}

TEST_F(MainDialog, ShowOriginalDisablesTheParameterControlsAndRestoresThePicture) {
    const std::set<int> switched = {100, 110, 120, 130, 140, 160, 170, 180, 210, 220, 230, 240, 250,
                                    260, 150, 151, 152, 153, 154, 3,   310, 320, 330, 201, 202, 203};
    const int others[] = {300, 4, 1, 2, 700, 350};
    host_core::Document doc = MakeScene(320, 200, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        SettleOnTheExactPreview(d);
        const std::string toneMapped = d.LastDrawPixels();
        ASSERT_FALSE(toneMapped.empty());
        const Capture toneMappedShown = ShownPreview(d);
        for (int round = 0; round < 2; ++round) {
            d.Command(350);
            d.Settle();  // the picture is drawn when the dialog paints, after the command
            EXPECT_EQ("Show Preview", d.Text(350));
            EXPECT_FALSE(d.Parameters().showToneMapped);
            for (int id : switched) {
                // Sliders of pages not shown are disabled anyway; look at the Tone page and the others.
                if (id == 210 || id == 220 || id == 230 || id == 160 || id == 170 || (id >= 240 && id <= 260))
                    continue;
                EXPECT_FALSE(d.Enabled(id)) << id;
            }
            for (int id : others) EXPECT_TRUE(d.Enabled(id)) << id;
            EXPECT_NE(toneMappedShown.rgb, ShownPreview(d).rgb);
            // A page shown meanwhile has its sliders enabled.
            d.ClickTab(3);
            EXPECT_TRUE(d.Enabled(240));
            d.ClickTab(0);
            d.Command(350);
            d.Settle();
            EXPECT_EQ("Show Original", d.Text(350));
            for (int id : {100, 110, 120, 130, 140, 180, 150, 154, 3, 310, 320, 330, 201, 202, 203})
                EXPECT_TRUE(d.Enabled(id)) << id;
            EXPECT_EQ(toneMapped, d.LastDrawPixels()) << "bit for bit";
        }
        // A setting changed while the original is shown (a slider of another page, or a message sent to a
        // disabled one) is computed when the preview comes back, not the picture kept from before.
        d.Command(350);
        d.Settle();
        const Capture original = ShownPreview(d);
        d.Scroll(180, SB_PAGELEFT);
        d.Command(350);
        d.Settle();
        EXPECT_TRUE(original.rgb != ShownPreview(d).rgb) << "the original shown as the preview";
        EXPECT_TRUE(toneMapped != d.LastDrawPixels()) << "the picture of before the change";
        Cancel(d);
    });
}

// The marker names the picture on screen; the dialog stays usable while the whole result is computed;
// OK hands over the result it computed, the same as a plain run's, without running the filter again.
TEST_F(MainDialog, MarkerNamesThePreviewAndOkHandsOverTheExactResult) {
    const host_core::Document original = MakeScene(1200, 800, 32);
    host_core::Document plain = original;
    ASSERT_TRUE(driver_.Run(plain, [&](OpenDialog& d) { Ok(d); }).ok());

    host_core::Document doc = original;
    int64_t allocations = 0;
    const host_core::RunResult r = driver_.Run(doc, [&](OpenDialog& d) {
        EXPECT_TRUE(MarkerReads(d, "Approximate preview"));
        SettleOnTheExactPreview(d);  // the marker may change a moment before the picture is drawn
        const std::string exactPixels = d.LastDrawPixels();
        // Away and back: the result of these values is held, and shown again without a second run.
        d.Scroll(110, SB_LINERIGHT);
        EXPECT_TRUE(MarkerReads(d, "Approximate preview"));
        d.Scroll(110, SB_LINELEFT);
        EXPECT_TRUE(MarkerReads(d, "Exact preview"));
        d.Settle();
        EXPECT_EQ(exactPixels, d.LastDrawPixels());
        d.Command(350);
        EXPECT_TRUE(MarkerReads(d, "Original image"));
        d.Command(350);
        EXPECT_TRUE(MarkerReads(d, "Exact preview"));
        // The exact picture shown was made without the 360-degree margins: toggled, it is no longer exact.
        for (int toggle = 0; toggle < 2; ++toggle) {
            d.Command(300);
            EXPECT_TRUE(MarkerReads(d, "Approximate preview"));
            EXPECT_TRUE(MarkerReads(d, "Exact preview"));
        }
        // Show Original and back before the exact picture of a change has come: it still follows.
        d.Scroll(110, SB_LINERIGHT);
        EXPECT_TRUE(MarkerReads(d, "Approximate preview"));
        d.Command(350);
        d.Command(350);
        EXPECT_TRUE(MarkerReads(d, "Exact preview"));
        d.Scroll(110, SB_LINELEFT);
        EXPECT_TRUE(MarkerReads(d, "Approximate preview"));
        EXPECT_TRUE(MarkerReads(d, "Exact preview"));
        allocations = driver_.session().memory().Stats().bufferAllocations;
        Ok(d);
    });
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(allocations, driver_.session().memory().Stats().bufferAllocations) << "the filter ran again";
    EXPECT_EQ(0, driver_.session().memory().Stats().bufferCount);
    EXPECT_EQ(0, std::memcmp(doc.data(), plain.data(), doc.sizeBytes()));

    // A host that cannot give the space keeps the approximate preview, says so, and still filters.
    driver_.session().memory().SetLimit(int64_t{40} << 20);
    host_core::Document limited = original;
    const host_core::RunResult l = driver_.Run(limited, [&](OpenDialog& d) {
        EXPECT_TRUE(MarkerReads(d, "Approximate preview (too little memory for the exact one)"));
        Ok(d);
    });
    driver_.session().memory().SetLimit(std::nullopt);
    ASSERT_TRUE(l.ok()) << l.message;
    EXPECT_EQ(0, std::memcmp(limited.data(), plain.data(), limited.sizeBytes()));
}

// Show Original shows the photo as the host's window shows it: a 16-bit sample as the fraction of white
// (32768) it is, a float sample (linear light) through the display exponent 1/2.2, each rounded to a byte.
// Bands of grey, each one value, checked at their middle on the screen.
TEST_F(MainDialog, ShowOriginalShowsThePhotoThroughTheDisplayCurve) {
    struct Case {
        int depth;
        double values[4];
        int shown[4];
    };
    for (const Case& c : {Case{32, {0.002, 0.05, 0.18, 0.7}, {15, 65, 117, 217}},
                          Case{16, {127, 12799, 20000, 32767}, {1, 100, 156, 255}}}) {
        SCOPED_TRACE(c.depth);
        host_core::Document doc(400, 200, 3, c.depth, c.depth == 16 ? kModeRGB48 : kModeRGB96);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 400; ++x)
                for (int p = 0; p < 3; ++p) {
                    if (c.depth == 32)
                        doc.At32(x, y, p) = float(c.values[x / 100]);
                    else
                        doc.Set(x, y, p, c.values[x / 100]);
                }
        driver_.Run(doc, [&](OpenDialog& d) {
            d.Command(350);
            d.Settle();
            Sleep(200);
            const Capture shown = ShownPreview(d);
            ASSERT_EQ(400, shown.width);
            for (int band = 0; band < 4; ++band) {
                const uint8_t* p = shown.At(band * 100 + 50, 100);
                EXPECT_EQ(c.shown[band], p[0]) << "band " << band;
                EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << "band " << band;
            }
            Cancel(d);
        });
    }
}

TEST_F(MainDialog, PreviewSizesGrowTheDialogAndSmallReturnsIt) {
    host_core::Document doc = MakeScene(1200, 800, 32);
    driver_.Run(doc, [&](OpenDialog& d) {
        const RECT opening = d.ScreenRect(0);
        EXPECT_EQ(512, d.LastDrawSize().cx);
        EXPECT_EQ(341, d.LastDrawSize().cy);
        struct Case {
            int id;
            int width, height;
        };
        for (const Case c : {Case{202, 768, 512}, Case{203, 1024, 682}, Case{201, 512, 341}}) {
            SCOPED_TRACE(c.id);
            SendMessageA(d.Item(c.id), BM_CLICK, 0, 0);
            d.Settle();
            EXPECT_EQ(c.width, d.LastDrawSize().cx);
            EXPECT_EQ(c.height, d.LastDrawSize().cy);
            const RECT frame = d.ScreenRect(0), area = d.ScreenRect(5), marker = d.ScreenRect(510);
            EXPECT_EQ(c.width, area.right - area.left);
            EXPECT_EQ(c.height, area.bottom - area.top);
            // The marker sits under the picture, and the dialog makes room for it.
            EXPECT_EQ(area.bottom, marker.top);
            EXPECT_EQ(area.left, marker.left);
            const int needW = area.left - frame.left + c.width;
            const int needH = area.top - frame.top + c.height + (marker.bottom - marker.top);
            const int openW = opening.right - opening.left, openH = opening.bottom - opening.top;
            EXPECT_EQ(needW > openW ? needW + 10 : openW, frame.right - frame.left);
            EXPECT_EQ(needH > openH ? needH + 10 : openH, frame.bottom - frame.top);
            if (c.id == 203) {
                EXPECT_GT(frame.right - frame.left, openW);
            }
            if (c.id == 201) {
                // The opening size; the place may have moved up to keep the grown dialog on the screen.
                EXPECT_EQ(openW, frame.right - frame.left);
                EXPECT_EQ(openH, frame.bottom - frame.top);
            }
        }
        Cancel(d);
    });

    host_core::Document small = MakeScene(300, 200, 32);
    driver_.Run(small, [&](OpenDialog& d) {
        for (int id : {203, 202, 201}) {
            SendMessageA(d.Item(id), BM_CLICK, 0, 0);
            d.Settle();
            EXPECT_EQ(300, d.LastDrawSize().cx) << id;
            EXPECT_EQ(200, d.LastDrawSize().cy) << id;
        }
        Cancel(d);
    });
}

// The dialog lies inside the work area of its screen at every preview size, for a landscape and a portrait
// photo; Large is the largest preview that fits (1024 pixels where there is room); OK and Cancel follow the
// right edge as the dialog widens; its own fonts follow the DPI. The suite's screen runs it here, and
// fit_screens.sh on other screen sizes and DPIs (TM_FIT_SCREEN says which it asked for: WIDTHxHEIGHT@DPI).
TEST_F(MainDialog, FitsTheScreensWorkAreaAtEveryPreviewSize) {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN), screenHeight = GetSystemMetrics(SM_CYSCREEN);
    const std::string shown =
        std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "@" + std::to_string(dpi);
    RECT work = {};
    if (const std::string asked = utf8::Environment("TM_FIT_SCREEN"); !asked.empty()) {
        ASSERT_EQ(asked, shown) << "the screen is not the one asked for";
        // Wine's desktop has no taskbar: the area a taskbar at the bottom leaves (40 pixels at 96 DPI).
        work = {0, 0, screenWidth, screenHeight - MulDiv(40, dpi, 96)};
        ASSERT_TRUE(SystemParametersInfoA(SPI_SETWORKAREA, 0, &work, 0));
    }
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    std::printf("screen %s, work area %ld,%ld-%ld,%ld\n", shown.c_str(), work.left, work.top, work.right,
                work.bottom);
    auto inside = [&](const RECT& r) {
        return r.left >= work.left && r.top >= work.top && r.right <= work.right && r.bottom <= work.bottom;
    };
    auto clientWidth = [](const OpenDialog& d) {
        RECT client;
        GetClientRect(d.window(), &client);
        return int(client.right);
    };
    struct Case {
        const char* name;
        int width, height;
    };
    for (const Case c : {Case{"landscape", 1600, 800}, Case{"portrait", 800, 1600}}) {
        host_core::Document doc = MakeScene(c.width, c.height, 32);
        driver_.Run(doc, [&](OpenDialog& d) {
            const int okFromRight = clientWidth(d) - ClientRect(d, 1).left;
            const int cancelFromRight = clientWidth(d) - ClientRect(d, 2).left;
            for (int id : {0, 202, 203, 201}) {
                SCOPED_TRACE(std::string(c.name) + ", size button " + std::to_string(id));
                if (id != 0) {
                    SendMessageA(d.Item(id), BM_CLICK, 0, 0);
                    d.Settle();
                }
                const RECT frame = d.ScreenRect(0), area = d.ScreenRect(5);
                EXPECT_TRUE(inside(frame)) << "dialog " << frame.left << "," << frame.top << "-"
                                           << frame.right << "," << frame.bottom;
                EXPECT_TRUE(area.right <= frame.right && area.bottom <= frame.bottom)
                    << "the preview sticks out";
                const SIZE picture = d.LastDrawSize();
                if (id != 0) {
                    EXPECT_EQ(picture.cx, area.right - area.left) << "the preview area fits the picture";
                }
                if (id == 203) {
                    // As large as the buffers allow, or the dialog reaches the work area's edge (to a pixel
                    // of rounding): a larger picture would not fit.
                    const bool largest = std::max(picture.cx, picture.cy) == 1024 ||
                                         frame.bottom - frame.top >= work.bottom - work.top - 2 ||
                                         frame.right - frame.left >= work.right - work.left - 2;
                    EXPECT_TRUE(largest) << picture.cx << "x" << picture.cy;
                }
                // Pictures for a person to look at: fit_1366x768_96dpi_portrait_large.png ...
                if (id == 0 || id == 203) {
                    // A grown window gets a new surface: let it paint whole before the capture.
                    for (int i = 0; i < 2; ++i) {
                        Sleep(300);
                        RedrawWindow(d.window(), nullptr, nullptr,
                                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
                        d.Settle();
                    }
                    EXPECT_TRUE(SaveWindowPng(d.window(), OutputFolder() + "\\fit_" +
                                                              shown.substr(0, shown.find('@')) + "_" +
                                                              std::to_string(dpi) + "dpi_" + c.name +
                                                              (id == 0 ? "_small.png" : "_large.png")));
                }
                EXPECT_EQ(okFromRight, clientWidth(d) - ClientRect(d, 1).left)
                    << "OK stays at the right edge";
                EXPECT_EQ(cancelFromRight, clientWidth(d) - ClientRect(d, 2).left);
            }
            // The Light Smoothing word, "?" and the note: 12, 16 and 12 pixels at 96 DPI.
            for (const auto& [id, height] : {std::pair{155, 12}, std::pair{4, 16}, std::pair{500, 12}}) {
                LOGFONTA font = {};
                ASSERT_NE(0, GetObjectA(reinterpret_cast<HFONT>(SendMessageA(d.Item(id), WM_GETFONT, 0, 0)),
                                        sizeof font, &font))
                    << id;
                EXPECT_EQ(MulDiv(height, dpi, 96), std::abs(font.lfHeight)) << id;
            }
            Cancel(d);
        });
    }
}

// The bars are checked against the bins of the picture drawn, where the histogram is that picture's: the
// original view, and the tone-mapped view of a 16-bit document (a float document's tone-mapped histogram
// is taken before the linear-light exponent of its bytes).
TEST_F(MainDialog, HistogramBarsMatchThePicture) {
    struct Case {
        int depth;
        bool original;
    };
    for (const Case c : {Case{16, false}, Case{16, true}, Case{32, true}}) {
        host_core::Document doc = MakeScene(320, 200, c.depth);
        driver_.Run(doc, [&](OpenDialog& d) {
            {
                const bool original = c.original;
                SCOPED_TRACE(std::to_string(c.depth) + (original ? " original" : " tone-mapped"));
                if (original)
                    d.Command(350);
                else
                    SettleOnTheExactPreview(d);
                d.Settle();
                Sleep(200);
                // The picture as it shows (the original of a float document is drawn by the module).
                const Capture picture = ShownPreview(d);
                const size_t n = static_cast<size_t>(picture.width) * picture.height;
                ASSERT_GT(n, 0u);
                int32_t counts[256] = {};
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* p = &picture.rgb[3 * i];
                    ++counts[(54 * p[0] + 183 * p[1] + 19 * p[2]) >> 8];
                }
                const RECT area = ClientRect(d, 400);
                const int32_t maxCount = std::max(1, *std::max_element(counts, counts + 256));
                const float xScale = static_cast<float>((area.right - area.left - 1) / 256.0);
                const float yScale = static_cast<float>(double(area.bottom - area.top - 1) / maxCount);
                std::vector<int> expected(area.right - area.left + 1, 0);
                for (int i = 0; i < 256; ++i) {
                    const int column = static_cast<int>(i * double(xScale));
                    expected[column] =
                        std::max(expected[column], static_cast<int>(counts[i] * double(yScale)));
                }
                const Capture screen = CaptureClient(d.window());
                for (int x = area.left; x < area.right; ++x)
                    EXPECT_TRUE(screen.Dark(x, area.bottom)) << "base line " << x;
                for (int column = 0; column < area.right - area.left; ++column) {
                    int dark = 0;
                    for (int y = area.bottom - 1; y >= area.top - 1 && screen.Dark(area.left + column, y);
                         --y)
                        ++dark;
                    // One pixel of slack: a bin's count is recomputed here from the drawn bytes.
                    EXPECT_NEAR(std::max(0, expected[column] - 1), dark, 1) << "column " << column;
                }
            }
            Cancel(d);
        });
    }
}

// The dialog works from the keyboard: the focus starts on Strength, the focused slider takes the arrows,
// Page Up/Down and Home/End, Tab and the labels' mnemonics move between the controls, Enter is OK.
TEST_F(MainDialog, WorksFromTheKeyboard) {
    host_core::Document doc = MakeScene(320, 200, 32);
    const host_core::RunResult r = driver_.Run(doc, [&](OpenDialog& d) {
        d.Settle();
        EXPECT_EQ(d.Item(110), Focused(d));
        const struct {
            UINT key;
            int strength;
        } steps[] = {{VK_RIGHT, 71}, {VK_LEFT, 70}, {VK_NEXT, 80},
                     {VK_PRIOR, 70}, {VK_HOME, 0},  {VK_END, 100}};
        for (const auto& s : steps) {
            Press(d, s.key);
            EXPECT_EQ(s.strength, d.Parameters().strength) << s.key;
            EXPECT_EQ(std::to_string(s.strength), d.Text(111)) << s.key;
        }
        Press(d, VK_TAB);
        EXPECT_EQ(d.Item(120), Focused(d));
        Press(d, VK_TAB);
        const int next = GetDlgCtrlID(Focused(d));
        EXPECT_TRUE(next >= 150 && next <= 154) << "Light Smoothing after Color Saturation, not " << next;
        Press(d, 'w', true);  // &White Point
        EXPECT_EQ(d.Item(130), Focused(d));
        Press(d, VK_LEFT);
        EXPECT_EQ(29, d.Position(130));
        Press(d, 'g', true);  // &Gamma
        EXPECT_EQ(d.Item(180), Focused(d));
        Press(d, VK_RETURN);
    });
    EXPECT_TRUE(r.ok()) << r.message;  // Enter closed it with OK, and the filter ran
    ToneMappingParameters p = {};
    const std::vector<unsigned char> bytes = driver_.session().ParametersBytes();
    ASSERT_GE(bytes.size(), sizeof p);
    std::memcpy(&p, bytes.data(), sizeof p);
    EXPECT_EQ(100, p.strength);
    EXPECT_EQ(params::ClipFromSlider(*params::FindByMember(&ToneMappingParameters::whitePoint), 29),
              p.whitePoint);
}

// A host without displayPixels gets the same picture, drawn by the module itself.
TEST_F(MainDialog, PreviewIsDrawnWithoutTheHostsDisplayPixels) {
    for (int depth : {16, 32}) {
        SCOPED_TRACE(depth);
        std::vector<Capture> shown;
        for (bool offered : {true, false}) {
            driver_.OfferDisplayPixels(offered);
            host_core::Document doc = MakeScene(320, 200, depth);
            driver_.Run(doc, [&](OpenDialog& d) {
                SettleOnTheExactPreview(d);
                Sleep(200);
                shown.push_back(ShownPreview(d));
                Cancel(d);
            });
        }
        driver_.OfferDisplayPixels(true);
        ASSERT_EQ(shown.size(), 2u);
        // A picture, not the dialog's background.
        std::set<uint32_t> colours;
        for (size_t i = 0; i + 2 < shown[1].rgb.size(); i += 3)
            colours.insert(uint32_t{shown[1].rgb[i]} << 16 | uint32_t{shown[1].rgb[i + 1]} << 8 |
                           shown[1].rgb[i + 2]);
        EXPECT_GT(colours.size(), 50u);
        EXPECT_EQ(shown[0].rgb, shown[1].rgb) << "the module's own drawing differs from the host's";
    }
}

TEST_F(MainDialog, APreviewErrorStopsPreviewsButTheDialogStaysUsable) {
    host_core::Document doc = MakeScene(160, 100, 32);
    // The fourth buffer of the dialog's set-up (work buffer A) cannot be had.
    driver_.session().memory().FailNthAllocation(4, host_core::AllocationKind::kBuffer);
    const host_core::RunResult r = driver_.Run(doc, [&](OpenDialog& d) {
        EXPECT_EQ(0, d.Draws());
        const int64_t runs = d.PreviewRuns();
        d.Scroll(110, SB_LINERIGHT);
        d.Command(310);
        d.Command(350);
        d.Settle();
        EXPECT_EQ(runs, d.PreviewRuns());
        EXPECT_EQ(0, d.Draws());
        EXPECT_EQ("70", d.Text(111));  // Default ran
        d.Scroll(110, SB_LINERIGHT);
        EXPECT_EQ(71, d.Parameters().strength);
        d.Command(350);
        Ok(d);
    });
    EXPECT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(r.descriptor.has_value());
    EXPECT_EQ(71, r.descriptor->GetInteger(Key("srgh")));
}

TEST_F(MainDialog, HelpButtonOpensTheFileOrExplainsWhereItWasLooked) {
    const std::string folder = OutputFolder() + "\\dialog-help";
    CreateDirectoryA(folder.c_str(), nullptr);
    std::ofstream(folder + "\\Help.html") << "<html><body>help</body></html>\n";
    const std::string deep = "C:\\" + std::string(256, 'd');  // 259 characters: the buffer's limit
    const std::string anyScript = OutputFolder() + "\\dialog-help-Справка 🌅";
    ASSERT_TRUE(MakeFolder(anyScript));
    std::ofstream(utf8::ToPath(anyScript + "\\Help.html")) << "<html><body>help</body></html>\n";
    // Without an installed folder the help file is looked for beside the module (and the host program).
    char modulePath[MAX_PATH] = {};
    GetModuleFileNameA(LoadToneMappingModule(), modulePath, MAX_PATH);
    const std::string moduleFolder = std::string(modulePath).substr(0, std::string(modulePath).rfind('\\'));
    const std::string besideModule = moduleFolder + "\\Help.html";
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // raw bytes of "Path"; none: no value
        DWORD type;
        std::optional<std::string> shown;  // the path in the message; none: no message
        bool wide = false;                 // `stored` is UTF-8 text, written with the wide call
        bool copied = false;               // a Help.html lies beside the module
    };
    const Case cases[] = {
        {"no value", std::nullopt, REG_SZ, besideModule},
        {"no value, beside the module", std::nullopt, REG_SZ, std::nullopt, false, true},
        {"missing file, beside the module", std::string("C:\\nowhere") + '\0', REG_SZ, std::nullopt, false,
         true},
        {"installed", folder + std::string(1, '\0'), REG_SZ, std::nullopt},
        {"missing file", std::string("C:\\nowhere") + '\0', REG_SZ, std::string("C:\\nowhere\\Help.html")},
        {"longest folder", deep + '\0', REG_SZ, deep + "\\Help.html"},
        {"too long", "C:\\" + std::string(300, 'x') + '\0', REG_SZ, besideModule},
        // Fills the whole buffer without a terminator.
        {"unterminated", "C:\\" + std::string(257, 'u'), REG_SZ, besideModule},
        {"not a string", std::string("\x01\x02\x03\x04", 4), REG_DWORD, besideModule},
        {"installed in a folder of any script", anyScript, REG_SZ, std::nullopt, true},
        {"missing in a folder of any script", "C:\\нигде 🌅", REG_SZ, std::string("C:\\нигде 🌅\\Help.html"),
         true},
    };
    // The shell opens an .html file with this test program, which finds no test of that name and ends.
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    const std::string command = std::string("\"") + self + "\" --gtest_filter=NoSuchTest";
    HKEY classes = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, ".html", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &classes, nullptr));
    RegSetValueExA(classes, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("TMTestHelpFile"), 15);
    RegCloseKey(classes);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, "TMTestHelpFile\\shell\\open\\command", 0,
                                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes, nullptr));
    RegSetValueExA(classes, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>(command.size() + 1));
    RegCloseKey(classes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteModuleRegistryValue("Path");
        if (c.stored && c.wide) SetWideRegistryValue(L"Path", *c.stored);
        if (c.stored && !c.wide) SetModuleRegistryValue("Path", *c.stored, c.type);
        if (c.copied) std::ofstream(besideModule) << "<html><body>help</body></html>\n";
        host_core::Document doc = MakeScene(160, 100, 32);
        driver_.Run(doc, [&](OpenDialog& d) {
            d.PostCommand(4);
            HWND box = d.WaitOwnedWindow(c.shown ? 5000 : 1500);
            if (!c.shown) {
                EXPECT_EQ(nullptr, box) << MessageBoxText(box);
            } else if (box != nullptr) {
                EXPECT_EQ(
                    "Could not find Help file at: " + *c.shown +
                        "\n\nThis may happen if you have moved the Help file to another location after "
                        "installation.\n\nPlease reinstall the Tone Mapping plugin to recover the Help file.",
                    MessageBoxText(box));
                CloseOwnedWindow(box);
            } else {
                ADD_FAILURE() << "no message";
            }
            if (box != nullptr && IsWindow(box)) CloseOwnedWindow(box);
            EXPECT_TRUE(IsWindowEnabled(d.window()));
            Cancel(d);
        });
        DeleteFileA(besideModule.c_str());
    }
    DeleteModuleRegistryValue("Path");
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "TMTestHelpFile");
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ".html");
}

}  // namespace

#if defined(TM_SAMPLE_PHOTO)
#include "host/image_io/image_io.h"

namespace {

// Pictures of the dialog on a real photo (a synthetic scene when the sample is missing), for a person to
// look at: each tab, the original shown, and the Large preview.
TEST_F(MainDialog, Screenshots) {
    host_core::Document doc;
    image_io::LoadedImage image;
    std::string error;
    if (image_io::ReadImage(WindowsPath(TM_SAMPLE_PHOTO), image_io::DepthRequest::kAuto, image, error)) {
        doc = std::move(image.document);
    } else {
        std::printf("sample photo not available (%s): screenshots of a synthetic scene\n", error.c_str());
        doc = MakeScene(1024, 512, 32);
    }
    const std::string folder = OutputFolder();
    driver_.Run(doc, [&](OpenDialog& d) {
        // The two markers: the first answer, then the whole result once the values rest.
        EXPECT_TRUE(MarkerReads(d, "Approximate preview"));
        EXPECT_TRUE(SaveWindowPng(d.window(), folder + "\\main_dialog_approximate.png"));
        EXPECT_TRUE(MarkerReads(d, "Exact preview"));
        d.Settle();
        EXPECT_TRUE(SaveWindowPng(d.window(), folder + "\\main_dialog_exact.png"));
        const char* names[4] = {"tone", "color", "micro", "sh"};
        for (int tab : {1, 2, 3, 0}) {
            d.ClickTab(tab);
            d.MouseTo(Centre(d.ScreenRect(tab == 0 ? 180 : tab == 1 ? 210 : tab == 2 ? 160 : 240)));
            d.Settle();
            Sleep(200);
            EXPECT_TRUE(SaveWindowPng(d.window(), folder + "\\main_dialog_" + names[tab] + ".png"));
        }
        d.Command(350);
        d.Settle();
        Sleep(200);
        EXPECT_TRUE(SaveWindowPng(d.window(), folder + "\\main_dialog_original.png"));
        d.Command(350);
        // The grown dialog fits the screen only from its left edge; the capture reads the screen.
        SetWindowPos(d.window(), nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageA(d.Item(203), BM_CLICK, 0, 0);
        // The grown window gets a new surface: let it paint whole before the capture.
        for (int i = 0; i < 3; ++i) {
            Sleep(500);
            RedrawWindow(d.window(), nullptr, nullptr,
                         RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN);
            d.Settle();
        }
        EXPECT_TRUE(SaveWindowPng(d.window(), folder + "\\main_dialog_large.png"));
        Cancel(d);
    });
}

}  // namespace
#endif
