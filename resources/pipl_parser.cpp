/*
 * Decodes a module's property list and its scripting terminology from bytes, and answers from the
 * decoded list whether the filter is enabled for a document, whether an image fits the size limit
 * and which entry point an architecture uses. Both parsers read through Reader, whose failure flag
 * stays set, so a run of fields can be read first and checked once. ParsePropertyList keeps each
 * property's raw data and also interprets those of the host's vendor code into PiplInfo. The
 * enable expression is stored as text and evaluated anew for each document. A parse failure
 * returns no value and, if the caller wants it, a message.
 */
#include "resources/pipl_parser.h"

#include <cctype>
#include <cstring>

namespace {

constexpr char kHostVendor[] = "8BIM";

// Bounds-checked little-endian reader; a read past the end sets `failed` and yields zeros.
class Reader {
  public:
    // Only a view is kept: the caller's bytes must outlive the reader and the spans that Bytes
    // returns.
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool Failed() const { return failed_; }
    size_t Offset() const { return offset_; }
    // Zero after a failure, so loops that run on the remaining size come to an end.
    size_t Remaining() const { return failed_ ? 0 : bytes_.size() - offset_; }

    uint8_t U8() {
        if (!Need(1)) return 0;
        return bytes_[offset_++];
    }
    // The two reads are separate statements because the operands of | have no fixed order of
    // evaluation. Bytes 34 12 give 0x1234.
    uint16_t U16() {
        uint16_t lo = U8();
        uint16_t hi = U8();
        return static_cast<uint16_t>(lo | hi << 8);
    }
    uint32_t U32() {
        uint32_t lo = U16();
        uint32_t hi = U16();
        return lo | hi << 16;
    }
    // A four-character code is stored as a little-endian number, so its letters lie reversed in
    // the data: the bytes "MIB8" read as 0x3842494D, and taking the highest byte first yields
    // "8BIM".
    std::string Code() {
        uint32_t v = U32();
        std::string code(4, '\0');
        for (int i = 0; i < 4; ++i) code[i] = static_cast<char>(v >> (24 - 8 * i) & 0xFF);
        return code;
    }
    // One length byte, then that many characters, with no terminator or padding. If the text is
    // cut short, the reader fails and the result is empty.
    std::string Pascal() {
        size_t n = U8();
        if (!Need(n)) return {};
        std::string text(reinterpret_cast<const char*>(bytes_.data() + offset_), n);
        offset_ += n;
        return text;
    }
    // A zero-terminated string that must end within the reader's bytes.
    std::string CString() {
        if (failed_) return {};
        const uint8_t* begin = bytes_.data() + offset_;
        const void* nul = std::memchr(begin, 0, bytes_.size() - offset_);
        if (!nul) {
            failed_ = true;
            return {};
        }
        size_t n = static_cast<const uint8_t*>(nul) - begin;
        // Steps over the terminator too; this stays within the bytes because the zero was found
        // there.
        offset_ += n + 1;
        return std::string(reinterpret_cast<const char*>(begin), n);
    }
    std::span<const uint8_t> Bytes(size_t n) {
        if (!Need(n)) return {};
        std::span<const uint8_t> s = bytes_.subspan(offset_, n);
        offset_ += n;
        return s;
    }

