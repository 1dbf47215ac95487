/*
 * Replaces files by filling a temporary one beside the target and renaming it into place, and lets
 * processes take turns through lock files. Opening resolves the target's links, clears leftovers
 * of dead processes and creates the temporary; writes go to it by offset, and the first failure
 * sticks until the commit reports it. The commit syncs and closes, then either renames at once or,
 * while a group is registered in gGroup, queues the pair of paths for the group to rename later.
 * That queue is shared between threads under gGroupMutex. File locks stand apart from this path:
 * they only keep a handle from locking to destruction.
 */
#include "fileio/atomic_file.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "fileio/platform.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace fileio {
namespace {

constexpr const char kTemporaryPrefix[] = ".tonemap-";
constexpr const char kTemporarySuffix[] = ".partial";

std::string Quoted(const fs::path& p) {
    std::string text = "'";
    text += utf8::FromPath(p);
    text += '\'';
    return text;
}

// An empty text means "may be replaced": regular, missing, or status not obtained. Any other text
// ends up in a refusal message, so a new case here also changes what ResolveReplaceTarget accepts.
std::string KindText(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        case fs::file_type::fifo:
            return "a pipe (FIFO)";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::regular:
        case fs::file_type::not_found:
        case fs::file_type::none:
            return "";
        default:
            return "not a regular file";
    }
}

bool AllDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The owner of a temporary name of ours, ".tonemap-TAG-PID-N.partial": a process of this system (TAG, the
// machine, its boot and its process-id space) with that id; 0 for any other name, a file of another machine
// or container on a shared folder among them, and a user's file named like it.
unsigned long TemporaryOwner(const std::string& name, const std::string& tag) {
    const size_t suffix = sizeof kTemporarySuffix - 1, prefix = sizeof kTemporaryPrefix - 1;
    // The length test comes first so that prefix and suffix cannot overlap and the substr below
    // has at least one character to take.
    if (name.size() <= prefix + suffix || name.compare(0, prefix, kTemporaryPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kTemporarySuffix) != 0)
        return 0;
    const std::string rest = name.substr(prefix, name.size() - prefix - suffix);
    if (rest.size() <= tag.size() + 1 || rest.compare(0, tag.size(), tag) != 0 || rest[tag.size()] != '-')
        return 0;
    const std::string ids = rest.substr(tag.size() + 1);
    const size_t dash = ids.find('-');
    // At most nine digits are taken, so the value stays below 1000000000 and std::stoul can
    // neither overflow nor throw. An empty id fails in AllDigits.
    if (dash == std::string::npos || dash > 9 || !AllDigits(ids.substr(0, dash)) ||
        !AllDigits(ids.substr(dash + 1)))
        return 0;
    return std::stoul(ids.substr(0, dash));
}

// Temporary files left by processes of this system that were killed while writing.
void RemoveStaleTemporaries(const fs::path& folder, const std::string& tag) {
    std::error_code ec;
    // A bare file name has an empty parent path, which stands for the current folder. Errors go to
    // ec, so a folder that cannot be listed only skips the cleanup.
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return;
    const unsigned long self = platform::ProcessId();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const unsigned long owner = TemporaryOwner(utf8::FromPath(it->path().filename()), tag);
        // Our own id is skipped because other AtomicFile objects of this process may still be
        // writing, or their finished files may be waiting in a CommitGroup.
        if (owner == 0 || owner == self || platform::ProcessRuns(owner)) continue;
        std::error_code ignored;
        // symlink_status does not follow links, so a link or folder bearing such a name stays.
        if (it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
    }
}

// Set by the group's constructor and cleared by its destructor; while it is not null,
// AtomicFile::Commit queues instead of renaming.
CommitGroup* gGroup = nullptr;
// Guards the group's pending_ list, not the pointer: create the group before the commits that are
// to join it, and let it outlive them.
std::mutex gGroupMutex;

// Eight hex digits naming this machine, its boot and its process-id space.
const std::string& SystemTag() {
    static const std::string tag = [] {
        uint32_t hash = 2166136261u;  // FNV-1a
        for (unsigned char c : platform::SystemIdentity()) hash = (hash ^ c) * 16777619u;
        // Eight digits and the terminating zero. The padding in %08x keeps the tag's length fixed:
        // a hash of 0x2a gives "0000002a".
        char text[9];
        std::snprintf(text, sizeof text, "%08x", hash);
        return std::string(text);
    }();
    return tag;
}

}  // namespace

