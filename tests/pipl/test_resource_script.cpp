// The resource script kept in the tree must carry exactly the bytes the generator builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "resources/plugin_properties.h"

namespace {

std::string ReadScript() {
    std::ifstream in(TM_SOURCE_DIR "/resources/plugin_properties.rc", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The data words of the resource `header` ("16000 PiPL"), as bytes, as the resource compiler of a 64-bit
// target (`win64`) or a 32-bit one reads them: the lines between "#ifdef _WIN64", "#else" and "#endif" are
// taken for one of them only.
std::vector<uint8_t> WordsOf(const std::string& script, const std::string& header, bool win64 = false) {
    std::vector<uint8_t> bytes;
    std::istringstream in(script.substr(std::min(script.size(), script.find(header + "\nBEGIN\n"))));
    bool taken = true;
    for (std::string line; std::getline(in, line) && line != "END";) {
        if (line == "#ifdef _WIN64" || line == "#else" || line == "#endif") {
            taken = line == "#endif" || (line == "#else") != win64;
            continue;
        }
        for (size_t at = line.find("0x"); taken && at != std::string::npos; at = line.find("0x", at + 2)) {
            unsigned word = std::stoul(line.substr(at + 2, 4), nullptr, 16);
            bytes.push_back(static_cast<uint8_t>(word & 0xFF));
            bytes.push_back(static_cast<uint8_t>(word >> 8));
        }
    }
    return bytes;
}

TEST(ResourceScript, MatchesTheGenerator) {
    std::string script = ReadScript();
    ASSERT_FALSE(script.empty()) << "cannot read resources/plugin_properties.rc";
    EXPECT_EQ(PropertyResourceScript(), script)
        << "resources/plugin_properties.rc is stale: build the target tm_update_resources";
    EXPECT_EQ(BuildPropertyList(ModuleArch::kX86), WordsOf(script, "16000 PiPL"));
    EXPECT_EQ(BuildPropertyList(ModuleArch::kX64), WordsOf(script, "16000 PiPL", true));
    EXPECT_EQ(BuildTerminology(), WordsOf(script, "16000 AETE"));
}

}  // namespace
