// Settings files: a small XMP document whose properties live in the module's own namespace (prefix
// "vkrs"). The writer produces one fixed text; the reader is a line scanner with a deliberately exact
// tolerance, because files written by older versions and edited by hand rely on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "params/settings_table.h"

// The values exchanged with a settings file, in file terms and in the file's order: each setting's
// position is its row's xmpIndex (params::XmpIndexOf).
inline constexpr int kXmpSettingsCount = [] {
    int n = 0;
    for (const params::SettingInfo& s : params::kSettings) n += s.xmpIndex >= 0 ? 1 : 0;
    return n;
}();
using XmpSettings = std::array<int32_t, kXmpSettingsCount>;

// Method codes named in the files. Only the gradient-domain method is ever written or requested; the
// other code exists so that its files are recognised and refused.
constexpr int kXmpMethodGradientDomain = 1;  // "Range Sculptor" (also read: "Edge Booster")
constexpr int kXmpMethodOther = 2;           // "Luma Flattener" (also read: "Calm Balancer")

// Results.
constexpr int kXmpWriteOk = 1;
constexpr int kXmpErrorOpen = -1;          // cannot be opened, positioned, created or written
constexpr int kXmpErrorRead = -2;          // a line cannot be read back
constexpr int kXmpErrorMethod = -5;        // the file names a different method
constexpr int kXmpErrorNoNamespace = -10;  // no "xmlns:vkrs=" declaration

// Our namespace for the properties.
inline constexpr char kXmpNamespaceUri[] = "http://ns.tonemapping.invalid/tone_mapping_settings";

// The complete file text for `settings` (LF line ends, no byte-order mark). Returns an empty string when
// the method has no name or memory runs out.
std::string FormatXmpSettings(int method, const XmpSettings& settings) noexcept;

// Writes the file text to `path`: 1 on success, -1 on any failure. The text goes to a temporary file
// beside `path` that is renamed over it, so a failed write leaves an existing file as it was.
int WriteXmpSettings(const std::filesystem::path& path, int method, const XmpSettings& settings) noexcept;

// Reads a settings file. Fills only the elements whose properties it finds (callers pass a zeroed
// array; Gamma becomes 50 when the file has none or none that can be read) and returns the number of
// characters scanned (> 0), or -1, -2, -5 or -10. `method` is the method the caller accepts.
int ReadXmpSettings(const std::filesystem::path& path, int method, XmpSettings& settings) noexcept;

// How complete a file read: which elements it set, and whether the settings' closing element is there (a
// file cut off before it is damaged, whatever the scan found).
struct XmpReadReport {
    bool found[kXmpSettingsCount] = {};
    bool closed = false;
    // Values not read whole: nothing of the element's text was a value (`unreadable`: the element is as if
    // missing), or only part of it (`partly`: "1e3" read as 1, "Highest" as High); `text` is the element's
    // text for those.
    bool unreadable[kXmpSettingsCount] = {};
    bool partly[kXmpSettingsCount] = {};
    std::string text[kXmpSettingsCount];
};
// The element names of the file, in index order ("Luminosity", "Strength", ...); "" for no element.
const char* XmpSettingName(int index) noexcept;

// ReadXmpSettings with the report filled in as well.
int ReadXmpSettingsReport(const std::filesystem::path& path, int method, XmpSettings& settings,
                          XmpReadReport& report) noexcept;

// The same reader over bytes in memory, as if they were the whole file.
int ReadXmpSettingsFromBuffer(const void* data, size_t size, int method, XmpSettings& settings) noexcept;