bool IsWriteProtected(const fs::path& file) {
    return platform::IsWriteProtected(file);
}

bool FolderIsWritable(const fs::path& file) {
    return platform::MayCreateIn(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

std::string NonRegularKind(const fs::path& path) {
    std::error_code ec;
    // fs::status follows links, so a link to a folder is reported as "a folder". With ec passed, a
    // failure does not throw.
    return KindText(fs::status(path, ec).type());
}

// `resolved` is assigned only on success; each refusal leaves it untouched and sets `reason`.
bool ResolveReplaceTarget(const fs::path& target, fs::path& resolved, std::string& reason) {
    // A path ending in a separator, such as "out/", has no file name and is refused here.
    if (target.empty() || !target.has_filename()) {
        reason = "it names no file";
        return false;
    }
    std::error_code ec;
    fs::path p = target;
    // Follow the links one by one, so that a link to a missing file names the file to create.
    for (int hops = 0; fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
        // Up to 40 links are followed; if the path is still a link then, it is taken for a loop.
        // Without the limit, two links naming each other would never end.
        if (hops == 40) {
            reason = "its symbolic links form a loop";
            return false;
        }
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) {
            reason = "its symbolic link cannot be read: " + ec.message();
            return false;
        }
        // A relative link counts from the folder that holds it: "out/a.png" linking to "b.png"
        // leads to "out/b.png".
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    const fs::file_status status = fs::status(p, ec);
    const std::string kind = KindText(status.type());
    if (!kind.empty()) {
        // The general kind already says "not a regular file", so adding the usual ending would say
        // it twice.
        reason = kind == "not a regular file" ? "it is not a regular file"
                                              : "it is " + kind + ", not a regular file";
        return false;
    }
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) {
        reason = fs::exists(folder, ec) ? "its folder " + Quoted(folder) + " is not a folder"
                                        : "the folder " + Quoted(folder) + " does not exist; create it first";
        return false;
    }
    // Checked on the resolved name, since that is the one the rename will create.
    if (std::string problem = platform::NameProblem(folder, p.filename()); !problem.empty()) {
        reason = std::move(problem);
        return false;
    }
    resolved = p;
    return true;
}

AtomicFile::~AtomicFile() {
    Discard();
}

bool AtomicFile::Open(const fs::path& target, std::string& reason) {
    // An object may be opened again; an uncommitted file of its earlier use is dropped first.
    Discard();
    if (!ResolveReplaceTarget(target, resolved_, reason)) return false;
    // The temporary goes into the folder of the resolved target, not of the link, because a rename
    // cannot cross file systems.
    const fs::path folder = resolved_.parent_path();
    RemoveStaleTemporaries(folder, SystemTag());
    // Shared by all objects of the process, so that two files open at once in one folder get
    // different names.
    static std::atomic<unsigned> counter{0};
    const std::string owner = SystemTag() + "-" + std::to_string(platform::ProcessId());
    // A name can be taken when an earlier process with our id was killed: the cleanup skips our
    // own id, so its file is still there. The next number is then tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = folder / (kTemporaryPrefix + owner + "-" +
                                             std::to_string(counter.fetch_add(1)) + kTemporarySuffix);
        bool exists = false;
        handle_ = platform::CreateNew(candidate, exists, reason);
        if (handle_ != platform::kNoHandle) {
            temporary_ = candidate;
            position_ = size_ = 0;
            failure_.clear();
            std::error_code ec;
            // The old file's permissions are applied before any data is written. A new target
            // keeps those it was created with.
            if (fs::exists(resolved_, ec)) platform::CopyPermissions(handle_, resolved_);
            return true;
        }
        // Any failure but a taken name would meet the next candidate too, so it ends the attempts.
        if (!exists) {
            const fs::path shown = folder.empty() ? fs::path(".") : folder;
            reason = reason + " in the folder " + Quoted(shown);
            return false;
        }
    }
    reason = "no temporary file can be created beside it";
    return false;
}

