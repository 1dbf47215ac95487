// The native build's user interface: messages go to standard error.
#include <cstdio>

#include "module/host_services.h"
#include "module/platform.h"

void ShowMessageBox(const char* caption, const char* text) {
    std::fprintf(stderr, "%s\n%s\n", caption, text);
    std::fflush(stderr);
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
