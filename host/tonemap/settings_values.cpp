#include "host/tonemap/settings_values.h"

#include <cstdio>

#include "host/descriptor_json.h"
#include "plugin/defaults.h"
#include "params/descriptor_values.h"
#include "settings/xmp_settings.h"

namespace tonemap {
namespace {

using tmhost::DescriptorValue;
using tmhost::Key;

double AsDouble(const DescriptorValue& v) {
    return std::holds_alternative<int32_t>(v) ? double(std::get<int32_t>(v)) : std::get<double>(v);
}

}  // namespace

const std::array<SettingSpec, kSettingCount>& Settings() {
    static const std::array<SettingSpec, kSettingCount> kSettings = {{
        {"strength", "strength", Key("srgh"), false, 0, 100, "strength of the detail enhancement"},
        {"saturation", "saturation", Key("CSat"), false, 0, 100, "colour saturation"},
        {"luminosity", "luminosity", Key("Lumi"), false, -10, 10, "luminosity"},
        {"light-smoothing", "smoothing", Key("LSmo"), false, -2, 2, "light smoothing"},
        {"microcontrast", "microcontrast", Key("MCon"), false, -10, 10, "micro-contrast"},
        {"micro-smoothing", "micro-smoothing", Key("MSmo"), false, 0, 30, "smoothing of micro details"},
        {"white-clip", "whiteclip", Key("WCli"), true, 0, 10, "white clip"},
        {"black-clip", "blackclip", Key("BCli"), true, 0, 10, "black clip"},
        {"gamma", "gamma", Key("Gamm"), true, 0.5, 2, "gamma"},
        {"temperature", "CTem", Key("CTem"), false, -10, 10, "colour temperature shift"},
        {"saturation-highlights", "SatH", Key("SatH"), false, -10, 10, "saturation of highlights"},
        {"saturation-shadows", "SatS", Key("SatS"), false, -10, 10, "saturation of shadows"},
        {"highlights-smoothing", "SmHL", Key("SmHL"), false, 0, 100, "smoothing of highlights"},
        {"shadows-smoothing", "SmSH", Key("SmSH"), false, 0, 100, "smoothing of shadows"},
        {"shadows-clipping", "ClSH", Key("ClSH"), false, 0, 100, "clipping of shadows"},
        {"wrap360", "W360", Key("W360"), false, 0, 1, "the image wraps around horizontally (360-degree panorama)"},
    }};
    return kSettings;
}

const std::vector<std::string>& LightSmoothingWords() {
    static const std::vector<std::string> kWords = {"very-low", "low", "medium", "high", "very-high"};
    return kWords;
}

std::optional<int32_t> LightSmoothingFromWord(const std::string& word) {
    const auto& words = LightSmoothingWords();
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return static_cast<int32_t>(i) - 2;
    return std::nullopt;
}

std::string LightSmoothingWord(int32_t value) {
    if (value < -2 || value > 2) return std::to_string(value);
    return LightSmoothingWords()[static_cast<size_t>(value + 2)];
}

SettingValues DefaultValues(int documentDepth) {
    ToneMappingParameters p{};
    SetParameterDefaults(p, documentDepth == 16 ? kDepth16 : kDepthFloat32);
    return ValuesFromParameters(p, true);
}

void Overlay(SettingValues& base, const SettingValues& top) {
    for (int i = 0; i < kSettingCount; ++i)
        if (top[i]) base[i] = top[i];
}

tmhost::Descriptor DescriptorOf(const SettingValues& values) {
    tmhost::Descriptor d;
    for (int i = 0; i < kSettingCount; ++i)
        if (values[i]) d.Put(Settings()[i].key, *values[i]);
    return d;
}

bool ValuesOf(const tmhost::Descriptor& descriptor, SettingValues& values, std::string& error) {
    for (const tmhost::Descriptor::Entry& e : descriptor.entries()) {
        int index = -1;
        for (int i = 0; i < kSettingCount; ++i)
            if (Settings()[i].key == e.key) index = i;
        if (index < 0) {
            error = "unknown key '" + tmhost::KeyToString(e.key) + "'";
            return false;
        }
        const SettingSpec& s = Settings()[index];
        if (s.isFloat != std::holds_alternative<double>(e.value)) {
            error = std::string("'") + s.actionName + "' must be " + (s.isFloat ? "a float" : "an integer");
            return false;
        }
        values[index] = e.value;
    }
    return true;
}

std::string FormatValue(int index, const DescriptorValue& value) {
    if (std::holds_alternative<int32_t>(value)) {
        const int32_t v = std::get<int32_t>(value);
        return index == kLightSmoothing ? LightSmoothingWord(v) : std::to_string(v);
    }
    char text[64];
    std::snprintf(text, sizeof text, index == kGamma ? "%.2f" : "%.3f", std::get<double>(value));
    return text;
}

std::string RangeText(int index) {
    const SettingSpec& s = Settings()[index];
    if (index == kLightSmoothing) return "very-low..very-high";
    if (s.isFloat) return FormatValue(index, s.low) + ".." + FormatValue(index, s.high);
    return std::to_string(int(s.low)) + ".." + std::to_string(int(s.high));
}

std::vector<std::string> OutOfRange(const SettingValues& values) {
    std::vector<std::string> out;
    for (int i = 0; i < kSettingCount; ++i) {
        if (!values[i]) continue;
        const SettingSpec& s = Settings()[i];
        const double v = AsDouble(*values[i]);
        if (v >= s.low && v <= s.high) continue;  // NaN is outside too
        out.push_back(std::string(s.option) + " " + FormatValue(i, *values[i]) + " is outside " + RangeText(i));
    }
    return out;
}

SettingValues ValuesFromParameters(const ToneMappingParameters& p, bool withWrap) {
    SettingValues v;
    v[kStrength] = p.strength;
    v[kSaturation] = p.colorSaturation;
    v[kLuminosity] = LuminosityToDescriptor(p.luminosity);
    v[kLightSmoothing] = p.lightSmoothing;
    v[kMicrocontrast] = p.microcontrast;
    v[kMicroSmoothing] = p.microSmoothing;
    v[kWhiteClip] = ClipToDescriptor(p.whitePoint);
    v[kBlackClip] = ClipToDescriptor(p.blackPoint);
    v[kGamma] = GammaToDescriptor(p.gamma);
    v[kTemperature] = p.colorTemperature;
    v[kSaturationHighlights] = p.saturationHighlights;
    v[kSaturationShadows] = p.saturationShadows;
    v[kHighlightsSmoothing] = p.highlightsSmoothing;
    v[kShadowsSmoothing] = p.shadowsSmoothing;
    v[kShadowsClipping] = p.shadowsClipping;
    if (withWrap) v[kWrap360] = p.wrap360 ? 1 : 0;
    return v;
}

ToneMappingParameters ParametersFromValues(const SettingValues& complete) {
    SettingValues v = DefaultValues(32);
    Overlay(v, complete);
    auto integer = [&](int i) { return std::get<int32_t>(*v[i]); };
    auto real = [&](int i) { return std::get<double>(*v[i]); };
    ToneMappingParameters p{};
    p.strength = integer(kStrength);
    p.colorSaturation = integer(kSaturation);
    p.luminosity = LuminosityFromDescriptor(integer(kLuminosity));
    p.lightSmoothing = integer(kLightSmoothing);
    p.microcontrast = integer(kMicrocontrast);
    p.microSmoothing = integer(kMicroSmoothing);
    // As the module reads them; a value without a conversion (NaN, gamma <= 0) gives 0 and gamma 50.
    ClipFromDescriptor(real(kWhiteClip), p.whitePoint);
    ClipFromDescriptor(real(kBlackClip), p.blackPoint);
    p.gamma = 50;
    GammaFromDescriptor(real(kGamma), p.gamma);
    p.colorTemperature = integer(kTemperature);
    p.saturationHighlights = integer(kSaturationHighlights);
    p.saturationShadows = integer(kSaturationShadows);
    p.highlightsSmoothing = integer(kHighlightsSmoothing);
    p.shadowsSmoothing = integer(kShadowsSmoothing);
    p.shadowsClipping = integer(kShadowsClipping);
    p.wrap360 = integer(kWrap360) != 0;
    return p;
}

std::string PresetLoadMessage(int result) {
    if (result > 0) return "";
    if (result == kXmpErrorNoNamespace) return "XMP file does not contain Tone Mapping settings.";
    const char* detail = result == kXmpErrorOpen     ? "the file cannot be opened"
                         : result == kXmpErrorRead   ? "a line cannot be read"
                         : result == kXmpErrorMethod ? "the settings are for another tone-mapping method"
                                                     : "the file holds no settings";
    return std::string("Error found when loading XMP file. (") + detail + ")";
}

nlohmann::json ActionJson(const tmhost::Descriptor& descriptor) {
    const tmhost::KeyNamer namer = [](DescriptorKey key) -> std::string {
        for (const SettingSpec& s : Settings())
            if (s.key == key) return s.actionName;
        return "";
    };
    return nlohmann::json{{"filter", "Tone Mapping"}, {"descriptor", tmhost::DescriptorToJson(descriptor, namer)}};
}

bool DescriptorFromAction(const nlohmann::json& json, tmhost::Descriptor& descriptor, std::string& error) {
    if (!json.is_object() || !json.contains("descriptor") || json.value("filter", "") != "Tone Mapping") {
        error = "not a Tone Mapping action (expected {\"filter\": \"Tone Mapping\", \"descriptor\": [...]})";
        return false;
    }
    const tmhost::KeyResolver resolver = [](const std::string& name) -> std::optional<DescriptorKey> {
        for (const SettingSpec& s : Settings())
            if (name == s.actionName) return s.key;
        return std::nullopt;
    };
    try {
        descriptor = tmhost::DescriptorFromJson(json.at("descriptor"), resolver);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    SettingValues values;
    return ValuesOf(descriptor, values, error);
}

}  // namespace tonemap
