// The About box: a small modal box that names the module and says what it does; a click or the Escape or
// Enter character closes it. ShowAbout (module/platform.h) runs it.
#pragma once

#include <windows.h>

INT_PTR CALLBACK AboutBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Places a dialog horizontally centred over its owner's client area, shifted left by one title-bar button
// width, a third of the free height down; pulled back onto the screen on the right and at the bottom.
void CenterDialog(HWND window);
