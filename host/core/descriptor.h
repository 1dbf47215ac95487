// Descriptors: an ordered map from four-character keys to typed values (32-bit integer or double).
//
// The same model serves the scripting descriptor of a run (handed to the module at Start as a handle, handed
// back at Finish), the action descriptors of the suites, and the registry's entries. Keys keep the order in
// which they were first put; putting an existing key replaces its value in place.
//
//   host_core::Descriptor d;
//   d.PutInteger(host_core::Key("srgh"), 55);
//   d.PutFloat(host_core::Key("WCli"), 0.3);
//   std::optional<double> w = d.GetFloat(host_core::Key("WCli"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "interface/descriptors.h"

namespace host_core {

// "srgh" -> the key with 's' in the most significant byte. The text must have four characters.
constexpr DescriptorKey Key(const char (&text)[5]) {
    return static_cast<DescriptorKey>(static_cast<uint8_t>(text[0])) << 24 |
           static_cast<DescriptorKey>(static_cast<uint8_t>(text[1])) << 16 |
           static_cast<DescriptorKey>(static_cast<uint8_t>(text[2])) << 8 |
           static_cast<DescriptorKey>(static_cast<uint8_t>(text[3]));
}
// Four printable ASCII characters as they are ("srgh"), any other key as "0x" and eight hex digits.
std::string KeyToString(DescriptorKey key);
// The inverse of KeyToString; nullopt for any other text.
std::optional<DescriptorKey> KeyFromString(std::string_view text);

using DescriptorValue = std::variant<int32_t, double>;

// The interface's type code of a value: TM_TYPE_INTEGER or TM_TYPE_FLOAT.
DescriptorType TypeOf(const DescriptorValue& value);

class Descriptor {
  public:
    struct Entry {
        DescriptorKey key;
        DescriptorValue value;
        bool operator==(const Entry&) const = default;
    };

    void PutInteger(DescriptorKey key, int32_t value) { Put(key, value); }
    void PutFloat(DescriptorKey key, double value) { Put(key, value); }
    void Put(DescriptorKey key, DescriptorValue value);
    bool Erase(DescriptorKey key);

    // nullopt for a missing key or a value of the other type.
    std::optional<int32_t> GetInteger(DescriptorKey key) const;
    std::optional<double> GetFloat(DescriptorKey key) const;
    const Entry* Find(DescriptorKey key) const;
    bool Has(DescriptorKey key) const { return Find(key) != nullptr; }

    const std::vector<Entry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    bool operator==(const Descriptor&) const = default;

  private:
    std::vector<Entry> entries_;
};

// The bytes a descriptor handle holds: a small self-describing binary form. Unflatten returns nullopt for
// anything that is not a complete, well-formed flattened descriptor.
std::vector<unsigned char> Flatten(const Descriptor& descriptor);
std::optional<Descriptor> Unflatten(const unsigned char* bytes, size_t size);

}  // namespace host_core
