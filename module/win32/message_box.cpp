// Message boxes of the module: no owner window, one OK button.
#include <windows.h>

#include "module/platform.h"

void ShowMessageBox(const char* caption, const char* text) {
    MessageBoxA(nullptr, text, caption, MB_OK);
}
