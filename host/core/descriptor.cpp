/*
 * Holds the descriptor's key-value list and converts it to and from bytes, along with the text
 * form of its keys. Lookups scan the entries in order, and Put, the getters and Unflatten's
 * duplicate check all rest on that scan. Flatten and Unflatten mirror each other field by field,
 * so a change to the layout has to be made in both.
 */
#include "host/core/descriptor.h"

#include <cstring>

namespace host_core {

std::string KeyToString(DescriptorKey key) {
    std::string text(4, ' ');
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((key >> (24 - 8 * i)) & 0xFF);
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned they fail the second.
        if (c < 0x20 || c > 0x7E) printable = false;
        text[i] = c;
    }
    // "0x..." would be ambiguous with a printable key spelled "0x12": such keys are written in hex too.
    if (printable && !(text[0] == '0' && text[1] == 'x')) return text;
    static const char kHex[] = "0123456789abcdef";
    std::string hex = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(key >> shift) & 0xF];
    return hex;
}

// The length picks the form: four characters are the key itself, ten are "0x" and eight hex
// digits. "srgh" gives 0x73726768. Upper-case digits are accepted too, though KeyToString writes
// lower case.
std::optional<DescriptorKey> KeyFromString(std::string_view text) {
    if (text.size() == 4 && !(text[0] == '0' && text[1] == 'x')) {
        DescriptorKey key = 0;
        for (char c : text) {
            if (c < 0x20 || c > 0x7E) return std::nullopt;
            key = key << 8 | static_cast<uint8_t>(c);
        }
        return key;
    }
    if (text.size() == 10 && text[0] == '0' && text[1] == 'x') {
        DescriptorKey key = 0;
        for (char c : text.substr(2)) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return std::nullopt;
            key = key << 4 | static_cast<DescriptorKey>(digit);
        }
        return key;
    }
    return std::nullopt;
}

DescriptorType TypeOf(const DescriptorValue& value) {
    return std::holds_alternative<int32_t>(value) ? TM_TYPE_INTEGER : TM_TYPE_FLOAT;
}

// Replacing in place keeps the entry's position, while a key that was erased and put again moves
// to the end. Order matters to callers, because it is part of equality and of the flattened bytes.
void Descriptor::Put(DescriptorKey key, DescriptorValue value) {
    for (Entry& e : entries_) {
        if (e.key == key) {
            e.value = value;
            return;
        }
    }
    entries_.push_back({key, value});
}

bool Descriptor::Erase(DescriptorKey key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key == key) {
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

// The pointer leads into the vector, so a later Put or Erase can invalidate it.
const Descriptor::Entry* Descriptor::Find(DescriptorKey key) const {
    for (const Entry& e : entries_)
        if (e.key == key) return &e;
    return nullptr;
}

// There is no conversion between the types: an entry stored as a float gives nullopt here, even if
// its value is whole.
std::optional<int32_t> Descriptor::GetInteger(DescriptorKey key) const {
    const Entry* e = Find(key);
    if (!e || !std::holds_alternative<int32_t>(e->value)) return std::nullopt;
    return std::get<int32_t>(e->value);
}

std::optional<double> Descriptor::GetFloat(DescriptorKey key) const {
    const Entry* e = Find(key);
    if (!e || !std::holds_alternative<double>(e->value)) return std::nullopt;
    return std::get<double>(e->value);
}

// Flattened form, little-endian: "TMDS", uint32 entry count, then per entry uint32 key, uint32 type and the
// value (4 bytes of int32 or 8 bytes of the double's bit pattern).
namespace {

constexpr unsigned char kMagic[4] = {'T', 'M', 'D', 'S'};

void PutU32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutU64(std::vector<unsigned char>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Starts at the highest byte and shifts down to the lowest, so bytes 02 01 give 0x0102 on any
// host.
uint64_t GetLE(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

// One integer entry takes 8 + 8 + 4 = 20 bytes in all, one float entry 24.
std::vector<unsigned char> Flatten(const Descriptor& descriptor) {
    std::vector<unsigned char> out(kMagic, kMagic + 4);
    PutU32(out, static_cast<uint32_t>(descriptor.size()));
    for (const auto& e : descriptor.entries()) {
        PutU32(out, e.key);
        PutU32(out, TypeOf(e.value));
        if (const int32_t* i = std::get_if<int32_t>(&e.value)) {
            PutU32(out, static_cast<uint32_t>(*i));
        } else {
            uint64_t bits;
            const double d = std::get<double>(e.value);
            // Copying the bit pattern keeps NaN payloads and negative zero exact.
            std::memcpy(&bits, &d, sizeof bits);
            PutU64(out, bits);
        }
    }
    return out;
}

std::optional<Descriptor> Unflatten(const unsigned char* bytes, size_t size) {
    if (!bytes || size < 8 || std::memcmp(bytes, kMagic, 4) != 0) return std::nullopt;
    const uint64_t count = GetLE(bytes + 4, 4);
    size_t pos = 8;
    Descriptor d;
    for (uint64_t n = 0; n < count; ++n) {
        // pos never passes size, because each read is checked before pos advances; the unsigned
        // subtraction therefore cannot wrap. An inflated count simply fails here once the bytes
        // run out.
        if (size - pos < 8) return std::nullopt;
        const auto key = static_cast<DescriptorKey>(GetLE(bytes + pos, 4));
        const auto type = static_cast<DescriptorType>(GetLE(bytes + pos + 4, 4));
        pos += 8;
        // Put would silently replace the earlier value, leaving fewer entries than the count
        // promised.
        if (d.Has(key)) return std::nullopt;
        if (type == TM_TYPE_INTEGER) {
            if (size - pos < 4) return std::nullopt;
            d.PutInteger(key, static_cast<int32_t>(static_cast<uint32_t>(GetLE(bytes + pos, 4))));
            pos += 4;
        } else if (type == TM_TYPE_FLOAT) {
            if (size - pos < 8) return std::nullopt;
            const uint64_t bits = GetLE(bytes + pos, 8);
            double v;
            std::memcpy(&v, &bits, sizeof v);
            d.PutFloat(key, v);
            pos += 8;
        } else {
            return std::nullopt;
        }
    }
    // Trailing bytes make the whole input invalid.
    if (pos != size) return std::nullopt;
    return d;
}

}  // namespace host_core
