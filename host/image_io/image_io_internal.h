// What the two image file implementations share: messages, the temporary file of a write, and the PFM
// writer (neither library writes PFM).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tonemap::detail {

// Threads of the image library in use (0: one per core).
void SetLibraryThreads(int threads);

// Runs body(first, end) over [0, count) on the threads SetImageThreads allows, each on its own range.
void ForEachRange(size_t count, const std::function<void(size_t, size_t)>& body);

std::string Quoted(const std::filesystem::path& path);
std::string Lower(std::string s);

// The checks before a file is opened: false with the message for a missing file or a folder.
bool CheckReadable(const std::filesystem::path& path, std::string& error);
// False with the message when the folder of `path` does not exist.
bool CheckWritableFolder(const std::filesystem::path& path, std::string& error);

// A hidden name beside the target, unique to this process.
std::string TemporaryPathText(const std::filesystem::path& target);

// Renames the finished temporary file onto the target (replacing it), or removes it when `cancel` is set.
// False (with `error` set unless cancelled) when the file did not become the target.
bool CommitTemporary(const std::string& temporary, const std::filesystem::path& target, bool cancel,
                     bool& cancelled, std::string& error);

// Little-endian colour PFM, rows from the bottom up; `samples` holds width x height x 3 floats.
bool WritePfm(const std::string& path, int width, int height, const std::vector<float>& samples,
              std::string& error);

}  // namespace tonemap::detail
