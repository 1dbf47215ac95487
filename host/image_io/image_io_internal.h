// What the two image file implementations share: messages, the output file of a write, and the PFM writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fileio/atomic_file.h"
#include "host/image_io/image_io.h"

namespace image_io::detail {

// Threads of the image library in use (0: one per core).
void SetLibraryThreads(int threads);

// Threads the image layer uses: SetImageThreads' count, else one per core.
int ImageThreads();

// Runs body(first, end) over [0, count) on the threads SetImageThreads allows, each on its own range.
void ForEachRange(size_t count, const std::function<void(size_t, size_t)>& body);
// Runs body(i) for every i in [0, count) on the threads SetImageThreads allows, each taking the next index.
void ForEachIndex(size_t count, const std::function<void(size_t)>& body);

std::string Quoted(const std::filesystem::path& path);

// The half-float bits of `value`, rounded to the nearest half and on a tie to the even one (overflow gives
// infinity, a NaN stays a NaN): the rounding OpenEXR files get from the native writer.
uint16_t HalfFromFloat(float value);

std::string Lower(std::string s);

// The checks before a file is opened: false with the message for a missing file or a folder.
bool CheckReadable(const std::filesystem::path& path, std::string& error);
// Memory this process can have: the computer's, and on 32-bit systems the address space (0: unknown).
uint64_t UsableMemory();

// What a file's header claims, checked before its pixels are read.
struct ClaimedImage {
    int width = 0, height = 0;
    int planes = 0;  // of the document it becomes
    int depth = 32;  // of the document
    uint64_t fileBytes = 0;
    std::string formatName;
    uint64_t minimumFileBytes = 0;  // the fewest bytes that can hold that many pixels (0: unknown)
};
// False with the message for a size the filter cannot take, more memory than `memoryLimit` (0: none) or the
// computer has, or a file too short to hold what its header claims.
bool CheckClaimedSize(const std::filesystem::path& path, const ClaimedImage& claim, int64_t memoryLimit,
                      std::string& error);

// The output file of a write (see fileio/atomic_file.h); false with the message naming `path`.
bool OpenOutput(fileio::AtomicFile& file, const std::filesystem::path& path, std::string& error);
// After a writer ran: its failure or the file's own (a full disk, ...), else a file that does not read back
// as `width` x `height` with `channels` channels, discards the file with the message naming `path`. True when
// the file may be committed.
bool WrittenAndReadsBack(fileio::AtomicFile& file, const std::filesystem::path& path,
                         const std::string& extension, int width, int height, int channels, bool written,
                         std::string why, std::string& error);
// Commits the written file onto `path`, or discards it when `cancel` is set (Ctrl-C during writing). False
// (with `error` set unless cancelled) when the file did not become the target.
bool FinishOutput(fileio::AtomicFile& file, const std::filesystem::path& path,
                  const std::atomic<bool>* cancel, bool& cancelled, std::string& error);

// How a read document's colour relates to its alpha: what the file says (`fileAssociated`) unless the
// caller says otherwise.
ColourAlpha ColourAlphaOf(bool hasAlpha, bool fileAssociated, AlphaRequest request);

// The ICC profile of a display file (PNG, JPEG, integer TIFF) written from `doc`: for a float document the
// primaries of the input (Rec.709/sRGB when it names none) with the 2.2 curve of the encoding; a 16-bit
// document's samples pass through in their encoding, so the input's own profile (empty when it has none).
std::vector<uint8_t> DisplayFileProfile(const host_core::Document& doc, const FileDescription& source);

// A success is only reported for a file that opens again: the file written into `file` (not yet committed),
// of the format `extension` names, read back as `width` x `height` with `channels` channels. False with
// what is wrong in `why`.
bool ReadsBack(fileio::AtomicFile& file, const std::string& extension, int width, int height, int channels,
               std::string& why);
// Whether a file read back holds the layout written; false with the difference in `why`.
bool SameLayout(int width, int height, int channels, int wantWidth, int wantHeight, int wantChannels,
                std::string& why);

// Little-endian colour PFM, rows from the bottom up; `samples` holds width x height x 3 floats.
bool WritePfm(fileio::AtomicFile& file, int width, int height, const std::vector<float>& samples);

}  // namespace image_io::detail
