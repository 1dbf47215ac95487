/*
 * Lets a helper thread operate a modal dialog while the test's own thread is blocked inside the
 * host session that opened it. Run starts the helper, which looks for a dialog on the calling
 * thread, wraps it in an OpenDialog and hands that to the test's callback. Reads and input go
 * through window messages or the system input queue. The display hook installed by the constructor
 * records each picture in fields guarded by lock_, which OpenDialog reads back from the helper.
 * The session must exist before Run, and the callback has to end the dialog before Run can return
 * normally.
 */
#include "tests/win32/dialog_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "display/display_pixels.h"
#include "module/win32/settings_dialogs.h"
#include "tests/win32/win32_support.h"

host_core::Document MakeScene(int width, int height, int depth) {
    host_core::Document doc(width, height, 3, depth, depth == 32 ? kModeRGB96 : kModeRGB48);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            double rgb[3];
            // The sky covers the top 55 percent and brightens upwards: at v = 0 it is 2 + 6 * 0.55
            // = 5.3, so blue is 5.3 * 1.2 = 6.36. The sun's radius is measured in fractions of
            // width and height, so it is an ellipse unless the image is square.
            if (v < 0.55) {
                const double sky = 2.0 + 6.0 * (0.55 - v);
                rgb[0] = sky * 0.7, rgb[1] = sky * 0.85, rgb[2] = sky * 1.2;
                const double dx = u - 0.7, dy = v - 0.2;
                if (dx * dx + dy * dy < 0.004) rgb[0] = rgb[1] = rgb[2] = 400.0;
            } else {
                const double texture = 0.5 + 0.5 * std::sin(40 * u) * std::sin(30 * v);
                rgb[0] = 0.02 + 0.05 * texture, rgb[1] = 0.03 + 0.06 * texture,
                rgb[2] = 0.01 + 0.02 * texture;
            }
            for (int c = 0; c < 3; ++c) {
                // Float keeps the values as they are. Otherwise 8.0 maps to 32768: the blue of
                // 6.36 becomes about 26050, while the sun's 400 is cut to 32768.
                if (depth == 32)
                    doc.At32(x, y, c) = static_cast<float>(rgb[c]);
                else
                    doc.Set(x, y, c, std::min(32768.0, rgb[c] / 8.0 * 32768.0));
            }
        }
    }
    return doc;
}

std::string OpenDialog::Text(int id) const {
    char text[1024] = {};
    GetDlgItemTextA(window_, id, text, sizeof text);
    return text;
}

int OpenDialog::Position(int id) const {
    return GetScrollPos(Item(id), SB_CTL);
}

int OpenDialog::Maximum(int id) const {
    int low = 0, high = 0;
    GetScrollRange(Item(id), SB_CTL, &low, &high);
    return high;
}

