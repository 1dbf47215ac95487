/*
 * Decodes PFM and Radiance HDR images held whole in memory into interleaved floats, top row first,
 * and encodes float rows as Radiance HDR. A read position passed by reference moves from the
 * header into the pixels, so the header has to be parsed to its exact end before a row can be
 * decoded. HDR pixels pass through four bytes, three mantissas and a shared exponent, on the way
 * in and out. When writing, the header goes first and then the rows in order; rows are packed
 * independently, so they may come in several calls.
 */
#include "host/image_io/float_files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace image_io::detail {
namespace {

// A netpbm-like header: numbers separated by white space, one white space before the data.
bool ReadNumbers(const std::vector<unsigned char>& bytes, size_t& at, int count, double* values) {
    for (int k = 0; k < count; ++k) {
        while (at < bytes.size() && std::isspace(bytes[at])) ++at;
        size_t end = at;
        while (end < bytes.size() && !std::isspace(bytes[end])) ++end;
        // A token must be followed by another byte, since white space has to separate it from what
        // comes next. The length limit keeps binary data from being taken for one long number.
        if (end == at || end >= bytes.size() || end - at > 64) return false;
        // atof gives 0 for text that is no number; ReadPfm then refuses it as a width or height.
        values[k] = std::atof(std::string(bytes.begin() + at, bytes.begin() + end).c_str());
        at = end;
    }
    // Just one byte is skipped, because the binary data may itself start with a byte that looks
    // like white space.
    ++at;
    return true;
}

// The exponent is biased by 128, and 8 more is taken off because the mantissas count 256ths. Bytes
// 128, 64, 0, 129 give f = 2^-7 and so 1.0, 0.5, 0.0.
void FromRgbe(const unsigned char* rgbe, float* rgb) {
    if (rgbe[3] == 0) {
        rgb[0] = rgb[1] = rgb[2] = 0.0f;
        return;
    }
    const float f = std::ldexp(1.0f, int(rgbe[3]) - (128 + 8));
    for (int c = 0; c < 3; ++c) rgb[c] = float(rgbe[c]) * f;
}

// The largest component sets the shared exponent. For 1.0, 0.5, 0.0 frexp gives 0.5 with e = 1,
// the scale becomes 128 and the bytes are 128, 64, 0, 129, which FromRgbe turns back into the same
// values.
void ToRgbe(const float* rgb, unsigned char* rgbe) {
    float v = std::max(rgb[0], std::max(rgb[1], rgb[2]));
    // Negated so that a NaN maximum becomes black too.
    if (!(v >= 1e-32f)) {
        rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
        return;
    }
    int e = 0;
    v = float(std::frexp(v, &e) * 256.0 / v);
    // Mantissas are cut down, not rounded. A negative component becomes 0, and so does a NaN,
    // because max returns its first argument when the comparison fails.
    for (int c = 0; c < 3; ++c) rgbe[c] = static_cast<unsigned char>(std::max(0.0f, rgb[c] * v));
    rgbe[3] = static_cast<unsigned char>(e + 128);
}

// One row of RGBE pixels into `row` (width x 4 bytes, holding the previous row): new-style run-length
// rows (each component in turn, runs or literal spans), else pixels where 1,1,1,n repeats the pixel before
// n times, each consecutive repeat code counting 8 bits higher. False when the row is cut off or damaged.
bool HdrRow(const std::vector<unsigned char>& bytes, size_t& at, int width, unsigned char* row, bool first) {
    if (at + 4 > bytes.size()) return false;
    const unsigned char* p = &bytes[at];
    // A new-style row starts with 2, 2 and the width in two bytes, high byte first: 1000 is 2, 2,
    // 3, 232. A row without this mark is read as plain pixels and repeat codes.
    if (width >= 8 && width <= 32767 && p[0] == 2 && p[1] == 2 && (p[2] << 8 | p[3]) == width) {
        at += 4;
        for (int c = 0; c < 4; ++c) {
            for (int x = 0; x < width;) {
                if (at >= bytes.size()) return false;
                int count = bytes[at++];
                // Counts above 128 are runs: 131 followed by 7 stores three sevens. Runs and
                // literal spans may not cross the end of the row, since the next component starts
                // there.
                if (count > 128) {
                    count -= 128;
                    if (count > width - x || at >= bytes.size()) return false;
                    const unsigned char v = bytes[at++];
                    for (int k = 0; k < count; ++k) row[size_t(x++) * 4 + c] = v;
                } else {
                    if (count == 0 || count > width - x || at + size_t(count) > bytes.size()) return false;
                    for (int k = 0; k < count; ++k) row[size_t(x++) * 4 + c] = bytes[at++];
                }
            }
        }
        return true;
    }
    // A repeat at the start of a row repeats the last pixel of the row before; the first row has none.
    int shift = 0;
    for (int x = 0; x < width;) {
        // `at` never passes the end here, because four bytes were checked before each step, so the
        // subtraction cannot wrap.
        if (bytes.size() - at < 4) return false;
        p = &bytes[at];
        at += 4;
        if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
            if (shift > 16 || (x == 0 && first)) return false;
            // The codes 1,1,1,44 and 1,1,1,1 in succession repeat the pixel 44 + (1 << 8) = 300
            // times. A fourth code in succession is refused above.
            const uint64_t count = uint64_t(p[3]) << shift;
            if (count > uint64_t(width - x)) return false;
            const unsigned char* before = x == 0 ? &row[size_t(width - 1) * 4] : &row[size_t(x - 1) * 4];
            unsigned char pixel[4];
            // Copied out first: at x = 0 a count of `width` ends by writing the source pixel
            // itself, and memcpy must not overlap.
            std::memcpy(pixel, before, 4);
            for (uint64_t k = 0; k < count; ++k) std::memcpy(&row[size_t(x++) * 4], pixel, 4);
            shift += 8;
        } else {
            std::memcpy(&row[size_t(x++) * 4], p, 4);
            shift = 0;
        }
    }
    return true;
}

}  // namespace

