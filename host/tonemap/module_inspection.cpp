/*
 * Builds a ModuleListing in stages, each of which can end the read with an error: machine check,
 * data-only load, copying the resources out, parsing them and checking the kind. Only a module
 * that passes all of them is loaded as code, to look up its entry point. Trouble with the
 * terminology is recorded in the listing and doesn't fail the read. The About path is separate: it
 * makes a temporary window, hands it to the session and destroys it afterwards. Without Windows,
 * the listing is refused and the session gets a null window.
 */
#include "host/tonemap/module_inspection.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <span>
#include <vector>

#include "host/core/module_loader.h"
#include "resources/resource_ids.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace tonemap {

#ifdef _WIN32
namespace {

// The bytes are copied, so the result outlives FreeLibrary on the module. A resource that is
// missing, can't be loaded or has size zero gives an empty vector in each case, and callers test
// only for that.
std::vector<uint8_t> ResourceBytes(HMODULE module, LPCSTR type, int id) {
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const DWORD size = SizeofResource(module, found);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr || size == 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// Default handling is enough here. Destroying the window posts no quit message, so the thread's
// message queue stays usable.
LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcW(window, message, w, l);
}

}  // namespace

// The listing is reset first, so nothing from an earlier call survives. `error` is set only when
// the result is false, and `info` is filled only once the kind has been accepted.
bool ReadModuleListing(const fs::path& file, ModuleListing& listing, std::string& error) {
    listing = ModuleListing{};
    listing.moduleFile = utf8::FromPath(file);
    std::string name = "'";  // built piecewise: GCC 12 warns falsely on "'" + string + "'"
    name += utf8::FromPath(file);
    name += '\'';
    // A host of one architecture never offers a module of the other, whatever its resources say.
    const std::string mismatch =
        host_core::MachineMismatch(utf8::FromPath(file.filename()), host_core::ReadModuleMachine(file));
    if (!mismatch.empty()) {
        error = "cannot list module " + name + ": " + mismatch;
        return false;
    }
    // As data first: nothing of the module runs before its property list says it is a filter.
    HMODULE data = LoadLibraryExW(file.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (data == nullptr) {
        error = "cannot read module " + name + " (error " + std::to_string(GetLastError()) +
                "); check the name and that it is a Windows module";
        return false;
    }
    // Parsing has to happen while the module is still mapped, because the property list supplies
    // the id of the terminology resource to fetch next.
    const std::vector<uint8_t> pipl = ResourceBytes(data, TM_PROPERTY_LIST_TYPE, TM_PROPERTY_LIST_ID);
    std::string why;
    std::optional<PiplInfo> info;
    if (!pipl.empty()) info = ParsePropertyList(pipl, &why);
    std::vector<uint8_t> aete;
    if (info && info->terminology)
        aete = ResourceBytes(data, TM_TERMINOLOGY_TYPE, info->terminology->resourceId);
    // Both resources are copies by now, so this one release covers every return below.
    FreeLibrary(data);
    // Tested before `info`, which is also unset when there were no bytes. The other order would
    // report a malformed list with an empty reason.
    if (pipl.empty()) {
        error = "module " + name + " has no property list (resource " + std::to_string(TM_PROPERTY_LIST_ID) +
                "); it is not a filter module";
        return false;
    }
    if (!info) {
        error = "module " + name + " has a malformed property list: " + why;
        return false;
    }
    if (info->kind != "8BFM") {
        error = "module " + name + " is of kind '" + info->kind + "', not a filter (8BFM)";
        return false;
    }
    // No failure is returned from here on; later problems only show up in the listing's own
    // fields.
    listing.info = *info;
    if (info->terminology) {
        if (aete.empty()) {
            listing.terminologyProblem =
                "the terminology resource " + std::to_string(info->terminology->resourceId) + " is missing";
        } else {
            listing.terminology = ParseTerminology(aete, &why);
            if (!listing.terminology) listing.terminologyProblem = "malformed terminology: " + why;
        }
    }
    // An empty name means the list has no entry for this architecture, and the module is then
    // never loaded as code.
    const std::string entryPoint = EntryPointFor(*info, listing.hostArch);
    if (!entryPoint.empty()) {
        // Unlike the data load, this runs the module's DllMain and brings in its dependencies. If
        // it fails, entryPointFound stays false and the read still succeeds.
        HMODULE code = LoadLibraryW(file.wstring().c_str());
        if (code != nullptr) {
            listing.entryPointFound = GetProcAddress(code, entryPoint.c_str()) != nullptr;
            FreeLibrary(code);
        }
    }
    return true;
}

host_core::RunResult ShowModuleAbout(host_core::HostSession& session) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = HostWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // Windows expects a system colour used as a class brush to be given as its index plus one.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    windowClass.lpszClassName = L"TonemapHostWindow";
    // The result is ignored: on a second call the class already exists, and the window can be
    // created from it.
    RegisterClassW(&windowClass);
    // A visible host window in the middle of the screen, as the editor's main window would be.
    const int width = 800, height = 600;
    // On a 1920 x 1080 screen this gives left 560 and top 240.
    const int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
              top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"tonemap", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  left, top, width, height, nullptr, nullptr, instance, nullptr);
    // Paints at once, since no message loop runs here before the box opens.
    if (window != nullptr) UpdateWindow(window);
    // If the window couldn't be created, the call goes ahead with a null owner. The window must
    // outlive this call, so it is destroyed only afterwards.
    host_core::RunResult result = session.About(window);
    if (window != nullptr) DestroyWindow(window);
    return result;
}

#else

bool ReadModuleListing(const fs::path& file, ModuleListing& listing, std::string& error) {
    listing = ModuleListing{};
    error = "module '" + file.string() +
            "' carries no resources: a native module has no property list to list; --list reads the Windows "
            "module ToneMapping.8bf with the Windows build of tonemap";
    return false;
}

host_core::RunResult ShowModuleAbout(host_core::HostSession& session) {
    // No windows here: the native module writes the box's texts to standard error.
    return session.About(nullptr);
}

#endif

}  // namespace tonemap
