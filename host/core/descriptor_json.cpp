/*
 * Converts descriptors to and from a JSON array, one object per entry, keeping their order. In
 * both directions the caller's naming function is asked first and the standard key text is the
 * fallback. Reading checks each entry completely before storing it and throws at the first bad
 * one, so no partly filled descriptor is returned.
 */
#include "host/core/descriptor_json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace host_core {

namespace {

// The library would write a non-finite number as null, which could not be read back, so these
// become strings.
nlohmann::json FloatToJson(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return v;
}

// Entries are counted from 1 in messages, so index 0 reads "descriptor entry 1". Since this never
// returns, code after a call can rely on the check that guards it.
[[noreturn]] void Fail(size_t index, const std::string& what) {
    throw DescriptorJsonError("descriptor entry " + std::to_string(index + 1) + ": " + what);
}

}  // namespace

nlohmann::json DescriptorToJson(const Descriptor& descriptor, const KeyNamer& namer) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : descriptor.entries()) {
        std::string name = namer ? namer(e.key) : std::string();
        if (name.empty()) name = KeyToString(e.key);
        nlohmann::json entry = nlohmann::json::object();
        entry["key"] = name;
        if (const int32_t* i = std::get_if<int32_t>(&e.value)) {
            entry["type"] = "integer";
            entry["value"] = *i;
        } else {
            entry["type"] = "float";
            entry["value"] = FloatToJson(std::get<double>(e.value));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Descriptor DescriptorFromJson(const nlohmann::json& json, const KeyResolver& resolver) {
    if (!json.is_array()) throw DescriptorJsonError("a descriptor must be a JSON array of entries");
    Descriptor d;
    for (size_t i = 0; i < json.size(); ++i) {
        const nlohmann::json& entry = json[i];
        if (!entry.is_object()) Fail(i, "not an object");
        const auto keyIt = entry.find("key");
        const auto typeIt = entry.find("type");
        const auto valueIt = entry.find("value");
        if (keyIt == entry.end() || !keyIt->is_string()) Fail(i, "\"key\" must be a string");
        if (typeIt == entry.end() || !typeIt->is_string())
            Fail(i, "\"type\" must be \"integer\" or \"float\"");
        if (valueIt == entry.end()) Fail(i, "\"value\" is missing");
        const std::string name = keyIt->get<std::string>();
        std::optional<DescriptorKey> key = resolver ? resolver(name) : std::nullopt;
        if (!key) key = KeyFromString(name);
        if (!key) Fail(i, "unknown key \"" + name + "\"");
        // Compared after resolving, so two different names for the same key are caught as well.
        if (d.Has(*key)) Fail(i, "key \"" + name + "\" appears twice");
        const std::string type = typeIt->get<std::string>();
        if (type == "integer") {
            // A number written with a fraction is refused even when it is whole: 70 passes, 70.0
            // does not.
            if (!valueIt->is_number_integer()) Fail(i, "\"value\" of \"" + name + "\" must be an integer");
            // Read as 64 bits first so that an out-of-range number is refused, not wrapped.
            const bool isUnsigned = valueIt->is_number_unsigned();
            // An unsigned value above the int64_t range would turn negative in the cast: 2^64 - 1
            // would become -1 and pass the range check. Capping it at 2^40 keeps it positive and
            // still far outside 32 bits.
            const int64_t v =
                isUnsigned
                    ? static_cast<int64_t>(std::min<uint64_t>(valueIt->get<uint64_t>(), uint64_t{1} << 40))
                    : valueIt->get<int64_t>();
            if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
                Fail(i, "\"value\" of \"" + name + "\" is outside the 32-bit integer range");
            d.PutInteger(*key, static_cast<int32_t>(v));
        } else if (type == "float") {
            double v;
            // Whole numbers are accepted for floats, so 1 is read as 1.0.
            if (valueIt->is_number()) {
                v = valueIt->get<double>();
            } else if (valueIt->is_string() && *valueIt == "nan") {
                v = std::numeric_limits<double>::quiet_NaN();
            } else if (valueIt->is_string() && *valueIt == "inf") {
                v = std::numeric_limits<double>::infinity();
            } else if (valueIt->is_string() && *valueIt == "-inf") {
                v = -std::numeric_limits<double>::infinity();
            } else {
                Fail(i, "\"value\" of \"" + name + "\" must be a number");
            }
            d.PutFloat(*key, v);
        } else {
            Fail(i, "\"type\" must be \"integer\" or \"float\", not \"" + type + "\"");
        }
    }
    return d;
}

}  // namespace host_core
