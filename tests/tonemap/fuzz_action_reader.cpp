// libFuzzer target: the readers of recorded actions (--action) and of state files (--state), from JSON text
// to the filter's settings. Byte mutations rarely turn one JSON value into another of a different type, so
// each input that parses is also tried with its values replaced, one at a time, by a value of every JSON
// type.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/tonemap/settings_values.h"
#include "host/tonemap/state_file.h"

namespace {

void Read(const nlohmann::json& json) {
    host_core::Descriptor descriptor;
    tonemap::SettingValues values;
    std::string error;
    if (!tonemap::DescriptorFromAction(json, descriptor, error)) return;
    if (!tonemap::ValuesOf(descriptor, values, error)) return;
    // What was accepted replays through the same conversion.
    tonemap::DescriptorOf(values);
}

void ReadState(const std::string& text) {
    std::optional<host_core::Descriptor> remembered;
    std::string error;
    tonemap::ParseState(text, "fuzz.json", remembered, error);
}

// Every value under `node` in turn replaced by one of each type, the document read each time; `budget`
// bounds the reads of one input.
void Swap(const nlohmann::json& root, nlohmann::json& node, int& budget) {
    static const nlohmann::json kKinds[] = {nullptr,
                                            0,
                                            -1,
                                            2147483648.0,
                                            0.5,
                                            "",
                                            "Tone Mapping",
                                            nlohmann::json::array(),
                                            nlohmann::json::object(),
                                            true};
    const nlohmann::json original = node;
    for (const nlohmann::json& kind : kKinds) {
        if (budget-- <= 0) break;
        node = kind;
        Read(root);
        ReadState(root.dump());
    }
    node = original;
    if (node.is_object())
        for (auto& [key, child] : node.items()) Swap(root, child, budget);
    else if (node.is_array())
        for (nlohmann::json& child : node) Swap(root, child, budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ReadState(text);
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return 0;
    Read(json);
    int budget = 400;
    Swap(json, json, budget);
    return 0;
}
