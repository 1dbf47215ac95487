// The resources of the built module file, read the way the host reads them, and its dialog templates as
// the system builds them.
#include <windows.h>
#include <gtest/gtest.h>
// commctrl.h needs windows.h first.
#include <commctrl.h>

#include <string>
#include <vector>

#include "resources/pipl_parser.h"
#include "resources/plugin_properties.h"
#include "resources/resource_ids.h"
#include "tests/win32/win32_support.h"

namespace {

// The property list is checked twice: byte for byte against what the builder makes for this
// architecture, then field by field through the parser. The second pass supplies the terminology's
// resource ID, so the list and the terminology are also checked as a linked pair.
TEST(ModuleResources, PropertyListAsTheHostReadsIt) {
    HMODULE module = LoadToneMappingModule();
    ASSERT_NE(nullptr, module);
    std::vector<uint8_t> bytes =
        ModuleResource(module, TM_PROPERTY_LIST_TYPE, MAKEINTRESOURCEA(TM_PROPERTY_LIST_ID));
    ASSERT_FALSE(bytes.empty()) << "no property list 16000";
    // The list of this build's architecture: its code property names the entry point ("wx86" or "8664").
    EXPECT_EQ(BuildPropertyList(kThisArch), bytes);

    // Both parsers report through this one string. Each result is asserted before it is
    // dereferenced, so a failed parse ends the test with its message.
    std::string error;
    std::optional<PiplInfo> info = ParsePropertyList(bytes, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ("8BFM", info->kind);
    EXPECT_EQ("Dravenholt", info->category);
    EXPECT_EQ("Tone Mapping...", info->name);
    EXPECT_EQ(11u, info->properties.size());
    // The host finds the entry point by the name its architecture's code property gives, the only one.
    ASSERT_EQ(1u, info->codeEntries.size());
    EXPECT_EQ(CodePropertyKey(kThisArch), info->codeEntries[0].key);
    EXPECT_EQ("PluginMain", EntryPointFor(*info, kThisArch));
    EXPECT_NE(nullptr, GetProcAddress(module, "PluginMain"));
    // Two combinations the list must enable and one it must reject, so neither a condition that
    // accepts everything nor one that rejects everything would pass.
    EXPECT_TRUE(FilterEnabledFor(*info, {3, 32}));
    EXPECT_TRUE(FilterEnabledFor(*info, {11, 16}));
    EXPECT_FALSE(FilterEnabledFor(*info, {1, 8}));
    // One dimension is huge and the other small: exceeding the limit on a single side must be
    // enough for a refusal.
    EXPECT_FALSE(FitsSizeLimit(*info, 2000001, 100));

    ASSERT_TRUE(info->terminology);
    // The ID comes from the parsed property list, not from a constant. A list that points at a
    // resource the module does not contain therefore fails here.
    std::vector<uint8_t> aete =
        ModuleResource(module, TM_TERMINOLOGY_TYPE, MAKEINTRESOURCEA(info->terminology->resourceId));
    ASSERT_FALSE(aete.empty()) << "no terminology " << info->terminology->resourceId;
    EXPECT_EQ(BuildTerminology(), aete);
    std::optional<Terminology> terms = ParseTerminology(aete, &error);
    ASSERT_TRUE(terms) << error;
    // These two counts are asserted because the loop below indexes element 0 of both vectors.
    ASSERT_EQ(1u, terms->suites.size());
    ASSERT_EQ(1u, terms->suites[0].events.size());
    std::vector<std::string> names;
    // The names are collected in stored order and compared as a whole vector, so a missing, extra
    // or reordered parameter fails the test.
    for (const TerminologyParameter& p : terms->suites[0].events[0].parameters) names.push_back(p.name);
    EXPECT_EQ((std::vector<std::string>{"strength", "saturation", "luminosity", "smoothing", "microcontrast",
                                        "micro-smoothing", "whiteclip", "blackclip", "gamma"}),
              names);
}

TEST(ModuleResources, VersionIs1_0_0_1) {
    HMODULE module = LoadToneMappingModule();
    ASSERT_NE(nullptr, module);
    char path[MAX_PATH] = {};
    // The version functions take a file path rather than a module handle, so the path of the
    // loaded module is looked up first. Zero means the lookup failed.
    ASSERT_NE(0u, GetModuleFileNameA(module, path, MAX_PATH));
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &handle);
    ASSERT_NE(0u, size);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));
    // VerQueryValueA sets this to point into block and copies nothing, so block must stay alive
    // and unresized while the fields are read.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD packs two parts of the version, 16 bits apiece. 0x00010000 is 1 and 0, 0x00000001
    // is 0 and 1, and together they read 1.0.0.1.
    EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
    EXPECT_EQ(0x00000001u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
    EXPECT_EQ(0x00000001u, fixed->dwProductVersionLS);

    // The texts a file's properties show, in both flavours.
    const std::pair<const char*, const char*> texts[] = {{"CompanyName", "OrlenbrookWorks"},
                                                         {"ProductName", "Tone Mapping"},
                                                         {"FileVersion", "1.0.0.1"},
                                                         {"ProductVersion", "1.0.0.1"},
                                                         {"OriginalFilename", "ToneMapping.8bf"}};
    for (const auto& [name, expected] : texts) EXPECT_EQ(expected, VersionText(path, name)) << name;
}