bool ReadPfm(const std::vector<unsigned char>& bytes, FloatFile& out, std::string& why, bool headerOnly) {
    double header[3];
    size_t at = 2;
    if (bytes.size() < 3 || bytes[0] != 'P' || (bytes[1] != 'F' && bytes[1] != 'f') ||
        !ReadNumbers(bytes, at, 3, header)) {
        why = "not a PFM file";
        return false;
    }
    const int channels = bytes[1] == 'F' ? 3 : 1;
    // Written as a negation so that a NaN size is refused before the conversion to int.
    if (!(header[0] >= 1 && header[0] <= 1e6 && header[1] >= 1 && header[1] <= 1e6)) {
        why = "bad PFM size";
        return false;
    }
    const int width = int(header[0]), height = int(header[1]);
    out.width = width, out.height = height, out.channels = channels;
    if (headerOnly) return true;
    // The sign of the third number gives the byte order, negative for little-endian; its magnitude
    // is not applied to the samples.
    const bool little = header[2] < 0;
    const size_t rowBytes = size_t(width) * channels * 4;
    // ReadNumbers leaves `at` no further than the end of the bytes, so the subtraction cannot
    // wrap.
    if (bytes.size() - at < rowBytes * size_t(height)) {
        why = "truncated PFM file";
        return false;
    }
    out.samples.resize(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = bytes.data() + at + size_t(height - 1 - y) * rowBytes;  // bottom row first
        for (size_t i = 0; i < size_t(width) * channels; ++i) {
            unsigned char b[4];
            std::memcpy(b, row + 4 * i, 4);
            // The bytes are put in little-endian order and then copied into a float as they are,
            // which relies on a little-endian host.
            if (!little) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
            std::memcpy(&out.samples[size_t(y) * width * channels + i], b, 4);
        }
    }
    return true;
}

