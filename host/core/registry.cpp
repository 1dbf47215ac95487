/*
 * Keeps descriptors by key in memory and mirrors the persistent ones to a JSON state file that
 * several processes may share. Open fills the map from the file; Register and Erase change the
 * map, note in touched_ the keys whose change concerns the file, and save at once. Save does not
 * write the map as it stands: holding a lock, it rereads the file, lays the touched keys over it,
 * writes the result and takes over what other processes stored. Until Open has named a state file,
 * nothing reaches the disk.
 */
#include "host/core/registry.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "fileio/atomic_file.h"
#include "host/core/descriptor_json.h"

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace host_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormatName = "tonemap-descriptor-registry";
// Reading demands exactly this version and the format name above. A file with another value of
// either counts as damaged and is set aside at the next save, so changing them drops the settings
// already stored.
constexpr int kFormatVersion = 1;

std::string PathText(const fs::path& p) {
    return p.string();
}

// An existing target is replaced, so a new ".damaged" file takes the place of an earlier one.
bool ReplaceFile(const fs::path& from, const fs::path& to, std::string* error) {
#ifdef _WIN32
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error)
        *error = "cannot rename " + PathText(from) + " to " + PathText(to) + " (error " +
                 std::to_string(GetLastError()) + ")";
    return false;
#else
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    if (error) *error = "cannot rename " + PathText(from) + " to " + PathText(to) + ": " + ec.message();
    return false;
#endif
}

// The file the state is kept in: the end of its symlinks, so that the lock beside it is one for everyone.
fs::path Resolved(const fs::path& file) {
    fs::path resolved;
    std::string ignored;
    return fileio::ResolveReplaceTarget(file, resolved, ignored) ? resolved : file;
}

// The state file through fileio's atomic write (a temporary file and a rename), its missing folders made
// first: on failure the old file is untouched, no temporary file is left, and *error says why.
bool WriteStateFile(const fs::path& path, const std::string& text, std::string* error) {
    std::error_code ec;
    // A bare file name has no parent path, so "." stands in for the empty path.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(folder, ec);
    if (ec) {
        if (error) *error = "cannot create the folder " + PathText(folder) + ": " + ec.message();
        return false;
    }
    std::string reason;
    if (fileio::WriteFileAtomically(path, text.data(), text.size(), reason)) return true;
    if (error) *error = "cannot write " + PathText(path) + ": " + reason;
    return false;
}

}  // namespace

RegistryLoadReport DescriptorRegistry::Open(const fs::path& stateFile) {
    // Entries registered before Open are dropped, persistent or not. touched_ goes with them, or
    // changes meant for the previous file would be laid over the new one.
    entries_.clear();
    touched_.clear();
    stateFile_ = stateFile;
    moveDamagedAside_ = false;
    RegistryLoadReport report = ReadStateFile(stateFile, entries_);
    // Only noted here: the damaged file stays where it is until a save is about to replace it.
    moveDamagedAside_ = report.status == RegistryLoad::kCorrupt && report.movable;
    return report;
}

RegistryLoadReport DescriptorRegistry::ReadStateFile(const fs::path& stateFile,
                                                     std::map<std::string, Entry>& entries) {
    entries.clear();
    RegistryLoadReport report;
    const std::string name = PathText(stateFile);

    std::error_code ec;
    if (!fs::exists(stateFile, ec)) {
        report.status = RegistryLoad::kMissing;
        report.message = "state file " + name + " does not exist yet; starting with no saved settings";
        return report;
    }
    // Clears what was read so far, so the result is all or nothing: one bad entry among ten leaves
    // none.
    auto corrupt = [&](const std::string& why) {
        entries.clear();
        report.status = RegistryLoad::kCorrupt;
        report.movable = true;
        report.message = "state file " + name + " is damaged (" + why +
                         "); starting with no saved settings, the file will be kept as " + name + ".damaged";
        return report;
    };
    if (!fs::is_regular_file(stateFile, ec)) {
        // Not ours to move aside; saving refuses it too.
        corrupt("not a regular file");
        report.movable = false;
        report.message = "state file " + name + " is not a regular file; starting with no saved settings";
        return report;
    }
    std::ifstream in(stateFile, std::ios::binary);
    if (!in) return corrupt("cannot be opened");
    std::stringstream text;
    // For an empty file this sets the fail bit on text, not on in; parsing the empty string then
    // throws, and the file is reported as damaged.
    text << in.rdbuf();
    if (in.bad()) return corrupt("cannot be read");

    try {
        const nlohmann::json root = nlohmann::json::parse(text.str());
        // A "format" that is not a string makes value() throw, which the catch below also turns
        // into damage.
        if (!root.is_object() || root.value("format", std::string()) != kFormatName)
            return corrupt("not a descriptor registry");
        if (!root.contains("version") || !root["version"].is_number_integer() ||
            root["version"].get<int64_t>() != kFormatVersion)
            return corrupt("unknown version");
        const auto it = root.find("entries");
        if (it == root.end() || !it->is_array()) return corrupt("no entry list");
        for (const auto& entry : *it) {
            if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string() ||
                !entry.contains("descriptor"))
                return corrupt("an entry without key or descriptor");
            const std::string key = entry["key"].get<std::string>();
            if (entries.count(key)) return corrupt("the key " + key + " appears twice");
            // Marked persistent because the file holds no other kind; without the flag, Save would
            // leave the entry out again.
            entries[key] = Entry{DescriptorFromJson(entry["descriptor"]), true};
        }
    } catch (const std::exception& e) {
        return corrupt(e.what());
    }
    report.status = RegistryLoad::kLoaded;
    report.message = "read " + std::to_string(entries.size()) + " saved entries from " + name;
    return report;
}

