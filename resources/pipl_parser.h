// The host's reader of a module's property list (PiPL) and scripting terminology (AETE), in the Windows
// layout that plugin_properties.h describes, and the checks the host makes with them before it offers the
// filter: the enable expression, the supported-mode bits and the size limit. Portable: it reads bytes,
// however the host found them (FindResource on Windows, the bytes themselves in tests).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resources/code_entry.h"

// One property as stored: four-character codes in reading order ("8BIM", "kind"), data with its padding.
struct PiplProperty {
    std::string vendor;
    std::string key;
    int32_t id = 0;
    std::vector<uint8_t> data;
};

// The "hstm" property: where the scripting terminology is and under which unique string it is registered.
struct PiplTerminologyRef {
    int32_t version = 0;
    std::string classId;
    std::string eventId;
    int16_t resourceId = 0;
    std::string uniqueString;
};

// A code property: the entry point of the module built for one architecture ("wx86", "8664").
struct PiplCodeEntry {
    std::string key;
    std::string entryPoint;
};

struct PiplFilterCase {
    uint8_t input = 0;
    uint8_t output = 0;
    uint8_t flags = 0;
    uint8_t reserved = 0;
};

struct PiplInfo {
    int32_t version = 0;
    std::vector<PiplProperty> properties;  // every property, in stored order

    // The "8BIM" properties the host interprets; empty or absent when the list lacks them.
    std::string kind;                          // "8BFM" for a filter
    std::string name;                          // the menu item
    std::string category;                      // the submenu
    std::vector<PiplCodeEntry> codeEntries;    // in stored order
    std::optional<uint32_t> interfaceVersion;  // major in the high half, minor in the low half
    std::optional<uint16_t> modeBits;          // bit (15 - mode) for each supported mode
    std::optional<PiplTerminologyRef> terminology;
    std::optional<std::string> enableExpression;
    std::optional<int32_t> maxHeight;  // "ms32"
    std::optional<int32_t> maxWidth;
    std::optional<std::vector<uint8_t>> layerFlags;  // "flly", as stored
    std::vector<PiplFilterCase> filterCases;         // "fici"
};

// Reads a property list; nullopt (with a reason in *error) for a malformed one.
std::optional<PiplInfo> ParsePropertyList(std::span<const uint8_t> bytes, std::string* error = nullptr);

// The entry point a host of `arch` calls: what the list's code property of that architecture names, empty
// when it has none.
std::string EntryPointFor(const PiplInfo& info, ModuleArch arch);

// The document the host is about to filter: its image mode (0 bitmap ... 3 RGB ... 17 32-bit grayscale)
// and its bits per sample.
struct DocumentTraits {
    int32_t mode = 0;
    int32_t depth = 0;
};

// Evaluates an enable expression: `in (x, a, b, ...)`, ||, &&, ==, !=, <, <=, >, >=, !, parentheses,
// integers, true, false, PSHOP_ImageMode, PSHOP_ImageDepth and the mode names (RGBMode, RGB48Mode...), with
// the usual precedence (|| lowest, then &&, comparisons, !). nullopt for a syntax error or an unknown name.
std::optional<bool> EvaluateEnableExpression(std::string_view expression, const DocumentTraits& document,
                                             std::string* error = nullptr);

// Whether the supported-mode bits include `mode` (only modes 0..15 have a bit).
bool ModeBitsAllow(uint16_t modeBits, int32_t mode);

// Whether the host offers the filter for the document: the enable expression decides when the list has one
// (a malformed expression disables the filter), else the mode bits, else the filter is always offered.
bool FilterEnabledFor(const PiplInfo& info, const DocumentTraits& document);

// Whether a width x height filter area is within the list's size limit (no limit: always).
bool FitsSizeLimit(const PiplInfo& info, int64_t width, int64_t height);

// The scripting terminology.
struct TerminologyParameter {
    std::string name;
    std::string key;
    std::string type;
    std::string description;
    uint16_t flags = 0;
};

struct TerminologyEvent {
    std::string name;
    std::string description;
    std::string classId;
    std::string eventId;
    std::string replyType;
    std::string replyDescription;
    uint16_t replyFlags = 0;
    std::string directType;
    std::string directDescription;
    uint16_t directFlags = 0;
    std::vector<TerminologyParameter> parameters;
};

struct TerminologySuite {
    std::string name;
    std::string description;
    std::string id;
    uint16_t level = 0;
    uint16_t version = 0;
    std::vector<TerminologyEvent> events;
};

struct Terminology {
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint16_t language = 0;
    uint16_t script = 0;
    std::vector<TerminologySuite> suites;
};

// Reads a terminology resource; nullopt (with a reason) for a malformed one. Suites that declare classes,
// comparison operators or enumerations are refused: modules of this kind have none and the host names only
// events and their parameters.
std::optional<Terminology> ParseTerminology(std::span<const uint8_t> bytes, std::string* error = nullptr);