// One control of a template: what the system made of it.
struct ExpectedControl {
    // Two group boxes of the main dialog share -1, so an ID cannot identify a control. Controls
    // are matched by their position in the table instead.
    int id;
    // Compared without regard to case, as window class names are case-insensitive.
    const char* className;
    // The raw window text, with the ampersand that marks the access key and any trailing spaces.
    const wchar_t* text;
    int x, y, w, h;  // dialog units
    // Compared under a mask in ExpectControls. A bit outside that mask must not be put here, or
    // the comparison can never succeed.
    DWORD style;     // type bits and WS_VISIBLE, WS_TABSTOP, WS_GROUP, WS_DISABLED
    DWORD exStyle;   // WS_EX_CLIENTEDGE and WS_EX_TRANSPARENT
};

constexpr DWORD kVisible = WS_VISIBLE;
// WS_GROUP on the static controls does real work: a radio button's group runs up to the next
// control with this style, so the label after a row of radio buttons closes that row.
constexpr DWORD kValue = SS_RIGHT | SS_SUNKEN | WS_GROUP | kVisible;
constexpr DWORD kLabel = SS_LEFT | WS_GROUP | kVisible;
constexpr DWORD kPlaceholder = SS_LEFT | WS_GROUP;  // hidden
// SBS_HORZ and BS_PUSHBUTTON are both zero, so this has the same value as kPush. The class name is
// what tells a slider from a button in the tables.
constexpr DWORD kSlider = SBS_HORZ | WS_TABSTOP | kVisible;
constexpr DWORD kPush = BS_PUSHBUTTON | WS_TABSTOP | kVisible;
// Without WS_TABSTOP: the first button of each row adds it in the table. Buttons 150 to 154 belong
// to the group opened by static 155, while 201 follows a push button and so needs a WS_GROUP of
// its own.
constexpr DWORD kRadio = BS_AUTORADIOBUTTON | kVisible;
constexpr DWORD kGroupBox = BS_GROUPBOX | kVisible;
constexpr DWORD kClientEdge = WS_EX_CLIENTEDGE;
constexpr DWORD kTransparent = WS_EX_TRANSPARENT;

