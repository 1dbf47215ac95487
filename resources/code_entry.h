// The property list names the module's entry point in one code property per Windows architecture. A host
// looks up the property of its own architecture (the one the module file's machine type must have too):
// "wx86" for 32-bit modules, "8664" for 64-bit ones.
#pragma once

#include <string_view>

enum class ModuleArch { kX86, kX64 };

// The architecture of the code being compiled: what a host built from it loads, and what the module built
// from it is.
inline constexpr ModuleArch kThisArch = sizeof(void*) == 8 ? ModuleArch::kX64 : ModuleArch::kX86;

constexpr std::string_view CodePropertyKey(ModuleArch arch) {
    return arch == ModuleArch::kX64 ? "8664" : "wx86";
}

// "32-bit" or "64-bit", as messages name an architecture.
constexpr std::string_view ArchName(ModuleArch arch) {
    return arch == ModuleArch::kX64 ? "64-bit" : "32-bit";
}
