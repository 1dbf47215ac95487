// The descriptor registry: descriptors kept under string keys between runs. Persistent entries are also kept
// in a per-user state file (JSON), so that a later process starts with them; the others live as long as the
// registry object.
//
//   host_core::DescriptorRegistry registry;                       // in memory only
//   auto report = registry.Open(host_core::DescriptorRegistry::DefaultStatePath());
//   if (report.status == host_core::RegistryLoad::kCorrupt) warn(report.message);
//
// After Open, every change of a persistent entry writes the state file at once (a temporary file in the same
// folder, then renamed over the old one, so a crash never leaves a half-written file), under an exclusive
// lock of "<file>.lock" and over the file as it is then, so that processes sharing it lose no update. A
// missing file is an empty registry; a damaged one is an empty registry too, reported with a warning and
// moved aside to
// "<file>.damaged" before the first save replaces it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/core/descriptor.h"

namespace host_core {

enum class RegistryLoad {
    kNoFile,   // no state file configured
    kLoaded,   // read the entries of the file
    kMissing,  // the file does not exist yet: empty registry
    kCorrupt,  // the file could not be read or parsed: empty registry
};

struct RegistryLoadReport {
    RegistryLoad status = RegistryLoad::kNoFile;
    std::string message;   // one line naming the file and what happened (empty for kNoFile)
    bool movable = false;  // a damaged regular file, kept aside on the next save
};

class DescriptorRegistry {
  public:
    struct Entry {
        Descriptor descriptor;
        bool persistent = false;
    };

    // Uses `stateFile` for the persistent entries from now on: loads it, replacing every entry held so far.
    RegistryLoadReport Open(const std::filesystem::path& stateFile);
    const std::optional<std::filesystem::path>& stateFile() const { return stateFile_; }

    // Stores a copy. Returns false when a state file is configured and could not be written; the entry is
    // kept in memory either way and the reason is added to warnings().
    bool Register(const std::string& key, const Descriptor& descriptor, bool persistent);
    bool Erase(const std::string& key);
    const Entry* Get(const std::string& key) const;
    const std::map<std::string, Entry>& entries() const { return entries_; }

    // Writes the persistent entries to the state file now (nothing to do without one). False with a message
    // in *error when the file cannot be written.
    bool Save(std::string* error = nullptr);

    // Problems met while saving, oldest first, for the caller to show.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // The per-user state file: $XDG_STATE_HOME/tonemap/registry.json, else
    // ~/.local/state/tonemap/registry.json (on Windows %APPDATA%\tonemap\registry.json). Empty when no home
    // folder is known.
    static std::filesystem::path DefaultStatePath();

  private:
    bool SaveIfPersistentChanged(bool changed);
    static RegistryLoadReport ReadStateFile(const std::filesystem::path& stateFile,
                                            std::map<std::string, Entry>& entries);

    std::map<std::string, Entry> entries_;
    std::optional<std::filesystem::path> stateFile_;
    std::set<std::string> touched_;  // persistent keys this process set or erased since Open
    bool moveDamagedAside_ = false;
    std::vector<std::string> warnings_;
};

}  // namespace host_core