bool ReadHdr(const std::vector<unsigned char>& bytes, FloatFile& out, std::string& why, bool headerOnly,
             size_t* pixelsAt) {
    // The newline is consumed but not returned. At the end of the data `at` lands one past the
    // size, which is why later tests compare with >= or > before subtracting.
    const auto line = [&](size_t& at) {
        std::string text;
        while (at < bytes.size() && bytes[at] != '\n' && text.size() < 4096) text += char(bytes[at++]);
        ++at;
        return text;
    };
    size_t at = 0;
    const std::string magic = line(at);
    if (magic.rfind("#?", 0) != 0) {
        why = "not a Radiance HDR file";
        return false;
    }
    for (int lines = 0;; ++lines) {
        if (at >= bytes.size() || lines > 10000) {
            why = "its header has no end";
            return false;
        }
        const std::string text = line(at);
        if (text.empty()) break;
        if (text.rfind("FORMAT=", 0) == 0 && text != "FORMAT=32-bit_rle_rgbe") {
            why = "its pixels are not RGBE (" + text + ")";
            return false;
        }
    }
    char ySign = 0, xSign = 0;
    int height = 0, width = 0;
    const std::string size = line(at);
    if (std::sscanf(size.c_str(), "%cY %d %cX %d", &ySign, &height, &xSign, &width) != 4 || ySign != '-' ||
        xSign != '+' || width < 1 || height < 1 || width > 1000000 || height > 1000000) {
        why = "its size line '" + size + "' is not one this reader takes (-Y height +X width)";
        return false;
    }
    out.width = width, out.height = height, out.channels = 3;
    if (pixelsAt != nullptr) *pixelsAt = at;
    if (headerOnly) return true;
    std::vector<unsigned char> row(size_t(width) * 4);
    const auto cut = [&](int y) {
        why = "row " + std::to_string(y + 1) + " of the " + std::to_string(height) +
              " its header claims is cut off or damaged";
        return false;
    };
    // Old run lengths pack a row into a few bytes: a file claiming more than 64 bytes of samples per byte
    // (far beyond what photos pack) has its rows decoded once before the samples are allocated, so that a
    // short file claiming a huge picture fails here instead of taking gigabytes.
    const uint64_t pixelBytes = bytes.size() > at ? bytes.size() - at : 0;
    // A pixel takes 12 bytes as floats, so 1000 x 1000 pixels get the trial pass when fewer than
    // 187500 bytes follow the header. It moves its own position, and the real pass starts again
    // from `at`.
    if (uint64_t(width) * uint64_t(height) * 12 > 64 * pixelBytes) {
        size_t walk = at;
        for (int y = 0; y < height; ++y)
            if (!HdrRow(bytes, walk, width, row.data(), y == 0)) return cut(y);
    }
    out.samples.assign(size_t(width) * height * 3, 0.0f);
    for (int y = 0; y < height; ++y) {
        // `row` is kept from one row to the next because a repeat code at the start of a row reads
        // its last pixel.
        if (!HdrRow(bytes, at, width, row.data(), y == 0)) return cut(y);
        for (int x = 0; x < width; ++x)
            FromRgbe(&row[size_t(x) * 4], &out.samples[(size_t(y) * width + x) * 3]);
    }
    return true;
}

bool WriteHdrHeader(fileio::AtomicFile& file, int width, int height) {
    const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                               std::to_string(width) + "\n";
    return file.Write(header.data(), header.size());
}

bool WriteHdrRows(fileio::AtomicFile& file, int width, int rows, const float* samples) {
    bool ok = true;
    std::vector<unsigned char> rgbe(size_t(width) * 4), packed;
    // Other widths are written as flat pixels, matching the range HdrRow tests for the new-style
    // mark.
    const bool runLength = width >= 8 && width <= 32767;
    for (int y = 0; y < rows && ok; ++y) {
        for (int x = 0; x < width; ++x) ToRgbe(&samples[(size_t(y) * width + x) * 3], &rgbe[size_t(x) * 4]);
        if (!runLength) {
            ok = file.Write(rgbe.data(), rgbe.size());
            continue;
        }
        packed = {2, 2, static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width & 255)};
        for (int c = 0; c < 4; ++c) {
            const auto at = [&](int x) { return rgbe[size_t(x) * 4 + c]; };
            for (int x = 0; x < width;) {
                // A run of at least 3 equal values is packed; everything else goes into literal spans.
                int run = 1;
                while (x + run < width && run < 127 && at(x + run) == at(x)) ++run;
                if (run >= 3) {
                    packed.push_back(static_cast<unsigned char>(128 + run));
                    packed.push_back(at(x));
                    x += run;
                    continue;
                }
                // The span stops before three equal values so that they can become a run. Its
                // first value always passes, since a run of three at x was handled above, so a
                // span is never empty and the loop advances.
                int span = 0;
                while (x + span < width && span < 128) {
                    if (x + span + 2 < width && at(x + span) == at(x + span + 1) &&
                        at(x + span) == at(x + span + 2))
                        break;
                    ++span;
                }
                packed.push_back(static_cast<unsigned char>(span));
                for (int k = 0; k < span; ++k) packed.push_back(at(x + k));
                x += span;
            }
        }
        ok = file.Write(packed.data(), packed.size());
    }
    return ok;
}

}  // namespace image_io::detail
