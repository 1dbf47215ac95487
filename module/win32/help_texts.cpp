// Hover help: 26 controls write their explanation into the note (500) when the mouse moves over them, and
// the "?" button opens the help file.
// The shell's header needs windows.h before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <array>
#include <iterator>
#include <string>

#include "module/win32/main_dialog.h"
#include "module/win32/module_instance.h"
#include "module/win32/settings_dialogs.h"
#include "params/settings_table.h"

namespace {

struct HelpRecord {
    int id;
    const char* text;
    WNDPROC previous;
};

// The settings' controls first (their texts are in the settings table; the five Light Smoothing buttons
// share one), then the dialog's buttons.
constexpr int kChoiceButtons = int(std::size(params::kLightSmoothingChoices));
constexpr int ControlCount(const params::SettingInfo& s) {
    if (s.controlHelp == nullptr) return 0;
    return s.control == params::Control::kButtons ? kChoiceButtons : 1;
}
constexpr size_t kSettingHelpCount = [] {
    size_t n = 0;
    for (const params::SettingInfo& s : params::kSettings) n += ControlCount(s);
    return n;
}();
constexpr HelpRecord kButtonHelp[] = {
    {3, "Revert to parameters set the last time you ran the Tone Mapping.", nullptr},
    {310, "Set the default Tone Mapping parameters.", nullptr},
    {320, "Load Tone Mapping settings from XMP file.", nullptr},
    {330, "Save Tone Mapping settings to XMP file.", nullptr},
    {350, "Switch between the tone mapped preview and the original image.", nullptr},
    {4, "Show the help for the Tone Mapping Plug-In.", nullptr},
};
constexpr size_t kHelpCount = kSettingHelpCount + std::size(kButtonHelp);

std::array<HelpRecord, kHelpCount> gHelp = [] {
    std::array<HelpRecord, kHelpCount> out{};
    size_t n = 0;
    for (const params::SettingInfo& s : params::kSettings)
        for (int k = 0; k < ControlCount(s); ++k) out[n++] = {s.controlId + k, s.controlHelp, nullptr};
    for (const HelpRecord& r : kButtonHelp) out[n++] = r;
    return out;
}();

HelpRecord* FindRecord(int id) {
    for (HelpRecord& record : gHelp)
        if (record.id == id) return &record;
    return nullptr;
}

}  // namespace

const char* HelpTextFor(int id) {
    const HelpRecord* record = FindRecord(id);
    return record != nullptr ? record->text : nullptr;
}

void SubclassHelpControls(HWND window) {
    for (HelpRecord& record : gHelp) {
        record.previous = nullptr;
        HWND control = GetDlgItem(window, record.id);
        if (control == nullptr) continue;
        record.previous = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HelpTextProc)));
    }
}

LRESULT CALLBACK HelpTextProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND dialog = GetParent(control);
    const HelpRecord* record = FindRecord(GetDlgCtrlID(control));
    if (record == nullptr || record->previous == nullptr)
        return DefWindowProcA(control, message, wParam, lParam);
    if (message == WM_MOUSEMOVE) SetDlgItemTextA(dialog, kIdNote, record->text);
    return CallWindowProcA(record->previous, control, message, wParam, lParam);
}

namespace {

// The folder of a loaded file (the module, or the host program for null), or empty.
std::wstring FolderOf(HMODULE module) {
    wchar_t path[kPathBufferSize] = L"";
    const DWORD n = GetModuleFileNameW(module, path, kPathBufferSize);
    if (n == 0 || n >= kPathBufferSize) return {};
    std::wstring folder(path, n);
    const size_t cut = folder.find_last_of(L'\\');
    return cut != std::wstring::npos ? folder.substr(0, cut) : std::wstring();
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::wstring HelpFilePath() {
    // The installed folder ("Path"; a missing, non-string, overlong or unterminated value is none), else the
    // folders of the module and of the host program, where a copied installation keeps it.
    wchar_t installed[kPathBufferSize] = L"";
    const bool registered =
        ReadRegistryString(kToneMappingRegistryKey, L"Path", installed) == ERROR_SUCCESS &&
        installed[0] != L'\0';
    std::wstring candidates[3] = {std::wstring(installed), FolderOf(ModuleInstance()), FolderOf(nullptr)};
    for (const std::wstring& folder : candidates)
        if (!folder.empty() && IsFile(folder + L"\\Help.html")) return folder + L"\\Help.html";
    // Where it was looked for first, for the message.
    return (registered ? candidates[0] : candidates[1]) + L"\\Help.html";
}

std::wstring HelpFileMessage(const std::wstring& path) {
    // Formed as a string, so that a path of any length fits.
    return L"Could not find Help file at: " + path +
           L"\n\nThis may happen if you have moved the Help file to another location after installation.\n\n"
           L"Please reinstall the Tone Mapping plugin to recover the Help file.";
}

void OpenHelpFile(HWND window) {
    const std::wstring path = HelpFilePath();
    const HINSTANCE shell = ShellExecuteW(window, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(shell) <= 32)
        MessageBoxW(window, HelpFileMessage(path).c_str(), L"Error", MB_OK);
}
