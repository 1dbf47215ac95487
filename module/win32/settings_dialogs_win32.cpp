#include "module/win32/settings_dialogs.h"

#include <commdlg.h>

#include <cstring>
#include <string>

#include "settings/settings_mapping.h"

namespace {

char gLastUsedDir[kPathBufferSize] = "";

// The folder of a chosen file: the path up to, not including, its last backslash; a path without one
// stays whole.
void RememberFolderOf(const char* path) {
    std::string folder = path;
    const size_t cut = folder.find_last_of('\\');
    if (cut != std::string::npos) folder.resize(cut);
    SetLastUsedDir(folder.c_str());
    WriteLastUsedDir();
}

const char* InitialFolder() { return std::strlen(gLastUsedDir) > 4 ? gLastUsedDir : nullptr; }

}  // namespace

LONG ReadRegistryString(const char* subkey, const char* valueName, char (&buffer)[kPathBufferSize]) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, subkey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return status;
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS && type != REG_SZ) status = ERROR_INVALID_DATATYPE;
    if (status == ERROR_SUCCESS) {
        // Read into a scratch buffer of the same size: the registry reports a value longer than that as
        // ERROR_MORE_DATA instead of writing past it, and an unterminated one is never copied.
        char scratch[kPathBufferSize];
        size = sizeof scratch;
        status = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(scratch), &size);
        if (status == ERROR_SUCCESS && type != REG_SZ) status = ERROR_INVALID_DATATYPE;
        if (status == ERROR_SUCCESS && size > 0 && std::memchr(scratch, '\0', size) == nullptr)
            status = ERROR_INVALID_DATA;
        if (status == ERROR_SUCCESS) {
            if (size == 0) scratch[0] = '\0';
            std::memcpy(buffer, scratch, sizeof scratch);
        }
    }
    RegCloseKey(key);
    return status;
}

const char* LastUsedDir() { return gLastUsedDir; }

void SetLastUsedDir(const char* folder) {
    std::strncpy(gLastUsedDir, folder, sizeof gLastUsedDir - 1);
    gLastUsedDir[sizeof gLastUsedDir - 1] = '\0';
}

LONG ReadLastUsedDir() { return ReadRegistryString(kToneMappingRegistryKey, "LastUsedDir", gLastUsedDir); }

LONG WriteLastUsedDir() {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, kToneMappingRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, "LastUsedDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(gLastUsedDir),
                            static_cast<DWORD>(std::strlen(gLastUsedDir) + 1));
    RegCloseKey(key);
    return status;
}

int SaveSettings(HWND owner, const ToneMappingParameters& parameters) {
    char file[kPathBufferSize] = "ToneMappingSettings.xmp";
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = ".xmp <Extensible Metadata Platform>\0*.xmp\0";
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = InitialFolder();
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY;
    if (!GetSaveFileNameA(&ofn)) return 0;
    RememberFolderOf(file);
    return SaveSettingsFile(file, parameters);
}

int LoadSettings(HWND owner, ToneMappingParameters& parameters) {
    char file[kPathBufferSize] = "";
    OPENFILENAMEA ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = "Tone Mapping Settings (.xmp)\0*.xmp\0";
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrInitialDir = InitialFolder();
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetOpenFileNameA(&ofn)) return 0;
    RememberFolderOf(file);
    return LoadSettingsFile(file, parameters);
}
