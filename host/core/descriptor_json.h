// Descriptors as JSON, for the registry's state file and for recorded actions.
//
// A descriptor is an array of entries in its key order:
//   [{"key": "srgh", "type": "integer", "value": 70},
//    {"key": "WCli", "type": "float", "value": 0.25}]
// Floats keep every bit (shortest round-trip form); NaN and the infinities, which JSON has no numbers for,
// are the strings "nan", "inf" and "-inf". A key is its four characters, or "0x" and eight hex digits
// (KeyToString). Callers may name keys their own way (a command line's parameter names) with a namer and
// a resolver.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/core/descriptor.h"

namespace host_core {

// Turns a key into the text written for it; returning an empty string falls back to KeyToString.
using KeyNamer = std::function<std::string(DescriptorKey)>;
// Turns a text into a key; nullopt falls back to KeyFromString.
using KeyResolver = std::function<std::optional<DescriptorKey>(const std::string&)>;

class DescriptorJsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

nlohmann::json DescriptorToJson(const Descriptor& descriptor, const KeyNamer& namer = {});
// Throws DescriptorJsonError naming the first bad entry and what is wrong with it.
Descriptor DescriptorFromJson(const nlohmann::json& json, const KeyResolver& resolver = {});

}  // namespace host_core
