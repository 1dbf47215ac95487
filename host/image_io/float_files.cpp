#include "host/image_io/float_files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tonemap::detail {
namespace {

// A netpbm-like header: numbers separated by white space, one white space before the data.
bool ReadNumbers(const std::vector<unsigned char>& bytes, size_t& at, int count, double* values) {
    for (int k = 0; k < count; ++k) {
        while (at < bytes.size() && std::isspace(bytes[at])) ++at;
        size_t end = at;
        while (end < bytes.size() && !std::isspace(bytes[end])) ++end;
        if (end == at || end >= bytes.size() || end - at > 64) return false;
        values[k] = std::atof(std::string(bytes.begin() + at, bytes.begin() + end).c_str());
        at = end;
    }
    ++at;
    return true;
}

void FromRgbe(const unsigned char* rgbe, float* rgb) {
    if (rgbe[3] == 0) {
        rgb[0] = rgb[1] = rgb[2] = 0.0f;
        return;
    }
    const float f = std::ldexp(1.0f, int(rgbe[3]) - (128 + 8));
    for (int c = 0; c < 3; ++c) rgb[c] = float(rgbe[c]) * f;
}

void ToRgbe(const float* rgb, unsigned char* rgbe) {
    float v = std::max(rgb[0], std::max(rgb[1], rgb[2]));
    if (!(v >= 1e-32f)) {
        rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
        return;
    }
    int e = 0;
    v = float(std::frexp(v, &e) * 256.0 / v);
    for (int c = 0; c < 3; ++c) rgbe[c] = static_cast<unsigned char>(std::max(0.0f, rgb[c] * v));
    rgbe[3] = static_cast<unsigned char>(e + 128);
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
    if (!(header[0] >= 1 && header[0] <= 1e6 && header[1] >= 1 && header[1] <= 1e6)) {
        why = "bad PFM size";
        return false;
    }
    const int width = int(header[0]), height = int(header[1]);
    out.width = width, out.height = height, out.channels = channels;
    if (headerOnly) return true;
    const bool little = header[2] < 0;
    const size_t rowBytes = size_t(width) * channels * 4;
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
            if (!little) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
            std::memcpy(&out.samples[size_t(y) * width * channels + i], b, 4);
        }
    }
    return true;
}

bool ReadHdr(const std::vector<unsigned char>& bytes, FloatFile& out, std::string& why, bool headerOnly,
             size_t* pixelsAt) {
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
    out.samples.assign(size_t(width) * height * 3, 0.0f);
    std::vector<unsigned char> row(size_t(width) * 4);
    const auto cut = [&] {
        why = "the file ends early or is damaged";
        return false;
    };
    for (int y = 0; y < height; ++y) {
        if (at + 4 > bytes.size()) return cut();
        const unsigned char* p = &bytes[at];
        if (width >= 8 && width <= 32767 && p[0] == 2 && p[1] == 2 && (p[2] << 8 | p[3]) == width) {
            // Run-length row: each component in turn, runs (count > 128) or literal spans.
            at += 4;
            for (int c = 0; c < 4; ++c) {
                for (int x = 0; x < width;) {
                    if (at >= bytes.size()) return cut();
                    int count = bytes[at++];
                    if (count > 128) {
                        count -= 128;
                        if (count > width - x || at >= bytes.size()) return cut();
                        const unsigned char v = bytes[at++];
                        for (int k = 0; k < count; ++k) row[size_t(x++) * 4 + c] = v;
                    } else {
                        if (count == 0 || count > width - x || at + size_t(count) > bytes.size())
                            return cut();
                        for (int k = 0; k < count; ++k) row[size_t(x++) * 4 + c] = bytes[at++];
                    }
                }
            }
        } else {
            // Flat row (old run lengths are not written by anything current and are refused as damage).
            if (bytes.size() - at < row.size()) return cut();
            std::memcpy(row.data(), p, row.size());
            at += row.size();
        }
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

}  // namespace tonemap::detail
