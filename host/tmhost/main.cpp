// tmhost: the Windows host program. Opens an image (command line or Open dialog), runs the tone-mapping
// filter with its dialog, shows the result and saves it.
//   tmhost.exe [image] [--module ToneMapping.8bf] [--register] [--help]
// --register stores this program's folder as the module's "Path" value, so that the dialog's "?" finds
// Help.html beside the program.
//
// The window title tells the state: "<file> - tmhost", with " (tone-mapped, not saved)" after a filter run
// and " - tone mapping N%" while one runs.
//
// Names are UTF-8 inside; every call that takes or gives one to Windows is the wide one.
#include <windows.h>
#include <commdlg.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "display/display_curve.h"
#include "display/display_pixels.h"
#include "host/core/host_session.h"
#include "host/image_io/image_io.h"
#include "host/tmhost/commands.h"
#include "params/settings_table.h"
#include "text/utf8.h"

namespace {

using tmhost::kCommandAbout, tmhost::kCommandExit, tmhost::kCommandFilter, tmhost::kCommandOpen,
    tmhost::kCommandSave;
const char* const kUsage =
    "tmhost [image] [--module FILE] [--register]\n\n"
    "Opens an image (OpenEXR without DWA compression, Radiance HDR, PFM, PNG), tone-maps it with the "
    "filter's "
    "dialog (Filter > Tone Mapping..., Ctrl+T) and saves the result (File > Save As..., Ctrl+S). Escape "
    "stops "
    "a running filter.\n\n"
    "--module FILE   the filter module (default: ToneMapping.8bf beside this program)\n"
    "--register      store this program's folder as the module's help folder, so that the dialog's \"?\" "
    "opens Help.html, and exit";

using utf8::ToWide;

struct App {
    std::unique_ptr<host_core::HostSession> session;
    host_core::Document document;
    std::string path;      // the file shown (UTF-8): the one opened, or the one last saved
    bool unsaved = false;  // a filter result not yet saved
    int progress = -1;     // percent of a running filter, or -1
    HWND window = nullptr;
    // The document reduced to the window, display-encoded, as 8-bit planes; rebuilt when either changes.
    std::vector<uint8_t> view;
    int viewWidth = 0, viewHeight = 0;
    bool viewValid = false;
};
App gApp;

std::wstring ProgramFolder() {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    return self.substr(0, self.find_last_of(L'\\'));
}

// The image layer's messages name the file and the fault in a line that starts in lower case.
std::string Sentence(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

void Error(const std::string& text) {
    MessageBoxW(gApp.window, ToWide(text).c_str(), L"tmhost", MB_OK | MB_ICONERROR);
}

bool Register() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, params::kRegistryKeyWide.data(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const std::wstring folder = ProgramFolder();
    const bool ok =
        RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

void SetTitle() {
    std::string title =
        gApp.path.empty() ? "tmhost" : utf8::FromPath(utf8::ToPath(gApp.path).filename()) + " - tmhost";
    if (gApp.unsaved) title += " (tone-mapped, not saved)";
    if (gApp.progress >= 0) title += " - tone mapping " + std::to_string(gApp.progress) + "%";
    SetWindowTextW(gApp.window, ToWide(title).c_str());
}

void DocumentChanged() {
    gApp.viewValid = false;
    SetTitle();
    InvalidateRect(gApp.window, nullptr, TRUE);
}

bool Open(const std::string& path) {
    image_io::LoadedImage image;
    std::string error;
    bool read = false;
    try {
        read = image_io::ReadImage(utf8::ToPath(path), image_io::DepthRequest::kAuto, image, error);
    } catch (const std::bad_alloc&) {
        error = "cannot read '" + path + "': not enough memory";
    }
    if (!read) {
        Error(Sentence(error));
        return false;
    }
    gApp.document = std::move(image.document);
    gApp.path = path;
    gApp.unsaved = false;
    DocumentChanged();
    return true;
}

// The colour planes (and alpha where the format keeps it) in the format the file name asks for, through a
// temporary file beside it.
bool Save(const std::string& path) {
    image_io::OutputFormat format;
    std::string error;
    bool cancelled = false;
    const std::filesystem::path file = utf8::ToPath(path);
    if (!image_io::OutputFormatFor(file, {}, format, error) ||
        !image_io::WriteImage(file, format, gApp.document, {}, nullptr, cancelled, error)) {
        Error(Sentence(error));
        return false;
    }
    gApp.path = path;
    gApp.unsaved = false;
    SetTitle();
    return true;
}

// A file chosen in the Open or Save As dialog, or empty. Save As proposes "<name>-tonemapped.exr" beside
// the file shown, never the name of the photo itself.
std::string AskFile(bool save) {
    wchar_t file[MAX_PATH] = {};
    std::wstring folder;
    if (save && !gApp.path.empty()) {
        const std::filesystem::path shown = utf8::ToPath(gApp.path);
        const std::wstring suffix = L"-tonemapped", stem = shown.stem().native();
        const bool marked = stem.size() >= suffix.size() &&
                            stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
        const std::wstring name = stem + (marked ? L"" : suffix) + L".exr";
        if (name.size() < MAX_PATH) name.copy(file, name.size());
        folder = shown.parent_path().native();
    }
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = gApp.window;
    ofn.lpstrFilter = save ? L"OpenEXR (*.exr)\0*.exr\0PNG, display-encoded (*.png)\0*.png\0JPEG "
                             L"(*.jpg)\0*.jpg\0Radiance (*.hdr)\0*.hdr\0PFM (*.pfm)\0*.pfm\0"
                           : L"Images (*.exr;*.hdr;*.pfm;*.png)\0*.exr;*.hdr;*.pfm;*.png\0All files\0*.*\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrDefExt = save ? L"exr" : nullptr;
    ofn.Flags = save ? OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST
                     : OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    const BOOL chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    return chosen ? utf8::FromWide(file) : std::string();
}

bool SaveAs() {
    if (gApp.document.width() == 0) return false;
    const std::string path = AskFile(true);
    return !path.empty() && Save(path);
}

// Before the result is replaced or the program ends: true when it may go.
bool ConfirmDiscard() {
    if (!gApp.unsaved) return true;
    switch (MessageBoxW(gApp.window, L"The tone-mapped image is not saved. Save it first?", L"tmhost",
                        MB_YESNOCANCEL | MB_ICONQUESTION)) {
        case IDYES:
            return SaveAs();
        case IDNO:
            return true;
        default:
            return false;
    }
}

void RunFilter() {
    if (gApp.document.width() == 0) return Error("Open an image first (File > Open...).");
    host_core::RunOptions options;
    options.parentWindow = gApp.window;
    options.playInfo = kPlayDisplay;  // a run from the menu, as editors ask for it: with the dialog
    // The filter works on a copy, so that a cancelled or failed run leaves the image as it was.
    host_core::Document work;
    try {
        work = gApp.document;
    } catch (const std::bad_alloc&) {
        return Error(
            "Not enough memory for a working copy of this image; close other programs or open a smaller "
            "image.");
    }
    const host_core::RunResult r = gApp.session->Run(work, options);
    gApp.progress = -1;
    SetTitle();
    // A positive result: the module has shown its own message already.
    if (r.cancelled() || r.result > 0) return;
    if (!r.ok()) return Error("The filter failed: " + r.message);
    gApp.document = std::move(work);
    gApp.unsaved = true;
    DocumentChanged();
}

// Escape while the window is in front: held now, or tapped since the last look (a tap shorter than the time
// between two progress reports leaves only its key message in the queue, which nothing else reads during a
// run). Other keys typed meanwhile go with it: the window takes no keys while it filters.
bool EscapePressed() {
    if (GetForegroundWindow() != gApp.window) return false;
    bool pressed = (GetAsyncKeyState(VK_ESCAPE) & 0x8000) != 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE))
        if (msg.wParam == VK_ESCAPE) pressed = true;
    return pressed;
}

// The filter reports progress only while it filters (after its dialog): the title shows it, the window
// repaints, and Escape stops the run.
void InstallHooks(host_core::HostSession& session) {
    session.SetDisplayPixelsHook([](const PSPixelMap& map, const Rect32& rect, int32_t row, int32_t col,
                                    void* dc) {
        return display::DrawPixelMap(map, rect, row, col, static_cast<HDC>(dc), gApp.document.depth() == 32);
    });
    session.SetProgressHook([](int32_t done, int32_t total) {
        const int percent =
            total > 0 ? static_cast<int>(std::clamp(int64_t(done) * 100 / total, int64_t(0), int64_t(100)))
                      : 0;
        if (percent != gApp.progress) {
            gApp.progress = percent;
            SetTitle();
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) DispatchMessageW(&msg);
    });
    session.SetAbortHook([] { return gApp.progress >= 0 && EscapePressed(); });
}

void BuildView(int clientWidth, int clientHeight) {
    const host_core::Document& doc = gApp.document;
    // 8- and 16-bit samples are display values already (white at 255 and 32768); float samples are linear.
    const bool linear = doc.depth() == 32;
    const double white = doc.depth() == 8 ? 255.0 : doc.depth() == 16 ? 32768.0 : 1.0;
    const double scale =
        std::min({1.0, double(clientWidth) / doc.width(), double(clientHeight) / doc.height()});
    const int w = std::max(1, int(doc.width() * scale)), h = std::max(1, int(doc.height() * scale));
    gApp.view.assign(size_t(w) * h * 3, 0);
    for (int y = 0; y < h; ++y) {
        const int sy = std::min(doc.height() - 1, int(y / scale));
        for (int x = 0; x < w; ++x) {
            const int sx = std::min(doc.width() - 1, int(x / scale));
            for (int c = 0; c < 3; ++c)
                gApp.view[size_t(c) * w * h + size_t(y) * w + x] =
                    display::DisplayByte(doc.Get(sx, sy, c) / white, linear);
        }
    }
    gApp.viewWidth = w, gApp.viewHeight = h, gApp.viewValid = true;
}

void Paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (dc != nullptr && gApp.document.width() > 0) {
        RECT client;
        GetClientRect(window, &client);
        const int cw = std::max<int>(1, client.right), ch = std::max<int>(1, client.bottom);
        if (!gApp.viewValid) BuildView(cw, ch);
        const int w = gApp.viewWidth, h = gApp.viewHeight;
        PSPixelMap map = {};
        map.version = 1;
        map.bounds = {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)};
        map.imageMode = kModeRGB;
        map.rowBytes = w, map.colBytes = 1, map.planeBytes = w * h;
        map.baseAddr = gApp.view.data();
        display::DrawPixelMap(map, map.bounds, std::max(0, (ch - h) / 2), std::max(0, (cw - w) / 2), dc,
                              false);
    }
    EndPaint(window, &ps);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kCommandOpen: {
                    if (!ConfirmDiscard()) return 0;
                    const std::string path = AskFile(false);
                    if (!path.empty()) Open(path);
                    return 0;
                }
                case kCommandFilter:
                    RunFilter();
                    return 0;
                case kCommandSave:
                    SaveAs();
                    return 0;
                case kCommandAbout:
                    gApp.session->About(window);
                    return 0;
                case kCommandExit:
                    SendMessageW(window, WM_CLOSE, 0, 0);
                    return 0;
            }
            break;
        case WM_SIZE:
            gApp.viewValid = false;
            InvalidateRect(window, nullptr, TRUE);
            return 0;
        case WM_PAINT:
            Paint(window);
            return 0;
        case WM_CLOSE:
            if (ConfirmDiscard()) DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HMENU BuildMenu() {
    HMENU file = CreatePopupMenu();
    AppendMenuW(file, MF_STRING, kCommandOpen, L"&Open...\tCtrl+O");
    AppendMenuW(file, MF_STRING, kCommandSave, L"&Save As...\tCtrl+S");
    AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(file, MF_STRING, kCommandExit, L"E&xit");
    HMENU filter = CreatePopupMenu();
    AppendMenuW(filter, MF_STRING, kCommandFilter, L"&Tone Mapping...\tCtrl+T");
    AppendMenuW(filter, MF_STRING, kCommandAbout, L"&About Tone Mapping...");
    HMENU bar = CreateMenu();
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), L"&File");
    AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(filter), L"Fil&ter");
    return bar;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    std::string image, module = utf8::FromWide(ProgramFolder()) + "\\ToneMapping.8bf";
    const std::vector<std::string> args = utf8::CommandLineArguments();
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--register") {
            if (Register()) return 0;
            MessageBoxW(nullptr, L"Cannot store the help folder in the registry.", L"tmhost",
                        MB_OK | MB_ICONERROR);
            return 1;
        } else if (arg == "--help" || arg == "-h" || arg == "/?") {
            MessageBoxW(nullptr, ToWide(kUsage).c_str(), L"tmhost", MB_OK | MB_ICONINFORMATION);
            return 0;
        } else if (arg == "--module" && i + 1 < args.size()) {
            module = args[++i];
        } else if (arg.rfind("--", 0) == 0 || !image.empty()) {
            MessageBoxW(nullptr, ToWide("Unknown or extra argument: " + arg + "\n\n" + kUsage).c_str(),
                        L"tmhost", MB_OK | MB_ICONERROR);
            return 2;
        } else {
            image = arg;
        }
    }
    std::string error;
    gApp.session = host_core::HostSession::Load(utf8::ToPath(module), &error);
    if (!gApp.session) {
        MessageBoxW(nullptr, ToWide(error).c_str(), L"tmhost", MB_OK | MB_ICONERROR);
        return 1;
    }
    InstallHooks(*gApp.session);
    // The last-used values persist between sessions, as an editor keeps them.
    if (const std::string appData = utf8::Environment("APPDATA"); !appData.empty())
        gApp.session->registry().Open(utf8::ToPath(appData) / L"tmhost-state.json");

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    const std::wstring className = ToWide(tmhost::kMainWindowClass);
    wc.lpszClassName = className.c_str();
    RegisterClassW(&wc);
    gApp.window = CreateWindowW(className.c_str(), L"tmhost", WS_OVERLAPPEDWINDOW, 40, 40, 1100, 760, nullptr,
                                BuildMenu(), instance, nullptr);
    ShowWindow(gApp.window, show);
    if (!image.empty()) Open(image);
    ACCEL keys[] = {{FVIRTKEY | FCONTROL, 'O', kCommandOpen},
                    {FVIRTKEY | FCONTROL, 'S', kCommandSave},
                    {FVIRTKEY | FCONTROL, 'T', kCommandFilter}};
    HACCEL table = CreateAcceleratorTableW(keys, 3);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (TranslateAcceleratorW(gApp.window, table, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyAcceleratorTable(table);
    gApp.session.reset();
    return 0;
}
