/*
 * Turns image files into documents and back, choosing the format by the lower-cased file extension
 * alone. Each reader checks its file before it assigns the document: the float formats give 32-bit
 * RGB samples, PPM gives 16-bit samples with white at 32768. Writing first gathers the document
 * into one interleaved float RGB buffer, from which every format is made, then moves the finished
 * temporary file over the target. Failures on both paths return false through one helper that
 * fills the caller's error text.
 */
#include "host/tmhost/image_io.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// These switches must stand before tinyexr.h. With miniz off, the header calls zlib itself, so
// zlib.h has to be included ahead of it.
#define TINYEXR_USE_MINIZ 0
#define TINYEXR_USE_THREAD 0
#include <zlib.h>
#define TINYEXR_IMPLEMENTATION
#include <tinyexr.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_HDR
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "host/tmhost/display_pixels.h"

namespace tmhost {
namespace {

std::string Extension(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos) return {};
    std::string e = path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// The constant false lets callers write "return Fail(...)" or "ok || Fail(...)"; a null error
// pointer just drops the text.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A file that cannot be opened gives the same empty result as an empty file; the callers' size
// checks turn both into an error.
std::vector<unsigned char> ReadAll(const std::string& path) {
    std::vector<unsigned char> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

bool ReadExr(const std::string& path, Document& doc, std::string* error) {
    float* rgba = nullptr;
    int width = 0, height = 0;
    const char* message = nullptr;
    if (LoadEXR(&rgba, &width, &height, path.c_str(), &message) != TINYEXR_SUCCESS) {
        // The text is copied first, since the next call frees the library's string.
        std::string text = message ? message : "unreadable OpenEXR file";
        FreeEXRErrorMessage(message);
        return Fail(error, text + " (OpenEXR files with DWA compression are not read; save them with ZIP or PIZ)");
    }
    doc = Document(width, height, 3, 32, kModeRGB96);
    // The library returns four floats per pixel and alpha is dropped: green of pixel 2 moves from
    // index 9 to index 7.
    for (int64_t i = 0, n = int64_t(width) * height; i < n; ++i)
        for (int c = 0; c < 3; ++c) doc.Samples32()[3 * i + c] = rgba[4 * i + c];
    std::free(rgba);
    return true;
}

bool ReadHdr(const std::string& path, Document& doc, std::string* error) {
    int width = 0, height = 0, channels = 0;
    float* rgb = stbi_loadf(path.c_str(), &width, &height, &channels, 3);
    if (!rgb) return Fail(error, std::string("unreadable Radiance file: ") + stbi_failure_reason());
    doc = Document(width, height, 3, 32, kModeRGB96);
    std::memcpy(doc.Samples32(), rgb, sizeof(float) * 3 * size_t(width) * height);
    stbi_image_free(rgb);
    return true;
}

// A header of netpbm-like files: magic, then numbers separated by white space, one white space before the data.
bool ReadHeader(const std::vector<unsigned char>& bytes, size_t& at, int count, double* values) {
    for (int k = 0; k < count; ++k) {
        while (at < bytes.size() && std::isspace(bytes[at])) ++at;
        size_t end = at;
        while (end < bytes.size() && !std::isspace(bytes[end])) ++end;
        // A number has to be followed by white space, so a header that runs into the end of the
        // file fails. On success the offset is therefore at most the file size, and the callers'
        // "bytes.size() - at" cannot wrap around.
        if (end == at || end >= bytes.size()) return false;
        values[k] = std::atof(std::string(bytes.begin() + at, bytes.begin() + end).c_str());
        at = end;
    }
    // Steps over exactly one byte: the samples are binary, and their first byte may itself look
    // like white space.
    ++at;
    return true;
}

bool ReadPfm(const std::string& path, Document& doc, std::string* error) {
    const std::vector<unsigned char> bytes = ReadAll(path);
    double header[3];
    size_t at = 2;
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] != 'F' || !ReadHeader(bytes, at, 3, header))
        return Fail(error, "not a colour PFM file");
    const int width = int(header[0]), height = int(header[1]);
    // The sign of the third number gives the byte order, negative for little-endian. Its magnitude
    // is not applied to the samples.
    const bool little = header[2] < 0;
    if (width <= 0 || height <= 0 || bytes.size() - at < size_t(width) * height * 12)
        return Fail(error, "truncated PFM file");
    doc = Document(width, height, 3, 32, kModeRGB96);
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = bytes.data() + at + size_t(height - 1 - y) * width * 12;  // bottom row first
        for (int i = 0; i < width * 3; ++i) {
            unsigned char b[4];
            // Copied bytewise because the header's length is arbitrary, so the floats need not be
            // aligned in the buffer.
            std::memcpy(b, row + 4 * i, 4);
            if (!little) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
            float v;
            std::memcpy(&v, b, 4);
            doc.Samples32()[size_t(y) * width * 3 + i] = v;
        }
    }
    return true;
}

bool ReadPpm16(const std::string& path, Document& doc, std::string* error) {
    const std::vector<unsigned char> bytes = ReadAll(path);
    double header[3];
    size_t at = 2;
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] != '6' || !ReadHeader(bytes, at, 3, header))
        return Fail(error, "not a binary PPM file");
    const int width = int(header[0]), height = int(header[1]), maxValue = int(header[2]);
    // At a maximum below 256, PPM stores one byte per sample, which the two-byte loop below would
    // misread.
    if (width <= 0 || height <= 0 || maxValue < 256 || maxValue > 65535)
        return Fail(error, "only 16-bit PPM files are read");
    if (bytes.size() - at < size_t(width) * height * 6) return Fail(error, "truncated PPM file");
    doc = Document(width, height, 3, 16, kModeRGB48);
    for (size_t i = 0, n = size_t(width) * height * 3; i < n; ++i) {
        const unsigned v = unsigned(bytes[at + 2 * i]) << 8 | bytes[at + 2 * i + 1];
        // Rescales 0..maxValue to 0..32768, adding half the divisor to round. With a maximum of
        // 65535, 65535 becomes 32768 and 32768 becomes 16384; the largest sum is 2147483647, which
        // fits 32 bits.
        doc.Samples16()[i] = static_cast<uint16_t>((v * 32768u + maxValue / 2) / maxValue);
    }
    return true;
}

