// Load... and Save... of the main dialog (Windows): the common file dialogs, the folder remembered in the
// registry between uses, and the exchange of the parameters with the chosen settings file.
#pragma once

#include <windows.h>

#include "params/parameter_block.h"
#include "params/settings_table.h"

// The module's key under HKEY_CURRENT_USER: "Path" (the install folder) and "LastUsedDir".
inline constexpr const char* kToneMappingRegistryKey = params::kRegistryKey;
// Windows' path limit, terminator included: the size of the folder and file-name buffers.
inline constexpr DWORD kPathBufferSize = 260;

// Reads a string value of `subkey` under HKEY_CURRENT_USER into `buffer` (kPathBufferSize characters).
// A value that is not a string, does not fit with its terminator, or has no terminator counts as absent:
// the buffer is left as it was and a non-zero status is returned.
LONG ReadRegistryString(const char* subkey, const char* valueName, char (&buffer)[kPathBufferSize]);

// The last-used settings folder: empty at load, filled from the registry when the dialog opens and by
// every confirmed file choice. Offered as initial folder when longer than 4 characters.
const char* LastUsedDir();
void SetLastUsedDir(const char* folder);  // truncated to the buffer
LONG ReadLastUsedDir();
LONG WriteLastUsedDir();

// 0 when the user cancels the file dialog, otherwise WriteXmpSettings's result (1 or -1).
int SaveSettings(HWND owner, const ToneMappingParameters& parameters);
// 0 when the user cancels the file dialog, otherwise ReadXmpSettings's result; only a positive result
// changes the fifteen adjustable fields.
int LoadSettings(HWND owner, ToneMappingParameters& parameters);
