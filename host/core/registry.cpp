#include "host/core/registry.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <system_error>

#include "host/core/descriptor_json.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tmhost {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFormatName = "tonemap-descriptor-registry";
constexpr int kFormatVersion = 1;

std::string PathText(const fs::path& p) {
    return p.string();
}

std::FILE* OpenForWriting(const fs::path& p) {
#ifdef _WIN32
    return _wfopen(p.wstring().c_str(), L"wb");
#else
    return std::fopen(p.c_str(), "wb");
#endif
}

bool FlushToDisk(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(f)) == 0;
#else
    return fsync(fileno(f)) == 0;
#endif
}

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

}  // namespace

bool WriteFileAtomically(const fs::path& path, const std::string& text, std::string* error) {
    std::error_code ec;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(folder, ec);
    if (ec) {
        if (error) *error = "cannot create the folder " + PathText(folder) + ": " + ec.message();
        return false;
    }
    std::random_device rd;
    // Appended to the path itself: a narrow file name would go through the Windows code page.
    fs::path temp = folder / path.filename();
    temp += ".tmp-" + std::to_string(rd() & 0xFFFFFF);
    std::FILE* f = OpenForWriting(temp);
    if (!f) {
        if (error) *error = "cannot create " + PathText(temp);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && FlushToDisk(f);
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        fs::remove(temp, ec);
        if (error) *error = "cannot write " + PathText(temp);
        return false;
    }
    if (!ReplaceFile(temp, path, error)) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

RegistryLoadReport DescriptorRegistry::Open(const fs::path& stateFile) {
    entries_.clear();
    stateFile_ = stateFile;
    moveDamagedAside_ = false;
    RegistryLoadReport report;
    const std::string name = PathText(stateFile);

    std::error_code ec;
    if (!fs::exists(stateFile, ec)) {
        report.status = RegistryLoad::kMissing;
        report.message = "state file " + name + " does not exist yet; starting with no saved settings";
        return report;
    }
    auto corrupt = [&](const std::string& why) {
        entries_.clear();
        moveDamagedAside_ = true;
        report.status = RegistryLoad::kCorrupt;
        report.message = "warning: state file " + name + " is damaged (" + why +
                         "); starting with no saved settings, the file will be kept as " + name + ".damaged";
        return report;
    };
    if (!fs::is_regular_file(stateFile, ec)) {
        // Not ours to move aside; saving will fail and say so.
        corrupt("not a regular file");
        moveDamagedAside_ = false;
        report.message =
            "warning: state file " + name + " is not a regular file; starting with no saved settings";
        return report;
    }
    std::ifstream in(stateFile, std::ios::binary);
    if (!in) return corrupt("cannot be opened");
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return corrupt("cannot be read");

    try {
        const nlohmann::json root = nlohmann::json::parse(text.str());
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
            if (entries_.count(key)) return corrupt("the key " + key + " appears twice");
            entries_[key] = Entry{DescriptorFromJson(entry["descriptor"]), true};
        }
    } catch (const std::exception& e) {
        return corrupt(e.what());
    }
    report.status = RegistryLoad::kLoaded;
    report.message = "read " + std::to_string(entries_.size()) + " saved entries from " + name;
    return report;
}

bool DescriptorRegistry::Register(const std::string& key, const Descriptor& descriptor, bool persistent) {
    const auto old = entries_.find(key);
    const bool wasPersistent = old != entries_.end() && old->second.persistent;
    entries_[key] = Entry{descriptor, persistent};
    return SaveIfPersistentChanged(persistent || wasPersistent);
}

bool DescriptorRegistry::Erase(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    const bool wasPersistent = it->second.persistent;
    entries_.erase(it);
    SaveIfPersistentChanged(wasPersistent);
    return true;
}

const DescriptorRegistry::Entry* DescriptorRegistry::Get(const std::string& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

bool DescriptorRegistry::SaveIfPersistentChanged(bool changed) {
    if (!changed || !stateFile_) return true;
    std::string error;
    if (Save(&error)) return true;
    warnings_.push_back("warning: the saved settings could not be stored: " + error);
    return false;
}

bool DescriptorRegistry::Save(std::string* error) {
    if (!stateFile_) return true;
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [key, entry] : entries_) {
            if (!entry.persistent) continue;
            list.push_back({{"key", key}, {"descriptor", DescriptorToJson(entry.descriptor)}});
        }
        const nlohmann::json root = {{"format", kFormatName}, {"version", kFormatVersion}, {"entries", list}};
        if (moveDamagedAside_) {
            fs::path damaged = *stateFile_;
            damaged += ".damaged";
            std::string ignored;
            ReplaceFile(*stateFile_, damaged, &ignored);
            moveDamagedAside_ = false;
        }
        return WriteFileAtomically(
            *stateFile_, root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", error);
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

fs::path DescriptorRegistry::DefaultStatePath() {
#ifdef _WIN32
    if (const wchar_t* appData = _wgetenv(L"APPDATA"); appData && *appData)
        return fs::path(appData) / "tonemap" / "registry.json";
    return {};
#else
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
        return fs::path(state) / "tonemap" / "registry.json";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "state" / "tonemap" / "registry.json";
    return {};
#endif
}

}  // namespace tmhost
