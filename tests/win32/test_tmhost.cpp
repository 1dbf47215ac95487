// tmhost.exe as a person uses it, driven from outside its process: the menu commands its window receives,
// the real Open and Save As dialogs, the filter's dialog with its preview, the questions it asks, and the
// files it writes.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/core/document.h"
#include "host/image_io/image_io.h"
#include "host/tmhost/commands.h"
#include "module/win32/settings_dialogs.h"
#include "tests/win32/win32_support.h"
#include "text/utf8.h"

namespace {

// Controls of the filter's dialog.
constexpr int kPreviewArea = 5, kStrengthSlider = 110, kTabs = 700;

std::string Quote(const std::string& s) {
    return "\"" + s + "\"";
}

bool WaitGone(HWND window, int milliseconds = 10000) {
    for (int waited = 0; waited < milliseconds && IsWindowVisible(window); waited += 20) Sleep(20);
    return !IsWindowVisible(window);
}

// One tmhost process, its last-used store in a folder of the test's own.
class TmHost {
  public:
    // Starts tmhost.exe with `arguments`; false (with a failure) when its window does not appear.
    bool Start(const std::string& arguments, const std::string& appData) {
        MakeFolder(appData);
        SetEnvironmentVariableW(L"APPDATA", utf8::ToWide(appData).c_str());
        if (!StartProcess(Quote(TMHOST_EXE) + " " + arguments, process_)) {
            ADD_FAILURE() << "cannot start " << TMHOST_EXE;
            return false;
        }
        for (int i = 0; i < 500 && window_ == nullptr; ++i) {
            window_ = FindProcessWindow(process_.id, tmhost::kMainWindowClass);
            if (window_ == nullptr) Sleep(20);
        }
        if (window_ == nullptr) ADD_FAILURE() << "tmhost showed no window";
        return window_ != nullptr;
    }

    HWND window() const { return window_; }
    DWORD id() const { return process_.id; }

    std::string Title() const { return WindowText(window_); }
    // Waits until the title is `wanted`; false after `milliseconds`.
    bool WaitTitle(const std::string& wanted, int milliseconds = 20000) const {
        for (int waited = 0; waited < milliseconds && Title() != wanted; waited += 50) Sleep(50);
        return Title() == wanted;
    }

    // What a click on a menu item sends; posted, as the commands open modal windows.
    void Command(int id) const { PostMessageA(window_, WM_COMMAND, MAKEWPARAM(id, 0), 0); }
    HWND WaitDialog() const { return WaitProcessDialog(process_.id); }
    HWND WaitDialog(int milliseconds) const { return WaitProcessDialog(process_.id, milliseconds); }
    // Filter > Tone Mapping...: the filter's dialog, or null.
    HWND OpenFilterDialog() const {
        Command(tmhost::kCommandFilter);
        HWND dialog = WaitDialog();
        const bool filter = dialog != nullptr && GetDlgItem(dialog, kPreviewArea) != nullptr &&
                            GetDlgItem(dialog, kTabs) != nullptr;
        return filter ? dialog : nullptr;
    }
    // Asks the window to close; the exit code once the process has ended, -1 when it does not end.
    void RequestClose() const { PostMessageA(window_, WM_CLOSE, 0, 0); }
    int Wait() { return process_.Wait(20000); }

  private:
    Process process_;
    HWND window_ = nullptr;
};

std::string AppDataFolder(const char* name) {
    const std::string folder = OutputFolder() + "\\tmhost_" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    DeleteFileA((folder + "\\tmhost-state.json").c_str());
    return folder;
}

int SliderPosition(HWND dialog, int id) {
    return static_cast<int>(SendMessageA(GetDlgItem(dialog, id), SBM_GETPOS, 0, 0));
}

// How many different colours a window's client area shows on the screen (an empty one shows one or two).
size_t ShownColours(HWND window) {
    RECT area;
    GetClientRect(window, &area);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&area), 2);
    const Capture shown = CaptureScreen(area);
    std::set<uint32_t> colours;
    for (int y = 0; y < shown.height; y += 2)
        for (int x = 0; x < shown.width; x += 2) {
            const uint8_t* p = shown.At(x, y);
            colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
        }
    return colours.size();
}

