// Loading a module file and finding its entry point.
//
//   std::string error;
//   std::unique_ptr<tmhost::ModuleLibrary> module =
//   tmhost::ModuleLibrary::Load("build/module/ToneMapping.so", &error); if (!module) { std::fprintf(stderr,
//   "%s\n", error.c_str()); ... } PluginEntryProc entry = module->entry();
//
// The module stays loaded until the ModuleLibrary is destroyed (dlclose / FreeLibrary).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "interface/filter_record.h"

namespace tmhost {

class ModuleLibrary {
  public:
    // Loads the file and resolves TM_ENTRY_POINT_NAME. On failure returns null and sets *error to one line
    // naming the file and the reason ("cannot load module FILE: ...", "module FILE has no entry point
    // PluginMain").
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

}  // namespace tmhost
