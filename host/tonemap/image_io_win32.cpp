// Image files on Windows through single-header libraries: tinyexr (with zlib) for OpenEXR, stb for Radiance
// HDR, PNG and JPEG, and our own PFM code. No TIFF; OpenEXR files compressed with DWA are not read; no
// metadata is carried over.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// These settings must stand before the tinyexr include. With miniz off tinyexr calls zlib, whose
// header therefore comes first. The IMPLEMENTATION macros place the library bodies in this source
// file; defining them in a second one would give duplicate symbols when linking.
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

#include "host/tonemap/image_io.h"
#include "host/tonemap/image_io_internal.h"
#include "interface/plugin_types.h"

namespace fs = std::filesystem;

namespace tonemap {
namespace {

using detail::Lower;
using detail::Quoted;

// What a reader hands over: interleaved samples of one of three types, as the file holds them.
struct FileSamples {
    // Both sizes and the channel count stay 0 until a reader succeeds; ReadImage checks them again
    // before sizing the document.
    int width = 0, height = 0, channels = 0;  // channels 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA)
    // Tells which of the three vectors is filled; the other two stay empty. It describes the
    // buffer, so it can differ from sampleType, which names what the file stores.
    int bits = 32;                            // 32 float, 16 or 8 integer
    std::vector<float> f;
    std::vector<uint16_t> u16;
    std::vector<uint8_t> u8;
    std::string format, sampleType;
};

// Reads a whole file into memory, using the wide path so that any Windows file name opens. A file
// that cannot be opened and an empty one both give an empty vector, so the caller has to check the
// size.
std::vector<unsigned char> ReadAll(const fs::path& path) {
    std::vector<unsigned char> bytes;
    std::FILE* f = _wfopen(path.wstring().c_str(), L"rb");
    if (!f) return bytes;
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

// Goes through the file in three steps: version, header, pixels. The header is needed because
// LoadEXR hands back four floats per pixel whatever the file holds, which hides whether the
// picture was gray or had alpha.
bool ReadExr(const std::string& path, FileSamples& out, std::string& why) {
    EXRVersion version;
    EXRHeader header;
    InitEXRHeader(&header);
    const char* message = nullptr;
    // The library's text is copied into `why` before it is freed. `message` stays null when a call
    // sets none, and then the fallback is used. The hint about compression is added in both cases.
    auto failed = [&](const char* fallback) {
        why = message != nullptr ? message : fallback;
        FreeEXRErrorMessage(message);
        why += " (the Windows build reads OpenEXR files without DWA compression; save the file with ZIP, PIZ or no "
               "compression)";
        return false;
    };
    if (ParseEXRVersionFromFile(&version, path.c_str()) != TINYEXR_SUCCESS) return failed("not an OpenEXR file");
    // Returns without the compression hint, since saving with another method would not help here.
    if (version.multipart || version.non_image) {
        why = "multi-part and deep OpenEXR files are not supported; save a single flat image";
        return false;
    }
    if (ParseEXRHeaderFromFile(&header, &version, path.c_str(), &message) != TINYEXR_SUCCESS)
        return failed("unreadable OpenEXR header");
    bool alpha = false, colour = false;
    // Names must match exactly. A lone "Y" leaves `colour` false and is treated as gray, while any
    // one of R, G or B makes the picture colour.
    for (int c = 0; c < header.num_channels; ++c) {
        const std::string name = header.channels[c].name;
        alpha = alpha || name == "A";
        colour = colour || name == "R" || name == "G" || name == "B";
    }
    // The first channel in the header stands for the whole file, even when the channels have
    // different types. This is only a label; the samples below are float in every case.
    out.sampleType = header.num_channels > 0 && header.pixel_types[0] == TINYEXR_PIXELTYPE_HALF    ? "half"
                     : header.num_channels > 0 && header.pixel_types[0] == TINYEXR_PIXELTYPE_UINT ? "uint"
                                                                                                 : "float";
    const bool gray = !colour;
    // Nothing below needs this header: LoadEXR parses the file again by itself.
    FreeEXRHeader(&header);

    float* rgba = nullptr;
    int width = 0, height = 0;
    if (LoadEXR(&rgba, &width, &height, path.c_str(), &message) != TINYEXR_SUCCESS) return failed("unreadable OpenEXR file");
    // tinyexr allocates the pixels with malloc, so they must go back through free. Holding them
    // here also releases them if the resize below runs out of memory.
    std::unique_ptr<float, decltype(&std::free)> hold(rgba, &std::free);
    out.width = width;
    out.height = height;
    // Gray gives 1, gray with alpha 2, colour 3 and colour with alpha 4, the counts that ReadImage
    // tells apart later.
    out.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    out.bits = 32;
    out.format = "openexr";
    const size_t pixels = size_t(width) * size_t(height);
    out.f.resize(pixels * out.channels);
    for (size_t i = 0; i < pixels; ++i) {
        float* dst = &out.f[i * out.channels];
        // The source step is 4 floats however many channels are kept, so pixel 2 starts at
        // rgba[8]; the target step is out.channels.
        const float* src = rgba + 4 * i;
        if (gray) {
            dst[0] = src[0];
        } else {
            dst[0] = src[0], dst[1] = src[1], dst[2] = src[2];
        }
        // Alpha goes in the last slot: index 1 after gray, index 3 after RGB. In the source it
        // sits at index 3 either way.
        if (alpha) dst[out.channels - 1] = src[3];
    }
    return true;
}

bool ReadHdr(const std::string& path, FileSamples& out, std::string& why) {
    int width = 0, height = 0, channels = 0;
    // The final 3 asks stb for three components, so the buffer is RGB whatever count it reports in
    // `channels`; that value is not used.
    float* rgb = stbi_loadf(path.c_str(), &width, &height, &channels, 3);
    if (!rgb) {
        why = std::string("unreadable Radiance file: ") + stbi_failure_reason();
        return false;
    }
    out.width = width, out.height = height, out.channels = 3, out.bits = 32;
    out.f.assign(rgb, rgb + size_t(width) * height * 3);
    stbi_image_free(rgb);
    out.format = "hdr";
    out.sampleType = "float";
    return true;
}

// A netpbm-like header: numbers separated by white space, one white space before the data.
bool ReadHeader(const std::vector<unsigned char>& bytes, size_t& at, int count, double* values) {
    for (int k = 0; k < count; ++k) {
        while (at < bytes.size() && std::isspace(bytes[at])) ++at;
        size_t end = at;
        while (end < bytes.size() && !std::isspace(bytes[end])) ++end;
        // An empty number means the data ended early. A number that runs to the very end of the
        // file has no separator and no pixels after it, so it is refused too.
        if (end == at || end >= bytes.size()) return false;
        values[k] = std::atof(std::string(bytes.begin() + at, bytes.begin() + end).c_str());
        at = end;
    }
    // Steps over exactly one separator. Skipping more could eat pixel data, because a sample's
    // first byte may have the same value as a space or line break.
    ++at;
    return true;
}

bool ReadPfm(const fs::path& path, FileSamples& out, std::string& why) {
    const std::vector<unsigned char> bytes = ReadAll(path);
    double header[3];
    // Starts after the two letters of the signature. In "PF\n512 512\n-1.0\n" the three values are
    // 512, 512 and -1, and `at` ends on the first sample byte.
    size_t at = 2;
    if (bytes.size() < 3 || bytes[0] != 'P' || (bytes[1] != 'F' && bytes[1] != 'f') || !ReadHeader(bytes, at, 3, header)) {
        why = "not a PFM file";
        return false;
    }
    const int channels = bytes[1] == 'F' ? 3 : 1;
    // Written as a negated range so that a NaN from the header fails as well. The limits keep the
    // conversion to int valid and the byte counts below within a 64-bit size.
    if (!(header[0] >= 1 && header[0] <= 1e6 && header[1] >= 1 && header[1] <= 1e6)) {
        why = "bad PFM size";
        return false;
    }
    const int width = int(header[0]), height = int(header[1]);
    // The sign of the third number gives the byte order: negative means little-endian, as on this
    // platform, and anything else means the bytes are swapped. Its magnitude is not applied to the
    // samples.
    const bool little = header[2] < 0;
    const size_t rowBytes = size_t(width) * channels * 4;
    // `at` cannot be past the end here, because ReadHeader found a separator inside the data, so
    // the subtraction does not wrap. Bytes beyond the last row are ignored.
    if (bytes.size() - at < rowBytes * size_t(height)) {
        why = "truncated PFM file";
        return false;
    }
    out.width = width, out.height = height, out.channels = channels, out.bits = 32;
    out.f.resize(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        // With a height of 3, document row 0 comes from file row 2 and row 2 from file row 0,
        // which turns the picture the right way up.
        const unsigned char* row = bytes.data() + at + size_t(height - 1 - y) * rowBytes;  // bottom row first
        for (size_t i = 0; i < size_t(width) * channels; ++i) {
            unsigned char b[4];
            // Copied byte by byte because the header can have any length, so the samples need not
            // be aligned for float access.
            std::memcpy(b, row + 4 * i, 4);
            if (!little) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
            std::memcpy(&out.f[size_t(y) * width * channels + i], b, 4);
        }
    }
    out.format = "pfm";
    out.sampleType = "float";
    return true;
}

// Decodes PNG at 8 or 16 bits. The narrow path is taken only for an 8-bit file with automatic
// depth; a requested depth of 16 or 32 bits starts from 16-bit samples.
bool ReadPng(const std::string& path, DepthRequest depth, FileSamples& out, std::string& why) {
    int width = 0, height = 0, channels = 0;
    const bool sixteen = stbi_is_16_bit(path.c_str()) != 0;
    out.format = "png";
    // Records the file's own type, which stays "uint8" even when the samples are widened below and
    // `bits` becomes 16.
    out.sampleType = sixteen ? "uint16" : "uint8";
    if (sixteen || depth != DepthRequest::kAuto) {
        // An 8-bit file read as 16 bits is v x 257.
        stbi_us* data = stbi_load_16(path.c_str(), &width, &height, &channels, 0);
        if (!data) {
            why = std::string("unreadable PNG file: ") + stbi_failure_reason();
            return false;
        }
        out.u16.assign(data, data + size_t(width) * height * channels);
        stbi_image_free(data);
        out.bits = 16;
    } else {
        // The last argument 0 keeps the file's channel count, so gray with alpha arrives as 2
        // channels and is spread later by ReadImage.
        stbi_uc* data = stbi_load(path.c_str(), &width, &height, &channels, 0);
        if (!data) {
            why = std::string("unreadable PNG file: ") + stbi_failure_reason();
            return false;
        }
        out.u8.assign(data, data + size_t(width) * height * channels);
        stbi_image_free(data);
        out.bits = 8;
    }
    out.width = width, out.height = height, out.channels = channels;
    return true;
}

// PNG with 16-bit samples (stb writes 8 bits only): one IDAT of unfiltered rows, big-endian samples.
bool WritePng16(const std::string& path, int width, int height, int channels, int level,
                const std::vector<uint16_t>& samples) {
    // One filter byte comes before each row: 2 pixels of RGB take 2 x 3 x 2 + 1 = 13 bytes.
    const size_t rowBytes = size_t(width) * channels * 2 + 1;
    std::vector<unsigned char> raw(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        unsigned char* row = &raw[rowBytes * y];
        row[0] = 0;  // no filter
        for (size_t i = 0; i < size_t(width) * channels; ++i) {
            const uint16_t v = samples[size_t(y) * width * channels + i];
            // High byte first: 0x1234 is stored as 0x12, 0x34. The offsets 1 and 2 leave room for
            // the filter byte.
            row[1 + 2 * i] = static_cast<unsigned char>(v >> 8);
            row[2 + 2 * i] = static_cast<unsigned char>(v);
        }
    }
    // The buffer gets zlib's worst-case size, since compress2 fails when the output does not fit.
    // packedSize is the capacity going in and the real length coming out, so the vector is cut to
    // it afterwards.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) return false;
    packed.resize(packedSize);

    // Opened only after compression has succeeded, so a zlib failure leaves no file behind. Both
    // early failures leave the message to WriteImage's default text.
    std::FILE* f = _wfopen(fs::path(path).wstring().c_str(), L"wb");
    if (!f) return false;
    bool ok = true;
    // Appends the most significant byte first, as PNG requires: 13 becomes 0, 0, 0, 13.
    auto put32 = [](std::vector<unsigned char>& v, uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
    };
    // Builds length, type, data and checksum in one buffer and writes it in one go. After a failed
    // write `ok` stays false and later chunks are skipped.
    auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
        std::vector<unsigned char> c;
        put32(c, static_cast<uint32_t>(data.size()));
        c.insert(c.end(), type, type + 4);
        c.insert(c.end(), data.begin(), data.end());
        // The checksum covers type and data but not the length, hence the start at byte 4 and the
        // size less 4.
        put32(c, static_cast<uint32_t>(crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4))));
        ok = ok && std::fwrite(c.data(), 1, c.size(), f) == c.size();
    };
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    ok = std::fwrite(kSignature, 1, 8, f) == 8;
    std::vector<unsigned char> ihdr;
    put32(ihdr, static_cast<uint32_t>(width));
    put32(ihdr, static_cast<uint32_t>(height));
    // PNG's colour type codes: gray 0, gray with alpha 4, RGB 2, RGBA 6.
    const unsigned char colourType = channels == 1 ? 0 : channels == 2 ? 4 : channels == 3 ? 2 : 6;
    // Completes the 13-byte header after the two sizes: 16 bits per sample, the colour type, then
    // zeros for deflate, the standard filter set and no interlacing.
    for (unsigned char b : {static_cast<unsigned char>(16), colourType, static_cast<unsigned char>(0),
                            static_cast<unsigned char>(0), static_cast<unsigned char>(0)})
        ihdr.push_back(b);
    // The order is fixed by the format: IHDR first, IEND last.
    chunk("IHDR", ihdr);
    chunk("IDAT", packed);
    chunk("IEND", {});
    // fclose stands first so that the file is closed even when a write has failed. Its own result
    // counts too, because buffered bytes may reach the disk only now.
    return std::fclose(f) == 0 && ok;
}