  private:
    // Compares with what is left instead of adding n to the offset, which could overflow. The
    // subtraction cannot wrap, since offset_ never passes the end. After one failure every later
    // request fails, even for zero bytes.
    bool Need(size_t n) {
        if (failed_ || n > bytes_.size() - offset_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t offset_ = 0;
    bool failed_ = false;
};

template <typename T>
std::optional<T> Fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return std::nullopt;
}

// Interprets one "8BIM" property; false when its data is too short for what the key needs.
bool ReadHostProperty(const PiplProperty& p, PiplInfo& info) {
    // Each property gets its own reader, so a string without a terminator cannot run on into the
    // next property. Unknown keys read nothing and succeed, and surplus bytes are ignored.
    Reader r(p.data);
    const std::string& key = p.key;
    if (key == "kind") {
        info.kind = r.Code();
    } else if (key == "name") {
        info.name = r.Pascal();
    } else if (key == "catg") {
        info.category = r.Pascal();
    } else if (key == "vers") {
        info.interfaceVersion = r.U32();
    } else if (key == CodePropertyKey(ModuleArch::kX86) || key == CodePropertyKey(ModuleArch::kX64)) {
        // Appended, not replaced: a list may name an entry point for both architectures.
        info.codeEntries.push_back({key, r.CString()});
    } else if (key == "mode") {
        // The one word stored high byte first.
        const uint16_t high = r.U8();
        // The first byte covers modes 0 to 7 and the second modes 8 to 15, in the bit order that
        // ModeBitsAllow expects.
        info.modeBits = static_cast<uint16_t>(high << 8 | r.U8());
    } else if (key == "hstm") {
        PiplTerminologyRef t;
        t.version = static_cast<int32_t>(r.U32());
        t.classId = r.Code();
        t.eventId = r.Code();
        t.resourceId = static_cast<int16_t>(r.U16());
        t.uniqueString = r.CString();
        info.terminology = t;
    } else if (key == "enbl") {
        info.enableExpression = r.CString();
    } else if (key == "ms32") {
        // The height comes before the width.
        info.maxHeight = static_cast<int32_t>(r.U32());
        info.maxWidth = static_cast<int32_t>(r.U32());
    } else if (key == "flly") {
        std::span<const uint8_t> b = r.Bytes(4);
        info.layerFlags = std::vector<uint8_t>(b.begin(), b.end());
    } else if (key == "fici") {
        // A repeated property replaces the earlier cases. Each case takes four bytes, and up to
        // three left over are ignored: 30 bytes give 7 cases.
        info.filterCases.clear();
        while (r.Remaining() >= 4) {
            PiplFilterCase c;
            c.input = r.U8();
            c.output = r.U8();
            c.flags = r.U8();
            c.reserved = r.U8();
            info.filterCases.push_back(c);
        }
    }
    return !r.Failed();
}

}  // namespace

std::optional<PiplInfo> ParsePropertyList(std::span<const uint8_t> bytes, std::string* error) {
    Reader r(bytes);
    // The header takes 10 bytes: a 2-byte word, a 4-byte version and a 4-byte count. Failure is
    // tested before any of the values is judged.
    uint16_t reserved = r.U16();
    PiplInfo info;
    info.version = static_cast<int32_t>(r.U32());
    uint32_t count = r.U32();
    if (r.Failed()) return Fail<PiplInfo>(error, "property list shorter than its header");
    if (reserved != 1) return Fail<PiplInfo>(error, "property list does not start with the reserved word 1");
    if (info.version != 0)
        return Fail<PiplInfo>(error, "unknown property list version " + std::to_string(info.version));
    // Every property takes at least 16 bytes: a count beyond that cannot be right.
    if (count > r.Remaining() / 16) return Fail<PiplInfo>(error, "property count exceeds the data");

    for (uint32_t i = 0; i < count; ++i) {
        PiplProperty p;
        p.vendor = r.Code();
        p.key = r.Code();
        p.id = static_cast<int32_t>(r.U32());
        uint32_t length = r.U32();
        // The stored length may or may not include the padding; the data always spans a multiple of four.
        uint64_t padded = (uint64_t{length} + 3) / 4 * 4;
        // The rounding is done in 64 bits: a length of 5 becomes 8, and 0xFFFFFFFF becomes
        // 4294967296, which fails this test, where 32 bits would wrap to 0 and pass.
        if (r.Failed() || padded > r.Remaining())
            return Fail<PiplInfo>(error, "property " + std::to_string(i) + " runs past the end");
        // The stored data includes the padding, so what reads it must rely on its own lengths and
        // terminators.
        std::span<const uint8_t> data = r.Bytes(static_cast<size_t>(padded));
        p.data.assign(data.begin(), data.end());
        // Properties of other vendors are kept raw and not interpreted. A malformed one of the
        // host's rejects the whole list.
        if (p.vendor == kHostVendor && !ReadHostProperty(p, info))
            return Fail<PiplInfo>(error, "property \"" + p.key + "\" is malformed");
        info.properties.push_back(std::move(p));
    }
    return info;
}

// Mode 0 is the highest bit: mode 3 tests bit 12, so 0x1000 allows it. Modes above 15, such as
// RGB96Mode with 16, have no bit and are refused.
bool ModeBitsAllow(uint16_t modeBits, int32_t mode) {
    if (mode < 0 || mode > 15) return false;
    return (modeBits >> (15 - mode) & 1) != 0;
}

// An enable expression decides alone, and one that cannot be evaluated disables the filter. The
// mode bits count only when there is no expression; with neither, the filter is enabled.
bool FilterEnabledFor(const PiplInfo& info, const DocumentTraits& document) {
    if (info.enableExpression)
        return EvaluateEnableExpression(*info.enableExpression, document).value_or(false);
    if (info.modeBits) return ModeBitsAllow(*info.modeBits, document.mode);
    return true;
}

// The limits are inclusive, and a missing one does not restrict: a maximum width of 30000 admits
// 30000 and refuses 30001.
bool FitsSizeLimit(const PiplInfo& info, int64_t width, int64_t height) {
    if (info.maxWidth && width > *info.maxWidth) return false;
    if (info.maxHeight && height > *info.maxHeight) return false;
    return true;
}

namespace {

struct NamedValue {
    const char* name;
    int64_t value;
};
// The mode names an expression may use, with the numbers that the document's mode is compared
// with.
constexpr NamedValue kModeNames[] = {
    {"BitmapMode", 0},     {"GrayScaleMode", 1},    {"IndexedMode", 2},
    {"RGBMode", 3},        {"CMYKMode", 4},         {"HSLMode", 5},
    {"HSBMode", 6},        {"MultichannelMode", 7}, {"DuotoneMode", 8},
    {"LabMode", 9},        {"Gray16Mode", 10},      {"RGB48Mode", 11},
    {"Lab48Mode", 12},     {"CMYK64Mode", 13},      {"DeepMultichannelMode", 14},
    {"Duotone16Mode", 15}, {"RGB96Mode", 16},       {"Gray32Mode", 17},
};

// Recursive-descent evaluator over the expression text. Every operand is evaluated (no short cut), which
// is harmless: operands have no side effects.
class Evaluator {
  public:
    Evaluator(std::string_view text, const DocumentTraits& document) : text_(text), document_(document) {}

