#include "settings/settings_mapping.h"

#include "params/settings_table.h"

XmpSettings XmpSettingsFromParameters(const ToneMappingParameters& p) {
    XmpSettings s{};
    for (const params::SettingInfo& info : params::kSettings)
        if (info.xmpIndex >= 0) s[info.xmpIndex] = params::XmpFromField(info, p.*info.member);
    return s;
}

void ApplyXmpSettings(const XmpSettings& s, ToneMappingParameters& p) {
    for (const params::SettingInfo& info : params::kSettings)
        if (info.xmpIndex >= 0) p.*info.member = params::FieldFromXmp(info, s[info.xmpIndex]);
}

int SaveSettingsFile(const std::filesystem::path& path, const ToneMappingParameters& params) noexcept {
    return WriteXmpSettings(path, kXmpMethodGradientDomain, XmpSettingsFromParameters(params));
}

int LoadSettingsFile(const std::filesystem::path& path, ToneMappingParameters& params) noexcept {
    XmpSettings settings{};
    const int result = ReadXmpSettings(path, kXmpMethodGradientDomain, settings);
    if (result > 0) ApplyXmpSettings(settings, params);
    return result;
}
