#include "resources/plugin_properties.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "params/settings_table.h"
#include "resources/resource_ids.h"

namespace {

constexpr char kVendor[] = "8BIM";
using params::kUniqueString;
// The depths are bracketed: the filter takes RGB in 16 and 32 bits (hosts name those modes RGB48 and RGB96),
// and is offered for the 8-bit colour modes only to say what it needs; never for other deep modes.
constexpr char kEnableExpression[] =
    "in (PSHOP_ImageMode, RGBMode,CMYKMode, HSLMode, HSBMode, LabMode, RGB48Mode, RGB96Mode) "
    "&&(PSHOP_ImageDepth == 8 ||PSHOP_ImageDepth == 16 ||PSHOP_ImageDepth == 32)";

// RGB, CMYK, HSL, HSB and Lab: bit (15 - mode) for each supported mode. Hosts read the word's high byte
// first (its first byte holds modes 0..7, 0x80 being Bitmap), unlike every other integer of the list.
constexpr uint16_t kSupportedModes = 0x1E40;
constexpr int32_t kMaxImageSide = 2000000;

struct FilterCase {
    uint8_t input;
    uint8_t output;
    uint8_t flags;
};
// In the host's order: flat image, flat with selection, floating selection, editable transparency without
// and with selection, protected transparency without and with selection.
constexpr FilterCase kFilterCases[] = {{4, 4, 6},  {4, 4, 14}, {4, 4, 14}, {4, 4, 6},
                                       {4, 4, 14}, {4, 4, 6},  {4, 4, 14}};

// The scripting names: the settings of the table that have one, in its order.
struct TerminologyParameter {
    const char* name;
    char key[5];
    const char* type;
    const char* description;
};
constexpr size_t kTerminologyCount = [] {
    size_t n = 0;
    for (const params::SettingInfo& s : params::kSettings) n += s.terminologyName != nullptr ? 1 : 0;
    return n;
}();
constexpr std::array<TerminologyParameter, kTerminologyCount> kParameters = [] {
    std::array<TerminologyParameter, kTerminologyCount> out{};
    size_t n = 0;
    for (const params::SettingInfo& s : params::kSettings) {
        if (s.terminologyName == nullptr) continue;
        TerminologyParameter& p = out[n++];
        p.name = s.terminologyName;
        for (int i = 0; i < 4; ++i) p.key[i] = static_cast<char>((s.key >> (24 - 8 * i)) & 0xFF);
        p.type = params::DescriptorIsFloat(s) ? "doub" : "long";
        p.description = s.terminologyDescription;
    }
    return out;
}();

class Writer {
  public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v & 0xFF));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v & 0xFFFF));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void Code(const char* code) {
        // The first character is the most significant byte.
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(code[i]);
        U32(v);
    }
    void Pascal(const char* text) {
        size_t n = std::strlen(text);
        U8(static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i) U8(static_cast<uint8_t>(text[i]));
    }
    void CString(const char* text) {
        for (size_t i = 0, n = std::strlen(text); i < n; ++i) U8(static_cast<uint8_t>(text[i]));
        U8(0);
    }
    std::vector<uint8_t> Take() { return std::move(bytes_); }

  private:
    std::vector<uint8_t> bytes_;
};

// One property: vendor, key, id 0, the data length rounded up to four bytes, then the padded data.
ResourceSegment Property(const char* key, std::vector<uint8_t> data) {
    while (data.size() % 4 != 0) data.push_back(0);
    Writer w;
    w.Code(kVendor);
    w.Code(key);
    w.U32(0);
    w.U32(static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> bytes = w.Take();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {key, std::move(bytes)};
}

template <typename Fill>
std::vector<uint8_t> Data(Fill fill) {
    Writer w;
    fill(w);
    return w.Take();
}

// The resource script stores 16-bit words, so a resource of odd length ends with one zero byte more.
std::vector<uint8_t> Concatenate(const std::vector<ResourceSegment>& segments) {
    std::vector<uint8_t> bytes;
    for (const ResourceSegment& s : segments) bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    return bytes;
}

// The data words of the segment spanning [begin, end) of the resource's `bytes`: the words that start within
// it (segments of the terminology may have odd lengths, so a word may end in the next one); `remaining`
// counts the resource's words still to come (the last has no comma).
std::string SegmentWords(const std::vector<uint8_t>& bytes, size_t begin, size_t end, size_t& remaining) {
    char line[16];
    std::string text = "   ";
    int onLine = 0;
    for (size_t i = begin + begin % 2; i < end; i += 2) {
        if (onLine == 10) {
            text += "\n   ";
            onLine = 0;
        }
        unsigned word = bytes[i] | (bytes[i + 1] << 8);
        --remaining;
        std::snprintf(line, sizeof line, " 0x%04X%s", word, remaining > 0 ? "," : "");
        text += line;
        ++onLine;
    }
    return text + "\n";
}

// One resource. Where the 64-bit module's segments (`win64`, when given) differ from `segments`, the script
// holds both, the 64-bit ones for the resource compiler of a 64-bit target (_WIN64).
void AppendResource(std::string& text, const char* type, int id, const std::vector<ResourceSegment>& segments,
                    const std::vector<ResourceSegment>* win64 = nullptr) {
    char line[160];
    std::snprintf(line, sizeof line, "%d %s\nBEGIN\n", id, type);
    text += line;
    const std::vector<uint8_t> bytes = Concatenate(segments);
    const std::vector<uint8_t> bytes64 = win64 != nullptr ? Concatenate(*win64) : bytes;
    size_t remaining = bytes.size() / 2;
    size_t begin = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
        const ResourceSegment& s = segments[k];
        const size_t end = k + 1 < segments.size() ? begin + s.bytes.size() : bytes.size();
        if (win64 == nullptr || (*win64)[k].bytes == s.bytes) {
            text += "    /* " + s.label + " */\n" + SegmentWords(bytes, begin, end, remaining);
        } else {
            // Both variants have the same size, so the words after them are the same.
            size_t remaining64 = remaining;
            text += "#ifdef _WIN64\n    /* " + (*win64)[k].label + " */\n" +
                    SegmentWords(bytes64, begin, end, remaining64);
            text += "#else\n    /* " + s.label + " */\n" + SegmentWords(bytes, begin, end, remaining) + "#endif\n";
        }
        begin = end;
    }
    text += "END\n";
}

}  // namespace