// In the order Tab visits them; each label just before its slider.
const ExpectedControl kMainControls[] = {
    {-1, "Button", L"", 3, 3, 113, 112, kGroupBox, 0},
    {112, "Static", L"&Strength", 10, 10, 44, 9, kLabel, 0},
    {111, "Static", L"70", 88, 10, 21, 10, kValue, 0},
    {110, "ScrollBar", L"", 10, 20, 98, 11, kSlider, 0},
    {122, "Static", L"Color S&aturation", 10, 35, 67, 9, kLabel, 0},
    {121, "Static", L"50", 88, 35, 21, 10, kValue, 0},
    {120, "ScrollBar", L"", 11, 45, 98, 11, kSlider, 0},
    {156, "Static", L"Light S&moothing", 12, 60, 56, 9, kLabel, 0},
    {155, "Static", L"Very High", 75, 59, 32, 10, kValue, 0},
    {150, "Button", L"", 21, 71, 13, 8, kRadio | WS_TABSTOP, 0},
    {151, "Button", L"", 38, 71, 16, 8, kRadio, 0},
    {152, "Button", L"", 54, 71, 16, 8, kRadio, 0},
    {153, "Button", L"", 73, 71, 16, 8, kRadio, 0},
    {154, "Button", L"", 92, 71, 16, 8, kRadio, 0},
    {102, "Static", L"&Luminosity", 10, 83, 42, 10, kLabel, 0},
    {101, "Static", L"0", 90, 83, 19, 10, kValue, 0},
    {100, "ScrollBar", L"", 11, 93, 98, 11, kSlider, 0},
    {400, "Static", L"", 3, 118, 111, 40, kPlaceholder, kClientEdge},
    {700, "SysTabControl32", L"", 3, 161, 114, 101, WS_TABSTOP | kVisible, 0},
    {132, "Static", L"&White Point", 10, 181, 44, 9, kLabel, 0},
    {131, "Static", L"0.25", 80, 180, 28, 10, kValue, 0},
    {130, "ScrollBar", L"", 11, 191, 98, 11, kSlider, 0},
    {142, "Static", L"&Black Point", 11, 208, 44, 9, kLabel, 0},
    {141, "Static", L"0", 81, 207, 29, 10, kValue, 0},
    {140, "ScrollBar", L"", 11, 218, 98, 11, kSlider, 0},
    {182, "Static", L"&Gamma", 11, 235, 44, 9, kLabel, 0},
    {181, "Static", L"1.0", 83, 234, 28, 10, kValue, 0},
    {180, "ScrollBar", L"", 12, 245, 98, 11, kSlider, 0},
    {212, "Static", L"Color &Temperature", 120, 335, 67, 9, kLabel, kTransparent},
    {211, "Static", L"0", 200, 334, 18, 10, kValue, 0},
    {210, "ScrollBar", L"", 121, 346, 98, 11, kSlider, 0},
    {222, "Static", L"Saturation &Highlights", 121, 365, 70, 9, kLabel, 0},
    {221, "Static", L"0", 200, 365, 19, 10, kValue, 0},
    {220, "ScrollBar", L"", 121, 377, 98, 11, kSlider, 0},
    {232, "Static", L"Saturation Sha&dows", 121, 396, 70, 9, kLabel, kTransparent},
    {231, "Static", L"0", 201, 395, 20, 10, kValue, 0},
    {230, "ScrollBar", L"", 122, 407, 98, 11, kSlider, 0},
    {162, "Static", L"M&icrocontrast", 324, 340, 47, 9, kLabel, 0},
    {161, "Static", L"0", 401, 340, 19, 10, kValue, 0},
    {160, "ScrollBar", L"", 322, 352, 98, 11, kSlider, 0},
    {172, "Static", L"Mic&ro-smoothing", 323, 375, 58, 10, kLabel, 0},
    {171, "Static", L"0", 402, 374, 19, 10, kValue, 0},
    {170, "ScrollBar", L"", 322, 386, 98, 11, kSlider, 0},
    {242, "Static", L"Highlights Smoothi&ng", 222, 334, 71, 9, kLabel, 0},
    {241, "Static", L"0", 303, 333, 17, 10, kValue, 0},
    {240, "ScrollBar", L"", 223, 345, 98, 11, kSlider, 0},
    {252, "Static", L"Shado&ws Smoothing", 223, 364, 70, 9, kLabel, 0},
    {251, "Static", L"0", 303, 364, 17, 10, kValue, 0},
    {250, "ScrollBar", L"", 223, 375, 98, 11, kSlider, 0},
    {262, "Static", L"Shadows Cli&pping", 224, 394, 61, 9, kLabel, 0},
    {261, "Static", L"0", 304, 394, 18, 10, kValue, 0},
    {260, "ScrollBar", L"", 224, 406, 98, 11, kSlider, 0},
    {3, "Button", L"Previous", 12, 276, 43, 14, kPush, 0},
    {320, "Button", L"Load...", 63, 276, 43, 14, kPush, 0},
    {310, "Button", L"Default", 12, 293, 43, 13, kPush, 0},
    {330, "Button", L"Save...", 62, 293, 44, 13, kPush, 0},
    {-1, "Button", L"Settings", 3, 265, 114, 46, kGroupBox, 0},
    {4, "Button", L"?", 125, 13, 16, 17, kPush, 0},
    {350, "Button", L"Show Original", 153, 12, 62, 16, kPush, 0},
    {201, "Button", L"Small", 235, 3, 28, 11, kRadio | WS_GROUP | WS_TABSTOP, 0},
    {202, "Button", L"Medium", 235, 16, 36, 8, kRadio, 0},
    {203, "Button", L"Large", 235, 28, 32, 10, kRadio, 0},
    {300, "Button", L"360\u00B0 Image", 298, 26, 52, 11,
     BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP | WS_DISABLED | kVisible, 0},
    {5, "Static", L"", 122, 42, 301, 283, kPlaceholder, kClientEdge},
    {510, "Static", L"", 122, 326, 150, 8, kLabel, 0},
    {550, "Button", L"Note", 3, 314, 116, 78, kGroupBox, 0},
    {500, "Static", L"", 11, 326, 106, 64, kLabel, 0},
    {1, "Button", L"&OK", 377, 3, 46, 14, BS_DEFPUSHBUTTON | BS_NOTIFY | WS_TABSTOP | kVisible, 0},
    {2, "Button", L"&Cancel", 378, 23, 45, 14, BS_PUSHBUTTON | BS_NOTIFY | WS_TABSTOP | kVisible, 0},
};

