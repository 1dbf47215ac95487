// The native build's user interface: messages go to standard error, and there is no dialog.
#include <cstdio>

#include "plugin/host_services.h"
#include "plugin/platform.h"

namespace {
MainDialogStandIn gMainDialogStandIn = nullptr;
}

void SetMainDialogStandIn(MainDialogStandIn standIn) {
    gMainDialogStandIn = standIn;
}

void ShowMessageBox(const char* caption, const char* text) {
    std::fprintf(stderr, "%s\n%s\n", caption, text);
    std::fflush(stderr);
}

bool ShowMainDialog() {
    // Without a dialog the user cannot confirm the settings: the run ends as cancelled.
    const bool confirmed = gMainDialogStandIn != nullptr && gMainDialogStandIn();
    ClearResult();
    return confirmed;
}

void ShowAbout(void* /*parentWindow*/) {
    // The texts of the Windows About box, top to bottom.
    std::fprintf(
        stderr, "%s\n%s\n%s\n%s\n", "Tone Mapping Plug-In ",
        "The Tone Mapping Plug-In reveals details in highlights and shadows in 32-bit High Dynamic Range "
        "images.  ",
        "The resulting image shows the whole dynamic range available in the original HDR image and is "
        "ready for display on standard monitors and prints.",
        "The Tone Mapping Plug-In can also be applied to images in 16 bits/channel mode, such as images "
        "resulting from RAW conversion.");
    std::fflush(stderr);
}