// Waits until the window shows a picture; the colours it shows.
size_t WaitForPicture(HWND window) {
    size_t colours = 0;
    for (int i = 0; i < 100 && (colours = ShownColours(window)) < 200; ++i) Sleep(100);
    return colours;
}

TEST(TmHost, OpensAPhotoToneMapsItAndSavesTheResult) {
    const std::string photo = WindowsPath(TM_SAMPLE_PHOTO);
    const std::string result = OutputFolder() + "\\tmhost_result.exr";
    DeleteFileA(result.c_str());
    TmHost host;
    ASSERT_TRUE(host.Start("", AppDataFolder("first_run")));
    EXPECT_EQ("tmhost", host.Title());

    // File > Open... through the real Open dialog.
    host.Command(tmhost::kCommandOpen);
    HWND open = host.WaitDialog();
    ASSERT_NE(nullptr, open) << "no Open dialog";
    ChooseFile(open, photo);
    ASSERT_TRUE(host.WaitTitle("sample_photo.exr - tmhost")) << host.Title();
    EXPECT_GE(WaitForPicture(host.window()), 200u) << "the window does not show the photo";

    // Filter > Tone Mapping...: the filter's dialog with a preview drawn by the host, confirmed unchanged.
    HWND dialog = host.OpenFilterDialog();
    ASSERT_NE(nullptr, dialog) << "no filter dialog";
    EXPECT_GE(WaitForPicture(GetDlgItem(dialog, kPreviewArea)), 200u) << "the preview area shows no picture";
    SaveWindowPng(dialog, OutputFolder() + "\\tmhost_dialog.png");
    CloseOwnedWindow(dialog, IDOK);
    ASSERT_TRUE(host.WaitTitle("sample_photo.exr - tmhost (tone-mapped, not saved)", 120000)) << host.Title();
    EXPECT_GE(WaitForPicture(host.window()), 200u) << "the window does not show the result";
    SaveWindowPng(host.window(), OutputFolder() + "\\tmhost_result.png");

    // File > Save As... proposes a new name beside the photo. A format it cannot write is refused with the
    // formats it can, and the result stays unsaved; then the file is written as OpenEXR.
    const std::string unwritable = OutputFolder() + "\\tmhost_result.bmp";
    host.Command(tmhost::kCommandSave);
    HWND save = host.WaitDialog();
    ASSERT_NE(nullptr, save) << "no Save As dialog";
    EXPECT_EQ("sample_photo-tonemapped.exr", FileDialogName(save));
    ChooseFile(save, unwritable);
    ASSERT_TRUE(WaitGone(save));
    HWND refused = host.WaitDialog();
    ASSERT_NE(nullptr, refused) << "no message about the format";
    EXPECT_EQ("Cannot write '" + unwritable +
                  "': unsupported output format '.bmp'; use .exr, .hdr, .pfm, .png or .jpg.",
              MessageBoxText(refused));
    CloseOwnedWindow(refused);
    ASSERT_TRUE(WaitGone(refused));
    EXPECT_FALSE(FileExists(unwritable));
    EXPECT_EQ("sample_photo.exr - tmhost (tone-mapped, not saved)", host.Title());

    host.Command(tmhost::kCommandSave);
    save = host.WaitDialog();
    ASSERT_NE(nullptr, save) << "no Save As dialog";
    ChooseFile(save, result);
    ASSERT_TRUE(host.WaitTitle("tmhost_result.exr - tmhost")) << host.Title();
    ASSERT_TRUE(FileExists(result));

    // Saved, so closing asks nothing.
    host.RequestClose();
    EXPECT_EQ(0, host.Wait());

    // The picture is the filter's at its first-run values: the native command line's output of the same
    // photo at its defaults, sample for sample.
    image_io::LoadedImage expected, actual;
    std::string error;
    const std::string reference = std::string(TM_IDENTITY_DIR) + "/native_default/sample_photo.exr";
    ASSERT_TRUE(image_io::ReadImage(reference, image_io::DepthRequest::kAuto, expected, error))
        << reference << ": " << error << " (made by the test win32_tonemap_native_reference)";
    ASSERT_TRUE(image_io::ReadImage(result, image_io::DepthRequest::kAuto, actual, error)) << error;
    ASSERT_EQ(expected.document.width(), actual.document.width());
    ASSERT_EQ(expected.document.height(), actual.document.height());
    ASSERT_EQ(expected.document.planes(), actual.document.planes());
    EXPECT_EQ(0,
              std::memcmp(expected.document.data(), actual.document.data(), expected.document.sizeBytes()));
}