// Maps a method name to tinyexr's constant. A name not listed here falls through to ZIP instead of
// failing.
int TinyExrCompression(const std::string& method) {
    if (method == "none") return TINYEXR_COMPRESSIONTYPE_NONE;
    if (method == "rle") return TINYEXR_COMPRESSIONTYPE_RLE;
    if (method == "zips") return TINYEXR_COMPRESSIONTYPE_ZIPS;
    return TINYEXR_COMPRESSIONTYPE_ZIP;
}

// OpenEXR with the chosen compression (ZIP by default); channels in name order, as readers of the format expect.
bool WriteExr(const std::string& path, int width, int height, int channels, bool half, const std::string& method,
              const std::vector<float>& samples, std::string& why) {
    // Indexed by position in the interleaved pixel; `order` turns file position into this index.
    std::vector<std::string> names = {"R", "G", "B"};
    if (channels > 3) names.push_back("A");
    for (int c = 4; c < channels; ++c) names.push_back("channel" + std::to_string(c));
    std::vector<int> order(channels);
    for (int c = 0; c < channels; ++c) order[c] = c;
    // Sorting indices keeps names and planes together. Five channels give A, B, G, R, channel4, so
    // `order` is 3, 2, 1, 0, 4; capitals sort before lower case.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });

    const size_t pixels = size_t(width) * size_t(height);
    // tinyexr takes one array per channel, so the interleaved samples are split up. This holds a
    // second full copy of the picture during the write.
    std::vector<std::vector<float>> planes(channels, std::vector<float>(pixels));
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < channels; ++c) planes[c][i] = samples[i * channels + c];
    std::vector<unsigned char*> pointers(channels);
    std::vector<EXRChannelInfo> info(channels);
    // The type of the samples in memory, which is float in every case. storedTypes below is what
    // goes into the file; tinyexr converts to half while saving when the two differ.
    std::vector<int> pixelTypes(channels, TINYEXR_PIXELTYPE_FLOAT);
    std::vector<int> storedTypes(channels, half ? TINYEXR_PIXELTYPE_HALF : TINYEXR_PIXELTYPE_FLOAT);
    for (int k = 0; k < channels; ++k) {
        // Pointer and name must both go through order[k]; using k for one of them would store a
        // plane under another channel's name.
        pointers[k] = reinterpret_cast<unsigned char*>(planes[order[k]].data());
        std::memset(&info[k], 0, sizeof info[k]);
        std::snprintf(info[k].name, sizeof info[k].name, "%s", names[order[k]].c_str());
    }
    EXRImage image;
    InitEXRImage(&image);
    image.images = pointers.data();
    image.width = width;
    image.height = height;
    image.num_channels = channels;
    EXRHeader header;
    InitEXRHeader(&header);
    header.num_channels = channels;
    // Header and image only borrow these arrays from the local vectors. They must stay alive until
    // the save returns, and must not be passed to FreeEXRHeader, which would free memory owned by
    // the vectors.
    header.channels = info.data();
    header.pixel_types = pixelTypes.data();
    header.requested_pixel_types = storedTypes.data();
    header.compression_type = TinyExrCompression(method);
    const char* message = nullptr;
    if (SaveEXRImageToFile(&image, &header, path.c_str(), &message) != TINYEXR_SUCCESS) {
        why = message != nullptr ? message : "cannot write the OpenEXR file";
        FreeEXRErrorMessage(message);
        return false;
    }
    return true;
}

}  // namespace

