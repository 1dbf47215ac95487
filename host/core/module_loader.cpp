/*
 * Turns a module file into a callable entry point. Load first reads the processor type from the
 * file's PE header, so that a module of the wrong kind gets a readable reason, then has the system
 * loader open it and looks up the entry symbol. The new object owns the system handle as soon as
 * there is one, so a failure after that point unloads the module again through the destructor.
 */
#include "host/core/module_loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdint>
#include <fstream>

namespace host_core {

namespace {

#ifdef _WIN32
std::string LastErrorText() {
    // Read before anything else here, since a later system call could overwrite the code.
    const DWORD code = GetLastError();
    char* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast of &text and
    // the LocalFree below. Inserts are ignored because there are no arguments for a message's
    // placeholders.
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(text, n) : std::string();
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
}
#endif

// "32-bit" or "64-bit".
const char* Bits(ModuleMachine machine) {
    // Every value but kX64 reads as "32-bit", so MachineMismatch sorts out kNotWindows and kOther
    // modules before asking.
    return machine == ModuleMachine::kX64 ? "64-bit" : "32-bit";
}

}  // namespace

ModuleMachine ReadModuleMachine(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The DOS header's "MZ", at 0x3C the offset of "PE\0\0", which the machine field follows.
    unsigned char dos[64] = {};
    if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return ModuleMachine::kNotWindows;
    // Little-endian: the bytes 80 00 00 00 give offset 128. The top byte is widened to unsigned
    // first, as shifting it by 24 as an int could reach the sign bit.
    const uint32_t at = dos[0x3C] | dos[0x3D] << 8 | dos[0x3E] << 16 | uint32_t{dos[0x3F]} << 24;
    unsigned char pe[6] = {};
    if (!in.seekg(at) || !in.read(reinterpret_cast<char*>(pe), sizeof pe) || pe[0] != 'P' || pe[1] != 'E' ||
        pe[2] != 0 || pe[3] != 0)
        return ModuleMachine::kNotWindows;
    switch (pe[4] | pe[5] << 8) {
        case 0x014C:
            return ModuleMachine::kX86;
        case 0x8664:
            return ModuleMachine::kX64;
        default:
            return ModuleMachine::kOther;
    }
}

std::string MachineMismatch(std::string_view name, ModuleMachine module, ModuleMachine program) {
    // Outside Windows a file without a PE header passes here whatever it holds, and dlopen judges
    // it.
    if (module == program) return {};
    const std::string file(name);
    if (module == ModuleMachine::kNotWindows) return file + " is not a Windows module";
    if (module == ModuleMachine::kOther) {
        return file + " is a Windows module for another processor; this program " +
               (program == ModuleMachine::kNotWindows ? std::string("loads native modules")
                                                      : std::string("is ") + Bits(program));
    }
    if (program == ModuleMachine::kNotWindows)
        return file + " is a " + Bits(module) + " Windows module; this program loads native modules";
    return file + " is a " + Bits(module) + " module; this program is " + Bits(program);
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::filesystem::path& file, std::string* error) {
    // The constructor is private, which rules out make_unique.
    std::unique_ptr<ModuleLibrary> lib(new ModuleLibrary);
    lib->file_ = file;
    const std::string name = file.string();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (error) *error = "cannot load module " + name + ": no such file";
        return nullptr;
    }
    // The system's own refusal of a module of the other architecture says only "bad format".
    const std::string mismatch = MachineMismatch(file.filename().string(), ReadModuleMachine(file));
    if (!mismatch.empty()) {
        if (error) *error = "cannot load module " + name + ": " + mismatch;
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
    // RTLD_NOW makes an unresolved function fail here instead of in the middle of a run;
    // RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded later.
    lib->handle_ = dlopen(openName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle_) {
        // Fetched once and kept, because reading the error also clears it.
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
    // A null handle can mean "search the whole process" to dlsym, which could find a symbol of
    // some other library.
    if (!handle_) return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

// Pointers got from entry() or Symbol() dangle after this, so the object must outlive their use.
ModuleLibrary::~ModuleLibrary() {
    if (!handle_) return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

}  // namespace host_core
