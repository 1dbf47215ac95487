// Files for the settings tests: fixtures and a scratch folder per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "params/settings_table.h"

// Positions of a settings file's values, as the table declares them.
constexpr int kXmpLuminosity = params::XmpIndexOf(&ToneMappingParameters::luminosity);
constexpr int kXmpStrength = params::XmpIndexOf(&ToneMappingParameters::strength);
constexpr int kXmpWhiteClip = params::XmpIndexOf(&ToneMappingParameters::whitePoint);
constexpr int kXmpBlackClip = params::XmpIndexOf(&ToneMappingParameters::blackPoint);
constexpr int kXmpSmoothing = params::XmpIndexOf(&ToneMappingParameters::lightSmoothing);
constexpr int kXmpMicrocontrast = params::XmpIndexOf(&ToneMappingParameters::microcontrast);
constexpr int kXmpGamma = params::XmpIndexOf(&ToneMappingParameters::gamma);

namespace settings_test {

namespace fs = std::filesystem;

inline fs::path Fixture(const std::string& name) {
    return fs::path(TM_SETTINGS_FIXTURES) / name;
}

inline std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// An empty folder of its own, removed with everything in it at the end of the test.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "tm_settings_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                           std::to_string(std::random_device{}());
        for (char& c : name)
            if (c == '/') c = '_';  // parameterised tests are named "Suite/Name/0"
        path = fs::temp_directory_path() / name;
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    // Names of everything in the folder, sorted.
    std::string Listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        std::string s;
        for (const auto& n : names) s += n + ";";
        return s;
    }
};

}  // namespace settings_test