// Names in any script: the photo given on the command line, the title, the name Save As proposes and the
// one typed, Open, and the last-used store in a folder of such a name.
TEST(TmHost, OpensAndSavesFilesNamedInAnyScript) {
    const std::string folder = OutputFolder() + "\\tmhost_Жанна 東京 🌅";
    ASSERT_TRUE(MakeFolder(folder));
    RemoveFolderContents(folder);
    const std::string appData = folder + "\\Данные";
    ASSERT_TRUE(MakeFolder(appData));
    RemoveFolderContents(appData);
    const std::string photo = folder + "\\фото 東京 🌅.exr", result = folder + "\\результат 🌅.exr";
    ASSERT_TRUE(CopyFileTo(WindowsPath(TM_SAMPLE_PHOTO), photo));

    TmHost host;
    ASSERT_TRUE(host.Start(Quote(photo), appData));
    ASSERT_TRUE(host.WaitTitle("фото 東京 🌅.exr - tmhost")) << host.Title();
    HWND dialog = host.OpenFilterDialog();
    ASSERT_NE(nullptr, dialog) << "no filter dialog";
    CloseOwnedWindow(dialog, IDOK);
    ASSERT_TRUE(host.WaitTitle("фото 東京 🌅.exr - tmhost (tone-mapped, not saved)", 120000)) << host.Title();

    host.Command(tmhost::kCommandSave);
    HWND save = host.WaitDialog();
    ASSERT_NE(nullptr, save) << "no Save As dialog";
    EXPECT_EQ("фото 東京 🌅-tonemapped.exr", FileDialogName(save));
    ChooseFile(save, result);
    ASSERT_TRUE(host.WaitTitle("результат 🌅.exr - tmhost")) << host.Title();

    host.Command(tmhost::kCommandOpen);
    HWND open = host.WaitDialog();
    ASSERT_NE(nullptr, open) << "no Open dialog";
    ChooseFile(open, photo);
    ASSERT_TRUE(host.WaitTitle("фото 東京 🌅.exr - tmhost")) << host.Title();
    host.RequestClose();
    EXPECT_EQ(0, host.Wait());
    EXPECT_TRUE(FileExists(appData + "\\tmhost-state.json"));
    const std::vector<std::string> files = {"Данные", "результат 🌅.exr", "фото 東京 🌅.exr"};
    EXPECT_EQ(files, FolderEntries(folder));

    image_io::LoadedImage expected, actual;
    std::string error;
    const std::string reference = std::string(TM_IDENTITY_DIR) + "/native_default/sample_photo.exr";
    ASSERT_TRUE(image_io::ReadImage(reference, image_io::DepthRequest::kAuto, expected, error))
        << reference << ": " << error << " (made by the test win32_tonemap_native_reference)";
    ASSERT_TRUE(image_io::ReadImage(utf8::ToPath(result), image_io::DepthRequest::kAuto, actual, error))
        << error;
    ASSERT_EQ(expected.document.sizeBytes(), actual.document.sizeBytes());
    EXPECT_EQ(0,
              std::memcmp(expected.document.data(), actual.document.data(), expected.document.sizeBytes()));
}

