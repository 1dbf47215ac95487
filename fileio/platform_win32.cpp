/*
 * Implements file access, file locking and process queries on the Win32 API, passing file handles
 * around as intptr_t with kNoHandle for a failed open. A new file goes from CreateNew through
 * WriteAt to SyncAndClose, after which Replace can move it over its target. For locks,
 * OpenLockFile supplies the handle that TryLockExclusive polls, LockExclusive opens and waits in
 * one call, and Unlock both releases the range and closes the handle. Failures come back as a
 * return value, mostly with a readable reason built from the Win32 error code.
 */
#include <windows.h>

#include "fileio/platform.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace fileio::platform {
namespace {

// Codes without wording of their own keep their number, so 32 reads "error 32".
std::string Reason(DWORD error) {
    switch (error) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "the disk is full";
        case ERROR_ACCESS_DENIED:
            return "permission denied";
        case ERROR_WRITE_PROTECT:
            return "the disk is write-protected";
        default:
            return "error " + std::to_string(error);
    }
}

HANDLE AsHandle(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

// CREATE_NEW makes the existence test and the creation one step, so two processes cannot both
// create the same path. The share mode of 0 keeps other opens out until the handle is closed. On
// failure, exists tells a taken name from every other error.
intptr_t CreateNew(const fs::path& path, bool& exists, std::string& reason) {
    const HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        reason = "cannot create a file (" + Reason(error) + ")";
        return kNoHandle;
    }
    exists = false;
    return reinterpret_cast<intptr_t>(h);
}

bool WriteAt(intptr_t handle, const void* data, size_t size, uint64_t offset, std::string& reason) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // On a handle opened for synchronous use, OVERLAPPED only supplies the file position,
        // split into two 32-bit halves: offset 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // WriteFile takes a 32-bit count, so large buffers go out in pieces of at most 1 GiB: 2.5
        // GiB takes at least three calls.
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        // A write of zero bytes counts as a failure, since the loop would otherwise never end.
        if (!WriteFile(AsHandle(handle), p, chunk, &written, &at) || written == 0) {
            reason = Reason(GetLastError());
            return false;
        }
        p += written;
        size -= written;
        offset += written;
    }
    return true;
}

// Returns the number of bytes read. End of file and a read error both stop the loop, so a result
// below size does not tell which of them happened.
size_t ReadAt(intptr_t handle, void* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        const size_t left = size - done;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD read = 0;
        if (!ReadFile(AsHandle(handle), static_cast<char*>(data) + done, chunk, &read, &at) || read == 0)
            break;
        done += read;
    }
    return done;
}

void CopyPermissions(intptr_t, const fs::path&) {
    // A new file takes the folder's access rules, as a replaced file would.
}

// The handle is closed even when the flush fails, so the caller must not use or close it again,
// whatever the result.
bool SyncAndClose(intptr_t handle, std::string& reason) {
    const bool flushed = FlushFileBuffers(AsHandle(handle)) != 0;
    // Saved before CloseHandle, which may overwrite the thread's last error. When both calls fail,
    // the flush error is the one reported.
    const DWORD error = GetLastError();
    const bool closed = CloseHandle(AsHandle(handle)) != 0;
    if (!flushed || !closed) reason = Reason(flushed ? GetLastError() : error);
    return flushed && closed;
}

void Close(intptr_t handle) {
    CloseHandle(AsHandle(handle));
}

