/*
 * Turns a filled ModuleListing into the printed report, appending line by line to one string and
 * reading no file itself. Optional properties either drop their line or print a fallback such as
 * "(none)". The documents table runs a fixed set of modes through the parser's own enable and
 * mode-bit checks. The scripting part comes last, because a listing without terminology ends early
 * with the reason.
 */
#include "host/tonemap/module_listing.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace tonemap {

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// order here is the order of the printed table.
const std::vector<ListedDocument>& ListedDocuments() {
    static const std::vector<ListedDocument> kDocuments = {
        {"BitmapMode", 0, 1},      {"GrayScaleMode", 1, 8},    {"IndexedMode", 2, 8},
        {"RGBMode", 3, 8},         {"CMYKMode", 4, 8},         {"HSLMode", 5, 8},
        {"HSBMode", 6, 8},         {"MultichannelMode", 7, 8}, {"DuotoneMode", 8, 8},
        {"LabMode", 9, 8},         {"Gray16Mode", 10, 16},     {"RGB48Mode", 11, 16},
        {"Lab48Mode", 12, 16},     {"CMYK64Mode", 13, 16},     {"DeepMultichannelMode", 14, 16},
        {"Duotone16Mode", 15, 16}, {"RGB96Mode", 16, 32},      {"Gray32Mode", 17, 32},
    };
    return kDocuments;
}

namespace {

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
    // Longer text is cut at 1023 bytes. The newline is added after formatting, so even a cut line
    // ends properly.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return std::string(text) + "\n";
}

}  // namespace

std::string FormatModuleListing(const ModuleListing& listing) {
    const PiplInfo& info = listing.info;
    std::string out;
    out += Line("module: %s", listing.moduleFile.c_str());
    out += Line("kind: %s%s", info.kind.empty() ? "(none)" : info.kind.c_str(),
                info.kind == "8BFM" ? " (filter)" : " (not a filter)");
    out += Line("filter: %s > %s", info.category.c_str(), info.name.c_str());
    std::string entries;
    for (const PiplCodeEntry& e : info.codeEntries)
        entries += (entries.empty() ? "" : ", ") + e.key + " -> " + e.entryPoint;
    out += Line("code entries: %s", entries.empty() ? "(none)" : entries.c_str());
    // The same call with the same architecture as in ReadModuleListing, so entryPointFound refers
    // to the name printed here.
    const std::string entryPoint = EntryPointFor(info, listing.hostArch);
    const std::string key(CodePropertyKey(listing.hostArch));
    // The empty name is tested first, because entryPointFound is false in that case too and would
    // read as "not exported".
    out += Line("entry point of this %s host (%s): %s (%s)", std::string(ArchName(listing.hostArch)).c_str(),
                key.c_str(), entryPoint.empty() ? "(none)" : entryPoint.c_str(),
                entryPoint.empty()        ? "the list names none for this architecture"
                : listing.entryPointFound ? "exported"
                                          : "not exported");
    // Major version in the high 16 bits, minor in the low 16: 0x00040005 prints as 4.5.
    if (info.interfaceVersion)
        out += Line("interface version: %u.%u", unsigned(*info.interfaceVersion >> 16),
                    unsigned(*info.interfaceVersion & 0xFFFFu));
    if (info.enableExpression) out += Line("enabled when: %s", info.enableExpression->c_str());
    if (info.modeBits) out += Line("mode bits: 0x%04X", unsigned(*info.modeBits));
    out += "documents (mode, depth, offered, mode bit):\n";
    for (const ListedDocument& d : ListedDocuments()) {
        // The overall answer for this mode and depth. The last column shows the mode bit alone, so
        // the two can differ when an enable expression decides.
        const bool offered = FilterEnabledFor(info, {d.mode, d.depth});
        // The first test also guards the dereference in the second. RGB96Mode, mode 16, prints "-"
        // even when mode bits are present, while RGBMode, mode 3, gets a yes or no.
        const char* bit = !info.modeBits || d.mode > 15           ? "-"
                          : ModeBitsAllow(*info.modeBits, d.mode) ? "yes"
                                                                  : "no";
        // The name column is 21 wide because the longest name, DeepMultichannelMode, has 20
        // characters.
        out += Line("  %-21s %2d-bit  %-3s  %s", d.modeName, int(d.depth), offered ? "yes" : "no", bit);
    }
    // Both dimensions must be present; a list that gives only one prints "none".
    if (info.maxWidth && info.maxHeight)
        out += Line("size limit: %d x %d pixels (width x height)", int(*info.maxWidth), int(*info.maxHeight));
    else
        out += "size limit: none\n";
    if (info.terminology) {
        const PiplTerminologyRef& t = *info.terminology;
        out += Line("scripting: resource %d, class '%s', event '%s', key %s", int(t.resourceId),
                    t.classId.c_str(), t.eventId.c_str(), t.uniqueString.c_str());
    }
    // An empty problem text means the property list referred to no terminology; otherwise the text
    // says what went wrong. Returning here also protects the loop below, which dereferences the
    // terminology.
    if (!listing.terminology) {
        out +=
            Line("scripting parameters: none (%s)",
                 listing.terminologyProblem.empty() ? "no terminology" : listing.terminologyProblem.c_str());
        return out;
    }
    for (const TerminologySuite& suite : listing.terminology->suites) {
        for (const TerminologyEvent& event : suite.events) {
            // An event without parameters still gets this heading, with a count of 0 and no lines
            // under it.
            out += Line("scripting event: \"%s\" of suite \"%s\" (%d parameters):", event.name.c_str(),
                        suite.name.c_str(), int(event.parameters.size()));
            for (const TerminologyParameter& p : event.parameters)
                out += Line("  %-16s '%s'  %s  %s", p.name.c_str(), p.key.c_str(), p.type.c_str(),
                            p.description.c_str());
        }
    }
    return out;
}

}  // namespace tonemap