TEST(TmHost, KeepsTheLastValuesBetweenSessionsAndAsksBeforeDroppingAResult) {
    const std::string appData = AppDataFolder("sessions");
    const std::string photo = WindowsPath(TM_SAMPLE_PHOTO);
    int strength = 0;
    {
        TmHost host;
        ASSERT_TRUE(host.Start(Quote(photo), appData));
        ASSERT_TRUE(host.WaitTitle("sample_photo.exr - tmhost")) << host.Title();
        HWND dialog = host.OpenFilterDialog();
        ASSERT_NE(nullptr, dialog);
        const int before = SliderPosition(dialog, kStrengthSlider);
        for (int i = 0; i < 3; ++i)
            SendMessageA(dialog, WM_HSCROLL, SB_LINELEFT,
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, kStrengthSlider)));
        strength = SliderPosition(dialog, kStrengthSlider);
        ASSERT_EQ(before - 3, strength);
        CloseOwnedWindow(dialog, IDOK);
        ASSERT_TRUE(host.WaitTitle("sample_photo.exr - tmhost (tone-mapped, not saved)", 120000))
            << host.Title();

        // Closing with an unsaved result asks; Cancel keeps the window, No drops the result.
        for (int button : {IDCANCEL, IDNO}) {
            SCOPED_TRACE(button == IDNO ? "No" : "Cancel");
            host.RequestClose();
            HWND question = host.WaitDialog();
            ASSERT_NE(nullptr, question) << "closing did not ask";
            EXPECT_EQ("The tone-mapped image is not saved. Save it first?", MessageBoxText(question));
            CloseOwnedWindow(question, button);
            ASSERT_TRUE(WaitGone(question));
            if (button == IDCANCEL) {
                Sleep(300);
                EXPECT_TRUE(IsWindow(host.window()));
            }
        }
        EXPECT_EQ(0, host.Wait());
    }
    EXPECT_TRUE(FileExists(appData + "\\tmhost-state.json"));

    // The next session opens the dialog with the values confirmed last; Cancel leaves the image as it was.
    TmHost host;
    ASSERT_TRUE(host.Start(Quote(photo), appData));
    ASSERT_TRUE(host.WaitTitle("sample_photo.exr - tmhost")) << host.Title();
    HWND dialog = host.OpenFilterDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(strength, SliderPosition(dialog, kStrengthSlider));
    CloseOwnedWindow(dialog, IDCANCEL);
    ASSERT_TRUE(WaitGone(dialog));
    Sleep(300);
    EXPECT_EQ("sample_photo.exr - tmhost", host.Title());
    host.RequestClose();
    EXPECT_EQ(0, host.Wait());
}

// A tap of Escape while the filter runs, shorter than the time between two progress reports (the key is down
// for a moment only), stops it and leaves the photo as it was.
TEST(TmHost, AShortEscapeTapStopsARunningFilter) {
    TmHost host;
    ASSERT_TRUE(host.Start(Quote(WindowsPath(TM_SAMPLE_PHOTO)), AppDataFolder("escape")));
    ASSERT_TRUE(host.WaitTitle("sample_photo.exr - tmhost")) << host.Title();
    HWND dialog = host.OpenFilterDialog();
    ASSERT_NE(nullptr, dialog);
    CloseOwnedWindow(dialog, IDOK);
    std::string title;
    for (int waited = 0; waited < 60000; waited += 5) {
        title = host.Title();
        if (title.find(" - tone mapping ") != std::string::npos ||
            title.find("(tone-mapped") != std::string::npos)
            break;
        Sleep(5);
    }
    ASSERT_NE(std::string::npos, title.find(" - tone mapping ")) << "the run was not seen: " << title;
    PressKey(host.window(), VK_ESCAPE);
    ASSERT_TRUE(host.WaitTitle("sample_photo.exr - tmhost", 30000)) << host.Title();
    Sleep(300);
    EXPECT_EQ("sample_photo.exr - tmhost", host.Title()) << "the run went on to its end";
    host.RequestClose();
    EXPECT_EQ(0, host.Wait()) << "a stopped run leaves nothing to save";
}

