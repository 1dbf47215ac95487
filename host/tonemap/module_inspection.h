// Platform parts of tonemap's module commands: reading a module file's resources for --list, and the host
// window that owns the module's About box for --about.
#pragma once

#include <filesystem>
#include <string>

#include "host/core/host_session.h"
#include "host/tonemap/module_listing.h"

namespace tonemap {

// Reads the property list (and the terminology it points to) of a module file without running it, then
// resolves the entry point it names. False with a one-line message for a file that cannot be read, carries
// no property list, or is not a filter. A native module file carries no resources: natively this says so.
bool ReadModuleListing(const std::filesystem::path& file, ModuleListing& listing, std::string& error);

// Shows the module's About box, owned by a host window made for it (the window closes afterwards).
host_core::RunResult ShowModuleAbout(host_core::HostSession& session);

}  // namespace tonemap
