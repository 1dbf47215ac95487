/*
 * Moves parameters to and from the settings file's element array, both ways driven by the rows of
 * params::kSettings. Loads scan into a local array first, so a failed read never reaches the
 * caller's parameters.
 */
#include "settings/settings_mapping.h"

#include "params/settings_table.h"

XmpSettings XmpSettingsFromParameters(const ToneMappingParameters& p) {
    XmpSettings s{};
    // A negative xmpIndex marks a row with no element in the file; it must be skipped before it
    // indexes the array.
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
    // A scan can fail after filling some elements, for example when a later line names another
    // method.
    if (result > 0) ApplyXmpSettings(settings, params);
    return result;
}

CheckedSettingsFile ReadCheckedSettingsFile(const std::filesystem::path& path,
                                            const ToneMappingParameters& current) noexcept {
    CheckedSettingsFile out;
    out.loaded = current;
    XmpSettings settings{};
    out.result = ReadXmpSettingsReport(path, kXmpMethodGradientDomain, settings, out.report);
    if (out.result <= 0) return out;
    out.truncated = !out.report.closed;
    if (out.truncated) return out;
    try {
        // An unreadable element counts as found; an absent gamma is listed although the scan set
        // it to 50.
        for (int k = 0; k < kXmpSettingsCount; ++k)
            if (!out.report.found[k]) out.missing.push_back(XmpSettingName(k));
    } catch (...) {
        out.result = -1;  // no memory for the names: as a failed read
        return out;
    }
    // Comes last, so every earlier return leaves `loaded` equal to `current`.
    ApplyXmpSettings(settings, out.loaded);
    return out;
}