TEST(TmHost, SaysWhatIsWrongWithAFileItCannotOpen) {
    const std::string broken = OutputFolder() + "\\tmhost_broken.exr";
    if (std::FILE* f = std::fopen(broken.c_str(), "wb")) {
        std::fputs("not an image", f);
        std::fclose(f);
    }
    TmHost host;
    ASSERT_TRUE(host.Start(Quote(broken), AppDataFolder("broken")));
    HWND box = host.WaitDialog();
    ASSERT_NE(nullptr, box) << "no message about the file";
    const std::string text = MessageBoxText(box);
    EXPECT_EQ(0u, text.rfind("Cannot read '" + broken + "': ", 0)) << text;
    EXPECT_NE(std::string::npos, text.find("not an OpenEXR file")) << text;
    CloseOwnedWindow(box);
    ASSERT_TRUE(WaitGone(box));
    EXPECT_EQ("tmhost", host.Title());

    // Nothing to filter yet: it says how to get an image.
    host.Command(tmhost::kCommandFilter);
    box = host.WaitDialog();
    ASSERT_NE(nullptr, box);
    EXPECT_EQ("Open an image first (File > Open...).", MessageBoxText(box));
    CloseOwnedWindow(box);
    host.RequestClose();
    EXPECT_EQ(0, host.Wait());
}

TEST(TmHost, ShowsAnEightBitImageWhichTheFilterRefusesWithItsOwnMessage) {
    const std::string file = OutputFolder() + "\\tmhost_8bit.png";
    const int w = 320, h = 200;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 255 / (w - 1)), p[1] = uint8_t(y * 255 / (h - 1)), p[2] = 128;
        }
    ASSERT_TRUE(WritePng(file, w, h, rgb));
    TmHost host;
    ASSERT_TRUE(host.Start(Quote(file), AppDataFolder("eight_bit")));
    ASSERT_TRUE(host.WaitTitle("tmhost_8bit.png - tmhost")) << host.Title();
    EXPECT_GE(WaitForPicture(host.window()), 200u) << "the window does not show the image";

    host.Command(tmhost::kCommandFilter);
    HWND refusal = host.WaitDialog();
    ASSERT_NE(nullptr, refusal) << "the filter did not say why it refuses";
    EXPECT_NE(std::string::npos,
              MessageBoxText(refusal).find("works with images in 32 or 16 Bits/Channel mode"))
        << MessageBoxText(refusal);
    CloseOwnedWindow(refusal);
    ASSERT_TRUE(WaitGone(refusal));
    // One message: the module's result says it has shown its own, so the host adds none.
    HWND second = host.WaitDialog(2000);
    EXPECT_EQ(nullptr, second) << MessageBoxText(second);
    if (second != nullptr) CloseOwnedWindow(second);
    EXPECT_EQ("tmhost_8bit.png - tmhost", host.Title());
    host.RequestClose();
    EXPECT_EQ(0, host.Wait());
}

TEST(TmHost, RegisterStoresTheFolderWhoseHelpFileTheDialogOpens) {
    wchar_t previous[kPathBufferSize] = {};
    const bool hadPath = ReadRegistryString(kToneMappingRegistryKey, L"Path", previous) == ERROR_SUCCESS;

    Process p;
    ASSERT_TRUE(StartProcess(Quote(TMHOST_EXE) + " --register", p));
    EXPECT_EQ(0, p.Wait(20000));
    wchar_t folder[kPathBufferSize] = {};
    ASSERT_EQ(ERROR_SUCCESS, ReadRegistryString(kToneMappingRegistryKey, L"Path", folder));
    const std::string shown = utf8::FromWide(folder);
    EXPECT_TRUE(FileExists(shown + "\\Help.html")) << shown;
    EXPECT_TRUE(FileExists(shown + "\\tmhost.exe")) << shown;

    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kToneMappingRegistryKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        if (hadPath)
            RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(previous),
                           static_cast<DWORD>((std::wcslen(previous) + 1) * sizeof(wchar_t)));
        else
            RegDeleteValueW(key, L"Path");
        RegCloseKey(key);
    }
}

}  // namespace