bool Replace(const fs::path& from, const fs::path& to, std::string& reason) {
    // A read-only target (replaced only when the user forced it) refuses the rename: lift the attribute for
    // the rename and give it to the new file, as the old one's mode is kept elsewhere.
    const std::wstring target = to.wstring();
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES &&
                          (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                          (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly) SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // Without MOVEFILE_COPY_ALLOWED a move between volumes fails, so both paths must be on the
    // same one.
    if (MoveFileExW(from.wstring().c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (readOnly)
            SetFileAttributesW(target.c_str(), GetFileAttributesW(target.c_str()) | FILE_ATTRIBUTE_READONLY);
        return true;
    }
    // Taken before the attributes are put back, because that call can change the last error.
    const DWORD error = GetLastError();
    if (readOnly) SetFileAttributesW(target.c_str(), attributes);
    reason = "cannot replace it (" + Reason(error) + ")";
    return false;
}

void SyncFolder(const fs::path&) {
    // MOVEFILE_WRITE_THROUGH has made the rename durable.
}

// An empty result means the name is acceptable. The length counts UTF-16 units, so a character
// outside the basic plane, such as an emoji, counts as two.
std::string NameProblem(const fs::path&, const fs::path& name) {
    const size_t length = name.wstring().size();
    if (length <= 255) return {};
    return "its name is " + std::to_string(length) +
           " characters long, longer than the 255 Windows takes; choose a shorter name";
}

bool MayCreateIn(const fs::path&) {
    // Access rules are not told by attributes here; creating the file says it.
    return true;
}

unsigned long ProcessId() {
    return GetCurrentProcessId();
}

std::string SystemIdentity() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the buffer's capacity including the terminator and comes back as the length
    // without it, which is what the string view needs.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return utf8::FromWide(std::wstring_view(name, size));
}

bool ProcessRuns(unsigned long pid) {
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    // ERROR_INVALID_PARAMETER is how OpenProcess reports an id that no process has. Other
    // failures, such as denied access, count as running, so a live process is not taken for a dead
    // one.
    if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    // A process handle becomes signalled when the process ends, so a wait of zero milliseconds
    // that times out means it still runs.
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

// Sharing is wide open because exclusion comes from the byte-range lock, not from the open: every
// contender must be able to open the file first. OPEN_ALWAYS creates it when it is missing.
intptr_t OpenLockFile(const fs::path& lockFile, std::string& reason) {
    const HANDLE h = CreateFileW(lockFile.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason =
            "cannot open the lock file '" + utf8::FromPath(lockFile) + "' (" + Reason(GetLastError()) + ")";
        return kNoHandle;
    }
    return reinterpret_cast<intptr_t>(h);
}

intptr_t LockExclusive(const fs::path& lockFile, std::string& reason) {
    const intptr_t handle = OpenLockFile(lockFile, reason);
    if (handle == kNoHandle) return kNoHandle;
    OVERLAPPED whole{};
    // Without LOCKFILE_FAIL_IMMEDIATELY this blocks until the current holder lets go. The zeroed
    // OVERLAPPED starts the range at offset 0, and the two MAXDWORD halves stretch it past any
    // real file size.
    if (!LockFileEx(AsHandle(handle), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        reason = "cannot lock '" + utf8::FromPath(lockFile) + "' (" + Reason(GetLastError()) + ")";
        CloseHandle(AsHandle(handle));
        return kNoHandle;
    }
    return handle;
}

// Returns 1 when the lock is taken, 0 when another handle holds it and -1 on an error; only -1
// sets reason. The handle stays open in all three cases, so the caller can try again or must close
// it.
int TryLockExclusive(intptr_t handle, std::string& reason) {
    OVERLAPPED whole{};
    if (LockFileEx(AsHandle(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole))
        return 1;
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return 0;
    reason = Reason(error);
    return -1;
}

void NoteLockHolder(intptr_t) {
    // The locked range covers the file, so others could not read a note in it.
}

// Finds the reason by opening the file for reading and closing it at once; an empty string means
// the open succeeded.
std::string ReadProblem(const fs::path& file) {
    const HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Reason(GetLastError());
    CloseHandle(h);
    return {};
}

// A missing file or a directory gives false, the same test that Replace applies to its target.
bool IsWriteProtected(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void Unlock(intptr_t handle) {
    OVERLAPPED whole{};
    // The range must match the one given to LockFileEx exactly, or the unlock fails.
    UnlockFileEx(AsHandle(handle), 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(AsHandle(handle));
}

}  // namespace fileio::platform