bool OpenDialog::Checked(int id) const {
    return SendMessageA(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

RECT OpenDialog::ScreenRect(int id) const {
    RECT r = {};
    // Id 0 stands for the dialog window itself.
    GetWindowRect(id == 0 ? window_ : Item(id), &r);
    return r;
}

ToneMappingParameters OpenDialog::Parameters() const {
    ToneMappingParameters p = {};
    const std::vector<unsigned char> bytes = driver_.session().ParametersBytes();
    // A block that is missing or too short leaves the result all zero instead of half filled.
    if (bytes.size() >= sizeof p) std::memcpy(&p, bytes.data(), sizeof p);
    return p;
}

int64_t OpenDialog::PreviewRuns() const {
    // Settled when neither a host read nor a picture came for a while (at most ten seconds): a preview that
    // waited for an older one has run by then.
    int64_t runs = driver_.session().serviceStats().advanceStateCalls, draws = Draws();
    for (int quiet = 0, waited = 0; quiet < 250 && waited < 10000; waited += 25) {
        Sleep(25);
        SendMessageA(window_, WM_NULL, 0, 0);
        const int64_t nowRuns = driver_.session().serviceStats().advanceStateCalls, nowDraws = Draws();
        // Any change in either count restarts the quiet time, so ten unchanged rounds of 25 ms in
        // a row are needed. After the time limit the latest count is returned even if it is still
        // moving.
        quiet = nowRuns == runs && nowDraws == draws ? quiet + 25 : 0;
        runs = nowRuns, draws = nowDraws;
    }
    return runs;
}

int64_t OpenDialog::Draws() const {
    EnterCriticalSection(&driver_.lock_);
    const int64_t n = driver_.draws_;
    LeaveCriticalSection(&driver_.lock_);
    return n;
}

SIZE OpenDialog::LastDrawSize() const {
    EnterCriticalSection(&driver_.lock_);
    const SIZE s = driver_.lastSize_;
    LeaveCriticalSection(&driver_.lock_);
    return s;
}

std::string OpenDialog::LastDrawPixels() const {
    EnterCriticalSection(&driver_.lock_);
    std::string s = driver_.lastPixels_;
    LeaveCriticalSection(&driver_.lock_);
    return s;
}

void OpenDialog::Scroll(int id, int code) const {
    // The high word, where thumb codes carry their position, is 0, so this suits line, page and
    // end codes.
    SendMessageA(window_, WM_HSCROLL, MAKEWPARAM(code, 0), reinterpret_cast<LPARAM>(Item(id)));
}

void OpenDialog::Command(int id, int code) const {
    SendMessageA(window_, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(Item(id)));
}

void OpenDialog::PostCommand(int id) const {
    // A sent message would block the helper until the nested window closed, and nobody would be
    // left to drive that window.
    PostMessageA(window_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Item(id)));
}

namespace {
void SendMouse(POINT p, DWORD flags) {
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    INPUT in = {};
    in.type = INPUT_MOUSE;
    // Absolute mouse input runs from 0 to 65535 across the primary screen. Adding half the width
    // rounds to nearest: with w = 1920, x = 960 gives 32785 and x = 1919 gives 65535. The LL
    // constant keeps the product from overflowing 32 bits.
    in.mi.dx = static_cast<LONG>((p.x * 65535LL + w / 2) / (w - 1));
    in.mi.dy = static_cast<LONG>((p.y * 65535LL + h / 2) / (h - 1));
    in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &in, sizeof in);
}
}  // namespace

void OpenDialog::MouseTo(POINT screen) const {
    SendMouse(screen, MOUSEEVENTF_MOVE);
    // The input reaches the dialog's queue through the window server: wait until the cursor is there.
    for (int i = 0; i < 100; ++i) {
        POINT now;
        GetCursorPos(&now);
        if (now.x == screen.x && now.y == screen.y) break;
        Sleep(10);
    }
    Sleep(60);
    Settle();
}

void OpenDialog::MouseDown() const {
    // The press lands wherever the cursor is, so MouseTo has to come first.
    POINT p;
    GetCursorPos(&p);
    SendMouse(p, MOUSEEVENTF_LEFTDOWN);
    Sleep(100);
    Settle();
}

void OpenDialog::MouseUp() const {
    POINT p;
    GetCursorPos(&p);
    SendMouse(p, MOUSEEVENTF_LEFTUP);
    Sleep(100);
    Settle();
}

void OpenDialog::Click(POINT screen) const {
    MouseTo(screen);
    MouseDown();
    MouseUp();
}

void OpenDialog::ClickTab(int index) const {
    // The four tabs do not all fit the strip (it scrolls), so the selection is made as the tab control
    // makes it on a click: select, then notify the dialog.
    HWND tabs = Item(700);
    // Selecting by message does not make the tab control send TCN_SELCHANGE, hence the
    // notification sent by hand. Its header may live on this stack because SendMessage returns
    // after the dialog has handled it.
    SendMessageA(tabs, 0x130C /* TCM_SETCURSEL */, index, 0);
    NMHDR header = {tabs, 700, static_cast<UINT>(-551) /* TCN_SELCHANGE */};
    SendMessageA(window_, WM_NOTIFY, 700, reinterpret_cast<LPARAM>(&header));
    Settle();
}