    std::optional<bool> Run(std::string* error) {
        // Or takes as much as it can, so text left after it is an error: "1 2" stops at offset 2.
        // Skip first lets trailing blanks pass.
        int64_t v = Or();
        Skip();
        if (!error_.empty() || pos_ != text_.size()) {
            if (error) *error = error_.empty() ? "unexpected text at offset " + std::to_string(pos_) : error_;
            return std::nullopt;
        }
        return v != 0;
    }

  private:
    void Skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Leading blanks are consumed even when the token does not match, which is harmless because
    // blanks carry no meaning between tokens.
    bool Accept(std::string_view token) {
        Skip();
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }
    void Expect(std::string_view token) {
        if (Accept(token)) return;
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the chained operator+.
        std::string message = "expected \"";
        message += token;
        message += "\" at offset ";
        message += std::to_string(pos_);
        Error(message);
    }
    // The first message is kept, as later ones would only follow from it. Jumping to the end
    // leaves the callers nothing to match, so their loops stop and the recursion unwinds.
    void Error(const std::string& message) {
        if (error_.empty()) error_ = message;
        pos_ = text_.size();
    }

    // Binds weakest; And, Compare, Unary and Primary each bind tighter, so "a || b && c" groups as
    // "a || (b && c)".
    int64_t Or() {
        int64_t v = And();
        while (Accept("||")) {
            int64_t rhs = And();
            v = (v != 0 || rhs != 0) ? 1 : 0;
        }
        return v;
    }
    int64_t And() {
        int64_t v = Compare();
        while (Accept("&&")) {
            int64_t rhs = Compare();
            v = (v != 0 && rhs != 0) ? 1 : 0;
        }
        return v;
    }
    // All six operators share one level and group from the left: "3 > 2 > 1" becomes "1 > 1",
    // which is 0.
    int64_t Compare() {
        int64_t v = Unary();
        for (;;) {
            // Two-character operators first, so that "<=" is not read as "<".
            if (Accept("=="))
                v = v == Unary();
            else if (Accept("!="))
                v = v != Unary();
            else if (Accept("<="))
                v = v <= Unary();
            else if (Accept(">="))
                v = v >= Unary();
            else if (Accept("<"))
                v = v < Unary();
            else if (Accept(">"))
                v = v > Unary();
            else
                return v;
        }
    }
    int64_t Unary() {
        Skip();
        // "!" but not the start of "!=".
        if (pos_ < text_.size() && text_[pos_] == '!' && text_.substr(pos_, 2) != "!=") {
            ++pos_;
            // Recursion allows repeated negation, and "!" binds tighter than a comparison: "!1 ==
            // 0" is "(!1) == 0", which is 1.
            return Unary() == 0 ? 1 : 0;
        }
        return Primary();
    }
    int64_t Primary() {
        Skip();
        if (pos_ >= text_.size()) {
            Error("expression ends early");
            return 0;
        }
        char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            int64_t v = Or();
            Expect(")");
            return v;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            int64_t v = 0;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                // Tested before multiplying, so v never exceeds 10000000000009 and cannot
                // overflow.
                if (v > 1000000000000LL) {
                    Error("number too large");
                    return 0;
                }
                v = v * 10 + (text_[pos_++] - '0');
            }
            return v;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t start = pos_;
            while (pos_ < text_.size() &&
                   (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
                ++pos_;
            std::string_view name = text_.substr(start, pos_ - start);
            // Tested before the table of names, because "in" is followed by an argument list that
            // must be parsed as well.
            if (name == "in") return In();
            if (name == "true") return 1;
            if (name == "false") return 0;
            if (name == "PSHOP_ImageMode") return document_.mode;
            if (name == "PSHOP_ImageDepth") return document_.depth;
            for (const NamedValue& m : kModeNames)
                if (name == m.name) return m.value;
            Error("unknown name \"" + std::string(name) + "\"");
            return 0;
        }
        Error("unexpected character at offset " + std::to_string(pos_));
        return 0;
    }
    // in (x, a, b, ...): whether x equals one of the others.
    int64_t In() {
        Expect("(");
        int64_t x = Or();
        bool found = false;
        int alternatives = 0;
        while (error_.empty() && Accept(",")) {
            // Or() stands first so that each alternative is parsed even after a match. With found
            // first, "in (3, 3, 11)" would leave the 11 unread and then fail on the missing
            // parenthesis.
            found = (Or() == x) || found;
            ++alternatives;
        }
        if (alternatives == 0) Error("\"in\" needs at least one value to compare with");
        Expect(")");
        return found ? 1 : 0;
    }

