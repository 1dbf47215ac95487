// tmhost: the Windows host program. Opens an image (command line or Open dialog), runs the tone-mapping
// filter with its dialog, shows the result and saves it.
//   tmhost.exe [image] [--module ToneMapping.8bf] [--register]
// --register stores this program's folder as the module's "Path" value, so that the dialog's "?" finds
// Help.html beside the program.
#include <windows.h>

#include <commdlg.h>

#include <memory>
#include <string>

#include "host/host_session.h"
#include "host/tmhost/display_pixels.h"
#include "host/tonemap/image_io.h"

namespace {

constexpr int kOpen = 1, kFilter = 2, kSave = 3, kAbout = 4, kExit = 5;
const char* const kRegistryKey = "Software\\OrlenbrookWorks\\Dravenholt\\ToneMappingPlugin";

struct App {
    std::unique_ptr<tmhost::HostSession> session;
    tmhost::Document document;
    std::string path;
    HWND window = nullptr;
};
App gApp;

std::string ProgramFolder() {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string folder = self;
    return folder.substr(0, folder.find_last_of('\\'));
}

void Error(const std::string& text) { MessageBoxA(gApp.window, text.c_str(), "tmhost", MB_OK | MB_ICONERROR); }

bool Register() {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const std::string folder = ProgramFolder();
    const bool ok = RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                   static_cast<DWORD>(folder.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

void SetTitle() {
    const std::string title = "tmhost" + (gApp.path.empty() ? std::string() : " - " + gApp.path);
    SetWindowTextA(gApp.window, title.c_str());
}

bool Open(const std::string& path) {
    tonemap::LoadedImage image;
    std::string error;
    if (!tonemap::ReadImage(path, tonemap::DepthRequest::kAuto, image, error)) {
        Error("Cannot open " + path + ":\n" + error);
        return false;
    }
    gApp.document = std::move(image.document);
    gApp.path = path;
    SetTitle();
    InvalidateRect(gApp.window, nullptr, TRUE);
    return true;
}

// The first three planes in the format the file name asks for, through a temporary file beside it.
void Save(const std::string& path) {
    tonemap::OutputFormat format;
    std::string error;
    bool cancelled = false;
    if (!tonemap::OutputFormatFor(path, {}, format, error) ||
        !tonemap::WriteImage(path, format, gApp.document, 3, {}, nullptr, cancelled, error))
        Error("Cannot save " + path + ":\n" + error);
}

std::string AskFile(bool save) {
    char file[MAX_PATH] = {};
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = gApp.window;
    ofn.lpstrFilter = save ? "OpenEXR (*.exr)\0*.exr\0PNG, display-encoded (*.png)\0*.png\0JPEG (*.jpg)\0*.jpg\0Radiance (*.hdr)\0*.hdr\0PFM (*.pfm)\0*.pfm\0"
                           : "Images (*.exr;*.hdr;*.pfm;*.png)\0*.exr;*.hdr;*.pfm;*.png\0All files\0*.*\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrDefExt = save ? "exr" : nullptr;
    ofn.Flags = save ? OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY : OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    const BOOL chosen = save ? GetSaveFileNameA(&ofn) : GetOpenFileNameA(&ofn);
    return chosen ? file : std::string();
}

void RunFilter() {
    if (gApp.document.width() == 0) return Error("Open an image first.");
    tmhost::RunOptions options;
    options.parentWindow = gApp.window;
    // The filter works on a copy, so that a cancelled or failed run leaves the image as it was.
    tmhost::Document work = gApp.document;
    const tmhost::RunResult r = gApp.session->Run(work, options);
    if (r.cancelled()) return;
    if (!r.ok()) return Error("The filter failed: " + r.message);
    gApp.document = std::move(work);
    InvalidateRect(gApp.window, nullptr, TRUE);
}

void Paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    const tmhost::Document& doc = gApp.document;
    if (dc != nullptr && doc.width() > 0) {
        // The document reduced to the window, drawn as the module's previews are: 8-bit planes.
        RECT client;
        GetClientRect(window, &client);
        const double scale = std::min({1.0, double(client.right) / doc.width(), double(client.bottom) / doc.height()});
        const int w = std::max(1, int(doc.width() * scale)), h = std::max(1, int(doc.height() * scale));
        std::vector<uint8_t> planes(size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int sx = std::min(doc.width() - 1, int(x / scale)), sy = std::min(doc.height() - 1, int(y / scale));
                    const double v = doc.depth() == 32 ? doc.At32(sx, sy, c) : doc.At16(sx, sy, c) / 32768.0;
                    planes[size_t(c) * w * h + size_t(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 1.0) * 255.0);
                }
        PSPixelMap map = {};
        map.version = 1;
        map.bounds = {0, 0, static_cast<int16_t>(h), static_cast<int16_t>(w)};
        map.imageMode = kModeRGB;
        map.rowBytes = w, map.colBytes = 1, map.planeBytes = w * h;
        map.baseAddr = planes.data();
        tmhost::DrawPixelMap(map, map.bounds, 0, 0, dc, doc.depth() == 32);
    }
    EndPaint(window, &ps);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kOpen: {
                    const std::string path = AskFile(false);
                    if (!path.empty()) Open(path);
                    return 0;
                }
                case kFilter: RunFilter(); return 0;
                case kSave: {
                    if (gApp.document.width() == 0) return 0;
                    const std::string path = AskFile(true);
                    if (!path.empty()) Save(path);
                    return 0;
                }
                case kAbout: gApp.session->About(window); return 0;
                case kExit: DestroyWindow(window); return 0;
            }
            break;
        case WM_PAINT: Paint(window); return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

HMENU BuildMenu() {
    HMENU file = CreatePopupMenu();
    AppendMenuA(file, MF_STRING, kOpen, "&Open...\tCtrl+O");
    AppendMenuA(file, MF_STRING, kSave, "&Save As...\tCtrl+S");
    AppendMenuA(file, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(file, MF_STRING, kExit, "E&xit");
    HMENU filter = CreatePopupMenu();
    AppendMenuA(filter, MF_STRING, kFilter, "&Tone Mapping...\tCtrl+T");
    AppendMenuA(filter, MF_STRING, kAbout, "&About Tone Mapping...");
    HMENU bar = CreateMenu();
    AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
    AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(filter), "Fil&ter");
    return bar;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    std::string image, module = ProgramFolder() + "\\ToneMapping.8bf";
    for (int i = 1; i < __argc; ++i) {
        const std::string arg = __argv[i];
        if (arg == "--register") {
            return Register() ? 0 : 1;
        } else if (arg == "--module" && i + 1 < __argc) {
            module = __argv[++i];
        } else {
            image = arg;
        }
    }
    std::string error;
    gApp.session = tmhost::HostSession::Load(module, &error);
    if (!gApp.session) {
        MessageBoxA(nullptr, error.c_str(), "tmhost", MB_OK | MB_ICONERROR);
        return 1;
    }
    // The last-used values persist between sessions, as an editor keeps them.
    char appData[MAX_PATH] = {};
    if (GetEnvironmentVariableA("APPDATA", appData, MAX_PATH) > 0)
        gApp.session->registry().Open(std::string(appData) + "\\tmhost-state.json");

    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    wc.lpszClassName = "TMHostWindow";
    RegisterClassA(&wc);
    gApp.window = CreateWindowA("TMHostWindow", "tmhost", WS_OVERLAPPEDWINDOW, 40, 40, 1100, 760, nullptr,
                                BuildMenu(), instance, nullptr);
    ShowWindow(gApp.window, show);
    if (!image.empty()) Open(image);
    ACCEL keys[] = {{FVIRTKEY | FCONTROL, 'O', kOpen}, {FVIRTKEY | FCONTROL, 'S', kSave}, {FVIRTKEY | FCONTROL, 'T', kFilter}};
    HACCEL table = CreateAcceleratorTableA(keys, 3);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (TranslateAcceleratorA(gApp.window, table, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    gApp.session.reset();
    return 0;
}
