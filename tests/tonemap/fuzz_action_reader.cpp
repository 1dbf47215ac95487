// libFuzzer target: the reader of recorded actions (--action), from JSON text to the filter's settings.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "host/tonemap/settings_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json json = nlohmann::json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    tmhost::Descriptor descriptor;
    std::string error;
    tonemap::SettingValues values;
    if (!tonemap::DescriptorFromAction(json, descriptor, error)) return 0;
    if (!tonemap::ValuesOf(descriptor, values, error)) return 0;
    // What was accepted replays through the same conversion.
    tonemap::DescriptorOf(values);
    return 0;
}