// The single-header libraries of this build read and write on the calling thread.
void detail::SetLibraryThreads(int /*threads*/) {}

// The lower-cased extension picks the reader, which fills a FileSamples in the file's own layout;
// this function then converts it to the document's planes and depth. Unlike the readers, it knows
// about gray widening and the requested depth.
bool ReadImage(const fs::path& path, DepthRequest depth, LoadedImage& image, std::string& error) {
    if (!detail::CheckReadable(path, error)) return false;
    const std::string ext = Lower(path.extension().string());
    const std::string name = path.string();
    FileSamples file;
    std::string why;
    bool ok = false;
    // The readers grow vectors to the size of the picture, so running out of memory is turned into
    // an ordinary error here.
    try {
        if (ext == ".exr")
            ok = ReadExr(name, file, why);
        else if (ext == ".hdr" || ext == ".pic")
            ok = ReadHdr(name, file, why);
        else if (ext == ".pfm")
            ok = ReadPfm(path, file, why);
        else if (ext == ".png")
            ok = ReadPng(name, depth, file, why);
        else {
            error = "cannot read " + Quoted(path) +
                    ": unsupported file format; the Windows build reads OpenEXR, Radiance HDR, PFM and PNG";
            return false;
        }
    } catch (const std::bad_alloc&) {
        error = "cannot read " + Quoted(path) + ": not enough memory";
        return false;
    }
    if (!ok) {
        error = "cannot read " + Quoted(path) + ": " + why;
        return false;
    }
    const int channels = file.channels;
    const bool gray = channels == 1 || channels == 2;
    const int extra = gray ? channels - 1 : channels - 3;
    const int planes = 3 + extra;
    // The channel test guards the division, as `planes` would be 0 for 0 channels. Width times
    // height is computed in 64 bits, so the comparison itself cannot overflow.
    if (channels < 1 || file.width <= 0 || file.height <= 0 ||
        int64_t(file.width) * file.height > std::numeric_limits<int32_t>::max() / planes) {
        error = "cannot read " + Quoted(path) + ": unsupported size " + std::to_string(file.width) + " x " +
                std::to_string(file.height) + " with " + std::to_string(channels) + " channel(s)";
        return false;
    }
    // Automatic depth follows the buffer; a request overrides it. An 8-bit document therefore
    // arises only from 8-bit samples, which the conversion below relies on.
    int docDepth = file.bits == 32 ? 32 : file.bits == 16 ? 16 : 8;
    if (depth == DepthRequest::k16) docDepth = 16;
    if (depth == DepthRequest::k32) docDepth = 32;
    image.promoted = docDepth != file.bits;
    image.grayscale = gray;
    image.formatName = file.format;
    image.file.width = file.width;
    image.file.height = file.height;
    image.file.channels = channels;
    image.file.sampleType = file.sampleType;
    // Clears whatever an earlier load left in the same LoadedImage, so that stale metadata does
    // not stay with this picture.
    image.file.metadata.reset();
    try {
        image.document = tmhost::Document(file.width, file.height, planes, docDepth, tmhost::ModeForPlanes(3, docDepth));
    } catch (const std::exception&) {
        error = "cannot read " + Quoted(path) + ": not enough memory for a " + std::to_string(file.width) + " x " +
                std::to_string(file.height) + " image";
        return false;
    }
    tmhost::Document& doc = image.document;
    const size_t pixels = size_t(file.width) * size_t(file.height);
    // One file sample as the document's depth wants it.
    auto sample = [&](size_t s, auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        // `tag` is never read; its pointer type alone selects the branch, so the same call works
        // for every depth.
        if constexpr (std::is_same_v<T, float>) {
            if (file.bits == 32) return file.f[s];
            // Integers are scaled to the range 0 to 1. An 8-bit 128 that ReadPng widened to 32896
            // gives 32896 / 65535, the same fraction as 128 / 255.
            return file.bits == 16 ? static_cast<float>(file.u16[s] / 65535.0) : static_cast<float>(file.u8[s] / 255.0);
        } else if constexpr (std::is_same_v<T, uint16_t>) {
            // A float file is limited to [0, 1].
            const uint32_t v = file.bits == 16 ? file.u16[s]
                               : file.bits == 8 ? uint32_t(file.u8[s]) * 257u
                                                : static_cast<uint32_t>(std::clamp(double(file.f[s]), 0.0, 1.0) * 65535.0 + 0.5);
            // Here v is on the full 0 to 65535 scale whatever the source was. A float 0.5 gives
            // 32767.5 + 0.5 = 32768, and 1.7 is first cut to 1 and gives 65535.
            return FileToDocument16(v);
        } else {
            // Reads u8 without looking at `bits`; this holds because an 8-bit document is made
            // from 8-bit samples only.
            return file.u8[s];
        }
    };
    auto spread = [&](auto* docSamples) {
        for (size_t i = 0; i < pixels; ++i) {
            auto* dst = docSamples + i * planes;
            const size_t src = i * channels;
            // Two channels, for example gray 10 and alpha 200, become 10, 10, 10, 200 before any
            // depth conversion.
            if (gray) {
                dst[0] = dst[1] = dst[2] = sample(src, docSamples);
                if (channels == 2) dst[3] = sample(src + 1, docSamples);
            } else {
                for (int c = 0; c < channels; ++c) dst[c] = sample(src + c, docSamples);
            }
        }
    };
    if (docDepth == 32)
        spread(doc.Samples32());
    else if (docDepth == 16)
        spread(doc.Samples16());
    else
        spread(doc.Samples8());
    return true;
}

