// The few system calls the atomic writer needs, one implementation per system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace fileio::platform {

constexpr intptr_t kNoHandle = -1;

// A new file that must not exist yet; kNoHandle with `exists` set when the name is taken.
intptr_t CreateNew(const std::filesystem::path& path, bool& exists, std::string& reason);
bool WriteAt(intptr_t handle, const void* data, size_t size, uint64_t offset, std::string& reason);
size_t ReadAt(intptr_t handle, void* data, size_t size, uint64_t offset);
// Gives the new file the permissions (and where allowed the owner) of the file it replaces.
void CopyPermissions(intptr_t handle, const std::filesystem::path& from);
bool SyncAndClose(intptr_t handle, std::string& reason);
void Close(intptr_t handle);
bool Replace(const std::filesystem::path& from, const std::filesystem::path& to, std::string& reason);
void SyncFolder(const std::filesystem::path& folder);
bool MayCreateIn(const std::filesystem::path& folder);
// Why `name` cannot be a name in `folder` (too long for its file system); empty when it can.
std::string NameProblem(const std::filesystem::path& folder, const std::filesystem::path& name);

unsigned long ProcessId();
// Text that differs between machines, boots and process-id spaces (containers), for the owner of a file.
std::string SystemIdentity();
bool ProcessRuns(unsigned long pid);

intptr_t LockExclusive(const std::filesystem::path& lockFile, std::string& reason);
void Unlock(intptr_t handle);
// The lock file opened (created when missing) without locking it; kNoHandle with a reason.
intptr_t OpenLockFile(const std::filesystem::path& lockFile, std::string& reason);
// 1: locked, 0: another process holds it, -1: failed (with a reason).
int TryLockExclusive(intptr_t handle, std::string& reason);
// Writes who holds the lock into the lock file (where others can read it while it is held).
void NoteLockHolder(intptr_t handle);
bool IsWriteProtected(const std::filesystem::path& file);
std::string ReadProblem(const std::filesystem::path& file);

}  // namespace fileio::platform
