// The few things the module needs from the platform's user interface. The Windows build implements them
// with dialogs and message boxes; the native build has no user interface.
#pragma once

// A message box with an OK button and no owner window.
void ShowMessageBox(const char* caption, const char* text);

// Runs the modal main dialog; true when it was closed with OK. Clears the result slot before returning,
// so that an error a preview run left there does not end the phase.
bool ShowMainDialog();

// The About box, owned by the host window parentWindow (may be null).
void ShowAbout(void* parentWindow);

#if !defined(_WIN32)
// The native build has no dialog. Programs that link the module's internals directly (tests) may stand in
// for it, to drive the preview run the way the dialog does; the stand-in's answer is the dialog's.
using MainDialogStandIn = bool (*)();
void SetMainDialogStandIn(MainDialogStandIn standIn);
#endif
