// The plug-in's dialog: every setting with its range, default and help, a live preview of the whole area
// being filtered (reduced to the preview's size, redrawn on a worker thread a moment after the last change,
// a newer change cancelling an older preview), Reset, and Load.../Save... of settings files.
#pragma once

#include <gegl.h>

#include "host/gimp/picture.h"
#include "host/gimp/plugin_settings.h"

namespace gimp {

struct DialogInput {
    GeglBuffer* buffer = nullptr;  // the drawable's
    Area area;                     // what is filtered
    PictureFormat format;
    SettingValues defaults;  // the module's first-run values for this image
};

// True with the chosen values (complete) on OK; false on Cancel or a closed window.
bool RunDialog(const DialogInput& input, SettingValues& values);

}  // namespace gimp
