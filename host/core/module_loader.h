// Loading a module file and finding its entry point.
//
//   std::string error;
//   std::unique_ptr<host_core::ModuleLibrary> module =
//   host_core::ModuleLibrary::Load("build/module/ToneMapping.so", &error); if (!module) {
//   std::fprintf(stderr,
//   "%s\n", error.c_str()); ... } PluginEntryProc entry = module->entry();
//
// The module stays loaded until the ModuleLibrary is destroyed (dlclose / FreeLibrary).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "interface/filter_record.h"

namespace host_core {

// What a module file's header says it was built for: a native module (no Windows header), a 32-bit or
// 64-bit Windows module, or a Windows module of another processor.
enum class ModuleMachine { kNotWindows, kX86, kX64, kOther };

// What this program loads.
#if defined(_WIN32)
inline constexpr ModuleMachine kProgramMachine =
    sizeof(void*) == 8 ? ModuleMachine::kX64 : ModuleMachine::kX86;
#else
inline constexpr ModuleMachine kProgramMachine = ModuleMachine::kNotWindows;
#endif

// Reads the machine field of the file's PE header; kNotWindows for a file without one (or unreadable).
ModuleMachine ReadModuleMachine(const std::filesystem::path& file);

// Why a program of `program`'s kind cannot load a module built for `module`, named `name` (its file name),
// or empty when it can try: "ToneMapping.8bf is a 32-bit module; this program is 64-bit".
std::string MachineMismatch(std::string_view name, ModuleMachine module,
                            ModuleMachine program = kProgramMachine);

class ModuleLibrary {
  public:
    // Loads the file and resolves TM_ENTRY_POINT_NAME. On failure returns null and sets *error to one line
    // naming the file and the reason ("cannot load module FILE: ...", "module FILE has no entry point
    // PluginMain"). A module built for another architecture is refused before it is loaded.
    static std::unique_ptr<ModuleLibrary> Load(const std::filesystem::path& file, std::string* error);
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    PluginEntryProc entry() const { return entry_; }
    // Another exported symbol of the module, or null.
    void* Symbol(const char* name) const;
    // The platform's handle of the loaded file (dlopen handle, HMODULE).
    void* nativeHandle() const { return handle_; }
    const std::filesystem::path& file() const { return file_; }

  private:
    ModuleLibrary() = default;

    void* handle_ = nullptr;
    PluginEntryProc entry_ = nullptr;
    std::filesystem::path file_;
};

}  // namespace host_core
