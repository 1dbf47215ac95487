// The menu commands of tmhost's main window (WM_COMMAND identifiers), shared with its tests.
#pragma once

namespace tmhost {
enum MenuCommand : int {
    kCommandOpen = 1,
    kCommandFilter = 2,
    kCommandSave = 3,
    kCommandAbout = 4,
    kCommandExit = 5
};
// The class of the main window.
inline constexpr const char* kMainWindowClass = "TMHostWindow";
}  // namespace tmhost