// Listed in template order, which is not top to bottom: 101 sits at y 35 but comes after the texts
// at y 62 and 99. The trailing spaces in 100 and 101 are part of the comparison.
const ExpectedControl kAboutControls[] = {
    {100, "Static", L"Tone Mapping Plug-In ", 7, 7, 184, 13, SS_CENTER | WS_GROUP | kVisible, 0},
    {102, "Static",
     L"The resulting image shows the whole dynamic range available in the original HDR image and is ready "
     L"for "
     L"display on standard monitors and prints.",
     7, 62, 185, 24, kLabel, 0},
    {103, "Static",
     L"The Tone Mapping Plug-In can also be applied to images in 16 bits/channel mode, such as images "
     L"resulting "
     L"from RAW conversion.",
     7, 99, 185, 24, kLabel, 0},
    {101, "Static",
     L"The Tone Mapping Plug-In reveals details in highlights and shadows in 32-bit High Dynamic Range "
     L"images.  ",
     7, 35, 185, 24, kLabel, 0},
};

// Returning TRUE for WM_INITDIALOG lets the system set the default focus; FALSE for the rest
// leaves messages to the default dialog handling. No button closes the dialog, so the fixture has
// to destroy it.
INT_PTR CALLBACK InertDialogProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG;
}

// Keeps this thread's windows responsive for about the given time. A plain Sleep would leave their
// posted messages and paints waiting.
void Pump(int milliseconds) {
    DWORD end = GetTickCount() + milliseconds;
    // The signed difference survives the wrap of the 32-bit tick count. With end at 0x10 and the
    // clock still at 0xFFFFFFF0, the subtraction gives 0x20, so 32 ms remain; comparing the two
    // values directly would stop at once.
    while (static_cast<int>(end - GetTickCount()) > 0) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
}