// Chooses a writer by extension and sample kind and lets it fill a temporary file. The writers
// meet again at one check, which either removes the temporary or hands it on to be committed.
bool WriteImage(const fs::path& path, const OutputFormat& format, const tmhost::Document& doc, int colourChannels,
                const FileDescription& /*source: no metadata is carried over on Windows*/,
                const std::atomic<bool>* cancel, bool& cancelled, std::string& error) {
    cancelled = false;
    if (!detail::CheckWritableFolder(path, error)) return false;
    const int extra = doc.planes() - 3;
    const int channels = format.keepsAlpha ? colourChannels + extra : colourChannels;
    const std::string temporary = detail::TemporaryPathText(path);
    std::error_code ec;
    // The text for writers that report only success or failure: Radiance, PNG and JPEG. The PFM
    // and OpenEXR writers are handed `why` to give their own reason.
    std::string why = "the disk is full or the file cannot be written";
    bool ok = false;
    try {
        // The order matters: the three float formats are recognised by extension, and the integer
        // formats are reached only after them.
        if (format.extension == ".pfm") {
            ok = detail::WritePfm(temporary, doc.width(), doc.height(), FloatSamples(doc, colourChannels), why);
        } else if (format.extension == ".exr") {
            ok = WriteExr(temporary, doc.width(), doc.height(), channels, format.bits == 16, format.method,
                          FloatSamples(doc, channels), why);
        } else if (format.extension == ".hdr") {
            // Only the colour channels are requested, and the same count goes to stb, so the
            // buffer and the call agree.
            const std::vector<float> rgb = FloatSamples(doc, colourChannels);
            ok = stbi_write_hdr(temporary.c_str(), doc.width(), doc.height(), colourChannels, rgb.data()) != 0;
        } else if (format.kind == OutputKind::kInteger) {
            const std::vector<uint16_t> samples = IntegerSamples(doc, channels, format.bits);
            if (format.extension == ".png" && format.bits == 16) {
                ok = WritePng16(temporary, doc.width(), doc.height(), channels, format.pngLevel, samples);
            } else {
                // Keeps the low byte of each sample, so IntegerSamples must have scaled to 0 to
                // 255 for 8 bits. A new integer format needs its own test here, because every
                // extension other than .png goes to the JPEG writer.
                const std::vector<uint8_t> bytes(samples.begin(), samples.end());
                // This is a global variable of stb and not an argument, so it must be set before
                // the call and keeps its value afterwards.
                stbi_write_png_compression_level = format.pngLevel;
                ok = format.extension == ".png"
                         ? stbi_write_png(temporary.c_str(), doc.width(), doc.height(), channels, bytes.data(),
                                          doc.width() * channels) != 0
                         : stbi_write_jpg(temporary.c_str(), doc.width(), doc.height(), channels, bytes.data(), 95) != 0;
            }
        } else {
            why = "unsupported output format '" + format.extension + "'";
        }
    } catch (const std::bad_alloc&) {
        why = "not enough memory";
        ok = false;
    }
    // Reached by failed writers, unsupported formats and exhausted memory alike. The error code
    // overload of remove does not throw when no temporary was created.
    if (!ok) {
        fs::remove(temporary, ec);
        error = "cannot write " + Quoted(path) + ": " + why;
        return false;
    }
    // The cancel flag is looked at only now, with the temporary complete; a null pointer counts as
    // not cancelled.
    return detail::CommitTemporary(temporary, path, cancel != nullptr && cancel->load(), cancelled, error);
}

}  // namespace tonemap
