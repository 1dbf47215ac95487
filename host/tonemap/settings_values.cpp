/*
 * Converts the filter's settings between the forms a run meets: the parameter block, the
 * descriptor, JSON and text. SettingValues stands in the middle, one optional value per entry of
 * params::kSettings, so an index means the same setting in Settings(), in the value arrays and in
 * constants such as kGamma. ValuesOf checks keys and types of a descriptor, ClampToRanges checks
 * ranges; the formatting and storing functions check neither and read the variant with std::get.
 * An empty entry means "not given": it is skipped on output, and DefaultValues fills it before a
 * parameter block is written.
 */
#include "host/tonemap/settings_values.h"

#include <cmath>
#include <cstdio>
#include <istream>
#include <nlohmann/json.hpp>

#include "host/core/descriptor_json.h"
#include "params/descriptor_values.h"
#include "settings/xmp_settings.h"

namespace tonemap {
namespace {

using host_core::DescriptorValue;
using host_core::Key;

// Widening int32_t to double loses nothing, so both kinds can be compared with the same double
// limits. A value that is not an int32_t has to be a double, or std::get throws.
double AsDouble(const DescriptorValue& v) {
    return std::holds_alternative<int32_t>(v) ? double(std::get<int32_t>(v)) : std::get<double>(v);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references and
// pointers into it may be kept. The initialisation of a local static is safe when several threads
// make that first call.
const std::array<SettingOption, kSettingCount>& Settings() {
    static const std::array<SettingOption, kSettingCount> kOptions = [] {
        std::array<SettingOption, kSettingCount> out;
        for (int i = 0; i < kSettingCount; ++i) {
            const params::SettingInfo& s = params::kSettings[i];
            // Filled by position: the order here must follow the members of SettingOption. The
            // entry keeps a pointer into params::kSettings, not a copy.
            out[i] = {&s,
                      s.option,
                      s.terminologyName != nullptr ? s.terminologyName : host_core::KeyToString(s.key),
                      s.key,
                      params::DescriptorIsFloat(s),
                      params::DescriptorLow(s),
                      params::DescriptorHigh(s),
                      s.optionHelp};
        }
        return out;
    }();
    return kOptions;
}

// Keeps the order of params::kLightSmoothingChoices, which JoinedWords passes on to its text;
// RangeText reads its two ends from the same table.
const std::vector<std::string>& LightSmoothingWords() {
    static const std::vector<std::string> kWords = [] {
        std::vector<std::string> words;
        for (const params::SmoothingChoice& c : params::kLightSmoothingChoices) words.push_back(c.option);
        return words;
    }();
    return kWords;
}

// The whole word must match, case included: "High" gives nullopt, and so does a number such as
// "1".
std::optional<int32_t> LightSmoothingFromWord(const std::string& word) {
    for (const params::SmoothingChoice& c : params::kLightSmoothingChoices)
        if (word == c.option) return c.value;
    return std::nullopt;
}

std::string LightSmoothingWord(int32_t value) {
    const params::SmoothingChoice* choice = params::LightSmoothingChoice(value);
    return choice != nullptr ? choice->option : std::to_string(value);
}

std::string JoinedWords(const char* separator) {
    std::string text;
    // The text is empty only before the first word, so a separator stands between words and not at
    // either end.
    for (const std::string& word : LightSmoothingWords()) text += (text.empty() ? "" : separator) + word;
    return text;
}

// Only 16 is told apart; another depth gets the values for 32. The defaults pass through the
// parameter block and ValuesFromParameters, so they come out with the same conversion and types as
// values read from a real block.
SettingValues DefaultValues(int documentDepth) {
    ToneMappingParameters p{};
    params::SetDefaults(p, documentDepth == 16);
    return ValuesFromParameters(p, true);
}

void Overlay(SettingValues& base, const SettingValues& top) {
    for (int i = 0; i < kSettingCount; ++i)
        if (top[i]) base[i] = top[i];
}

// Walking by index is what gives the descriptor the module's key order, whatever order the values
// were set in.
host_core::Descriptor DescriptorOf(const SettingValues& values) {
    host_core::Descriptor d;
    for (int i = 0; i < kSettingCount; ++i)
        if (values[i]) d.Put(Settings()[i].key, *values[i]);
    return d;
}

// Adds to what `values` already holds: entries the descriptor does not name stay as they were.
// After a failure the entries before the bad one have already been stored, so the result is to be
// used only when this returns true.
bool ValuesOf(const host_core::Descriptor& descriptor, SettingValues& values, std::string& error) {
    for (const host_core::Descriptor::Entry& e : descriptor.entries()) {
        int index = -1;
        for (int i = 0; i < kSettingCount; ++i)
            if (Settings()[i].key == e.key) index = i;
        if (index < 0) {
            error = "unknown key '" + host_core::KeyToString(e.key) + "'";
            return false;
        }
        const SettingOption& s = Settings()[index];
        // Number kinds are not converted into each other: the integer 1 for gamma is refused with
        // "must be a float". Later std::get calls count on this.
        if (s.isFloat != std::holds_alternative<double>(e.value)) {
            error = std::string("'") + s.actionName + "' must be " + (s.isFloat ? "a float" : "an integer");
            return false;
        }
        values[index] = e.value;
    }
    return true;
}

// The index chooses the form: gamma 2.0 becomes "2.00", another float setting shows "2.000", and
// light smoothing becomes its word. snprintf cuts a very large double to the 63 characters that
// fit.
std::string FormatValue(int index, const DescriptorValue& value) {
    if (std::holds_alternative<int32_t>(value)) {
        const int32_t v = std::get<int32_t>(value);
        return index == kLightSmoothing ? LightSmoothingWord(v) : std::to_string(v);
    }
    char text[64];
    std::snprintf(text, sizeof text, index == kGamma ? "%.2f" : "%.3f", std::get<double>(value));
    return text;
}

// Takes the first and last smoothing choice as the ends, so that table has to run from low to
// high.
std::string RangeText(int index) {
    const SettingOption& s = Settings()[index];
    if (index == kLightSmoothing)
        return std::string(std::begin(params::kLightSmoothingChoices)->option) + ".." +
               std::rbegin(params::kLightSmoothingChoices)->option;
    if (s.isFloat) return FormatValue(index, s.low) + ".." + FormatValue(index, s.high);
    return std::to_string(int(s.low)) + ".." + std::to_string(int(s.high));
}

std::vector<std::string> ClampToRanges(SettingValues& values) {
    std::vector<std::string> out;
    const SettingValues defaults = DefaultValues(32);
    for (int i = 0; i < kSettingCount; ++i) {
        if (!values[i]) continue;
        const SettingOption& s = Settings()[i];
        const double v = AsDouble(*values[i]);
        // NaN fails both comparisons and so goes on to the branch for it below. The limits
        // themselves are allowed values.
        if (v >= s.low && v <= s.high) continue;
        // Written before the entry is replaced, as the note has to show the old value. Strength
        // 150 in 0..100: the note starts "strength 150", the limit is 100, the entry becomes the
        // integer 100 and the note ends "clamped to 100".
        std::string note = std::string(s.option) + " " + FormatValue(i, *values[i]);
        if (std::isnan(v)) {
            values[i] = defaults[i];
            note += " is not a number; the default " + FormatValue(i, *values[i]) + " is used";
        } else {
            const double limit = v < s.low ? s.low : s.high;
            // The entry keeps its variant type. A double stored for an integer setting would make
            // the std::get<int32_t> in SettingsJson or ParametersFromValues throw.
            if (s.isFloat)
                values[i] = limit;
            else
                values[i] = static_cast<int32_t>(limit);
            note += " is outside " + RangeText(i) + "; clamped to " + FormatValue(i, *values[i]);
        }
        out.push_back(note);
    }
    return out;
}

// The ordered JSON type keeps the table's order in the text; with no entry set the result is {}.
// The two special cases come before the general ones because both are stored as int32_t but shown
// as a word and as true or false.
nlohmann::ordered_json SettingsJson(const SettingValues& values) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (int i = 0; i < kSettingCount; ++i) {
        if (!values[i]) continue;
        const char* name = Settings()[i].option;
        const DescriptorValue& v = *values[i];
        if (i == kLightSmoothing)
            json[name] = LightSmoothingWord(std::get<int32_t>(v));
        else if (i == kWrap360)
            json[name] = std::get<int32_t>(v) != 0;
        else if (std::holds_alternative<double>(v))
            json[name] = std::get<double>(v);
        else
            json[name] = std::get<int32_t>(v);
    }
    return json;
}

// Without `withWrap` the flag's entry stays empty, so laying the result over other values with
// Overlay keeps the flag they had.
SettingValues ValuesFromParameters(const ToneMappingParameters& p, bool withWrap) {
    SettingValues v;
    for (int i = 0; i < kSettingCount; ++i) {
        const params::SettingInfo& s = params::kSettings[i];
        if (s.descriptor == params::DescriptorForm::kFlag && !withWrap) continue;
        if (params::DescriptorIsFloat(s))
            v[i] = params::FloatToDescriptor(s, params::Stored(p, s));
        else
            v[i] = params::IntegerToDescriptor(s, params::Stored(p, s));
    }
    return v;
}

ToneMappingParameters ParametersFromValues(const SettingValues& complete) {
    // Laying the given values over a full set of defaults makes each dereference below valid, even
    // when `complete` has gaps. The gaps take the values for depth 32.
    SettingValues v = DefaultValues(32);
    Overlay(v, complete);
    ToneMappingParameters p{};
    for (int i = 0; i < kSettingCount; ++i) {
        const params::SettingInfo& s = params::kSettings[i];
        if (params::DescriptorIsFloat(s)) {
            // As the module reads them; a value without a conversion (NaN, gamma <= 0) gives 0 and gamma 50.
            int32_t field = s.descriptor == params::DescriptorForm::kGamma ? s.defaultFloat : 0;
            params::FloatFromDescriptor(s, std::get<double>(*v[i]), field);
            params::Store(p, s, field);
        } else {
            params::Store(p, s, params::IntegerFromDescriptor(s, std::get<int32_t>(*v[i])));
        }
    }
    return p;
}

// A positive result is success. Zero and codes not named here end in the last text, "the file
// holds no settings".
std::string PresetLoadMessage(int result) {
    if (result > 0) return "";
    if (result == kXmpErrorNoNamespace) return "XMP file does not contain Tone Mapping settings.";
    const char* detail = result == kXmpErrorOpen     ? "the file cannot be opened"
                         : result == kXmpErrorRead   ? "a line cannot be read"
                         : result == kXmpErrorMethod ? "the settings are for another tone-mapping method"
                                                     : "the file holds no settings";
    return std::string("Error found when loading XMP file. (") + detail + ")";
}

// The namer here and the resolver in DescriptorFromAction look up the same table in opposite
// directions, so a recorded action can be read back by its names.
nlohmann::json ActionJson(const host_core::Descriptor& descriptor) {
    const host_core::KeyNamer namer = [](DescriptorKey key) -> std::string {
        for (const SettingOption& s : Settings())
            if (s.key == key) return s.actionName;
        return "";
    };
    return nlohmann::json{{"filter", "Tone Mapping"},
                          {"descriptor", host_core::DescriptorToJson(descriptor, namer)}};
}

bool DescriptorFromAction(const nlohmann::json& json, host_core::Descriptor& descriptor, std::string& error) {
    // Compared as JSON values: a "filter" of another type is another file, not an exception.
    if (!json.is_object() || !json.contains("descriptor") || !json.contains("filter") ||
        json["filter"] != "Tone Mapping") {
        error = "not a Tone Mapping action (expected {\"filter\": \"Tone Mapping\", \"descriptor\": [...]})";
        return false;
    }
    const host_core::KeyResolver resolver = [](const std::string& name) -> std::optional<DescriptorKey> {
        for (const SettingOption& s : Settings())
            if (name == s.actionName) return s.key;
        return std::nullopt;
    };
    try {
        // A wrong structure inside the list arrives as an exception and leaves here as a plain
        // message.
        descriptor = host_core::DescriptorFromJson(json.at("descriptor"), resolver);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    // The values are thrown away: the call only refuses unknown keys and wrong types. Ranges are
    // not checked here, and `descriptor` has been overwritten even when this check fails.
    SettingValues values;
    return ValuesOf(descriptor, values, error);
}

std::string SettingsText(const SettingValues& values) {
    return SettingsJson(values).dump();
}

std::string PrintedSettings(const SettingValues& values, const std::optional<std::string>& input) {
    // An input that is present but empty still prints "input": "". The name must be UTF-8, since
    // dump() throws on other bytes.
    if (input) return nlohmann::ordered_json{{"input", *input}, {"settings", SettingsJson(values)}}.dump();
    return nlohmann::ordered_json{{"settings", SettingsJson(values)}}.dump();
}

std::string ActionText(const host_core::Descriptor& descriptor) {
    return ActionJson(descriptor).dump(2);
}

bool ReadAction(std::istream& in, host_core::Descriptor& descriptor, std::string& error) {
    // The last argument turns parse exceptions off; bad text comes back as a discarded value
    // instead.
    const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded()) {
        error = "not valid JSON";
        return false;
    }
    return DescriptorFromAction(json, descriptor, error);
}

}  // namespace tonemap
