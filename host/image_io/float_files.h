// Radiance HDR and PFM, our own code in both builds: small formats that need no library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fileio/atomic_file.h"

namespace image_io::detail {

// A float file's size and samples (interleaved, top row first).
struct FloatFile {
    int width = 0, height = 0, channels = 0;
    std::vector<float> samples;
};

// PFM ("PF" colour, "Pf" grayscale), either byte order. `headerOnly` stops after the size. False with why.
bool ReadPfm(const std::vector<unsigned char>& bytes, FloatFile& out, std::string& why,
             bool headerOnly = false);

// Radiance HDR (RGBE; flat, run-length or old-style repeat-coded rows; top-down), always three channels.
// `headerOnly` stops after the size; `pixelsAt` is where the pixels start. False with why.
bool ReadHdr(const std::vector<unsigned char>& bytes, FloatFile& out, std::string& why,
             bool headerOnly = false, size_t* pixelsAt = nullptr);

// Radiance HDR with run-length rows: the header, then rows (`rows` x width x 3 floats) in order.
bool WriteHdrHeader(fileio::AtomicFile& file, int width, int height);
bool WriteHdrRows(fileio::AtomicFile& file, int width, int rows, const float* samples);

}  // namespace image_io::detail