// Takes a sample index, not a pixel index. 16-bit samples are only scaled, 16384 to 0.5, with no
// curve applied; float samples pass unchanged, even above 1.
float Linear(const Document& doc, size_t i) {
    return doc.depth() == 32 ? doc.Samples32()[i] : doc.Samples16()[i] / 32768.0f;
}

bool WriteTo(const std::string& path, const Document& doc, std::string* error) {
    const int w = doc.width(), h = doc.height(), p = doc.planes();
    const size_t n = size_t(w) * h;
    std::vector<float> rgb(n * 3);
    // With fewer than three planes the last one is repeated, so a single plane comes out as grey;
    // planes after the third are skipped.
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = Linear(doc, i * p + std::min(c, p - 1));
    const std::string ext = Extension(path);
    if (ext == "exr") {
        const char* message = nullptr;
        // The 0 after the channel count asks for full 32-bit floats instead of half floats.
        if (SaveEXR(rgb.data(), w, h, 3, 0, path.c_str(), &message) != TINYEXR_SUCCESS) {
            std::string text = message ? message : "cannot write the OpenEXR file";
            FreeEXRErrorMessage(message);
            return Fail(error, text);
        }
        return true;
    }
    if (ext == "hdr") return stbi_write_hdr(path.c_str(), w, h, 3, rgb.data()) != 0 || Fail(error, "cannot write");
    if (ext == "png") {
        std::vector<uint8_t> bytes(n * 3);
        for (size_t i = 0; i < n * 3; ++i) {
            // Without the clamp, bright values would wrap in the byte: 1.5 would round to 383 and
            // be stored as 127.
            const float v = std::clamp(rgb[i], 0.0f, 1.0f);
            const uint8_t linear = static_cast<uint8_t>(std::lround(v * 255.0));
            // 16-bit documents hold display values; 32-bit ones are linear and get the display encoding.
            bytes[i] = doc.depth() == 32 ? DisplayEncode(linear) : linear;
        }
        return stbi_write_png(path.c_str(), w, h, 3, bytes.data(), w * 3) != 0 || Fail(error, "cannot write");
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Fail(error, "cannot create the file");
    bool ok = true;
    if (ext == "pfm") {
        ok = std::fprintf(f, "PF\n%d %d\n-1.0\n", w, h) > 0;
        // Rows go out bottom first, as ReadPfm expects them. An item is one 12-byte pixel, so a
        // complete row returns w.
        for (int y = h - 1; y >= 0 && ok; --y) ok = std::fwrite(&rgb[size_t(y) * w * 3], 12, w, f) == size_t(w);
    } else if (ext == "ppm") {
        ok = std::fprintf(f, "P6\n%d %d\n65535\n", w, h) > 0;
        std::vector<unsigned char> row(size_t(w) * 6);
        for (int y = 0; y < h && ok; ++y) {
            for (int i = 0; i < w * 3; ++i) {
                // A 16-bit sample of 16384 arrives as 0.5 and is stored as 32768, high byte first,
                // which ReadPpm16 turns back into 16384.
                const unsigned v = static_cast<unsigned>(std::lround(std::clamp(rgb[size_t(y) * w * 3 + i], 0.0f, 1.0f) * 65535.0));
                row[2 * i] = static_cast<unsigned char>(v >> 8), row[2 * i + 1] = static_cast<unsigned char>(v);
            }
            ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
        }
    } else {
        // The file already exists, empty, at this point; WriteImageFile deletes it.
        std::fclose(f);
        return Fail(error, "unknown file type ." + ext + " (use .exr, .hdr, .pfm, .ppm or .png)");
    }
    // fclose comes first so that the file is closed even after a failed write. Its result counts
    // too, because buffered data may reach the disk only here.
    ok = std::fclose(f) == 0 && ok;
    return ok || Fail(error, "cannot write the file");
}

}  // namespace

bool ReadImageFile(const std::string& path, Document& document, std::string* error) {
    const std::string ext = Extension(path);
    // Buffers grow with the file, so running out of memory is reported as an error text like any
    // other failure.
    try {
        if (ext == "exr") return ReadExr(path, document, error);
        if (ext == "hdr") return ReadHdr(path, document, error);
        if (ext == "pfm") return ReadPfm(path, document, error);
        if (ext == "ppm") return ReadPpm16(path, document, error);
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    }
    return Fail(error, "unknown file type ." + ext + " (use .exr, .hdr, .pfm or a 16-bit .ppm)");
}

bool WriteImageFile(const std::string& path, const Document& document, std::string* error) {
    // The temporary name keeps the extension, which decides the format.
    const size_t dot = path.find_last_of('.');
    // "out.exr" becomes "out.partial.exr". A name without a dot becomes "out.partial", whose
    // extension WriteTo refuses.
    const std::string temporary = dot == std::string::npos ? path + ".partial" : path.substr(0, dot) + ".partial" + path.substr(dot);
    if (!WriteTo(temporary, document, error)) {
        DeleteFileA(temporary.c_str());
        return false;
    }
    // An existing target stays untouched until this call, when the new file is complete and
    // closed.
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileA(temporary.c_str());
        return Fail(error, "cannot replace " + path);
    }
    return true;
}

}  // namespace tmhost
