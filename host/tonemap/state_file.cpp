/*
 * Keeps the settings of the last run in a JSON file, beside entries under other keys that it
 * carries along unchanged. Reading has two steps: Parse looks at the path, the file type and the
 * size and gets the bytes, then ParseText checks the JSON and sorts the entries into a
 * StateContent; ParseState enters at the second step. SaveState locks, reads the file again
 * through the same steps, merges and writes, in that order. It does not write over a file that
 * reads as damaged or as something else. Nothing is kept in memory between calls.
 */
#include "host/tonemap/state_file.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "host/core/descriptor_json.h"
#include "params/settings_table.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace tonemap {
namespace {

constexpr const char kFormatName[] = "tonemap-descriptor-registry";
// Compared for equality, so a file with another number counts as damaged and is not converted.
// Raising it shuts out the files already written unless ParseText learns to accept both.
constexpr int kFormatVersion = 1;
constexpr const char* kLastUsedKey = params::kUniqueString;
// Far above any state file; a larger file is something else, not read whole.
constexpr uintmax_t kLargestStateFile = 16u << 20;

std::string Quoted(const fs::path& p) {
    std::string text = "'";
    text += utf8::FromPath(p);
    text += '\'';
    return text;
}

// The file as read: the last-used entry apart, every other entry as it was.
struct StateContent {
    // Empty when no entry has kLastUsedKey; that is still a good file and reads as kLoaded.
    std::optional<host_core::Descriptor> lastUsed;
    nlohmann::json others = nlohmann::json::array();
};

std::string NotOurs(const std::string& name) {
    return "--state " + name +
           " is not a state file of tonemap; it is left as it is: give the name of a new file or of one an "
           "earlier --state wrote";
}

// Fills `content` as it goes, so after kDamaged it may hold part of the entries. Callers have to
// go by the result.
StateRead ParseText(const std::string& bytes, const std::string& name, StateContent& content,
                    std::string& message) {
    // Reported like a missing file, so SaveState goes on and fills it.
    if (bytes.empty()) return StateRead::kAbsent;  // nothing to lose
    const auto damaged = [&](const std::string& why) {
        message = "the state file " + name + " is damaged (" + why +
                  "); it is left as it is: repair or delete it to start afresh, or give another --state";
        return StateRead::kDamaged;
    };
    const nlohmann::json root = nlohmann::json::parse(bytes, nullptr, false);
    // With no parsed value to ask, the raw bytes are searched. A file cut off after {"format":
    // "tonemap-descriptor-registry" is reported as damaged; a text without either mark is called
    // not a state file.
    if (root.is_discarded()) {
        // Cut or garbled: ours if it still shows the format's name or its entry list (written first before).
        if (bytes.find(kFormatName) == std::string::npos &&
            bytes.find("\"entries\": [") == std::string::npos) {
            message = NotOurs(name);
            return StateRead::kNotAStateFile;
        }
        return damaged("not valid JSON");
    }
    // The order of the tests matters: `root` is const, and operator[] for a key it lacks is
    // undefined, so contains() has to come first. The same holds for the version and the entries
    // below.
    if (!root.is_object() || !root.contains("format") || root["format"] != kFormatName) {
        message = NotOurs(name);
        return StateRead::kNotAStateFile;
    }
    if (!root.contains("version") || !root["version"].is_number_integer() ||
        root["version"] != kFormatVersion)
        return damaged("a version this tonemap does not know");
    const auto list = root.find("entries");
    if (list == root.end() || !list->is_array()) return damaged("no entry list");
    for (const nlohmann::json& entry : *list) {
        if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string() ||
            !entry.contains("descriptor"))
            return damaged("an entry without key or descriptor");
        if (entry["key"] != kLastUsedKey) {
            content.others.push_back(entry);
            continue;
        }
        // SaveState writes one such entry; with two there is no telling which one counts.
        if (content.lastUsed) return damaged("the remembered settings appear twice");
        try {
            content.lastUsed = host_core::DescriptorFromJson(entry["descriptor"]);
        } catch (const std::exception& e) {
            return damaged(std::string("the remembered settings: ") + e.what());
        }
    }
    return StateRead::kLoaded;
}

