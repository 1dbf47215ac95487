// The resource script kept in the tree must carry exactly the bytes the generator builds.
#include <gtest/gtest.h>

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

// The data words of the resource `header` ("16000 PiPL"), as bytes.
std::vector<uint8_t> WordsOf(const std::string& script, const std::string& header) {
    std::vector<uint8_t> bytes;
    size_t begin = script.find(header + "\nBEGIN\n");
    size_t end = script.find("\nEND\n", begin);
    if (begin == std::string::npos || end == std::string::npos) return bytes;
    for (size_t at = script.find("0x", begin); at != std::string::npos && at < end;
         at = script.find("0x", at + 2)) {
        unsigned word = std::stoul(script.substr(at + 2, 4), nullptr, 16);
        bytes.push_back(static_cast<uint8_t>(word & 0xFF));
        bytes.push_back(static_cast<uint8_t>(word >> 8));
    }
    return bytes;
}

TEST(ResourceScript, MatchesTheGenerator) {
    std::string script = ReadScript();
    ASSERT_FALSE(script.empty()) << "cannot read resources/plugin_properties.rc";
    EXPECT_EQ(PropertyResourceScript(), script)
        << "resources/plugin_properties.rc is stale: build the target tm_update_resources";
    EXPECT_EQ(BuildPropertyList(), WordsOf(script, "16000 PiPL"));
    EXPECT_EQ(BuildTerminology(), WordsOf(script, "16000 AETE"));
}

}  // namespace