bool AtomicFile::WriteAt(const void* data, size_t size, uint64_t offset) {
    if (handle_ == platform::kNoHandle) {
        // Kept like a failed write, so that a later Commit reports it as well.
        if (failure_.empty()) failure_ = "the file is not open";
        return false;
    }
    // After one failure nothing more is written, and failure_ keeps the first reason.
    if (!failure_.empty()) return false;
    if (size == 0) return true;
    if (!platform::WriteAt(handle_, data, size, offset, failure_)) return false;
    // The size is the furthest end written, not the sum: 10 bytes at offset 100 and then 20 at 0
    // give 110.
    if (offset + size > size_) size_ = offset + size;
    return true;
}

// Only this method moves position_. A caller can go back with WriteAt to fill in a header at 0,
// and the next Write still continues where the last one ended.
bool AtomicFile::Write(const void* data, size_t size) {
    if (!WriteAt(data, size, position_)) return false;
    position_ += size;
    return true;
}

// Returns the bytes had, which may be fewer than asked for; a file that is not open gives 0.
size_t AtomicFile::ReadAt(void* data, size_t size, uint64_t offset) {
    if (handle_ == platform::kNoHandle) return 0;
    return platform::ReadAt(handle_, data, size, offset);
}

bool AtomicFile::Commit(std::string& reason) {
    if (handle_ == platform::kNoHandle) {
        reason = failure_.empty() ? "the file is not open" : failure_;
        Discard();
        return false;
    }
    if (!failure_.empty()) {
        reason = failure_;
        Discard();
        return false;
    }
    const intptr_t handle = handle_;
    // SyncAndClose closes the handle whether it succeeds or fails, so the member is cleared first;
    // otherwise Discard would close the same number again.
    handle_ = platform::kNoHandle;
    if (gGroup != nullptr) {
        if (!platform::SyncAndClose(handle, reason)) {
            Discard();
            return false;
        }
        std::lock_guard<std::mutex> hold(gGroupMutex);
        gGroup->pending_.push_back({temporary_, resolved_});
        // The group now owns the temporary. With the path cleared, neither the destructor nor a
        // second Open removes it.
        temporary_.clear();
        return true;
    }
    // The data is synced before the rename; the other way round, a crash could leave the target's
    // name on incomplete contents. When the sync fails, the rename is not tried.
    if (!platform::SyncAndClose(handle, reason) || !platform::Replace(temporary_, resolved_, reason)) {
        std::error_code ec;
        fs::remove(temporary_, ec);
        temporary_.clear();
        return false;
    }
    temporary_.clear();
    // Syncing the folder makes the rename itself last through a crash. It returns nothing, so the
    // commit succeeds either way.
    platform::SyncFolder(resolved_.parent_path());
    return true;
}

// May be called repeatedly and after a commit, when there is nothing left to do. The handle is
// closed before the removal, since some systems refuse to remove an open file.
void AtomicFile::Discard() {
    if (handle_ != platform::kNoHandle) platform::Close(handle_);
    handle_ = platform::kNoHandle;
    if (!temporary_.empty()) {
        std::error_code ec;
        fs::remove(temporary_, ec);
        temporary_.clear();
    }
}

// With a size of 0 the data is never read, and the target becomes an empty file.
bool WriteFileAtomically(const fs::path& target, const void* data, size_t size, std::string& reason) {
    AtomicFile file;
    if (!file.Open(target, reason)) return false;
    file.Write(data, size);  // a failure is kept for Commit, which reports it
    return file.Commit(reason);
}

std::string ReadProblem(const fs::path& file) {
    return platform::ReadProblem(file);
}

FileLock::~FileLock() {
    if (handle_ != platform::kNoHandle) platform::Unlock(handle_);
}

bool FileLock::Lock(const fs::path& lockFile, std::string& reason) {
    // An object holds one lock at a time: once locked, further calls succeed without looking at
    // `lockFile`.
    if (handle_ != platform::kNoHandle) return true;
    handle_ = platform::LockExclusive(lockFile, reason);
    if (handle_ != platform::kNoHandle) platform::NoteLockHolder(handle_);
    return handle_ != platform::kNoHandle;
}

