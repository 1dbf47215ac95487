// XMP settings files: the writer's fixed text and the reader's line scanner.
//
// The reader keeps the tolerance of the files already in use: it looks at one line at a time, at most
// 255 characters plus the byte that follows, never at the file's last line, and picks each property's
// first occurrence out of the text wherever it stands. Numbers follow the C library's formatted-input
// rules, but they are scanned here so that both builds read every file alike and no conversion can
// overflow: integers saturate to the int32 range, clip and gamma products beyond it saturate too, and a
// NaN leaves the element as it was.
#include "settings/xmp_settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <streambuf>
#include <system_error>

#include "fileio/atomic_file.h"
#include "params/settings_table.h"

namespace fs = std::filesystem;

namespace {

// A file without a readable gamma stands for gamma 1.0.
constexpr int kGammaIndex = params::XmpIndexOf(&ToneMappingParameters::gamma);
constexpr int32_t kGammaWhenMissing = 50;

// A line is examined together with the byte after it; both must fit.
constexpr uint64_t kWindowSize = 256;

constexpr double kLn2 = 0.69314718055994530942;

// ---------------------------------------------------------------------------------------------------
// Writer

const char* MethodName(int method) {
    switch (method) {
        case kXmpMethodGradientDomain:
            return "Range Sculptor";
        case kXmpMethodOther:
            return "Luma Flattener";
        default:
            return nullptr;
    }
}

// A file holds light smoothing as the word's index from the highest (2 - value).
constexpr const params::SettingInfo& kSmoothingRow =
    *params::FindByMember(&ToneMappingParameters::lightSmoothing);

// The shorter words are padded to eight characters, as older files have them.
std::string SmoothingWord(int32_t index) {
    const params::SmoothingChoice* choice =
        params::LightSmoothingChoice(params::FieldFromXmp(kSmoothingRow, index));
    if (choice == nullptr) return "";
    std::string word = choice->word;
    if (word.size() < 8) word.resize(8, ' ');
    return word;
}

std::string IntText(int32_t v) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// printf's "%f": fixed notation, six decimals.
std::string FixedText(double v) {
    char buf[400];  // the largest double has 309 integer digits
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

void AppendProperty(std::string& text, const char* name, const std::string& value) {
    text += "  <vkrs:";
    text += name;
    text += '>';
    text += value;
    text += "</vkrs:";
    text += name;
    text += ">\n";
}

std::string ClipText(int32_t raw) {
    const float clip = static_cast<float>(raw * params::kClipUnitPerRaw);
    return FixedText(clip);
}

std::string GammaText(int32_t position) {
    return FixedText(std::exp(kLn2 * (50.0 - position) / 50.0));
}

// Replaces the target whole (see fileio/atomic_file.h).
bool WriteFileReplacing(const fs::path& target, const std::string& text) {
    if (target.empty() || !target.has_filename()) return false;
    std::error_code ec;
    const fs::file_status existing = fs::status(target, ec);
    // A file the user made read-only stays as it is, as it would with a plain overwrite.
    if (fs::is_regular_file(existing) && (existing.permissions() & fs::perms::owner_write) == fs::perms::none)
        return false;
    std::string reason;
    return fileio::WriteFileAtomically(target, text.data(), text.size(), reason);
}

// ---------------------------------------------------------------------------------------------------
// Reader

// One examined line: `lineLength` characters including the LF, plus the byte after them. Tags are
// searched within the line; values may run into the byte after it, never further.
struct Line {
    const unsigned char* bytes;
    uint64_t lineLength;
    uint64_t size;  // lineLength + 1
};

constexpr uint64_t kNotFound = std::numeric_limits<uint64_t>::max();

uint64_t Find(const Line& line, const char* tag, uint64_t from = 0) {
    const uint64_t t = std::strlen(tag);
    for (uint64_t s = from; s + t <= line.lineLength; ++s)
        if (line.bytes[s] == static_cast<unsigned char>(tag[0]) && std::memcmp(line.bytes + s, tag, t) == 0)
            return s;
    return kNotFound;
}

bool StartsWith(const Line& line, uint64_t p, const char* word) {
    const uint64_t w = std::strlen(word);
    return p <= line.size && w <= line.size - p && std::memcmp(line.bytes + p, word, w) == 0;
}

// The C locale's white space, as the formatted-input functions skip it.
bool IsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool IsHexDigit(unsigned char c) {
    return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

uint64_t SkipSpace(const Line& line, uint64_t i) {
    while (i < line.size && IsSpace(line.bytes[i])) ++i;
    return i;
}

// Whether only blanks follow `end` up to the end of the element's text (its closing tag or the line's end).
bool OnlyBlanksAfter(const Line& line, uint64_t end) {
    for (uint64_t i = end; i < line.lineLength && line.bytes[i] != '<'; ++i)
        if (!IsSpace(line.bytes[i])) return false;
    return true;
}

// "%d": blanks, an optional sign, at least one digit. Saturates to the int32 range.
bool ScanInt(const Line& line, uint64_t p, int32_t& value, uint64_t& end) {
    uint64_t i = SkipSpace(line, p);
    bool negative = false;
    if (i < line.size && (line.bytes[i] == '+' || line.bytes[i] == '-')) negative = line.bytes[i++] == '-';
    if (i >= line.size || !IsDigit(line.bytes[i])) return false;
    constexpr int64_t kCap = int64_t(1) << 31;
    int64_t magnitude = 0;
    for (; i < line.size && IsDigit(line.bytes[i]); ++i)
        magnitude = std::min<int64_t>(magnitude * 10 + (line.bytes[i] - '0'), kCap);
    const int64_t v = negative ? -magnitude : magnitude;
    value = static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
    end = i;
    return true;
}

bool MatchNoCase(const Line& line, uint64_t i, const char* word) {
    const uint64_t w = std::strlen(word);
    if (i > line.size || w > line.size - i) return false;
    for (uint64_t k = 0; k < w; ++k)
        if ((line.bytes[i + k] | 0x20) != static_cast<unsigned char>(word[k])) return false;
    return true;
}

// Digits with an optional point. Gives the index after them and the power of the radix of the first
// non-zero digit (0 for "5.", -1 for ".5"); false when there is no digit at all.
bool ScanMantissa(const Line& line, uint64_t& i, bool hex, int64_t& leadingPower) {
    bool anyDigit = false, pastPoint = false, fracNonZero = false;
    int64_t intDigits = 0,
            fracZeros = 0;  // integer digits from the first non-zero one; zeros after the point
    for (; i < line.size; ++i) {
        const unsigned char c = line.bytes[i];
        if (c == '.' && !pastPoint) {
            pastPoint = true;
            continue;
        }
        if (!(hex ? IsHexDigit(c) : IsDigit(c))) break;
        anyDigit = true;
        if (!pastPoint) {
            if (intDigits > 0 || c != '0') ++intDigits;
        } else if (intDigits == 0 && !fracNonZero) {
            if (c == '0')
                ++fracZeros;
            else
                fracNonZero = true;
        }
    }
    leadingPower = intDigits > 0 ? intDigits - 1 : -(fracZeros + 1);
    return anyDigit;
}

// An exponent part, consumed only when it has digits; saturates far outside any float's range.
int64_t ScanExponent(const Line& line, uint64_t& i, unsigned char marker) {
    if (i >= line.size || (line.bytes[i] | 0x20) != marker) return 0;
    uint64_t j = i + 1;
    bool negative = false;
    if (j < line.size && (line.bytes[j] == '+' || line.bytes[j] == '-')) negative = line.bytes[j++] == '-';
    if (j >= line.size || !IsDigit(line.bytes[j])) return 0;
    int64_t e = 0;
    for (; j < line.size && IsDigit(line.bytes[j]); ++j)
        e = std::min<int64_t>(e * 10 + (line.bytes[j] - '0'), 1000000);
    i = j;
    return negative ? -e : e;
}

// "%f": blanks, an optional sign, then a decimal or hexadecimal number, an infinity or a NaN, read as a
// float and rounded once. The scan stops at the first character that does not fit (`end`).
bool ScanFloat(const Line& line, uint64_t p, float& value, uint64_t& end) {
    uint64_t i = SkipSpace(line, p);
    bool negative = false;
    if (i < line.size && (line.bytes[i] == '+' || line.bytes[i] == '-')) negative = line.bytes[i++] == '-';
    if (i >= line.size) return false;
    float magnitude;
    if (MatchNoCase(line, i, "inf")) {
        magnitude = std::numeric_limits<float>::infinity();
        end = i + (MatchNoCase(line, i, "infinity") ? 8 : 3);
    } else if (MatchNoCase(line, i, "nan")) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
        end = i + 3;
    } else {
        const bool hex = line.bytes[i] == '0' && i + 1 < line.size && (line.bytes[i + 1] | 0x20) == 'x' &&
                         ((i + 2 < line.size && IsHexDigit(line.bytes[i + 2])) ||
                          (i + 3 < line.size && line.bytes[i + 2] == '.' && IsHexDigit(line.bytes[i + 3])));
        const uint64_t start = hex ? i + 2 : i;
        uint64_t j = start;
        int64_t leadingPower = 0;
        if (!ScanMantissa(line, j, hex, leadingPower)) return false;
        const int64_t exponent = ScanExponent(line, j, hex ? 'p' : 'e');
        const char* first = reinterpret_cast<const char*>(line.bytes + start);
        const char* last = reinterpret_cast<const char*>(line.bytes + j);
        const auto r = std::from_chars(first, last, magnitude,
                                       hex ? std::chars_format::hex : std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            // Beyond the float range: infinity for a large number, zero for a tiny one.
            const int64_t power = (hex ? 4 * leadingPower : leadingPower) + exponent;
            magnitude = power >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
        } else if (r.ec != std::errc() || r.ptr != last) {
            return false;
        }
        end = j;
    }
    value = negative ? -magnitude : magnitude;
    return true;
}

// How much of an element's text its value took: all of it (up to blanks), its start or a later part (the
// value is read, with a note for the user), or nothing (the element is as if missing).
enum class Taken { kWhole, kPart, kNothing };

// Nothing readable right after the tag: one character further is tried.
Taken ScanIntValue(const Line& line, uint64_t p, int32_t& value) {
    uint64_t end;
    if (ScanInt(line, p, value, end)) return OnlyBlanksAfter(line, end) ? Taken::kWhole : Taken::kPart;
    return ScanInt(line, p + 1, value, end) ? Taken::kPart : Taken::kNothing;
}
Taken ScanFloatValue(const Line& line, uint64_t p, float& value) {
    uint64_t end;
    if (ScanFloat(line, p, value, end)) return OnlyBlanksAfter(line, end) ? Taken::kWhole : Taken::kPart;
    return ScanFloat(line, p + 1, value, end) ? Taken::kPart : Taken::kNothing;
}

// Truncation toward zero into int32; out of range saturates, NaN leaves the element as it was.
void StoreTruncated(double v, int32_t& element) {
    if (std::isnan(v)) return;
    if (v >= 2147483648.0)
        element = std::numeric_limits<int32_t>::max();
    else if (v <= -2147483649.0)
        element = std::numeric_limits<int32_t>::min();
    else
        element = static_cast<int32_t>(v);
}

// A clip or gamma value as a slider step. The writer's six decimals and the float reading leave a step of
// our own files a little above or below its whole number, and truncation moved those below it one step
// down on every load; within a fiftieth of a step the nearest step is taken, other values truncate.
void StoreStep(double v, int32_t& element) {
    const double nearest = std::nearbyint(v);
    if (std::abs(v - nearest) < 0.02 && std::abs(nearest) < 2147483647.0) {
        element = static_cast<int32_t>(nearest);
        return;
    }
    StoreTruncated(v, element);
}

struct Word {
    const char* text;
    int32_t value;
};
const auto kSmoothingWords = [] {
    std::array<Word, std::size(params::kLightSmoothingChoices)> out{};
    size_t n = 0;
    for (const params::SmoothingChoice& c : params::kLightSmoothingChoices)
        out[n++] = {c.word, params::XmpFromField(kSmoothingRow, c.value)};
    return out;
}();
// Versions up to 2.4 stored micro-contrast as words.
constexpr Word kMicrocontrastWords[] = {{"High", 0},    {"Medium High", -2}, {"Medium Low", -6},
                                        {"Medium", -2}, {"Low", -9},         {"Very Low", -10}};

template <class Words>
Taken ScanWord(const Line& line, uint64_t p, const Words& words, int32_t& element) {
    for (const Word& w : words)
        if (StartsWith(line, p, w.text)) {
            element = w.value;
            return OnlyBlanksAfter(line, p + std::strlen(w.text)) ? Taken::kWhole : Taken::kPart;
        }
    return Taken::kNothing;
}

enum class ValueKind { Integer, Clip, Smoothing, Microcontrast, Gamma };

struct Property {
    char tag[48];
    char altTag[48];  // an older name of the same property, or empty
    ValueKind kind;
};

constexpr void CopyTag(char (&out)[48], const char* name) {
    const char prefix[] = "<vkrs:";
    size_t n = 0;
    for (const char* c = prefix; *c != 0; ++c) out[n++] = *c;
    for (const char* c = name; *c != 0; ++c) out[n++] = *c;
    out[n++] = '>';
    out[n] = 0;
}

constexpr ValueKind KindOf(params::XmpText text) {
    switch (text) {
        case params::XmpText::kClip:
            return ValueKind::Clip;
        case params::XmpText::kSmoothingWord:
            return ValueKind::Smoothing;
        case params::XmpText::kMicrocontrast:
            return ValueKind::Microcontrast;
        case params::XmpText::kGamma:
            return ValueKind::Gamma;
        default:
            return ValueKind::Integer;
    }
}

// The settings of the file by their index; of two names, the first found on a line counts.
constexpr std::array<Property, kXmpSettingsCount> kProperties = [] {
    std::array<Property, kXmpSettingsCount> out{};
    for (const params::SettingInfo& s : params::kSettings) {
        if (s.xmpIndex < 0) continue;
        Property& p = out[static_cast<size_t>(s.xmpIndex)];
        CopyTag(p.tag, s.xmpElement);
        if (s.xmpOlderElement != nullptr) CopyTag(p.altTag, s.xmpOlderElement);
        p.kind = KindOf(s.xmpText);
    }
    return out;
}();

struct ScanState {
    int32_t major = 0, minor = 0;
    int method = 0;
    bool found[kXmpSettingsCount] = {};
    XmpReadReport* report = nullptr;  // told which values were not read whole
};

// The element's text as the file has it, up to its closing tag or the line's end.
std::string ElementText(const Line& line, uint64_t p) {
    uint64_t end = p;
    while (end < line.lineLength && line.bytes[end] != '<' && line.bytes[end] != '\n' &&
           line.bytes[end] != '\r')
        ++end;
    return std::string(reinterpret_cast<const char*>(line.bytes + std::min(p, end)),
                       reinterpret_cast<const char*>(line.bytes + end));
}

// Versions up to 2.4 hold micro-contrast as words.
bool WordsForMicrocontrast(const ScanState& state) {
    return state.major < 2 || (state.major == 2 && state.minor <= 4);
}

Taken ParseValue(const Line& line, uint64_t p, ValueKind kind, const ScanState& state, int32_t& element) {
    int32_t i = 0;
    float f = 0.0f;
    Taken taken = Taken::kNothing;
    switch (kind) {
        case ValueKind::Integer:
            if ((taken = ScanIntValue(line, p, i)) != Taken::kNothing) element = i;
            break;
        case ValueKind::Clip:
            taken = ScanFloatValue(line, p, f);
            if (taken != Taken::kNothing && std::isnan(f)) taken = Taken::kNothing;
            if (taken != Taken::kNothing) StoreStep(double(f) * params::kClipRawPerUnit, element);
            break;
        case ValueKind::Gamma: {
            // A gamma of no value (not a number, below 0) is as if missing: 1.0, never a slider end.
            taken = ScanFloatValue(line, p, f);
            const double position = (1.0 - std::log(double(f)) / kLn2) * 50.0;
            if (taken != Taken::kNothing && std::isnan(position)) taken = Taken::kNothing;
            if (taken != Taken::kNothing) StoreStep(position, element);
            break;
        }
        case ValueKind::Smoothing:
            taken = ScanWord(line, p, kSmoothingWords, element);
            break;
        case ValueKind::Microcontrast:
            if (WordsForMicrocontrast(state))
                taken = ScanWord(line, p, kMicrocontrastWords, element);
            else if ((taken = ScanIntValue(line, p, i)) != Taken::kNothing)
                element = i;
            break;
    }
    return taken;
}

enum class LineResult { Continue, EndOfSettings, OtherMethod };

LineResult ExamineSettingsLine(const Line& line, int method, ScanState& state, XmpSettings& settings) {
    static const char kVersion[] = "<vkrs:Version>";
    if (const uint64_t s = Find(line, kVersion); s != kNotFound) {
        int32_t major, minor;
        uint64_t end;
        if (ScanInt(line, s + sizeof kVersion - 1, major, end) && end < line.size && line.bytes[end] == '.' &&
            ScanInt(line, end + 1, minor, end)) {
            state.major = major;
            state.minor = minor;
        }
    }

    static const char kMethod[] = "<vkrs:Method>";
    static const Word kMethods[] = {
        {"Edge Booster", 1}, {"Calm Balancer", 2}, {"Range Sculptor", 1}, {"Luma Flattener", 2}};
    bool namesMethod = false;
    for (uint64_t s = Find(line, kMethod); s != kNotFound; s = Find(line, kMethod, s + 1)) {
        namesMethod = true;
        int32_t m = state.method;
        ScanWord(line, s + sizeof kMethod - 1, kMethods, m);
        state.method = m;
    }
    if (namesMethod && state.method != method) return LineResult::OtherMethod;

    for (int k = 0; k < kXmpSettingsCount; ++k) {
        if (state.found[k]) continue;
        const Property& prop = kProperties[k];
        uint64_t s = Find(line, prop.tag);
        uint64_t tagLength = std::strlen(prop.tag);
        if (prop.altTag[0] != 0) {
            const uint64_t alt = Find(line, prop.altTag);
            if (alt < s) {
                s = alt;
                tagLength = std::strlen(prop.altTag);
            }
        }
        if (s == kNotFound) continue;
        const Taken taken = ParseValue(line, s + tagLength, prop.kind, state, settings[k]);
        state.found[k] = true;
        if (taken != Taken::kWhole && state.report != nullptr) {
            state.report->unreadable[k] = taken == Taken::kNothing;
            state.report->partly[k] = taken == Taken::kPart;
            state.report->text[k] = ElementText(line, s + tagLength);
        }
        if (taken == Taken::kNothing && k == kGammaIndex) state.found[k] = false;  // 1.0, as when missing
    }

    return Find(line, "</rdf:") != kNotFound ? LineResult::EndOfSettings : LineResult::Continue;
}

// Byte sources: Next() and Peek() give 0..255, or -1 when the data cannot be read.
struct MemorySource {
    const unsigned char* data;
    uint64_t pos = 0;
    int Next() { return data[pos++]; }
    int Peek() const { return data[pos]; }
};

struct StreamSource {
    std::streambuf* buf;
    int Next() {
        const auto c = buf->sbumpc();
        return c == std::streambuf::traits_type::eof() ? -1 : static_cast<unsigned char>(c);
    }
    int Peek() {
        const auto c = buf->sgetc();
        return c == std::streambuf::traits_type::eof() ? -1 : static_cast<unsigned char>(c);
    }
};

// The scanner proper. `size` is the length of the data; its last byte is never consumed.
template <class Source>
int ScanSettings(Source& source, uint64_t size, int method, XmpSettings& settings,
                 XmpReadReport* report = nullptr) {
    if (size == 0) return kXmpErrorNoNamespace;
    const uint64_t last = size - 1;
    unsigned char window[kWindowSize];
    uint64_t consumed = 0, lineStart = 0, n = 0;
    bool inSettings = false;
    ScanState state;
    state.report = report;
    while (consumed < last) {
        const int c = source.Next();
        if (c < 0) return kXmpErrorRead;
        ++consumed;
        if (n < kWindowSize) window[n] = static_cast<unsigned char>(c);
        ++n;
        if (c != '\n') continue;
        if (n + 1 > kWindowSize || lineStart + n + 1 > last) break;
        // The byte after the line lies before the last byte, so it is there to be read.
        const int after = source.Peek();
        if (after < 0) return kXmpErrorRead;
        window[n] = static_cast<unsigned char>(after);
        const Line line{window, n, n + 1};
        if (!inSettings) {
            inSettings = Find(line, "xmlns:vkrs=") != kNotFound;  // properties start on the next line
        } else {
            const LineResult r = ExamineSettingsLine(line, method, state, settings);
            if (r == LineResult::OtherMethod) return kXmpErrorMethod;
            if (r == LineResult::EndOfSettings) break;
        }
        lineStart += n;
        n = 0;
    }
    if (!inSettings) return kXmpErrorNoNamespace;
    if (!state.found[kGammaIndex]) settings[kGammaIndex] = kGammaWhenMissing;
    if (report != nullptr) {
        std::copy(std::begin(state.found), std::end(state.found), report->found);
        // An unreadable gamma was found, though it counts as missing.
        if (report->unreadable[kGammaIndex]) report->found[kGammaIndex] = true;
    }
    return static_cast<int>(std::min<uint64_t>(consumed, std::numeric_limits<int32_t>::max()));
}

std::string ValueText(params::XmpText kind, int32_t v) {
    switch (kind) {
        case params::XmpText::kClip:
            return ClipText(v);
        case params::XmpText::kGamma:
            return GammaText(v);
        case params::XmpText::kSmoothingWord:
            return SmoothingWord(v);
        default:
            return IntText(v);
    }
}

}  // namespace

std::string FormatXmpSettings(int method, const XmpSettings& s) noexcept {
    try {
        const char* methodName = MethodName(method);
        if (methodName == nullptr) return {};
        std::string text;
        text.reserve(1024);
        text += "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n";
        text += "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n\n";
        text += " <rdf:Description rdf:about=''\n";
        text += "  xmlns:vkrs='";
        text += kXmpNamespaceUri;
        text += "'>\n";
        AppendProperty(text, "Version", "2.5");
        AppendProperty(text, "Method", methodName);
        for (int k = 0; k < kXmpSettingsCount; ++k)
            for (const params::SettingInfo& info : params::kSettings)
                if (info.xmpIndex == k) AppendProperty(text, info.xmpElement, ValueText(info.xmpText, s[k]));
        text += " </rdf:Description>\n\n";
        text += "</rdf:RDF>\n";
        text += "</x:xmpmeta>\n";
        return text;
    } catch (...) {
        return {};
    }
}

int WriteXmpSettings(const fs::path& path, int method, const XmpSettings& settings) noexcept {
    try {
        const std::string text = FormatXmpSettings(method, settings);
        if (text.empty()) return kXmpErrorOpen;
        return WriteFileReplacing(path, text) ? kXmpWriteOk : kXmpErrorOpen;
    } catch (...) {
        return kXmpErrorOpen;
    }
}

int ReadXmpSettings(const fs::path& path, int method, XmpSettings& settings) noexcept {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) return kXmpErrorOpen;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (!in || size < 0) return kXmpErrorOpen;
        in.seekg(0, std::ios::beg);
        if (!in) return kXmpErrorOpen;
        StreamSource source{in.rdbuf()};
        return ScanSettings(source, static_cast<uint64_t>(size), method, settings);
    } catch (...) {
        return kXmpErrorRead;
    }
}

const char* XmpSettingName(int index) noexcept {
    for (const params::SettingInfo& s : params::kSettings)
        if (s.xmpIndex == index && index >= 0) return s.xmpElement;
    return "";
}

int ReadXmpSettingsReport(const fs::path& path, int method, XmpSettings& settings,
                          XmpReadReport& report) noexcept {
    try {
        report = XmpReadReport{};
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) return kXmpErrorOpen;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return kXmpErrorRead;
        MemorySource source{reinterpret_cast<const unsigned char*>(text.data())};
        const int result = ScanSettings(source, text.size(), method, settings, &report);
        // The closing element follows the properties, wherever the scan stopped.
        const size_t properties = text.find("xmlns:vkrs=");
        report.closed = properties != std::string::npos &&
                        (text.find("</rdf:Description>", properties) != std::string::npos ||
                         text.find("</rdf:RDF>", properties) != std::string::npos);
        return result;
    } catch (...) {
        return kXmpErrorRead;
    }
}

int ReadXmpSettingsFromBuffer(const void* data, size_t size, int method, XmpSettings& settings) noexcept {
    if (data == nullptr) size = 0;
    MemorySource source{static_cast<const unsigned char*>(data)};
    return ScanSettings(source, size, method, settings);
}
