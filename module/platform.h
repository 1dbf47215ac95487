// The few things the module needs from the platform's user interface. The Windows build implements them
// with dialogs and message boxes; the native build has no user interface.
#pragma once

struct CallContext;

// A message box with an OK button and no owner window.
void ShowMessageBox(const char* caption, const char* text);

// Runs the modal main dialog on the call's context; true when it was closed with OK. Clears the result slot
// before returning, so that an error a preview run left there does not end the phase. The Windows build links
// the real dialog (module/win32/), the native module file one that has none; programs that link the module's
// portable part directly bring their own.
bool ShowMainDialog(CallContext& c);

// The About box, owned by the host window parentWindow (may be null).
void ShowAbout(void* parentWindow);
