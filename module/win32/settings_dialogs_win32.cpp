#include <windows.h>
#include <commdlg.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>

#include "module/win32/settings_dialogs.h"
#include "settings/settings_mapping.h"

namespace {

constexpr const wchar_t* kLastUsedDirValue = L"LastUsedDir";
constexpr const wchar_t* kLastUsedDirUnicodeValue = L"LastUsedDirUnicode";

wchar_t gLastUsedDir[kPathBufferSize] = L"";

// The folder of a chosen file: the path up to, not including, its last backslash; a path without one
// stays whole.
void RememberFolderOf(const wchar_t* path) {
    std::wstring folder = path;
    const size_t cut = folder.find_last_of(L'\\');
    if (cut != std::wstring::npos) folder.resize(cut);
    SetLastUsedDir(folder.c_str());
    WriteLastUsedDir();
}

const wchar_t* InitialFolder() {
    return std::wcslen(gLastUsedDir) > 4 ? gLastUsedDir : nullptr;
}

// True when the system code page names `text` exactly and its narrow form fits a narrow reader's buffer.
bool NarrowReadersCanHold(const wchar_t* text) {
    const int length = static_cast<int>(std::wcslen(text));
    if (length == 0) return true;
    // A UTF-8 code page names everything (and takes neither flag nor lost-character report).
    const bool utf8 = GetACP() == CP_UTF8;
    BOOL lost = FALSE;
    char narrow[kPathBufferSize];
    const int n = WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, text, length, narrow,
                                      sizeof narrow - 1, nullptr, utf8 ? nullptr : &lost);
    if (n <= 0 || lost) return false;
    wchar_t back[kPathBufferSize];
    const int m = MultiByteToWideChar(CP_ACP, 0, narrow, n, back, kPathBufferSize);
    return m == length && std::wmemcmp(back, text, static_cast<size_t>(length)) == 0;
}

}  // namespace

LONG ReadRegistryString(const wchar_t* subkey, const wchar_t* valueName, wchar_t (&buffer)[kPathBufferSize]) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return status;
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && type != REG_SZ) status = ERROR_INVALID_DATATYPE;
    if (status == ERROR_SUCCESS) {
        // Read into a scratch buffer of the same size: the registry reports a value longer than that as
        // ERROR_MORE_DATA instead of writing past it, and an unterminated one is never copied.
        wchar_t scratch[kPathBufferSize];
        size = sizeof scratch;
        status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(scratch), &size);
        if (status == ERROR_SUCCESS && type != REG_SZ) status = ERROR_INVALID_DATATYPE;
        const size_t characters = size / sizeof(wchar_t);
        if (status == ERROR_SUCCESS && characters > 0 && std::wmemchr(scratch, L'\0', characters) == nullptr)
            status = ERROR_INVALID_DATA;
        if (status == ERROR_SUCCESS) {
            if (characters == 0) scratch[0] = L'\0';
            std::memcpy(buffer, scratch, sizeof scratch);
        }
    }
    RegCloseKey(key);
    return status;
}

const wchar_t* LastUsedDir() {
    return gLastUsedDir;
}

void SetLastUsedDir(const wchar_t* folder) {
    std::wcsncpy(gLastUsedDir, folder, kPathBufferSize - 1);
    gLastUsedDir[kPathBufferSize - 1] = L'\0';
}

LONG ReadLastUsedDir() {
    const LONG status = ReadRegistryString(kToneMappingRegistryKey, kLastUsedDirUnicodeValue, gLastUsedDir);
    if (status == ERROR_SUCCESS) return status;
    return ReadRegistryString(kToneMappingRegistryKey, kLastUsedDirValue, gLastUsedDir);
}

LONG WriteLastUsedDir() {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, kToneMappingRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    const bool narrow = NarrowReadersCanHold(gLastUsedDir);
    status = RegSetValueExW(key, narrow ? kLastUsedDirValue : kLastUsedDirUnicodeValue, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(gLastUsedDir),
                            static_cast<DWORD>((std::wcslen(gLastUsedDir) + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS && narrow) RegDeleteValueW(key, kLastUsedDirUnicodeValue);
    RegCloseKey(key);
    return status;
}

namespace {

// The common file dialog's record for a settings file: `file` (kPathBufferSize entries) holds the name.
OPENFILENAMEW SettingsFileDialog(HWND owner, wchar_t* file, const wchar_t* filter, DWORD flags) {
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter;
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = file;
    ofn.nMaxFile = kPathBufferSize;
    ofn.lpstrInitialDir = InitialFolder();
    ofn.Flags = flags;
    return ofn;
}

}  // namespace

int SaveSettings(HWND owner, const ToneMappingParameters& parameters, std::wstring& chosen) {
    wchar_t file[kPathBufferSize] = L"ToneMappingSettings.xmp";
    OPENFILENAMEW ofn = SettingsFileDialog(owner, file, L".xmp <Extensible Metadata Platform>\0*.xmp\0",
                                           OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY);
    // Load... lists only .xmp files: a name typed without one gets it.
    ofn.lpstrDefExt = L"xmp";
    if (!GetSaveFileNameW(&ofn)) return 0;
    chosen = file;
    RememberFolderOf(file);
    return SaveSettingsFile(std::filesystem::path(file), parameters);
}

CheckedSettingsFile LoadSettings(HWND owner, const ToneMappingParameters& current) {
    wchar_t file[kPathBufferSize] = L"";
    OPENFILENAMEW ofn = SettingsFileDialog(owner, file, L"Tone Mapping Settings (.xmp)\0*.xmp\0",
                                           OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY);
    if (!GetOpenFileNameW(&ofn)) {
        CheckedSettingsFile none;
        none.loaded = current;
        return none;
    }
    RememberFolderOf(file);
    return ReadCheckedSettingsFile(std::filesystem::path(file), current);
}
