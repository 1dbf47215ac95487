// The module's property list (PiPL) and scripting terminology (AETE): the one place where their content is
// written down. The bytes built here are what the Windows module carries (through the generated resource
// script plugin_properties.rc) and what the host's parser is tested on.
//
// Layout, as the host reads these resources on Windows: every integer is little-endian, a four-character
// code is stored as the little-endian 32-bit integer whose most significant byte is its first character (so
// "8BIM" appears as the bytes "MIB8"), a Pascal string is a length byte followed by its characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "resources/code_entry.h"

// One labelled run of resource bytes (a header, one property, one parameter...): the resource script shows
// one such run per line.
struct ResourceSegment {
    std::string label;
    std::vector<uint8_t> bytes;
};

// The list of the module built for `arch`: the same but for its code property.
std::vector<ResourceSegment> PropertyListSegments(ModuleArch arch);
std::vector<ResourceSegment> TerminologySegments();

// The concatenated segments: the resource data as stored in the module.
std::vector<uint8_t> BuildPropertyList(ModuleArch arch);
std::vector<uint8_t> BuildTerminology();

// The text of resources/plugin_properties.rc, the resource script that carries both resources (the property
// list of either architecture, chosen by the resource compiler's target).
std::string PropertyResourceScript();
