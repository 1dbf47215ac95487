// The state file of --remember and --state: the settings of the last run, kept between runs.
//
// The file is the host registry's JSON ({"format": "tonemap-descriptor-registry", "version": 1, "entries":
// [{"key": ..., "descriptor": [...]}]}); tonemap reads and writes only the filter's last-used entry and keeps
// every other entry as it is. It is read once before any work and written once, at the end of a run that
// succeeded: under the lock "<file>.lock", the entry as it is in the file at that moment takes the values of
// the settings this run was given, and nothing else, so that concurrent runs changing different settings
// all keep their change. A file that is not a state file, or a damaged one, is never replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fileio/atomic_file.h"
#include "host/core/descriptor.h"

namespace tonemap {

enum class StateRead {
    kLoaded,         // a state file (with or without remembered settings)
    kAbsent,         // no file yet (or an empty one): nothing remembered
    kNotAStateFile,  // another kind of file: refused, never replaced
    kDamaged,        // a state file that cannot be read: refused, never replaced
};

// The remembered settings of `file` (none when it holds no entry); for kNotAStateFile and kDamaged, a message
// naming the file, what is wrong and what to do.
StateRead ReadState(const std::filesystem::path& file, std::optional<host_core::Descriptor>& remembered,
                    std::string& message);

// The same for the text of a file named `name`.
StateRead ParseState(const std::string& text, const std::string& name,
                     std::optional<host_core::Descriptor>& remembered, std::string& message);

enum class StateSaved { kSaved, kFailed, kInterrupted };

// Stores the values of `used` for the keys in `given` into the entry the file holds when the lock is had (the
// whole of `used` when it holds none), creating the file and its folder when missing. A failure's message
// names the file and says why.
StateSaved SaveState(const std::filesystem::path& file, const host_core::Descriptor& used,
                     const std::vector<DescriptorKey>& given, const fileio::LockWait& wait,
                     std::string& message);

}  // namespace tonemap