bool DescriptorRegistry::Register(const std::string& key, const Descriptor& descriptor, bool persistent) {
    const auto old = entries_.find(key);
    // Looked up before the entry is overwritten. Registering a stored key again with persistent
    // false must still save, so that the key leaves the file.
    const bool wasPersistent = old != entries_.end() && old->second.persistent;
    entries_[key] = Entry{descriptor, persistent};
    if (persistent || wasPersistent) touched_.insert(key);
    // False means only that the disk copy failed: the entry is in memory all the same, and
    // warnings_ has the reason.
    return SaveIfPersistentChanged(persistent || wasPersistent);
}

bool DescriptorRegistry::Erase(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    const bool wasPersistent = it->second.persistent;
    entries_.erase(it);
    // The key is noted although its entry is gone. Save finds it missing from entries_ and removes
    // it from the file's contents; otherwise the reread would bring it back.
    if (wasPersistent) touched_.insert(key);
    SaveIfPersistentChanged(wasPersistent);
    // True says that the key existed; a failed save shows only in warnings_.
    return true;
}

const DescriptorRegistry::Entry* DescriptorRegistry::Get(const std::string& key) const {
    const auto it = entries_.find(key);
    // The pointer stays valid while other keys come and go, but not past an Erase of this key or
    // another Open. Registering the key again changes the entry it points to.
    return it == entries_.end() ? nullptr : &it->second;
}

bool DescriptorRegistry::SaveIfPersistentChanged(bool changed) {
    if (!changed || !stateFile_) return true;
    std::string error;
    // A failed save leaves touched_ as it is, so the next one carries these changes too.
    if (Save(&error)) return true;
    warnings_.push_back("the saved settings could not be stored: " + error);
    return false;
}

bool DescriptorRegistry::Save(std::string* error) {
    if (!stateFile_) return true;
    try {
        // Other processes may have changed the file since it was read: under the lock, the file as it is now
        // takes this process's own changes, so that concurrent runs lose no update.
        const fs::path file = Resolved(*stateFile_);
        std::error_code ec;
        // The lock file lies in the same folder, which therefore has to exist before locking and
        // not just before writing.
        fs::create_directories(file.has_parent_path() ? file.parent_path() : fs::path("."), ec);
        fs::path lockName = file;
        lockName += ".lock";
        // Lives until the try block ends, so the reread, the merge and the write all happen under
        // one lock.
        fileio::FileLock lock;
        std::string why;
        if (!lock.Lock(lockName, why)) {
            if (error) *error = why;
            return false;
        }
        std::map<std::string, Entry> current;
        const RegistryLoadReport now = ReadStateFile(file, current);
        if (now.status == RegistryLoad::kCorrupt && now.movable) moveDamagedAside_ = true;
        // With a and b in the file, b erased here and c registered as persistent, touched_ is {b,
        // c} and the file ends up with a and c.
        for (const std::string& key : touched_) {
            const auto it = entries_.find(key);
            if (it != entries_.end() && it->second.persistent)
                current[key] = it->second;
            else
                current.erase(key);
        }
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [key, entry] : current) {
            if (!entry.persistent) continue;
            list.push_back({{"key", key}, {"descriptor", DescriptorToJson(entry.descriptor)}});
        }
        const nlohmann::json root = {{"format", kFormatName}, {"version", kFormatVersion}, {"entries", list}};
        // Done before the write, which would otherwise replace the damaged contents instead of
        // leaving them under the new name.
        if (moveDamagedAside_) {
            fs::path damaged = file;
            damaged += ".damaged";
            std::string ignored;
            ReplaceFile(file, damaged, &ignored);
            // Without the reset, the next save would move the good file written below aside.
            moveDamagedAside_ = false;
        }
        // Invalid UTF-8 in a string is written as the replacement character; the default handler
        // would throw and nothing would be saved.
        if (!WriteStateFile(file, root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                            error))
            return false;
        // What others stored meanwhile is seen from now on as well.
        for (auto& [key, entry] : current)
            if (!touched_.count(key)) entries_[key] = entry;
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

fs::path DescriptorRegistry::DefaultStatePath() {
#ifdef _WIN32
    // A variable that is set but empty counts as unset. The wide form keeps characters outside the
    // ANSI code page.
    if (const wchar_t* appData = _wgetenv(L"APPDATA"); appData && *appData)
        return fs::path(appData) / "tonemap" / "registry.json";
    return {};
#else
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return fs::path(state) / "tonemap" / "registry.json";
    // HOME=/home/u gives /home/u/.local/state/tonemap/registry.json. With neither variable set the
    // result is an empty path, which callers must check for.
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "state" / "tonemap" / "registry.json";
    return {};
#endif
}

}  // namespace host_core