// Builds a template modelessly with a procedure that does nothing, so that it shows as the template alone.
class DialogTemplate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The main template contains a SysTabControl32. Its class has to be registered before the
        // dialog is created, as creation fails on an unknown control class.
        INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_TAB_CLASSES};
        InitCommonControlsEx(&icc);
        owner_ = CreateOwnerWindow(20, 30, 900, 800);
        ASSERT_NE(nullptr, owner_);
    }
    // Also runs after a failed assertion, hence the null checks. The dialog goes first because
    // destroying the owner would destroy it too and leave dialog_ stale.
    void TearDown() override {
        if (dialog_) DestroyWindow(dialog_);
        if (owner_) DestroyWindow(owner_);
    }
    // Takes a string name or a MAKEINTRESOURCE value and returns null when the module or the
    // dialog cannot be had. The handle is kept for the other helpers and TearDown, so call it once
    // per test: a second call would overwrite the first handle.
    HWND Open(LPCSTR name) {
        HMODULE module = LoadToneMappingModule();
        if (!module) return nullptr;
        dialog_ = CreateDialogParamA(module, name, owner_, InertDialogProc, 0);
        return dialog_;
    }
    // Converts with the base units of the dialog's own font, so dialog_ must exist, and a wrong
    // font would shift the expected pixels as well. That is one reason to check the font
    // separately.
    RECT DialogUnits(int x, int y, int w, int h) {
        RECT r = {x, y, x + w, y + h};
        MapDialogRect(dialog_, &r);
        return r;
    }
    void ExpectFont() {
        LOGFONTW font = {};
        // If the dialog had no font of its own, WM_GETFONT would return null and GetObjectW zero.
        // The assertion leaves this helper only; the calling test carries on.
        ASSERT_NE(0, GetObjectW(reinterpret_cast<HFONT>(SendMessageW(dialog_, WM_GETFONT, 0, 0)), sizeof font,
                                &font));
        EXPECT_EQ(std::wstring(L"Verdana"), font.lfFaceName);
        HDC dc = GetDC(dialog_);
        // A negative height asks for character height rather than cell height. At 96 dpi, 8 points
        // give MulDiv(8, 96, 72) = 11, so -11 is expected.
        EXPECT_EQ(-MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72), font.lfHeight);
        ReleaseDC(dialog_, dc);
        // Accepts FW_DONTCARE, which is 0, as well as FW_NORMAL, 400; a bold font fails.
        EXPECT_LE(font.lfWeight, FW_NORMAL);
        EXPECT_FALSE(font.lfItalic);
    }
    // Placement and size: the template's position is that of the client area, from the owner's client
    // origin; the size is the client size.
    void ExpectFrame(int x, int y, int w, int h) {
        RECT position = DialogUnits(x, y, 0, 0);
        RECT size = DialogUnits(0, 0, w, h);
        POINT ownerOrigin = {0, 0};
        ClientToScreen(owner_, &ownerOrigin);
        RECT client;
        GetClientRect(dialog_, &client);
        // Comparing client origins keeps the thickness of caption and borders, which varies with
        // system settings, out of the check.
        POINT origin = {0, 0};
        ClientToScreen(dialog_, &origin);
        EXPECT_EQ(size.right, client.right);
        EXPECT_EQ(size.bottom, client.bottom);
        EXPECT_EQ(ownerOrigin.x + position.left, origin.x);
        EXPECT_EQ(ownerOrigin.y + position.top, origin.y);
    }
    // Walks the dialog's children in sibling order, which for a fresh dialog is the order of the
    // template. Position i in the table must therefore be the i-th control created.
    void ExpectControls(const ExpectedControl* specs, size_t count) {
        HWND child = GetWindow(dialog_, GW_CHILD);
        // The child advances together with the index, so after the loop it is the sibling
        // following the last expected control, and must be null.
        for (size_t i = 0; i < count; ++i, child = GetWindow(child, GW_HWNDNEXT)) {
            const ExpectedControl& s = specs[i];
            SCOPED_TRACE("control " + std::to_string(i) + ", id " + std::to_string(s.id));
            ASSERT_NE(nullptr, child) << "fewer controls than expected";
            EXPECT_EQ(s.id, static_cast<int>(GetWindowLongPtrW(child, GWLP_ID)));
            char className[64] = {};
            GetClassNameA(child, className, sizeof className);
            EXPECT_STRCASEEQ(s.className, className);
            wchar_t text[256] = {};
            GetWindowTextW(child, text, 256);
            EXPECT_EQ(std::wstring(s.text), text);
            // The low 16 bits belong to the control's class; the named bits are the general ones
            // the tables state. Others, such as WS_CHILD, are ignored. Testing the WS_VISIBLE bit
            // rather than calling IsWindowVisible keeps the result independent of whether the
            // dialog itself is shown.
            const DWORD styleMask = 0xFFFF | WS_VISIBLE | WS_TABSTOP | WS_GROUP | WS_DISABLED;
            EXPECT_EQ(s.style, static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE)) & styleMask)
                << std::hex << GetWindowLongW(child, GWL_STYLE);
            // Masked because the system adds extended styles of its own to dialog controls, such
            // as WS_EX_NOPARENTNOTIFY.
            EXPECT_EQ(s.exStyle, static_cast<DWORD>(GetWindowLongW(child, GWL_EXSTYLE)) &
                                     (WS_EX_CLIENTEDGE | WS_EX_TRANSPARENT));
            RECT r;
            GetWindowRect(child, &r);
            // Treats the RECT as two points and moves both corners from screen to dialog client
            // coordinates, the space the template's positions are given in.
            MapWindowPoints(nullptr, dialog_, reinterpret_cast<POINT*>(&r), 2);
            // Position and size are converted apart, as the system places controls.
            RECT position = DialogUnits(s.x, s.y, 0, 0);
            // Rounding makes the difference. With a base width of 7, x 10 gives 17.5, rounded to
            // 18, and w 98 gives 171.5, rounded to 172. Converting the right edge, 108, gives 189
            // and a width of just 171.
            RECT size = DialogUnits(0, 0, s.w, s.h);
            EXPECT_EQ(position.left, r.left);
            EXPECT_EQ(position.top, r.top);
            EXPECT_EQ(size.right, r.right - r.left);
            EXPECT_EQ(size.bottom, r.bottom - r.top);
        }
        EXPECT_EQ(nullptr, child) << "more controls than expected";
    }
    // Writes a picture for a person to look at; the test checks that it was saved, not what it
    // shows.
    void Capture(const char* file) {
        ShowWindow(dialog_, SW_SHOW);
        SetWindowPos(dialog_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        // RDW_UPDATENOW paints before the call returns, and RDW_ALLCHILDREN includes the controls.
        // The pump that follows handles what is still queued before the picture is taken.
        RedrawWindow(dialog_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump(400);
        EXPECT_TRUE(SaveWindowPng(dialog_, OutputFolder() + "/" + file));
    }

    HWND owner_ = nullptr;
    // Set by Open and used by all the helpers below SetUp and TearDown, so a test must assert that
    // Open succeeded before calling them.
    HWND dialog_ = nullptr;
};

TEST_F(DialogTemplate, MainDialog) {
    // This template is found by a string name, which can be printed in the message; the About box
    // has a numeric ID.
    ASSERT_NE(nullptr, Open(TM_MAIN_DIALOG))
        << "no dialog template " << TM_MAIN_DIALOG << ", error " << GetLastError();
    wchar_t caption[64] = {};
    GetWindowTextW(dialog_, caption, 64);
    EXPECT_EQ(std::wstring(L"Tone Mapping"), caption);  // the dialog adds the project's version
    const DWORD style = static_cast<DWORD>(GetWindowLongW(dialog_, GWL_STYLE));
    // The mask holds more bits than the expected value, so the comparison also proves that
    // WS_SYSMENU and WS_CHILD are absent.
    EXPECT_EQ(static_cast<DWORD>(WS_POPUP | WS_CAPTION),
              style & (WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CHILD));
    EXPECT_TRUE(GetWindowLongW(dialog_, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);  // the modal frame
    ExpectFont();
    ExpectFrame(34, 40, 431, 395);
    ExpectControls(kMainControls, std::size(kMainControls));
    Capture("main_dialog_template.png");
}

TEST_F(DialogTemplate, AboutBox) {
    ASSERT_NE(nullptr, Open(MAKEINTRESOURCEA(TM_ABOUT_DIALOG))) << "error " << GetLastError();
    const DWORD style = static_cast<DWORD>(GetWindowLongW(dialog_, GWL_STYLE));
    // A thin border and the system-menu style, but no caption (WS_CAPTION is WS_BORDER | WS_DLGFRAME).
    EXPECT_EQ(static_cast<DWORD>(WS_POPUP | WS_BORDER | WS_SYSMENU),
              style & (WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CHILD | WS_THICKFRAME));
    ExpectFont();
    // Position 0, 0 means that the client area starts exactly at the owner's client origin, with
    // the thin border lying outside it.
    ExpectFrame(0, 0, 199, 197);
    ExpectControls(kAboutControls, std::size(kAboutControls));
}

}  // namespace
