#include "host/core/module_loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tmhost {

namespace {

#ifdef _WIN32
std::string LastErrorText() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
}
#endif

}  // namespace

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::filesystem::path& file, std::string* error) {
    std::unique_ptr<ModuleLibrary> lib(new ModuleLibrary);
    lib->file_ = file;
    const std::string name = file.string();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (error) *error = "cannot load module " + name + ": no such file";
        return nullptr;
    }
#ifdef _WIN32
    lib->handle_ = LoadLibraryW(file.wstring().c_str());
    if (!lib->handle_) {
        if (error) *error = "cannot load module " + name + ": " + LastErrorText();
        return nullptr;
    }
#else
    // A path without a slash would make dlopen search the library path instead of opening this file.
    const std::string openName = file.has_parent_path() ? name : "./" + name;
    lib->handle_ = dlopen(openName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle_) {
        const char* why = dlerror();
        if (error) *error = "cannot load module " + name + ": " + (why ? why : "unknown error");
        return nullptr;
    }
#endif
    lib->entry_ = reinterpret_cast<PluginEntryProc>(lib->Symbol(TM_ENTRY_POINT_NAME));
    if (!lib->entry_) {
        if (error) *error = "module " + name + " has no entry point " TM_ENTRY_POINT_NAME;
        return nullptr;
    }
    return lib;
}

void* ModuleLibrary::Symbol(const char* name) const {
    if (!handle_) return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

ModuleLibrary::~ModuleLibrary() {
    if (!handle_) return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

}  // namespace tmhost