LockResult FileLock::Lock(const fs::path& lockFile, const LockWait& wait, std::string& reason) {
    if (handle_ != platform::kNoHandle) return LockResult::kLocked;
    // The handle stays local until the lock is had, so the destructor never unlocks one that was
    // only waited for. Every other way out must close it.
    const intptr_t handle = platform::OpenLockFile(lockFile, reason);
    if (handle == platform::kNoHandle) return LockResult::kFailed;
    const auto start = std::chrono::steady_clock::now();
    std::string holder;
    for (bool first = true;; first = false) {
        // Tried before the time is looked at, so even a very short timeout gets one attempt.
        const int got = platform::TryLockExclusive(handle, reason);
        if (got == 1) break;
        if (got < 0) {
            reason = "cannot lock " + Quoted(lockFile) + " (" + reason + ")";
            platform::Close(handle);
            return LockResult::kFailed;
        }
        // The holder's note is read, and the callback called, only after the first failed attempt.
        // A line over 300 characters is not taken for such a note.
        if (first) {
            std::ifstream in(lockFile, std::ios::binary);
            std::getline(in, holder);
            if (holder.size() > 300) holder.clear();
            if (wait.waiting) wait.waiting(lockFile, holder);
        }
        const std::string held = Quoted(lockFile) + (holder.empty() ? "" : " (held by " + holder + ")");
        if (wait.interrupted != nullptr && wait.interrupted->load()) {
            reason = "interrupted while waiting for " + held;
            platform::Close(handle);
            return LockResult::kInterrupted;
        }
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A timeout of 2 ends the wait at the first failed attempt made 2 seconds or more after
        // the start; 0 or less never does.
        if (wait.timeoutSeconds > 0 && waited >= wait.timeoutSeconds) {
            reason =
                "gave up waiting for " + held + " after " + std::to_string(int(wait.timeoutSeconds)) + " s";
            platform::Close(handle);
            return LockResult::kTimedOut;
        }
        // Polling instead of a blocking lock keeps the interruption flag and the timeout in view,
        // at the price of up to about 50 ms of delay once the lock is free.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    platform::NoteLockHolder(handle);
    handle_ = handle;
    return LockResult::kLocked;
}

CommitGroup::CommitGroup() {
    gGroup = this;
}

CommitGroup::~CommitGroup() {
    // After a commit the list is empty and this removes nothing; before one, it drops every queued
    // file.
    Discard();
    if (gGroup == this) gGroup = nullptr;
}

void CommitGroup::Discard() {
    std::lock_guard<std::mutex> hold(gGroupMutex);
    for (const Pending& p : pending_) {
        std::error_code ec;
        fs::remove(p.temporary, ec);
    }
    pending_.clear();
}

bool CommitGroup::Commit(std::string& reason) {
    std::vector<Pending> files;
    {
        std::lock_guard<std::mutex> hold(gGroupMutex);
        // Taking the list out under the mutex lets the renames run without it, and leaves nothing
        // for the destructor to remove afterwards.
        files.swap(pending_);
    }
    std::string replaced;
    // Files are renamed in the order of their commits, so if one target was written twice, the
    // later contents stay.
    for (size_t i = 0; i < files.size(); ++i) {
        std::string why;
        if (platform::Replace(files[i].temporary, files[i].target, why)) {
            platform::SyncFolder(files[i].target.parent_path());
            replaced += (replaced.empty() ? "" : ", ") + Quoted(files[i].target);
            continue;
        }
        std::string left;
        // Starts at i because the failed file's temporary is still there too. With a, b and c
        // queued and b failing, a stays replaced, b and c are removed, and the reason names 'b'
        // and 'c' as not written and 'a' as already replaced.
        for (size_t j = i; j < files.size(); ++j) {
            std::error_code ec;
            fs::remove(files[j].temporary, ec);
            left += (left.empty() ? "" : ", ") + Quoted(files[j].target);
        }
        reason = Quoted(files[i].target) + ": " + why + "; not written: " + left +
                 (replaced.empty() ? "" : "; already replaced: " + replaced);
        return false;
    }
    return true;
}

}  // namespace fileio
