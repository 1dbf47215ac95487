// Runs the module's main dialog the way a host does (PluginMain: Parameters, Prepare, Start with the dialog,
// Continue, Finish) in a real host window on the test's thread, while a helper thread drives the dialog with
// window messages and real mouse input and reads its controls back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/core/host_session.h"
#include "params/parameter_block.h"

// A synthetic scene: a bright sky with a sun, a dark ground with detail; linear float, or 16-bit (0..32768).
host_core::Document MakeScene(int width, int height, int depth);

class DialogDriver;

// What the helper thread sees of the open dialog.
class OpenDialog {
  public:
    OpenDialog(DialogDriver& driver, HWND window) : driver_(driver), window_(window) {}
    HWND window() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }
    std::string Text(int id) const;
    int Position(int id) const;  // the slider's position
    int Maximum(int id) const;
    bool Checked(int id) const;
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != 0; }
    bool Visible(int id) const { return IsWindowVisible(Item(id)) != 0; }
    RECT ScreenRect(int id) const;

    // The module's parameter block as the host holds it.
    ToneMappingParameters Parameters() const;
    // Preview runs so far (each asks the host for the document) and pictures the host was asked to draw.
    // The previews are computed in the background: PreviewRuns first waits until they have come in.
    int64_t PreviewRuns() const;
    int64_t Draws() const;
    // The size of the last picture drawn through displayPixels, and its pixels as drawn (RGB, top row first).
    SIZE LastDrawSize() const;
    std::string LastDrawPixels() const;

    // Synchronous: returns when the dialog has handled it.
    void Scroll(int id, int code) const;
    void Command(int id, int code = BN_CLICKED) const;
    // Asynchronous, for commands that open a nested modal window (file dialog, message box) or end the
    // dialog.
    void PostCommand(int id) const;
    // Real input through the system's queue.
    void MouseTo(POINT screen) const;
    void MouseDown() const;
    void MouseUp() const;
    void Click(POINT screen) const;
    void ClickTab(int index) const;
    // Waits until the dialog has handled what is in its queue and painted.
    void Settle() const;
    // A window of class "#32770" owned by the dialog (file dialog, message box); null after the wait.
    HWND WaitOwnedWindow(int milliseconds = 5000) const;

  private:
    DialogDriver& driver_;
    HWND window_;
};

class DialogDriver {
  public:
    DialogDriver();
    ~DialogDriver();
    host_core::HostSession& session() { return *session_; }

    // One run from the filter menu on `document` (or a replayed step with `script` shown with the dialog).
    // `drive` runs on a helper thread once the dialog shows and must end it (OK or Cancel); if it does not,
    // the test fails and the dialog is cancelled.
    host_core::RunResult Run(host_core::Document& document, const std::function<void(OpenDialog&)>& drive,
                             const std::optional<host_core::Descriptor>& script = std::nullopt);

    HWND host() const { return host_; }
    // Whether the host offers displayPixels in the next runs (it does by default).
    void OfferDisplayPixels(bool offer) { offerDisplayPixels_ = offer; }

  private:
    friend class OpenDialog;
    std::unique_ptr<host_core::HostSession> session_;
    HWND host_ = nullptr;
    int depth_ = 32;
    bool offerDisplayPixels_ = true;
    mutable CRITICAL_SECTION lock_;
    SIZE lastSize_ = {};
    std::string lastPixels_;
    int64_t draws_ = 0;
};

// The module's registry key under HKEY_CURRENT_USER: set or delete one value (raw bytes for REG_SZ tests).
void SetModuleRegistryValue(const char* name, const std::string& bytes, DWORD type = REG_SZ);
void DeleteModuleRegistryValue(const char* name);
