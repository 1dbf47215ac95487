// Exchange of the fifteen adjustable parameters with settings files. The dialog's Load.../Save... and
// the command line's presets pick a path and call these; the flags of the parameter block never travel.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "params/parameter_block.h"
#include "settings/xmp_settings.h"

// The elements a settings file is written from.
XmpSettings XmpSettingsFromParameters(const ToneMappingParameters& params);

// Sets all fifteen adjustable fields from the elements. Values are not limited to the dialog's ranges;
// only the offsets are computed without overflow (saturating).
void ApplyXmpSettings(const XmpSettings& settings, ToneMappingParameters& params);

// Writes the parameters as a settings file of the gradient-domain method: WriteXmpSettings's result.
int SaveSettingsFile(const std::filesystem::path& path, const ToneMappingParameters& params) noexcept;

// Reads a settings file into a zeroed array and, only when the read succeeds, sets all fifteen adjustable
// fields from it, so that a property the file lacks becomes 0 (Gamma 50). Returns ReadXmpSettings's result;
// on any failure the parameters are unchanged.
int LoadSettingsFile(const std::filesystem::path& path, ToneMappingParameters& params) noexcept;

// A settings file read whole, as the dialog's Load... and tonemap's presets take it: refused when it cannot
// be read (`result` <= 0) or is cut off before its closing element (`truncated`); otherwise `loaded` holds
// the parameters it sets (the other fields as they were) and `missing` names the elements it lacks, which the
// settings format makes 0.
struct CheckedSettingsFile {
    int result = 0;  // ReadXmpSettings's result
    bool truncated = false;
    std::vector<std::string> missing;
    XmpReadReport report;  // what the reader found, element by element
    ToneMappingParameters loaded{};
    bool usable() const { return result > 0 && !truncated; }
};
CheckedSettingsFile ReadCheckedSettingsFile(const std::filesystem::path& path,
                                            const ToneMappingParameters& current) noexcept;
