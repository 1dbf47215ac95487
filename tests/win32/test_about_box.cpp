// The About box as the host opens it: PluginMain with selector 0, driven from a second thread with real
// window messages and input while the module's modal loop runs on the test's thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "interface/filter_record.h"
#include "tests/win32/win32_support.h"

namespace {

// Opens the About box through the module's entry point, owned by `owner` (may be null). `drive` runs on a
// helper thread once the box shows, and must make it close; the call returns when it has closed.
void RunAbout(HWND owner, const std::function<void(HWND box)>& drive) {
    HMODULE module = LoadToneMappingModule();
    ASSERT_NE(nullptr, module);
    auto entry = reinterpret_cast<PluginEntryProc>(
        reinterpret_cast<void*>(GetProcAddress(module, TM_ENTRY_POINT_NAME)));
    ASSERT_NE(nullptr, entry);

    const DWORD thread = GetCurrentThreadId();
    std::atomic<bool> returned{false};
    std::thread helper([&] {
        HWND box = nullptr;
        for (int i = 0; i < 500 && box == nullptr && !returned; ++i) {
            box = FindThreadDialog(thread);
            if (box == nullptr) Sleep(20);
        }
        if (box == nullptr) {
            ADD_FAILURE() << "the About box did not open";
            return;
        }
        EXPECT_NE(nullptr, GetDlgItem(box, 100));
        // The box is found while it is being set up: real mouse input must wait until it is shown and its
        // message loop runs.
        for (int i = 0; i < 250 && !IsWindowVisible(box); ++i) Sleep(20);
        SendMessageA(box, WM_NULL, 0, 0);
        drive(box);
        for (int i = 0; i < 250 && IsWindow(box); ++i) Sleep(20);
        if (IsWindow(box)) {
            ADD_FAILURE() << "the About box is still open";
            // Close it anyway, so that the test's thread gets back.
            for (int i = 0; i < 50 && IsWindow(box); ++i) {
                PostMessageA(box, WM_LBUTTONDOWN, MK_LBUTTON, 0);
                Sleep(100);
            }
            if (IsWindow(box)) EndDialog(box, 0);
        }
    });

    PlatformData platform = {owner};
    AboutRecord record{};
    record.platformData = &platform;
    intptr_t data = 0;
    int16_t result = 0;
    entry(kSelectorAbout, &record, &data, &result);
    returned = true;
    helper.join();
    EXPECT_EQ(0, result);
}

std::wstring ItemText(HWND box, int id) {
    wchar_t text[512] = {};
    GetDlgItemTextW(box, id, text, 512);
    return text;
}

RECT ScreenRect(HWND window) {
    RECT r = {};
    GetWindowRect(window, &r);
    return r;
}

// A left click through the system's input queue at a point of `box`, once the box shows there.
void ClickAt(HWND box, POINT p) {
    for (int i = 0; i < 100; ++i) {
        HWND hit = WindowFromPoint(p);
        if (hit == box || GetParent(hit) == box) break;
        Sleep(20);
    }
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    INPUT in[3] = {};
    for (INPUT& i : in) {
        i.type = INPUT_MOUSE;
        i.mi.dx = static_cast<LONG>((p.x * 65535LL + w / 2) / (w - 1));
        i.mi.dy = static_cast<LONG>((p.y * 65535LL + h / 2) / (h - 1));
    }
    in[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    in[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    in[2].mi.dwFlags = MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    SendInput(3, in, sizeof(INPUT));
}

class AboutBox : public ::testing::Test {
  protected:
    void TearDown() override {
        if (owner_) DestroyWindow(owner_);
    }
    HWND Owner(int left, int top, int width, int height) {
        owner_ = CreateOwnerWindow(left, top, width, height);
        EXPECT_NE(nullptr, owner_);
        return owner_;
    }
    HWND owner_ = nullptr;
};

TEST_F(AboutBox, ShowsTheFourTextsWithABoldTitle) {
    HWND owner = Owner(150, 120, 800, 600);
    HGDIOBJ titleFont = nullptr;
    RunAbout(owner, [&](HWND box) {
        EXPECT_EQ(L"Tone Mapping Plug-In " TM_PROJECT_VERSION_WIDE, ItemText(box, 100));
        EXPECT_EQ(
            L"The Tone Mapping Plug-In reveals details in highlights and shadows in 32-bit High Dynamic "
            L"Range images.  ",
            ItemText(box, 101));
        EXPECT_EQ(
            L"The resulting image shows the whole dynamic range available in the original HDR image and "
            L"is ready for display on standard monitors and prints.",
            ItemText(box, 102));
        EXPECT_EQ(
            L"The Tone Mapping Plug-In can also be applied to images in 16 bits/channel mode, such as "
            L"images resulting from RAW conversion.",
            ItemText(box, 103));
        // Read top to bottom: 100, 101, 102, 103.
        LONG previous = LONG_MIN;
        for (int id : {100, 101, 102, 103}) {
            LONG top = ScreenRect(GetDlgItem(box, id)).top;
            EXPECT_GT(top, previous) << id;
            previous = top;
        }

        HFONT font = reinterpret_cast<HFONT>(SendDlgItemMessageW(box, 100, WM_GETFONT, 0, 0));
        titleFont = font;
        LOGFONTW title = {};
        ASSERT_NE(0, GetObjectW(font, sizeof title, &title));
        EXPECT_EQ(14, title.lfHeight);
        EXPECT_EQ(0, title.lfWidth);
        EXPECT_EQ(700, title.lfWeight);
        EXPECT_EQ(0, title.lfItalic + title.lfUnderline + title.lfStrikeOut);
        EXPECT_EQ(0, title.lfCharSet);
        EXPECT_EQ(std::wstring(L"Verdana"), title.lfFaceName);
        LOGFONTW body = {};
        ASSERT_NE(0, GetObjectW(reinterpret_cast<HFONT>(SendDlgItemMessageW(box, 101, WM_GETFONT, 0, 0)),
                                sizeof body, &body));
        EXPECT_EQ(std::wstring(L"Verdana"), body.lfFaceName);
        EXPECT_LT(body.lfWeight, 700);

        RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Sleep(300);
        EXPECT_TRUE(SaveWindowPng(box, OutputFolder() + "/about_box.png"));
        PostMessageW(box, WM_CHAR, 27, 0);
    });
    // The title font goes with the box.
    ASSERT_NE(nullptr, titleFont);
    EXPECT_EQ(0u, GetObjectType(titleFont));
}

TEST_F(AboutBox, CharactersOtherThanEscapeAndEnterLeaveItOpen) {
    HWND owner = Owner(100, 100, 600, 500);
    RunAbout(owner, [](HWND box) {
        for (WPARAM c : {WPARAM{'a'}, WPARAM{' '}, WPARAM{'\t'}, WPARAM{8}, WPARAM{0x1B00}}) {
            SendMessageW(box, WM_CHAR, c, 0);
            EXPECT_TRUE(IsWindow(box) && IsWindowVisible(box)) << "character " << c;
        }
        PostMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    });
}

struct Closing {
    const char* what;
    std::function<void(HWND)> act;
};

class AboutBoxCloses : public AboutBox, public ::testing::WithParamInterface<Closing> {};

TEST_P(AboutBoxCloses, AndPluginMainReturns) {
    HWND owner = Owner(100, 100, 600, 500);
    bool acted = false;
    RunAbout(owner, [&](HWND box) {
        GetParam().act(box);
        acted = true;
    });
    EXPECT_TRUE(acted);
}

POINT CentreOf(HWND window) {
    RECT r = ScreenRect(window);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AboutBoxCloses,
    ::testing::Values(Closing{"Escape", [](HWND box) { PostMessageW(box, WM_CHAR, 27, 0); }},
                      Closing{"Enter", [](HWND box) { PostMessageW(box, WM_CHAR, 13, 0); }},
                      // The keys themselves: the dialog manager turns them into Cancel and OK commands.
                      Closing{"EscapeKey", [](HWND box) { PressKey(box, VK_ESCAPE); }},
                      Closing{"EnterKey", [](HWND box) { PressKey(box, VK_RETURN); }},
                      Closing{
                          "ButtonDown",
                          [](HWND box) { PostMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(3, 3)); }},
                      Closing{"ClickOnTitle", [](HWND box) { ClickAt(box, CentreOf(GetDlgItem(box, 100))); }},
                      Closing{"ClickOnText", [](HWND box) { ClickAt(box, CentreOf(GetDlgItem(box, 102))); }},
                      Closing{"ClickBelowTheTexts",
                              [](HWND box) {
                                  RECT r = ScreenRect(box);
                                  ClickAt(box, {(r.left + r.right) / 2, r.bottom - 8});
                              }}),
    [](const ::testing::TestParamInfo<Closing>& info) { return std::string(info.param.what); });

// Where the box opens: centred over the owner's client area less one title-bar button width, a third of
// the free height down, pulled back onto the screen at the right and the bottom only.
struct Placement {
    const char* what;
    int left, top, width, height;  // the owner's client area; width 0: no owner
};

class AboutBoxPlacement : public AboutBox, public ::testing::WithParamInterface<Placement> {};

TEST_P(AboutBoxPlacement, FollowsTheOwner) {
    const Placement& p = GetParam();
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    RECT area = {p.left, p.top, p.left + p.width, p.top + p.height};
    HWND owner = nullptr;
    if (p.width > 0) {
        owner = Owner(p.left, p.top, p.width, p.height);
        ASSERT_NE(nullptr, owner);
        RECT client;
        GetClientRect(owner, &client);
        MapWindowPoints(owner, nullptr, reinterpret_cast<POINT*>(&client), 2);
        ASSERT_EQ(p.left, client.left);
        ASSERT_EQ(p.top, client.top);
    } else {
        area = {0, 0, screenWidth, screenHeight};
    }
    RECT box = {};
    RunAbout(owner, [&](HWND window) {
        box = ScreenRect(window);
        EXPECT_EQ(owner, GetParent(window));
        PostMessageW(window, WM_CHAR, 13, 0);
    });
    const int w = box.right - box.left, h = box.bottom - box.top;
    ASSERT_GT(w, 0);
    const int d = GetSystemMetrics(SM_CXSIZE);  // the box has the system-menu style
    int x = area.left + std::max(0, int(area.right - area.left) - w) / 2 - d;
    if (x + w > screenWidth) x = std::max(0, screenWidth - w);
    int y = area.top + std::max(0, int(area.bottom - area.top) - h) / 3;
    if (y + h > screenHeight) y = std::max(0, screenHeight - h);
    EXPECT_EQ(x, box.left);
    EXPECT_EQ(y, box.top);
    // The cases are chosen so that each rule shows; these pin down which one applied.
    if (std::string(p.what) == "NarrowOwner") {
        EXPECT_EQ(p.left - d, box.left);
    }
    if (std::string(p.what) == "BelowTheScreen") {
        EXPECT_EQ(screenHeight, box.bottom);
    }
    if (std::string(p.what) == "RightOfTheScreen") {
        EXPECT_EQ(screenWidth, box.right);
    }
    if (std::string(p.what) == "AboveAndLeftOfTheScreen") {
        EXPECT_LT(box.left, 0);
        EXPECT_LT(box.top, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, AboutBoxPlacement,
                         ::testing::Values(Placement{"WideOwner", 200, 150, 800, 600},
                                           Placement{"NarrowOwner", 300, 200, 100, 100},
                                           Placement{"BelowTheScreen", 100, 900, 600, 300},
                                           Placement{"RightOfTheScreen", 1100, 100, 600, 400},
                                           Placement{"AboveAndLeftOfTheScreen", -300, -250, 120, 90},
                                           Placement{"NoOwner", 0, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                             return std::string(info.param.what);
                         });

}  // namespace
