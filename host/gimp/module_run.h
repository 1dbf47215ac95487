// The module as the GIMP plug-in runs it: loaded from beside the plug-in's program, run on a document with
// the settings as the scripting descriptor of a replayed step (the plug-in's own dialog chose them), with
// the module's messages caught so that GIMP can show them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "host/core/host_session.h"
#include "host/gimp/plugin_settings.h"

namespace gimp {

// Where the module file is looked for: $TONEMAP_MODULE, else ToneMapping.so in `folder` (by default this
// program's folder).
std::filesystem::path ModuleFile(const std::filesystem::path& folder = {});

// Loads that module; null and a message naming the file and what to do.
std::unique_ptr<host_core::HostSession> LoadModule(std::string& error,
                                                   const std::filesystem::path& folder = {});

struct FilterOutcome {
    bool ok = false;
    bool cancelled = false;
    std::string message;  // why not, as the user should read it
};

// Runs the filter on `document` with `values` (complete). What the module writes on standard error during
// the run (its refusal of 8-bit documents) becomes the message; `area` names the document in messages
// ("the image", "the selection").
FilterOutcome RunFilter(host_core::HostSession& session, host_core::Document& document,
                        const SettingValues& values, const std::string& area);

// The text a GIMP user reads for the module's refusal of an 8-bit image: its own words and where to change
// the precision.
std::string LowPrecisionMessage(const std::string& moduleText);

}  // namespace gimp
