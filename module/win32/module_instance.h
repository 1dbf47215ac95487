// The module's instance handle, recorded when the host loads the module: the source of the dialog
// templates.
#pragma once

#include <windows.h>

HINSTANCE ModuleInstance();
