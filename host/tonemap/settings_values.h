// The filter's settings as tonemap handles them: the values the dialog shows, which are also the values of
// the scripting descriptor, one entry per descriptor key in the module's order. Presets (XMP settings files)
// and actions (recorded descriptors as JSON) are converted to and from these.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/core/descriptor.h"
#include "params/parameter_block.h"
#include "params/settings_table.h"

namespace tonemap {

// A setting as tonemap offers it, derived from the shared table.
struct SettingOption {
    const params::SettingInfo* info;
    const char* option;      // command-line name without dashes: "strength"
    std::string actionName;  // name in action files: the terminology name where there is one, else the key
    DescriptorKey key;
    bool isFloat;
    double low, high;  // the range the dialog offers, in shown values
    const char* help;
};

constexpr int kSettingCount = static_cast<int>(params::kSettingCount);
// The entries tonemap treats apart, found in the table by key (a key the table lacks stops the build).
inline constexpr int kStrength = params::IndexOf(&ToneMappingParameters::strength);
inline constexpr int kSaturation = params::IndexOf(&ToneMappingParameters::colorSaturation);
inline constexpr int kLuminosity = params::IndexOf(&ToneMappingParameters::luminosity);
inline constexpr int kLightSmoothing = params::IndexOf(&ToneMappingParameters::lightSmoothing);
inline constexpr int kWhiteClip = params::IndexOf(&ToneMappingParameters::whitePoint);
inline constexpr int kGamma = params::IndexOf(&ToneMappingParameters::gamma);
inline constexpr int kWrap360 = params::IndexOfKey(params::FourChar("W360"));
// In the table's order, which is the module's key order.
const std::array<SettingOption, kSettingCount>& Settings();

// Light smoothing as words: "very-low" -2 .. "very-high" 2.
const std::vector<std::string>& LightSmoothingWords();
std::optional<int32_t> LightSmoothingFromWord(const std::string& word);
std::string LightSmoothingWord(int32_t value);  // the number itself outside -2..2
// The words, low to high, between `separator`s: "very-low, low, medium, high, very-high".
std::string JoinedWords(const char* separator);

// A partial set of values; entries left empty are not handed to the module.
using SettingValues = std::array<std::optional<host_core::DescriptorValue>, kSettingCount>;

// The module's first-run values for a document of that depth (16 or 32), every entry set.
SettingValues DefaultValues(int documentDepth);
// Later layers replace earlier ones, entry by entry.
void Overlay(SettingValues& base, const SettingValues& top);
// The descriptor of the set entries, in the module's key order.
host_core::Descriptor DescriptorOf(const SettingValues& values);
// The values of a descriptor's known keys; false and a message for a key tonemap does not know or a value of
// the wrong type.
bool ValuesOf(const host_core::Descriptor& descriptor, SettingValues& values, std::string& error);

// Limits each set value to the dialog's range (a value that is not a number takes the default) and
// returns "strength 150 is outside 0..100; clamped to 100" for each one changed (empty when none).
std::vector<std::string> ClampToRanges(SettingValues& values);
std::string FormatValue(int index, const host_core::DescriptorValue& value);
// "0..100", "0.50..2.00", "very-low..very-high".
std::string RangeText(int index);

// The fifteen adjustable fields (and the flag) as shown values, and back as the module converts them.
SettingValues ValuesFromParameters(const ToneMappingParameters& p, bool withWrap);
ToneMappingParameters ParametersFromValues(const SettingValues& complete);

// The settings as a JSON object keyed by the command-line names, values as the options take them
// ("light-smoothing": "high", "wrap360": false); entries left empty are left out.
nlohmann::ordered_json SettingsJson(const SettingValues& values);
// The same as one line of text; with an input, the line {"input": name, "settings": {...}} that
// --print-settings prints per image, without one {"settings": {...}}.
std::string SettingsText(const SettingValues& values);
std::string PrintedSettings(const SettingValues& values, const std::optional<std::string>& input);

// Presets: LoadSettingsFile's result codes as a one-line message ("" for success).
std::string PresetLoadMessage(int result);

// Actions: {"filter": "Tone Mapping", "descriptor": [entries]} with keys named as in Settings().
nlohmann::json ActionJson(const host_core::Descriptor& descriptor);
bool DescriptorFromAction(const nlohmann::json& json, host_core::Descriptor& descriptor, std::string& error);
// An action file as text (indented as --record writes it), and read back: false with the reason ("not valid
// JSON" or what DescriptorFromAction says) in `error`.
std::string ActionText(const host_core::Descriptor& descriptor);
bool ReadAction(std::istream& in, host_core::Descriptor& descriptor, std::string& error);

}  // namespace tonemap