    // A view of the caller's text, which must stay valid while the evaluator is in use.
    std::string_view text_;
    DocumentTraits document_;
    size_t pos_ = 0;
    std::string error_;
};

}  // namespace

std::optional<bool> EvaluateEnableExpression(std::string_view expression, const DocumentTraits& document,
                                             std::string* error) {
    return Evaluator(expression, document).Run(error);
}

namespace {

// The order of the reads is the stored layout, with no padding between strings and the fields
// after them. One test at the end suffices, since a failed reader stays failed.
std::optional<TerminologyParameter> ReadParameter(Reader& r) {
    TerminologyParameter p;
    p.name = r.Pascal();
    p.key = r.Code();
    p.type = r.Code();
    p.description = r.Pascal();
    p.flags = r.U16();
    if (r.Failed()) return std::nullopt;
    return p;
}

std::optional<TerminologyEvent> ReadEvent(Reader& r) {
    TerminologyEvent e;
    e.name = r.Pascal();
    e.description = r.Pascal();
    e.classId = r.Code();
    e.eventId = r.Code();
    e.replyType = r.Code();
    e.replyDescription = r.Pascal();
    e.replyFlags = r.U16();
    e.directType = r.Code();
    e.directDescription = r.Pascal();
    e.directFlags = r.U16();
    uint16_t count = r.U16();
    // The count comes from the data, so the failure test ends the loop early when the bytes run
    // out before the count does.
    for (uint16_t i = 0; i < count && !r.Failed(); ++i) {
        std::optional<TerminologyParameter> p = ReadParameter(r);
        if (!p) return std::nullopt;
        e.parameters.push_back(std::move(*p));
    }
    if (r.Failed()) return std::nullopt;
    return e;
}

}  // namespace

std::optional<Terminology> ParseTerminology(std::span<const uint8_t> bytes, std::string* error) {
    Reader r(bytes);
    Terminology t;
    uint16_t reserved = r.U16();
    t.majorVersion = r.U8();
    t.minorVersion = r.U8();
    t.language = r.U16();
    t.script = r.U16();
    uint16_t suites = r.U16();
    // The header takes 10 bytes, ending with the number of suites.
    if (r.Failed()) return Fail<Terminology>(error, "terminology shorter than its header");
    if (reserved != 1) return Fail<Terminology>(error, "terminology does not start with the reserved word 1");

    for (uint16_t s = 0; s < suites; ++s) {
        TerminologySuite suite;
        suite.name = r.Pascal();
        suite.description = r.Pascal();
        suite.id = r.Code();
        suite.level = r.U16();
        suite.version = r.U16();
        uint16_t events = r.U16();
        for (uint16_t i = 0; i < events && !r.Failed(); ++i) {
            std::optional<TerminologyEvent> e = ReadEvent(r);
            if (!e)
                return Fail<Terminology>(error, "event " + std::to_string(i) + " of suite " +
                                                    std::to_string(s) + " runs past the end");
            suite.events.push_back(std::move(*e));
        }
        uint16_t classes = r.U16();
        uint16_t comparisons = r.U16();
        uint16_t enumerations = r.U16();
        if (r.Failed()) return Fail<Terminology>(error, "suite " + std::to_string(s) + " runs past the end");
        // The entries of these lists are not parsed. With a count other than 0 the start of the
        // next suite would be unknown, so the data is refused.
        if (classes != 0 || comparisons != 0 || enumerations != 0)
            return Fail<Terminology>(error, "suite " + std::to_string(s) +
                                                " declares classes, comparison operators or enumerations");
        t.suites.push_back(std::move(suite));
    }
    return t;
}

// The first entry for the architecture wins. The result is empty when the list names none.
std::string EntryPointFor(const PiplInfo& info, ModuleArch arch) {
    for (const PiplCodeEntry& e : info.codeEntries)
        if (e.key == CodePropertyKey(arch)) return e.entryPoint;
    return {};
}
