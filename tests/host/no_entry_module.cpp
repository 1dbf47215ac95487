// A shared library that loads but has no entry point, for the loader's error path.
#include "interface/plugin_types.h"

extern "C" TM_EXPORT int NotTheEntryPoint() {
    return 1;
}
