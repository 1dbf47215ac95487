/*
 * DllMain stores the handle at process attach; until then ModuleInstance returns null, and nothing
 * clears it later.
 */
#include "module/win32/module_instance.h"

namespace {
HINSTANCE gModuleInstance = nullptr;
}

HINSTANCE ModuleInstance() {
    return gModuleInstance;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) gModuleInstance = instance;
    return TRUE;
}
