// Replacing files whole: every file the programs and the module write (images, settings files, actions,
// the state file) goes through here, so that a failed, interrupted or killed write never leaves a partial
// or truncated file and never turns a device, pipe or symlink into a regular file.
//
//   fileio::AtomicFile file;
//   if (!file.Open(target, error) || !file.Write(data, size) || !file.Commit(error)) report(error);
//
// The rules: a regular or missing target is replaced by a rename of a finished temporary file in its
// folder (written, flushed and synced first, with the old file's mode); a symlink is followed and the file
// it leads to is replaced; any other existing target (device, pipe, socket, folder) is refused. Temporary
// files have short names (".tonemap-TAG-PID-N.partial", TAG naming the machine, its boot and its process-id
// space) so that any target name fits; those of processes of this system that no longer run are removed the
// next time a file is written in that folder, and no other file, whatever its name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fileio {

// The file that replacing `target` writes: `target` itself or the end of its symlinks. False with a reason
// ("it is a device, not a regular file", "the folder 'x' does not exist") when it cannot be replaced.
bool ResolveReplaceTarget(const std::filesystem::path& target, std::filesystem::path& resolved,
                          std::string& reason);

// Whether this process may create files in the folder of `file` (always true where it cannot be told).
bool FolderIsWritable(const std::filesystem::path& file);

// What a non-regular file is, for messages: "a folder", "a device", "a pipe (FIFO)", "a socket"; empty
// for a regular file and a missing one.
std::string NonRegularKind(const std::filesystem::path& path);

class AtomicFile {
  public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();  // discards an uncommitted file

    // Creates the temporary file beside the resolved target. False with a reason.
    bool Open(const std::filesystem::path& target, std::string& reason);
    // The temporary file, for writers that need a name; it exists from Open until Commit or Discard.
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    const std::filesystem::path& resolvedTarget() const { return resolved_; }

    // Checked writes; the first failure is kept and reported by Commit.
    bool Write(const void* data, size_t size);
    bool WriteAt(const void* data, size_t size, uint64_t offset);
    size_t ReadAt(void* data, size_t size, uint64_t offset);
    uint64_t size() const { return size_; }
    bool failed() const { return !failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // Syncs the file, gives it the old file's mode and renames it over the target. On failure the target is
    // as it was and the temporary file is gone.
    bool Commit(std::string& reason);
    void Discard();

  private:
    std::filesystem::path resolved_, temporary_;
    intptr_t handle_ = -1;
    uint64_t position_ = 0, size_ = 0;
    std::string failure_;
};

// Files written together, kept or lost together: while a group exists, AtomicFile::Commit syncs and closes
// its file but leaves the rename to the group's Commit, which renames them all at the end; a group destroyed
// before (a failure, Ctrl-C) removes every file it holds and replaces nothing. One group at a time.
//
//   fileio::CommitGroup group;
//   for (...) if (!WriteOne(target)) return fail();   // each through AtomicFile
//   if (!group.Commit(reason)) report(reason);
class CommitGroup {
  public:
    CommitGroup();
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;
    ~CommitGroup();  // discards what was not committed

    // Renames every file over its target. Should one rename fail, the files not yet renamed are removed and
    // `reason` names those that were replaced and those that were not.
    bool Commit(std::string& reason);
    void Discard();

    struct Pending {
        std::filesystem::path temporary, target;
    };

  private:
    friend class AtomicFile;
    std::vector<Pending> pending_;
};

// The whole write of `size` bytes as above.
bool WriteFileAtomically(const std::filesystem::path& target, const void* data, size_t size,
                         std::string& reason);

// Why an existing file cannot be opened for reading ("permission denied"); empty when it can.
std::string ReadProblem(const std::filesystem::path& file);

// Whether an existing file is write-protected: no write permission for anyone, or none for this user (a
// read-only file on Windows). False for a missing file.
bool IsWriteProtected(const std::filesystem::path& file);

// How long and how visibly a lock is waited for when another process holds it.
struct LockWait {
    double timeoutSeconds = 0;                       // 0: for ever
    const std::atomic<bool>* interrupted = nullptr;  // checked while waiting
    // Called once when the lock is found held, with who holds it ("pid 12 on host"; empty when unknown).
    std::function<void(const std::filesystem::path& lockFile, const std::string& holder)> waiting;
};
enum class LockResult { kLocked, kFailed, kTimedOut, kInterrupted };

// An exclusive lock held on `lockFile` (created when missing) for the object's lifetime, for the
// read-modify-write of a file that several processes update.
class FileLock {
  public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    // Blocks until the lock is had. False with a reason.
    bool Lock(const std::filesystem::path& lockFile, std::string& reason);
    // Waits as `wait` says; the holder's process is written into the lock file for those who wait next.
    // Any result but kLocked comes with a reason naming the lock file (and its holder where known).
    LockResult Lock(const std::filesystem::path& lockFile, const LockWait& wait, std::string& reason);

  private:
    intptr_t handle_ = -1;
};

}  // namespace fileio
