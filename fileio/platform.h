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

unsigned long ProcessId();
bool ProcessRuns(unsigned long pid);

intptr_t LockExclusive(const std::filesystem::path& lockFile, std::string& reason);
void Unlock(intptr_t handle);

}  // namespace fileio::platform
