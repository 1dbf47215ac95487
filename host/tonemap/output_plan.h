// Every file a command will write, checked against every file it reads and against each other before
// anything runs: no output may replace an input, a settings file, the module or another output, and every
// output must be a file that can be replaced (see fileio/atomic_file.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tonemap {

struct PlannedRead {
    std::filesystem::path path;
    std::string role;  // "input", "the preset", ...
};

struct PlannedWrite {
    std::filesystem::path path;
    std::string role;                // "the output of 'x.exr'", "the action (--record)", ...
    bool createsFolder = false;      // the state file's folder is made when missing
    std::filesystem::path rewrites;  // a file read whole before anything is written, which this may replace
};

enum class PlanResult {
    kOk,
    kCollision,   // a usage error: two roles for one file
    kUnwritable,  // a target that is not a file, write-protected, or whose folder is missing
};

// The first problem found, with a one-line message naming the files. A write-protected file is replaced only
// with `force`.
PlanResult CheckOutputPlan(const std::vector<PlannedRead>& reads, const std::vector<PlannedWrite>& writes,
                           bool force, std::string& message);

}  // namespace tonemap
