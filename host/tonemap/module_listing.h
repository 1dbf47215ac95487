// The text of `tonemap --list MODULE`: what the host learns from a module's property list and scripting
// terminology before it offers the filter (portable: it formats what the parser read, however the bytes
// were found).
#pragma once

#include <optional>
#include <string>

#include "resources/pipl_parser.h"

namespace tonemap {

// One document kind the listing evaluates the filter for: an image mode and its usual depth.
struct ListedDocument {
    const char* modeName;  // as the enable expression names it: "RGBMode"
    int32_t mode;
    int32_t depth;
};
// Every image mode, with the depth its documents have (1 bit for bitmaps, 8, 16 or 32).
const std::vector<ListedDocument>& ListedDocuments();

struct ModuleListing {
    std::string moduleFile;
    PiplInfo info;
    ModuleArch hostArch = kThisArch;  // the host's architecture, whose code property it uses
    bool entryPointFound = false;     // the name that property gives is exported by the module
    std::optional<Terminology> terminology;
    std::string terminologyProblem;  // why there is no terminology, when there is none
};

// Lines of text, ending in a newline. The code properties take two lines: every one the list carries
// ("code entries: wx86 -> PluginMain", comma-separated) and the one this host calls ("entry point of this
// 64-bit host (8664): PluginMain (exported)"). The documents table has one line per ListedDocuments() entry:
//   "  <modeName> <depth>-bit <offered> <modeBit>" with offered "yes"/"no" (the enable expression, or the
// mode bits without one) and modeBit "yes"/"no"/"-" (no bit for modes above 15).
std::string FormatModuleListing(const ModuleListing& listing);

}  // namespace tonemap