void OpenDialog::Settle() const {
    // A message sent to the dialog returns once its thread has handled everything queued before it.
    for (int i = 0; i < 3; ++i) {
        SendMessageA(window_, WM_NULL, 0, 0);
        Sleep(30);
    }
    // Paints what is still invalid right away, child controls included, instead of waiting for the
    // queue to run idle.
    RedrawWindow(window_, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    SendMessageA(window_, WM_NULL, 0, 0);
}

namespace {
// Carries the owner into the EnumWindows callback and the match back out through its single
// parameter.
struct OwnedSearch {
    HWND owner;
    HWND found;
};
BOOL CALLBACK FindOwned(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<OwnedSearch*>(param);
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    // A dialog that is not visible yet is passed over, and a later poll can pick it up. Returning
    // FALSE ends the enumeration at the first match.
    if (std::strcmp(name, "#32770") == 0 && GetWindow(window, GW_OWNER) == search->owner &&
        IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

HWND OpenDialog::WaitOwnedWindow(int milliseconds) const {
    OwnedSearch search = {window_, nullptr};
    // The window list is searched at least once, even with a wait of 0.
    for (int waited = 0; waited <= milliseconds && search.found == nullptr; waited += 50) {
        EnumWindows(FindOwned, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) Sleep(50);
    }
    if (search.found != nullptr) Sleep(200);  // let it finish its own set-up
    return search.found;
}

DialogDriver::DialogDriver() {
    InitializeCriticalSection(&lock_);
    HMODULE module = LoadToneMappingModule();
    auto entry = module ? reinterpret_cast<PluginEntryProc>(
                              reinterpret_cast<void*>(GetProcAddress(module, TM_ENTRY_POINT_NAME)))
                        : nullptr;
    EXPECT_NE(nullptr, entry);
    session_ = std::make_unique<host_core::HostSession>(entry);
    host_ = CreateOwnerWindow(20, 20, 1200, 900);
    session_->SetDisplayPixelsHook([this](const PSPixelMap& map, const Rect32& rect, int32_t row, int32_t col,
                                          void* dc) {
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        std::string pixels;
        // The pixels are copied so that they outlast the callback, and before the lock is taken so
        // that it is held briefly. Without data or with an empty rectangle the string stays empty,
        // but the draw still counts.
        if (map.baseAddr != nullptr && w > 0 && h > 0)
            pixels.assign(static_cast<const char*>(map.baseAddr), static_cast<size_t>(map.planeBytes) * 3);
        EnterCriticalSection(&lock_);
        ++draws_;
        lastSize_ = {w, h};
        lastPixels_ = std::move(pixels);
        LeaveCriticalSection(&lock_);
        return display::DrawPixelMap(map, rect, row, col, static_cast<HDC>(dc), depth_ == 32);
    });
}

DialogDriver::~DialogDriver() {
    // The session goes first, because its hook uses lock_ and this object's fields.
    session_.reset();
    if (host_ != nullptr) DestroyWindow(host_);
    DeleteCriticalSection(&lock_);
}

host_core::RunResult DialogDriver::Run(host_core::Document& document,
                                       const std::function<void(OpenDialog&)>& drive,
                                       const std::optional<host_core::Descriptor>& script) {
    // The display hook reads the depth while the run is going on, so it is set beforehand.
    depth_ = document.depth();
    const DWORD thread = GetCurrentThreadId();
    std::atomic<bool> returned{false};
    std::thread helper([&] {
        HWND dialog = nullptr;
        // Waits up to about 30 seconds. If the run ends without a dialog, `returned` stops the
        // wait and no failure is reported.
        for (int i = 0; i < 1500 && dialog == nullptr && !returned; ++i) {
            dialog = FindThreadDialog(thread);
            if (dialog == nullptr) Sleep(20);
        }
        if (dialog == nullptr) {
            if (!returned) ADD_FAILURE() << "the main dialog did not open";
            return;
        }
        OpenDialog open(*this, dialog);
        open.Settle();
        drive(open);
        for (int i = 0; i < 500 && IsWindow(dialog); ++i) Sleep(20);
        if (IsWindow(dialog)) {
            ADD_FAILURE() << "the main dialog is still open";
            // Without this Cancel the modal loop would go on, and neither the run nor the join
            // below would finish.
            PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
    });
    host_core::RunOptions options;
    options.parentWindow = host_;
    options.playInfo = kPlayDisplay;  // a run from the menu, or a step replayed with its dialog
    options.displayPixels = offerDisplayPixels_;
    if (script) options.scriptDescriptor = *script;
    host_core::RunResult result = session_->Run(document, options);
    // Set before the join, or a helper still looking for a dialog would poll to its limit and
    // report a failure.
    returned = true;
    helper.join();
    return result;
}

void SetModuleRegistryValue(const char* name, const std::string& bytes, DWORD type) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kToneMappingRegistryKey, 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // Writes exactly the given bytes: "abc" stores three, with no terminating zero unless the
    // caller includes one. EXPECT rather than ASSERT lets the key be closed after a failed write.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                            static_cast<DWORD>(bytes.size())));
    RegCloseKey(key);
}

void DeleteModuleRegistryValue(const char* name) {
    HKEY key = nullptr;
    // A missing key means there is nothing to delete, and a missing value is equally accepted.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kToneMappingRegistryKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueA(key, name);
    RegCloseKey(key);
}
