// tonemap's command line: its options, their help and checks. Only command_line.cpp sees the parser, so
// the rest of the program builds without it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/tonemap/settings_values.h"

namespace tonemap {

// The command line's values, as parsed.
struct CommandLine {
    std::vector<std::string> inputs;
    std::string output, outDir, depth = "auto", alpha, names, suffix, preset, savePreset, record, action,
                                moduleFile, state;
    std::vector<std::string> formats;
    int bits = 0, quality = 0;
    bool half = false, remember = false, quiet = false, verbose = false, timings = false,
         printSettings = false, force = false, noMetadata = false;
    double memoryLimitMiB = 0;
    int threads = 0;
    std::string compression;

    // The filter's settings, as the dialog shows them.
    std::array<std::optional<int>, kSettingCount> intValues;
    std::array<std::optional<double>, kSettingCount> floatValues;
    std::optional<std::string> lightSmoothingWord;
    bool wrapFlag = false, noWrapFlag = false;
    // Which settings were given (--no-wrap360 counts for the 360-degree setting).
    std::array<bool, kSettingCount> settingGiven{};

    std::string listModule, aboutModule;
    bool listGiven = false, aboutGiven = false;  // --list and --about, with or without their module
};

enum class ParseOutcome {
    kRun,         // cl holds the run's values
    kPrinted,     // --help or --version was printed: the run ends successfully
    kUsageError,  // `error` says what is wrong with the command line
};

// Parses the program's arguments into cl (on Windows the wide command line, argv aside).
ParseOutcome ParseCommandLine(int argc, char** argv, CommandLine& cl, std::string& error);

}  // namespace tonemap
