// The native module file has no dialog. Kept apart from the rest of the native user interface, so that
// programs linking the module's portable part can bring a dialog of their own.
#include "module/host_services.h"
#include "module/platform.h"

bool ShowMainDialog(CallContext& c) {
    // Without a dialog the user cannot confirm the settings: the run ends as cancelled.
    c.host.ClearResult();
    return false;
}