std::vector<ResourceSegment> PropertyListSegments(ModuleArch arch) {
    std::vector<ResourceSegment> list;
    Writer header;
    header.U16(1);   // reserved word that precedes the list on Windows
    header.U32(0);   // property list version
    header.U32(11);  // property count
    list.push_back({"reserved, version 0, 11 properties", header.Take()});

    list.push_back(Property("kind", Data([](Writer& w) { w.Code("8BFM"); })));
    list.push_back(Property("name", Data([](Writer& w) { w.Pascal("Tone Mapping..."); })));
    list.push_back(Property("catg", Data([](Writer& w) { w.Pascal("Dravenholt"); })));
    list.push_back(Property("vers", Data([](Writer& w) { w.U32(4u << 16 | 0u); })));
    list.push_back(Property(CodePropertyKey(arch).data(), Data([](Writer& w) { w.CString("PluginMain"); })));
    list.push_back(Property("mode", Data([](Writer& w) {
                                w.U8(static_cast<uint8_t>(kSupportedModes >> 8));
                                w.U8(static_cast<uint8_t>(kSupportedModes & 0xFF));
                            })));
    list.push_back(Property("hstm", Data([](Writer& w) {
                                w.U32(0);
                                w.Code("sdk1");
                                w.Code("sdk1");
                                w.U16(TM_TERMINOLOGY_ID);
                                w.CString(kUniqueString);
                            })));
    list.push_back(Property("enbl", Data([](Writer& w) { w.CString(kEnableExpression); })));
    list.push_back(Property("ms32", Data([](Writer& w) {
                                w.U32(kMaxImageSide);  // height
                                w.U32(kMaxImageSide);  // width
                            })));
    list.push_back(Property("flly", Data([](Writer& w) {
                                for (uint8_t b : {0x80, 0x00, 0x00, 0x00}) w.U8(b);
                            })));
    list.push_back(Property("fici", Data([](Writer& w) {
                                for (const FilterCase& c : kFilterCases) {
                                    w.U8(c.input);
                                    w.U8(c.output);
                                    w.U8(c.flags);
                                    w.U8(0);
                                }
                            })));
    return list;
}

std::vector<ResourceSegment> TerminologySegments() {
    std::vector<ResourceSegment> list;
    auto add = [&](std::string label, Writer& w) { list.push_back({std::move(label), w.Take()}); };

    Writer header;
    header.U16(1);  // reserved word that precedes the terminology on Windows
    header.U8(1);   // version 1.0, major then minor
    header.U8(0);
    header.U16(0);  // language
    header.U16(0);  // script
    header.U16(1);  // suites
    add("reserved, version 1.0, language 0, script 0, 1 suite", header);

    Writer suite;
    suite.Pascal("Dravenholt");
    suite.Pascal("Vantorq");
    suite.Code("sdk1");
    suite.U16(1);  // level
    suite.U16(1);  // version
    suite.U16(1);  // events
    add("suite", suite);

    Writer event;
    event.Pascal("Tone Mapping");
    event.Pascal("Tone maps 32-bit HDR images");
    event.Code("sdk1");  // class
    event.Code("sdk1");  // id
    event.Code("null");  // reply type
    event.Pascal("");
    event.U16(0);
    event.Code("#ImR");  // direct parameter type
    event.Pascal("");
    event.U16(0xB000);
    event.U16(static_cast<uint16_t>(std::size(kParameters)));
    add("event", event);

    for (const TerminologyParameter& p : kParameters) {
        Writer w;
        w.Pascal(p.name);
        w.Code(p.key);
        w.Code(p.type);
        w.Pascal(p.description);
        w.U16(0);  // flags
        add(std::string("parameter ") + p.key, w);
    }

    Writer trailer;
    trailer.U16(0);  // classes
    trailer.U16(0);  // comparison operators
    trailer.U16(0);  // enumerations
    add("no classes, comparison operators or enumerations", trailer);
    return list;
}

std::vector<uint8_t> BuildPropertyList(ModuleArch arch) {
    return Concatenate(PropertyListSegments(arch));
}

std::vector<uint8_t> BuildTerminology() {
    return Concatenate(TerminologySegments());
}

std::string PropertyResourceScript() {
    std::string text =
        "// Generated by tm_resgen from resources/plugin_properties.cpp: edit that file, then build the\n"
        "// target tm_update_resources. A native test fails while this file and the generator disagree.\n"
        "// Data words are 16-bit little-endian.\n";
    const std::vector<ResourceSegment> win64 = PropertyListSegments(ModuleArch::kX64);
    AppendResource(text, TM_PROPERTY_LIST_TYPE, TM_PROPERTY_LIST_ID, PropertyListSegments(ModuleArch::kX86),
                   &win64);
    text += "\n";
    AppendResource(text, TM_TERMINOLOGY_TYPE, TM_TERMINOLOGY_ID, TerminologySegments());
    return text;
}
