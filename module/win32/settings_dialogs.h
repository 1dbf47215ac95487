// Load... and Save... of the main dialog (Windows): the common file dialogs, the folder remembered in the
// registry between uses, and the exchange of the parameters with the chosen settings file. Every name goes
// through the wide calls, so any file the user can pick is reachable.
#pragma once

#include <windows.h>

#include <string>

#include "params/parameter_block.h"
#include "params/settings_table.h"
#include "settings/settings_mapping.h"

// The module's key under HKEY_CURRENT_USER: "Path" (the install folder) and "LastUsedDir".
inline constexpr const wchar_t* kToneMappingRegistryKey = params::kRegistryKeyWide.data();
// Windows' path limit, terminator included: the size of the folder and file-name buffers, in characters.
inline constexpr DWORD kPathBufferSize = 260;

// Reads a string value of `subkey` under HKEY_CURRENT_USER into `buffer` (kPathBufferSize characters).
// A value that is not a string, does not fit with its terminator, or has no terminator counts as absent:
// the buffer is left as it was and a non-zero status is returned.
LONG ReadRegistryString(const wchar_t* subkey, const wchar_t* valueName, wchar_t (&buffer)[kPathBufferSize]);

// The last-used settings folder: empty at load, filled from the registry when the dialog opens and by
// every confirmed file choice. Offered as initial folder when longer than 4 characters.
//
// Stored as "LastUsedDir" when the system's code page can name it, exactly as narrow readers of that value
// have always found it. A folder the code page cannot name (or whose narrow form would not fit such a
// reader's 260 bytes) goes to "LastUsedDirUnicode" instead, and "LastUsedDir" keeps the last folder a narrow
// reader can reach: it never sees a name with lost characters. Each write leaves only the value it wrote
// current (the other Unicode value is removed); reading prefers "LastUsedDirUnicode".
const wchar_t* LastUsedDir();
void SetLastUsedDir(const wchar_t* folder);  // truncated to the buffer
LONG ReadLastUsedDir();
LONG WriteLastUsedDir();

// 0 when the user cancels the file dialog, otherwise WriteXmpSettings's result (1 or -1); `chosen` gets the
// file's name. A name typed without an extension gets ".xmp".
int SaveSettings(HWND owner, const ToneMappingParameters& parameters, std::wstring& chosen);
// The chosen settings file, checked (result 0 when the user cancels the file dialog); nothing is applied: the
// caller decides from the check.
CheckedSettingsFile LoadSettings(HWND owner, const ToneMappingParameters& current);
