/*
 * Carries out the atomic writer's file, lock and process calls on POSIX systems, and words errno
 * as a reason for the user. Descriptors travel as intptr_t, and a failed open's -1 equals
 * kNoHandle. A new file is written at explicit offsets, then synced and closed; the rename and the
 * folder sync that follow work on paths. Locks are taken with flock on a descriptor that has to
 * stay open for as long as the lock is held. The system's identity and the process test let the
 * caller tell a dead writer's leftovers from a live one's files.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "fileio/platform.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace fileio::platform {
namespace {

std::string Reason(int error) {
    switch (error) {
        case ENOSPC:
            return "the disk is full";
        case EDQUOT:
            return "the disk quota is used up";
        case EFBIG:
            return "the file is larger than the file system or the file size limit allows";
        case EROFS:
            return "the file system is read-only";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EIO:
            return "input/output error";
        default:
            return std::strerror(error);
    }
}

// A descriptor above standard input, output and error: were one of them closed, a file given its number
// would receive whatever the program prints.
int AboveStandard(int fd) {
    // A failed open passes through with its errno intact, so callers can wrap the open call
    // directly.
    if (fd < 0 || fd > 2) return fd;
    // Gives the lowest free number from 3 up and keeps the descriptor from being inherited by
    // programs the process starts.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may change errno, which the callers read when the duplication fails.
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

}  // namespace

intptr_t CreateNew(const fs::path& path, bool& exists, std::string& reason) {
    // 0666 so that the umask decides, as for any new file.
    const int fd = AboveStandard(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    exists = fd < 0 && errno == EEXIST;
    if (fd < 0) reason = "cannot create a file (" + Reason(errno) + ")";
    return fd;
}

bool WriteAt(intptr_t handle, const void* data, size_t size, uint64_t offset, std::string& reason) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // pwrite may take only part: of 10 bytes at offset 100 it may write 4, and the next round
        // asks for 6 at 104. It does not use the descriptor's own position.
        const ssize_t n = ::pwrite(static_cast<int>(handle), p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno; it is reported as a full disk, and ending here
            // keeps the loop from spinning.
            reason = Reason(n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

size_t ReadAt(intptr_t handle, void* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(static_cast<int>(handle), static_cast<char*>(data) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // The end of the file and an error both stop the loop, and the caller sees either as a
        // short count.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void CopyPermissions(intptr_t handle, const fs::path& from) {
    struct stat old {};
    // Without the old file's data, the new one keeps the mode it was created with.
    if (::stat(from.c_str(), &old) != 0) return;
    // The owner only where we may (root replacing another user's file); the mode always.
    const int owned = ::fchown(static_cast<int>(handle), old.st_uid, old.st_gid);
    (void)owned;
    ::fchmod(static_cast<int>(handle), old.st_mode & 07777);
}

bool SyncAndClose(intptr_t handle, std::string& reason) {
    const int fd = static_cast<int>(handle);
    // EINVAL means that this kind of file cannot be synced, and is let pass.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        reason = Reason(errno);
        ::close(fd);
        return false;
    }
    // Some file systems report a failed write only at close, so its result counts. An interrupted
    // close is not repeated: the number may already be free and belong to another file.
    if (::close(fd) != 0 && errno != EINTR) {
        reason = Reason(errno);
        return false;
    }
    return true;
}

void Close(intptr_t handle) {
    ::close(static_cast<int>(handle));
}

bool Replace(const fs::path& from, const fs::path& to, std::string& reason) {
    // rename swaps the name in one step, so a reader opening `to` gets the old file or the new
    // one, never a mixture.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    reason = "cannot replace it (" + Reason(errno) + ")";
    return false;
}

void SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: some file systems cannot sync folders
    ::close(fd);
}

std::string NameProblem(const fs::path& folder, const fs::path& name) {
    const long longest = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    const size_t length = name.native().size();
    // pathconf gives -1 both for no limit and for an error, and neither is held against the name.
    // The length is in bytes: with a limit of 255, 255 passes and 256 does not, and an accented
    // letter in UTF-8 takes two or more.
    if (longest <= 0 || length <= static_cast<size_t>(longest)) return {};
    return "its name is " + std::to_string(length) + " bytes long, longer than the " +
           std::to_string(longest) + " its folder's file system takes; choose a shorter name";
}

bool MayCreateIn(const fs::path& folder) {
    // Creating an entry needs both write and search permission on the folder.
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

unsigned long ProcessId() {
    return static_cast<unsigned long>(::getpid());
}

std::string SystemIdentity() {
    char host[256] = {};
    // The last byte stays zero, so a host name that is cut short still ends properly.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string text = host;
    char boot[64] = {};
    // The boot id changes at each start of the system. Where the file is missing, as on systems
    // without /proc, the text simply goes without it.
    if (const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t n = ::read(fd, boot, sizeof boot - 1);
        if (n > 0) text.append(boot, size_t(n));
        ::close(fd);
    }
    char space[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/pid", space, sizeof space - 1);
    // readlink adds no terminating zero, so the count decides how much is appended.
    if (n > 0) text.append(space, size_t(n));
    return text;
}

bool ProcessRuns(unsigned long pid) {
    // For kill, 0 and negative numbers mean process groups, and a value above INT32_MAX could turn
    // negative in the cast.
    if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX)) return false;
    // Signal 0 only tests. A process of another user gives EPERM, not ESRCH, and counts as
    // running, so its files are kept.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

intptr_t LockExclusive(const fs::path& lockFile, std::string& reason) {
    const int fd = AboveStandard(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd < 0) {
        reason = "cannot open the lock file '" + utf8::FromPath(lockFile) + "' (" + Reason(errno) + ")";
        return kNoHandle;
    }
    // Waits without a limit; a signal merely starts the wait again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        reason = "cannot lock '" + utf8::FromPath(lockFile) + "' (" + Reason(errno) + ")";
        ::close(fd);
        return kNoHandle;
    }
    return fd;
}

// The lock file itself stays on disk: were it removed, one process could hold the old file and
// another a new one of the same name, both believing they had the lock.
void Unlock(intptr_t handle) {
    ::flock(static_cast<int>(handle), LOCK_UN);
    ::close(static_cast<int>(handle));
}

intptr_t OpenLockFile(const fs::path& lockFile, std::string& reason) {
    const int fd = AboveStandard(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd < 0)
        reason = "cannot open the lock file '" + utf8::FromPath(lockFile) + "' (" + Reason(errno) + ")";
    return fd;
}

int TryLockExclusive(intptr_t handle, std::string& reason) {
    for (;;) {
        if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return 1;
        // Held elsewhere is an expected answer, so `reason` is left alone.
        if (errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) {
            reason = Reason(errno);
            return -1;
        }
    }
}

void NoteLockHolder(intptr_t handle) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // The newline ends the line that a waiting process reads as the holder.
    const std::string text =
        "pid " + std::to_string(::getpid()) + (host[0] ? std::string(" on ") + host : std::string()) + "\n";
    const int fd = static_cast<int>(handle);
    // Emptied first, or a short note would keep the tail of a longer one before it. Failures are
    // ignored, as the lock holds without the note.
    if (::ftruncate(fd, 0) != 0) return;
    std::string ignored;
    WriteAt(handle, text.data(), text.size(), 0, ignored);
}

std::string ReadProblem(const fs::path& file) {
    // Non-blocking, so that a pipe is never waited on here.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Reason(errno);
    ::close(fd);
    return {};
}

// Mode 0444 is protected for everyone, root included; mode 0644 is protected only for a user whom
// access refuses. Anything missing or not regular gives false.
bool IsWriteProtected(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Root may write anything; a file nobody may write is protected all the same.
    return (st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0;
}

}  // namespace fileio::platform