StateRead Parse(const fs::path& file, StateContent& content, std::string& message) {
    const std::string name = Quoted(file);
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    // status() follows symlinks, so a link to a missing file also counts as absent, and a first
    // save can create its target.
    if (status.type() == fs::file_type::not_found) return StateRead::kAbsent;
    // Only a regular file is asked for its size. Folders, devices and files above 16 MiB (16 *
    // 1048576 bytes) are turned away before anything is opened.
    const uintmax_t size = fs::is_regular_file(status) ? fs::file_size(file, ec) : 0;
    if (!fs::is_regular_file(status) || ec || size > kLargestStateFile) {
        message = NotOurs(name);
        return StateRead::kNotAStateFile;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    // For an empty file this sets the fail bit of `text`, not of `in`, so the check below passes
    // and ParseText gets an empty string.
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        message = "cannot read the state file " + name + " (" + (in ? "a read error" : "permission denied") +
                  "); check its permissions";
        return StateRead::kDamaged;
    }
    return ParseText(text.str(), name, content, message);
}

// The file the state is kept in: the end of its symlinks, so that the lock beside it is one for everyone.
fs::path Resolved(const fs::path& file) {
    fs::path resolved;
    std::string ignored;
    // When the links cannot be resolved the path is used as given and the reason is dropped.
    return fileio::ResolveReplaceTarget(file, resolved, ignored) ? resolved : file;
}

}  // namespace

StateRead ReadState(const fs::path& file, std::optional<host_core::Descriptor>& remembered,
                    std::string& message) {
    StateContent content;
    const StateRead read = Parse(file, content, message);
    // Copied whatever the result: after kDamaged it can hold the first of two remembered entries,
    // so it counts only with kLoaded.
    remembered = content.lastUsed;
    return read;
}

StateRead ParseState(const std::string& text, const std::string& name,
                     std::optional<host_core::Descriptor>& remembered, std::string& message) {
    StateContent content;
    const StateRead read = ParseText(text, "'" + name + "'", content, message);
    remembered = content.lastUsed;
    return read;
}

// `used` holds the run's settings and `given` the keys that may replace stored ones. The lock
// object lives to the end of the function, so the read, the merge and the write all happen while
// it exists.
StateSaved SaveState(const fs::path& file, const host_core::Descriptor& used,
                     const std::vector<DescriptorKey>& given, const fileio::LockWait& wait,
                     std::string& message) {
    const std::string cannot = "cannot save the remembered settings in " + Quoted(file) + ": ";
    std::error_code ec;
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // create_directories also returns false when the folder has appeared in the meantime, so only
    // an error code counts as failure.
    if (!fs::is_directory(folder, ec) && !fs::create_directories(folder, ec) && ec) {
        message = cannot + "the folder " + Quoted(folder) + " cannot be created (" + ec.message() + ")";
        return StateSaved::kFailed;
    }
    const fs::path target = Resolved(file);
    fs::path lockName = target;
    // Appends to the file name itself: "state.json" gets "state.json.lock" in the same folder.
    lockName += ".lock";
    fileio::FileLock lock;
    std::string why;
    switch (lock.Lock(lockName, wait, why)) {
        case fileio::LockResult::kLocked:
            break;
        case fileio::LockResult::kInterrupted:
            message = cannot + why;
            return StateSaved::kInterrupted;
        case fileio::LockResult::kTimedOut:
            message = cannot + why + "; is that run stopped (Ctrl-Z)? Resume or end it and run again";
            return StateSaved::kFailed;
        case fileio::LockResult::kFailed:
            message = cannot + why;
            return StateSaved::kFailed;
    }
    // The file as it is now, which other runs may have changed since this one started.
    StateContent content;
    // kAbsent passes the check below with empty content, which is how the first save starts.
    const StateRead now = Parse(target, content, why);
    if (now == StateRead::kNotAStateFile || now == StateRead::kDamaged) {
        message = cannot + why;
        return StateSaved::kFailed;
    }
    // Stored strength 50 and gamma 1.0, used 70 and 1.2, only strength given: the result is 70 and
    // 1.0. With nothing stored, all of `used` is taken. A given key that `used` lacks leaves the
    // stored value alone.
    host_core::Descriptor merged = content.lastUsed ? *content.lastUsed : used;
    for (DescriptorKey key : given)
        if (const host_core::Descriptor::Entry* e = used.Find(key)) merged.Put(key, e->value);
    nlohmann::json entries = content.others;
    // The earlier remembered entry was kept out of `others`, so this adds the only one.
    entries.push_back({{"key", kLastUsedKey}, {"descriptor", host_core::DescriptorToJson(merged)}});
    // The format's name first, so that even the start of the file says what it is.
    nlohmann::ordered_json root;
    root["format"] = kFormatName;
    root["version"] = kFormatVersion;
    root["entries"] = entries;
    // The replace handler writes a substitute character for bytes that are not UTF-8, where dump()
    // would otherwise throw and lose the save.
    const std::string text = root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!fileio::WriteFileAtomically(target, text.data(), text.size(), why)) {
        message = cannot + why;
        return StateSaved::kFailed;
    }
    return StateSaved::kSaved;
}

}  // namespace tonemap
