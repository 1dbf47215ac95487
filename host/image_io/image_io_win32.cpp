// Image files on Windows through single-header libraries: tinyexr (with zlib) for OpenEXR, stb for PNG and
// JPEG, and our own Radiance HDR and PFM code (float_files.h). No TIFF; OpenEXR files compressed with DWA are
// not read; no metadata is carried over. The libraries never see a file name: files are opened with the wide
// calls (names are UTF-8 inside the program) and the libraries decode and encode memory.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// tinyexr then uses zlib for its ZIP compression instead of a bundled copy, so zlib.h has to be
// included before tinyexr.h, and both switches have to be defined before the library's
// implementation is compiled in.
#define TINYEXR_USE_MINIZ 0
// Without threads the decoder and encoder do all their work inside the call.
#define TINYEXR_USE_THREAD 0
#include <zlib.h>
#define TINYEXR_IMPLEMENTATION
#include <tinyexr.h>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "host/image_io/float_files.h"
#include "host/image_io/image_io.h"
#include "host/image_io/image_io_internal.h"
#include "host/image_io/transfer_curve.h"
#include "interface/plugin_types.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace image_io {
namespace {

using detail::Lower;
using detail::Quoted;

// What a reader hands over: interleaved samples of one of three types, as the file holds them.
struct FileSamples {
    // The zeros stand until a reader succeeds. ReadImage refuses a size or channel count that is
    // still zero.
    int width = 0, height = 0, channels = 0;  // channels 1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA)
    // Selects which one of the three vectors below is filled: f for 32, u16 for 16, u8 for 8. The
    // other two stay empty, so code must look at bits before it indexes any of them.
    int bits = 32;                            // 32 float, 16 or 8 integer
    std::vector<float> f;
    std::vector<uint16_t> u16;
    std::vector<uint8_t> u8;
    // sampleType names what the file stores, not what is in memory: a half OpenEXR file reports
    // "half" although its samples arrive in f as 32-bit floats.
    std::string format, sampleType;
    bool associated = false;            // the file holds colour associated with alpha (OpenEXR)
    bool latLong = false;               // an OpenEXR latitude-longitude environment map
    // Either empty or exactly eight floats.
    std::vector<float> chromaticities;  // x, y of red, green, blue and white when the file names them
    std::vector<uint8_t> iccProfile;    // a PNG's embedded ICC profile
    std::string colourSpace;            // a PNG's encoding, when it names one
};

// The whole file, opened with the wide call. False with the reason.
bool ReadAll(const fs::path& path, std::vector<unsigned char>& bytes, std::string& why) {
    // On Windows a path's native characters are wchar_t, so c_str() fits the wide call without a
    // conversion.
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) {
        why = "cannot open it (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    // The size is only a hint for one reservation. When it cannot be had, the error is ignored and
    // the loop below still reads up to the end, growing the vector as it goes.
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size < std::numeric_limits<size_t>::max()) bytes.reserve(static_cast<size_t>(size));
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end of the file and on an error. ferror tells the two apart, and
    // it must be asked before fclose ends the stream.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        why = "read error";
        return false;
    }
    return true;
}

// stb decodes at most 2 GB of file.
bool FitsStb(const std::vector<unsigned char>& bytes, std::string& why) {
    // stb takes the length as an int, so a larger size would not survive the conversion in
    // ReadPng.
    if (bytes.size() <= size_t(std::numeric_limits<int>::max())) return true;
    why = "the file is larger than 2 GB, which the Windows build cannot read";
    return false;
}

// Bytes of an encoder into the output file (see fileio/atomic_file.h), every write checked.
struct FileSink {
    // Borrowed: the sink neither opens nor closes the file, and the caller keeps it alive for as
    // long as the sink is used.
    fileio::AtomicFile& file;
    bool ok = true;
    explicit FileSink(fileio::AtomicFile& output) : file(output) {}
    // One failed write makes ok false for good. Because Write stands before the &&, later blocks
    // are still handed on after a failure, and the result is looked at once, in Close.
    void Put(const void* data, size_t size) { ok = file.Write(data, size) && ok; }
    // Closes nothing and only reports whether every Put succeeded. WriteImage completes the output
    // later, through FinishOutput.
    bool Close() const { return ok; }
};

// The callback for stb's JPEG writer, whose context pointer is the FileSink. It returns nothing,
// so a failed write can only be remembered in the sink's ok.
extern "C" void PutToSink(void* context, void* data, int size) {
    static_cast<FileSink*>(context)->Put(data, static_cast<size_t>(size));
}

// The library's header and image records, released on every way out (also an exhausted allocation).
struct ExrRecords {
    EXRHeader header;
    EXRImage image;
    // Set by the code that calls the library, right after the call succeeded. Without the flag the
    // destructor leaves that record alone and its memory would leak.
    bool headerRead = false, imageRead = false;
    ExrRecords() {
        InitEXRHeader(&header);
        InitEXRImage(&image);
    }
    ~ExrRecords() {
        if (imageRead) FreeEXRImage(&image);
        if (headerRead) FreeEXRHeader(&header);
    }
};

// Runs in a fixed order: version, header, choice of the pixel types, pixels. Each step needs the
// one before it, and the requested types must be changed after the header is parsed but before the
// pixels are loaded. Every sample ends up in out.f.
bool ReadExr(const std::vector<unsigned char>& bytes, FileSamples& out, std::string& why) {
    EXRVersion version;
    ExrRecords records;
    EXRHeader& header = records.header;
    EXRImage& image = records.image;
    const char* message = nullptr;
    // Takes the library's message when there is one, otherwise the fallback. The text is copied
    // into why before the message is freed. It returns false so that a failing step can leave with
    // a single return statement.
    auto failed = [&](const char* fallback) {
        why = message != nullptr ? message : fallback;
        FreeEXRErrorMessage(message);
        why +=
            " (the Windows build reads OpenEXR files without DWA compression; save the file with ZIP, PIZ or "
            "no "
            "compression)";
        return false;
    };
    if (ParseEXRVersionFromMemory(&version, bytes.data(), bytes.size()) != TINYEXR_SUCCESS)
        return failed("not an OpenEXR file");
    // Does not go through failed(), whose advice about compression would not help with these
    // files.
    if (version.multipart || version.non_image) {
        why = "multi-part and deep OpenEXR files are not supported; save a single flat image";
        return false;
    }
    if (ParseEXRHeaderFromMemory(&header, &version, bytes.data(), bytes.size(), &message) != TINYEXR_SUCCESS)
        return failed("unreadable OpenEXR header");
    records.headerRead = true;
    bool alpha = false, colour = false;
    for (int c = 0; c < header.num_channels; ++c) {
        const std::string name = header.channels[c].name;
        alpha = alpha || name == "A";
        colour = colour || name == "R" || name == "G" || name == "B";
    }
    // The first channel speaks for the whole file, even when the channels have different types.
    out.sampleType = header.num_channels > 0 && header.pixel_types[0] == TINYEXR_PIXELTYPE_HALF   ? "half"
                     : header.num_channels > 0 && header.pixel_types[0] == TINYEXR_PIXELTYPE_UINT ? "uint"
                                                                                                  : "float";
    const bool gray = !colour;
    // The standard envmap attribute: 0 is a latitude-longitude map.
    for (int k = 0; k < header.num_custom_attributes; ++k) {
        const EXRAttribute& e = header.custom_attributes[k];
        // The size test comes before value[0] is read, so an attribute with no data is not
        // touched.
        if (std::strcmp(e.name, "envmap") == 0 && std::strcmp(e.type, "envmap") == 0 && e.size == 1 &&
            e.value[0] == 0)
            out.latLong = true;
        // The primaries, which the display files' profile names.
        if (std::strcmp(e.name, "chromaticities") == 0 && std::strcmp(e.type, "chromaticities") == 0 &&
            e.size == 32) {
            // Four points with x and y each make 8 floats of 4 bytes, the 32 bytes just tested.
            // They are copied because the value is a plain byte buffer. OpenEXR stores numbers
            // little-endian, as Windows holds them, so no bytes are swapped.
            out.chromaticities.resize(8);
            std::memcpy(out.chromaticities.data(), e.value, 32);
        }
    }
    // Half channels are widened to float by the library. The planes are read through float
    // pointers further down, so without this request two-byte samples would be taken for four-byte
    // ones.
    for (int c = 0; c < header.num_channels; ++c)
        if (header.pixel_types[c] == TINYEXR_PIXELTYPE_HALF)
            header.requested_pixel_types[c] = TINYEXR_PIXELTYPE_FLOAT;
    if (LoadEXRImageFromMemory(&image, &header, bytes.data(), bytes.size(), &message) != TINYEXR_SUCCESS)
        return failed("unreadable OpenEXR file");
    records.imageRead = true;

    // The channels as the library's RGBA loader picks them: names without their layer; one channel is
    // gray, otherwise R, G and B (and A) among the first four.
    std::vector<std::string> names;
    // Cuts at the last dot: "R" stays "R", and both "beauty.R" and "shot.beauty.R" become "R".
    for (int c = 0; c < header.num_channels; ++c) {
        std::string name = header.channels[c].name;
        const size_t dot = name.find_last_of('.');
        if (dot != std::string::npos) name = name.substr(dot + 1);
        names.push_back(name);
    }
    if (names.empty()) return failed("Layer Not Found");
    int r = -1, g = -1, b = -1, a = -1;
    if (names.size() == 1) {
        // All four indices point at the one plane, and the flags set earlier decide how often it
        // is used. A lone "Y" gives one gray channel, a lone "R" gives three equal channels, and a
        // lone "A" gives gray plus alpha with the same values.
        r = g = b = a = 0;
    } else {
        // Files list channels in name order, so plain RGBA arrives as A, B, G, R and gives a = 0,
        // b = 1, g = 2, r = 3. When two layers hold the same name among the first four, the later
        // one wins.
        for (int c = 0; c < std::min(4, int(names.size())); ++c) {
            if (names[c] == "R")
                r = c;
            else if (names[c] == "G")
                g = c;
            else if (names[c] == "B")
                b = c;
            else if (names[c] == "A")
                a = c;
        }
        // A missing colour channel is an error, a missing A is not: put() fills in 1 for it when
        // it is needed.
        if (r < 0) return failed("R channel not found");
        if (g < 0) return failed("G channel not found");
        if (b < 0) return failed("B channel not found");
    }
    const int width = image.width, height = image.height;
    out.width = width;
    out.height = height;
    // Gives 1 to 4, the order being gray or R, G, B and then alpha last. ReadImage relies on alpha
    // being the last channel.
    out.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    out.bits = 32;
    out.format = "openexr";
    const size_t pixels = size_t(width) * size_t(height);
    out.f.resize(pixels * out.channels);
    // One pixel from channel planes at `at`.
    auto put = [&](size_t pixel, float* const* planes, size_t at) {
        // Samples are interleaved, so pixel 10 of an RGBA image starts at element 40.
        float* dst = &out.f[pixel * out.channels];
        if (gray) {
            dst[0] = planes[r][at];
        } else {
            dst[0] = planes[r][at], dst[1] = planes[g][at], dst[2] = planes[b][at];
        }
        // a is still -1 when the file has an A channel outside the first four. Such pixels become
        // opaque instead of reading a plane that was not picked.
        if (alpha) dst[out.channels - 1] = a >= 0 ? planes[a][at] : 1.0f;
    };
    // A tiled image has a separate set of planes for each tile, a scanline image one set for the
    // whole picture.
    if (header.tiled) {
        for (int t = 0; t < image.num_tiles; ++t) {
            const EXRTile& tile = image.tiles[t];
            float* const* planes = reinterpret_cast<float* const*>(tile.images);
            for (int j = 0; j < header.tile_size_y; ++j)
                for (int i = 0; i < header.tile_size_x; ++i) {
                    // The tile's place in the grid times the tile size, plus the place inside the
                    // tile. With 64-pixel tiles, column 5 of the tile at offset_x 1 is image
                    // column 69.
                    const int x = tile.offset_x * header.tile_size_x + i,
                              y = tile.offset_y * header.tile_size_y + j;
                    // Tiles at the right and bottom edge have full-size buffers that reach past
                    // the image. In a 100-pixel-wide image with 64-pixel tiles, the second tile
                    // spans columns 64 to 127, and columns 100 to 127 are dropped here.
                    if (x >= width || y >= height) continue;
                    // The source index steps by the full tile width, also in edge tiles, while the
                    // target index steps by the image width.
                    put(size_t(y) * width + x, planes, size_t(j) * header.tile_size_x + i);
                }
        }
    } else {
        float* const* planes = reinterpret_cast<float* const*>(image.images);
        for (size_t i = 0; i < pixels; ++i) put(i, planes, i);
    }
    // OpenEXR colour is associated with alpha.
    out.associated = alpha;
    return true;
}

// Radiance HDR and PFM through the code both builds share.
bool ReadFloatFile(const std::vector<unsigned char>& bytes, bool pfm, FileSamples& out, std::string& why) {
    detail::FloatFile file;
    // pfm picks the parser. Both fill the same FloatFile and put their reason in why, and only the
    // Radiance reason gets a prefix.
    if (pfm ? !detail::ReadPfm(bytes, file, why) : !detail::ReadHdr(bytes, file, why)) {
        if (!pfm) why = "unreadable Radiance file: " + why;
        return false;
    }
    out.width = file.width, out.height = file.height, out.channels = file.channels, out.bits = 32;
    // Moved, so a large image is not held twice.
    out.f = std::move(file.samples);
    out.format = pfm ? "pfm" : "hdr";
    out.sampleType = "float";
    return true;
}

// Decodes to 8 bits only when the file has 8 bits and the caller left the depth open. Any explicit
// depth takes the 16-bit path, so an 8-bit file comes back with bits 16 while sampleType still
// says "uint8".
bool ReadPng(const std::vector<unsigned char>& bytes, DepthRequest depth, FileSamples& out,
             std::string& why) {
    if (!FitsStb(bytes, why)) return false;
    const int size = int(bytes.size());
    int width = 0, height = 0, channels = 0;
    // Answered from the header, before any pixels are decoded.
    const bool sixteen = stbi_is_16_bit_from_memory(bytes.data(), size) != 0;
    out.format = "png";
    out.sampleType = sixteen ? "uint16" : "uint8";
    if (sixteen || depth != DepthRequest::kAuto) {
        // An 8-bit file read as 16 bits is v x 257.
        stbi_us* data = stbi_load_16_from_memory(bytes.data(), size, &width, &height, &channels, 0);
        if (!data) {
            why = std::string("unreadable PNG file: ") + stbi_failure_reason();
            return false;
        }
        // The first factor is a size_t, so the whole product is computed in that type and not in
        // int. The samples are copied because stb owns its buffer and must release it itself.
        out.u16.assign(data, data + size_t(width) * height * channels);
        stbi_image_free(data);
        out.bits = 16;
    } else {
        // The last argument, 0, keeps the file's own channel count. stb expands palette images, so
        // those arrive as 3 or 4 channels and not as indices.
        stbi_uc* data = stbi_load_from_memory(bytes.data(), size, &width, &height, &channels, 0);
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

// PNG stores its numbers with the highest byte first: 00 00 B1 8F is 45455. The bytes are widened
// to uint32_t before the shift, because a byte above 127 shifted by 24 would overflow a signed
// int.
uint32_t BigEndian32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The ICC profile of a PNG's iCCP chunk (empty when it has none or it cannot be unpacked), which stb skips.
std::vector<uint8_t> PngProfile(const unsigned char* data, uint32_t length) {
    // The chunk holds a name, a zero byte, one byte for the compression method and then a zlib
    // stream. This finds the zero that ends the name; an empty chunk or one without a zero gives
    // null.
    const unsigned char* name = static_cast<const unsigned char*>(std::memchr(data, 0, length));
    // The method byte has to lie inside the chunk before it is read, and the || order ensures
    // that. Method 0, zlib, is the only one accepted.
    if (name == nullptr || name + 2 > data + length || name[1] != 0) return {};
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = const_cast<unsigned char*>(name + 2);
    z.avail_in = static_cast<uInt>(data + length - (name + 2));
    std::vector<uint8_t> profile;
    unsigned char chunk[16384];
    int r = Z_OK;
    // Each pass unpacks up to 16 KB. The loop ends with the stream, with an error (input that
    // stops early is one, since inflate can make no progress), or once 64 MB have been collected,
    // so a small chunk cannot unpack without limit.
    while (r == Z_OK && profile.size() < (size_t(64) << 20)) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        r = inflate(&z, Z_NO_FLUSH);
        profile.insert(profile.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    }
    inflateEnd(&z);
    // Only a stream that reached its end counts; a partial profile is dropped.
    return r == Z_STREAM_END ? profile : std::vector<uint8_t>();
}

// What a PNG says of its encoding, which stb skips: its ICC profile, and a colour space name as the
// native build's library gives it ("sRGB", "GammaCorrected2.2" from gAMA).
void ReadPngColour(const std::vector<unsigned char>& bytes, FileSamples& out) {
    // Skips the 8-byte signature and then steps from chunk to chunk. A chunk is 4 bytes of length,
    // 4 of type, the data and 4 of check sum, so 12 bytes must remain for even an empty one.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t length = BigEndian32(&bytes[at]);
        // The loop condition guarantees that the subtraction does not go below zero. Adding length
        // to at instead could wrap where size_t has 32 bits.
        if (length > bytes.size() - at - 12) break;
        const unsigned char* data = &bytes[at + 8];
        const char* type = reinterpret_cast<const char*>(&bytes[at + 4]);
        if (std::memcmp(type, "IDAT", 4) == 0) break;  // colour chunks come before the pixels
        if (std::memcmp(type, "iCCP", 4) == 0) out.iccProfile = PngProfile(data, length);
        if (std::memcmp(type, "sRGB", 4) == 0) out.colourSpace = "sRGB";
        // gAMA holds the encoding exponent times 100000. 45455 gives 100000 / 45455, so the name
        // becomes "GammaCorrected2.199978", with the six decimals of std::to_string. A zero is
        // skipped because it would be the divisor.
        if (std::memcmp(type, "gAMA", 4) == 0 && length == 4 && BigEndian32(data) > 0)
            out.colourSpace = "GammaCorrected" + std::to_string(100000.0 / BigEndian32(data));
        // The 12 bytes around the data plus the data itself: a gAMA chunk with 4 bytes moves at on
        // by 16.
        at += size_t(length) + 12;
    }
}

// A PNG chunk with its length and check sum.
std::vector<unsigned char> PngChunk(const char* type, const std::vector<unsigned char>& data) {
    std::vector<unsigned char> c;
    // Appends a number with the highest byte first, as PNG wants it.
    auto put32 = [&](uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<unsigned char>(x >> s));
    };
    put32(static_cast<uint32_t>(data.size()));
    // Exactly four characters are taken, so type must have at least four; its terminating zero is
    // not written.
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    // The check sum covers the type and the data but not the length, hence the 4 bytes left out at
    // the front. It is computed before put32 appends anything to c.
    put32(static_cast<uint32_t>(crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4))));
    return c;
}

// What a display PNG says of its encoding, as the native build writes it: gAMA for a float document's
// 1/2.2 encoding, iCCP with the display file's profile.
std::vector<unsigned char> PngColourChunks(const host_core::Document& doc, const FileDescription& source) {
    std::vector<unsigned char> chunks;
    if (doc.depth() == 32) {
        // As four bytes this is 00 00 B1 8F.
        const uint32_t gamma = 45455;  // 100000 / 2.2
        chunks = PngChunk("gAMA",
                          {static_cast<unsigned char>(gamma >> 24), static_cast<unsigned char>(gamma >> 16),
                           static_cast<unsigned char>(gamma >> 8), static_cast<unsigned char>(gamma)});
    }
    // May be empty. The result is then just the gAMA chunk, or nothing at all for a document that
    // is not 32-bit.
    const std::vector<uint8_t> profile = detail::DisplayFileProfile(doc, source);
    // compressBound gives the largest size the packed data can have. compress2 reads packedSize as
    // the room available and replaces it with the bytes used, so only that many are copied from
    // packed below.
    uLongf packedSize = compressBound(static_cast<uLong>(profile.size()));
    std::vector<unsigned char> packed(packedSize);
    // When packing fails the profile is left out and the image is still written.
    if (!profile.empty() && compress2(packed.data(), &packedSize, profile.data(),
                                      static_cast<uLong>(profile.size()), Z_DEFAULT_COMPRESSION) == Z_OK) {
        // The profile's name, its end, the compression method (0: zlib), the packed profile.
        static const char kName[] = "Embedded Profile";
        // sizeof counts the terminating zero of the literal, so these 17 bytes are the name
        // together with the zero that must end it.
        std::vector<unsigned char> data(kName, kName + sizeof kName);
        data.push_back(0);
        data.insert(data.end(), packed.begin(), packed.begin() + packedSize);
        const std::vector<unsigned char> iccp = PngChunk("iCCP", data);
        chunks.insert(chunks.end(), iccp.begin(), iccp.end());
    }
    return chunks;
}

// PNG with 16-bit samples (stb writes 8 bits only): one IDAT of unfiltered rows, big-endian samples.
bool WritePng16(fileio::AtomicFile& output, int width, int height, int channels, int level,
                const std::vector<uint16_t>& samples, const std::vector<unsigned char>& colourChunks) {
    // Two bytes per sample and one filter byte in front of each row: an RGB row of 2 pixels takes
    // 2 x 3 x 2 + 1 = 13 bytes.
    const size_t rowBytes = size_t(width) * channels * 2 + 1;
    std::vector<unsigned char> raw(rowBytes * height);
    for (int y = 0; y < height; ++y) {
        unsigned char* row = &raw[rowBytes * y];
        row[0] = 0;  // no filter
        for (size_t i = 0; i < size_t(width) * channels; ++i) {
            const uint16_t v = samples[size_t(y) * width * channels + i];
            // High byte first whatever the processor's order: 0x1234 is stored as 12 34. The
            // offsets start at 1 because the filter byte takes position 0.
            row[1 + 2 * i] = static_cast<unsigned char>(v >> 8);
            row[2 + 2 * i] = static_cast<unsigned char>(v);
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packedSize);
    // Level is the zlib level from the output format. Packing comes before the first write, so a
    // failure here leaves the output untouched.
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
        return false;
    packed.resize(packedSize);

    FileSink file(output);
    auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
        const std::vector<unsigned char> c = PngChunk(type, data);
        file.Put(c.data(), c.size());
    };
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    file.Put(kSignature, 8);
    std::vector<unsigned char> ihdr;
    for (const uint32_t v : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<unsigned char>(v >> s));
    // PNG's codes for the channel count: 1 is gray (0), 2 is gray with alpha (4), 3 is RGB (2),
    // and everything else is taken as RGBA (6).
    const unsigned char colourType = channels == 1 ? 0 : channels == 2 ? 4 : channels == 3 ? 2 : 6;
    // After width and height the header chunk wants bit depth, colour type, compression, filter
    // method and interlacing. The three zeros are the standard zlib and filter methods and no
    // interlacing, which makes 13 bytes in all.
    for (unsigned char b : {static_cast<unsigned char>(16), colourType, static_cast<unsigned char>(0),
                            static_cast<unsigned char>(0), static_cast<unsigned char>(0)})
        ihdr.push_back(b);
    chunk("IHDR", ihdr);
    // These chunks are already complete, with length and check sum, so they are written as they
    // are. They must come between IHDR and IDAT; ReadPngColour, for one, stops looking at IDAT.
    file.Put(colourChunks.data(), colourChunks.size());
    chunk("IDAT", packed);
    chunk("IEND", {});
    return file.Close();
}

// A name that is not listed falls back to ZIP and is not an error.
int TinyExrCompression(const std::string& method) {
    if (method == "none") return TINYEXR_COMPRESSIONTYPE_NONE;
    if (method == "rle") return TINYEXR_COMPRESSIONTYPE_RLE;
    if (method == "zips") return TINYEXR_COMPRESSIONTYPE_ZIPS;
    return TINYEXR_COMPRESSIONTYPE_ZIP;
}

// OpenEXR with the chosen compression (ZIP by default); channels in name order, as readers of the format
// expect.
bool WriteExr(fileio::AtomicFile& output, int width, int height, const std::vector<std::string>& names,
              bool half, const std::string& method, const std::vector<float>& samples, std::string& why) {
    const int channels = int(names.size());
    // Holds source channel numbers in the order the file lists them. Names R, G, B, A give {3, 2,
    // 1, 0}, which is A, B, G, R. The planes keep the caller's order; only names and pointers go
    // through this table.
    std::vector<int> order(channels);
    for (int c = 0; c < channels; ++c) order[c] = c;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });

    const size_t pixels = size_t(width) * size_t(height);
    // Half samples are rounded here, as the native writer rounds them; the library's own conversion rounds
    // some ties the other way.
    std::vector<std::vector<float>> planes(half ? 0 : channels, std::vector<float>(pixels));
    // Only one of the two sets has any planes, so the samples are not held in both types.
    std::vector<std::vector<uint16_t>> halfPlanes(half ? channels : 0, std::vector<uint16_t>(pixels));
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < channels; ++c) {
            // Splits the interleaved samples into one plane per channel, the layout tinyexr takes.
            if (half)
                halfPlanes[c][i] = detail::HalfFromFloat(samples[i * channels + c]);
            else
                planes[c][i] = samples[i * channels + c];
        }
    std::vector<unsigned char*> pointers(channels);
    std::vector<EXRChannelInfo> info(channels);
    const int type = half ? TINYEXR_PIXELTYPE_HALF : TINYEXR_PIXELTYPE_FLOAT;
    // The type in memory and the type to store are the same, so the library has nothing to convert
    // and the rounding done above is what reaches the file.
    std::vector<int> pixelTypes(channels, type), storedTypes(channels, type);
    for (int k = 0; k < channels; ++k) {
        // Name and plane must both go through order[k]; otherwise a channel would be saved under
        // another one's name.
        pointers[k] = half ? reinterpret_cast<unsigned char*>(halfPlanes[order[k]].data())
                           : reinterpret_cast<unsigned char*>(planes[order[k]].data());
        // Clears the fields that are not set here. snprintf cuts a name that is too long and
        // always ends it with a zero.
        std::memset(&info[k], 0, sizeof info[k]);
        std::snprintf(info[k].name, sizeof info[k].name, "%s", names[order[k]].c_str());
    }
    EXRImage image;
    InitEXRImage(&image);
    // Image and header only borrow the vectors' memory. That is why they are not ExrRecords and
    // are not released with the library's free calls, which would free memory the vectors own. The
    // vectors must outlive the save call.
    image.images = pointers.data();
    image.width = width;
    image.height = height;
    image.num_channels = channels;
    EXRHeader header;
    InitEXRHeader(&header);
    header.num_channels = channels;
    header.channels = info.data();
    header.pixel_types = pixelTypes.data();
    header.requested_pixel_types = storedTypes.data();
    header.compression_type = TinyExrCompression(method);
    const char* message = nullptr;
    unsigned char* bytes = nullptr;
    // A size of 0 is the failure signal. On success the library has allocated the buffer, and it
    // belongs to the caller.
    const size_t size = SaveEXRImageToMemory(&image, &header, &bytes, &message);
    if (size == 0) {
        why = message != nullptr ? message : "cannot encode the OpenEXR file";
        FreeEXRErrorMessage(message);
        return false;
    }
    // The library allocates with malloc, so the buffer goes back through std::free, also when
    // writing it throws.
    std::unique_ptr<unsigned char, decltype(&std::free)> hold(bytes, &std::free);
    FileSink file(output);
    file.Put(bytes, size);
    return file.Close();
}

}  // namespace

// The size a file's header claims, from the bytes read; false with the message when it is refused.
static bool CheckClaim(const fs::path& path, const std::string& ext, const std::vector<unsigned char>& bytes,
                       DepthRequest depth, int64_t memoryLimit, std::string& error) {
    detail::ClaimedImage claim;
    // Alpha is not counted, so the estimate uses the fewest planes a document made by ReadImage
    // can have.
    claim.planes = 3;
    // An open depth is counted as 32 bits, the deepest a document can be, although an 8-bit PNG
    // may end up smaller.
    claim.depth = depth == DepthRequest::k16 ? 16 : 32;
    claim.fileBytes = bytes.size();
    if (ext == ".hdr" || ext == ".pic") {
        detail::FloatFile header;
        std::string why;
        if (!detail::ReadHdr(bytes, header, why, true)) return true;  // the reader says what is wrong
        claim.width = header.width, claim.height = header.height;
    } else if (ext == ".png" && bytes.size() <= size_t(std::numeric_limits<int>::max())) {
        // Reads the size from the header without decoding pixels. The channel count is required by
        // the call but not used.
        int comp = 0;
        if (!stbi_info_from_memory(bytes.data(), int(bytes.size()), &claim.width, &claim.height, &comp))
            return true;
    } else if (ext == ".exr") {
        EXRVersion version;
        ExrRecords records;
        const char* message = nullptr;
        if (ParseEXRVersionFromMemory(&version, bytes.data(), bytes.size()) == TINYEXR_SUCCESS &&
            !version.multipart &&
            ParseEXRHeaderFromMemory(&records.header, &version, bytes.data(), bytes.size(), &message) ==
                TINYEXR_SUCCESS) {
            records.headerRead = true;
            // Both corners of the data window belong to the image, hence the + 1: 0 to 1919 is
            // 1920 columns. The window need not start at 0.
            claim.width = records.header.data_window.max_x - records.header.data_window.min_x + 1;
            claim.height = records.header.data_window.max_y - records.header.data_window.min_y + 1;
        }
        FreeEXRErrorMessage(message);
    }
    if (claim.width <= 0 || claim.height <= 0) return true;  // the decoder says what is wrong
    return detail::CheckClaimedSize(path, claim, memoryLimit, error);
}

bool detail::ReadsBack(fileio::AtomicFile& file, const std::string& extension, int width, int height,
                       int channels, std::string& why) {
    // The header is at the start: a few hundred bytes for the files this build writes.
    std::vector<unsigned char> bytes(size_t(std::min<uint64_t>(file.size(), uint64_t(1) << 20)));
    // ReadAt returns how many bytes it delivered. Cutting the vector to that keeps the parsers
    // from taking the zeros behind them for file content.
    bytes.resize(file.ReadAt(bytes.data(), bytes.size(), 0));
    int w = 0, h = 0, c = 0;
    bool read = false;
    // Stands when the parser gives no message of its own.
    std::string reason = "its header is not readable";
    if (extension == ".exr") {
        EXRVersion version;
        ExrRecords records;
        const char* message = nullptr;
        read = ParseEXRVersionFromMemory(&version, bytes.data(), bytes.size()) == TINYEXR_SUCCESS &&
               ParseEXRHeaderFromMemory(&records.header, &version, bytes.data(), bytes.size(), &message) ==
                   TINYEXR_SUCCESS;
        // Copied before the message is freed on the next line.
        if (message != nullptr) reason = message;
        FreeEXRErrorMessage(message);
        if (read) {
            // Hands the parsed header to the destructor of records, which releases it at the end
            // of this branch.
            records.headerRead = true;
            w = records.header.data_window.max_x - records.header.data_window.min_x + 1;
            h = records.header.data_window.max_y - records.header.data_window.min_y + 1;
            c = records.header.num_channels;
        }
    } else if (extension == ".pfm") {
        detail::FloatFile header;
        read = detail::ReadPfm(bytes, header, reason, true);
        if (read) w = header.width, h = header.height, c = header.channels;
    } else if (extension == ".hdr") {
        detail::FloatFile header;
        read = detail::ReadHdr(bytes, header, reason, true);
        if (read) w = header.width, h = header.height, c = header.channels;
    } else {
        read = stbi_info_from_memory(bytes.data(), int(bytes.size()), &w, &h, &c) != 0;
        // The failure text is tested first because a std::string cannot be made from null.
        if (!read && stbi_failure_reason() != nullptr) reason = stbi_failure_reason();
    }
    if (!read) {
        why = "the file written does not read back (" + reason + "); nothing was written";
        return false;
    }
    // A readable header is not enough: size and channel count must also match what the caller
    // meant to write.
    return detail::SameLayout(w, h, c, width, height, channels, why);
}

// The single-header libraries of this build read and write on the calling thread.
void detail::SetLibraryThreads(int /*threads*/) {}

// Decodes into FileSamples, settles the document's depth and alpha handling, and then copies
// sample by sample into a new document. Steps that need the file's own values come before the
// conversion, and decoding to linear comes last, on the finished document. When it returns false,
// image may already be partly filled and must not be used.
bool ReadImage(const fs::path& path, DepthRequest depth, LoadedImage& image, std::string& error,
               int64_t memoryLimit, AlphaRequest alpha) {
    if (!detail::CheckReadable(path, error)) return false;
    // The extension alone picks the decoder, in lower case, so "A.EXR" and "a.exr" are treated
    // alike.
    const std::string ext = Lower(utf8::FromPath(path.extension()));
    FileSamples file;
    std::string why;
    bool ok = false;
    try {
        const bool known = ext == ".exr" || ext == ".hdr" || ext == ".pic" || ext == ".pfm" || ext == ".png";
        if (!known) {
            error = "cannot read " + Quoted(path) +
                    ": unsupported file format; the Windows build reads OpenEXR, Radiance HDR, PFM and PNG";
            return false;
        }
        // Lives only inside the try block, so the file's bytes are released before the document is
        // allocated.
        std::vector<unsigned char> bytes;
        if (!ReadAll(path, bytes, why)) {
            error = "cannot read " + Quoted(path) + ": " + why;
            return false;
        }
        // The size the header claims, checked before the decoders allocate for it.
        if (!CheckClaim(path, ext, bytes, depth, memoryLimit, error)) return false;
        if (ext == ".exr")
            ok = ReadExr(bytes, file, why);
        else if (ext == ".hdr" || ext == ".pic")
            ok = ReadFloatFile(bytes, false, file, why);
        else if (ext == ".pfm")
            ok = ReadFloatFile(bytes, true, file, why);
        else if ((ok = ReadPng(bytes, depth, file, why)))
            ReadPngColour(bytes, file);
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
    // 1 when there is an alpha channel, otherwise 0: channel counts 1, 2, 3 and 4 give 0, 1, 0 and
    // 1. Gray is spread over three planes, so planes is 3 or 4.
    const int extra = gray ? channels - 1 : channels - 3;
    const int planes = 3 + extra;
    // The document's sample count must fit a 32-bit int. With 4 planes that allows 536870911
    // pixels: 23000 x 23000 passes and 24000 x 24000 does not. The channel test comes first
    // because a count of 0 would make planes 0, and that is the divisor.
    if (channels < 1 || file.width <= 0 || file.height <= 0 ||
        int64_t(file.width) * file.height > std::numeric_limits<int32_t>::max() / planes) {
        error = "cannot read " + Quoted(path) + ": unsupported size " + std::to_string(file.width) + " x " +
                std::to_string(file.height) + " with " + std::to_string(channels) + " channel(s)";
        return false;
    }
    int docDepth = file.bits == 32 ? 32 : file.bits == 16 ? 16 : 8;
    if (depth == DepthRequest::k16) docDepth = 16;
    if (depth == DepthRequest::k32) docDepth = 32;
    image.promoted = docDepth != file.bits;
    // Kept because file.bits may be changed to 32 below, while the last step still has to know
    // whether the file held integers.
    const int fileBits = file.bits;
    const ColourAlpha colourAlpha = detail::ColourAlphaOf(extra == 1, file.associated, alpha);
    // A 16-bit file's alpha comes back as it was, not through the document's coarser scale.
    if (docDepth == 16 && file.bits == 16 && extra == 1) {
        auto kept = std::make_shared<std::vector<uint16_t>>(size_t(file.width) * size_t(file.height));
        // Alpha is the last channel of each pixel. This must run before the association is undone,
        // while u16 is still the source in use.
        for (size_t i = 0; i < kept->size(); ++i) (*kept)[i] = file.u16[i * channels + channels - 1];
        image.file.fileAlpha16 = kept;
    }
    // The filter works on straight colour: associated colour is divided, as float samples.
    if (colourAlpha == ColourAlpha::kAssociated && docDepth != 8) {
        // Colour divided by a small alpha can leave the integer range and needs fractions, so
        // integer samples become floats from 0 to 1 first. Setting bits to 32 then makes the copy
        // below read f instead of the integer vectors.
        if (file.bits != 32) {
            const size_t count = size_t(file.width) * size_t(file.height) * channels;
            file.f.resize(count);
            for (size_t i = 0; i < count; ++i)
                file.f[i] = file.bits == 16 ? static_cast<float>(file.u16[i] / 65535.0)
                                            : static_cast<float>(file.u8[i] / 255.0);
            file.bits = 32;
        }
        // One or three colour channels are divided by the alpha at the last position.
        UnassociateAlpha(file.f.data(), size_t(file.width) * size_t(file.height), channels, gray ? 1 : 3,
                         channels - 1);
    }
    image.grayscale = gray;
    image.formatName = file.format;
    image.file.width = file.width;
    image.file.height = file.height;
    // The file's own count, which for gray is smaller than the document's planes: a gray PNG has 1
    // here and 3 planes in the document.
    image.file.channels = channels;
    image.file.sampleType = file.sampleType;
    image.file.metadata.reset();
    // Named for the document's planes, so gray images have R, G and B as well.
    image.file.planeNames = {"R", "G", "B"};
    if (extra == 1) image.file.planeNames.push_back("A");
    image.file.alphaPlane = extra == 1 ? 3 : -1;
    image.file.colourAlpha = colourAlpha;
    image.file.chromaticities = file.chromaticities;
    image.file.iccProfile = file.iccProfile;
    image.file.colourSpace = file.colourSpace;
    image.latLong = file.latLong;
    try {
        // The mode is asked for the three colour planes only, also when the document gets a fourth
        // plane for alpha.
        image.document = host_core::Document(file.width, file.height, planes, docDepth,
                                             host_core::ModeForPlanes(3, docDepth));
    } catch (const std::exception&) {
        error = "cannot read " + Quoted(path) + ": not enough memory for a " + std::to_string(file.width) +
                " x " + std::to_string(file.height) + " image";
        return false;
    }
    host_core::Document& doc = image.document;
    const size_t pixels = size_t(file.width) * size_t(file.height);
    // Both count single samples, not pixels, and move only when float samples go into a 16-bit
    // document.
    uint64_t clipped = 0, evaluated = 0;
    // One file sample as the document's depth wants it.
    auto sample = [&](size_t s, auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        // tag is used for its type alone, to choose the branch at compile time, and is not
        // dereferenced.
        if constexpr (std::is_same_v<T, float>) {
            if (file.bits == 32) return file.f[s];
            return file.bits == 16 ? static_cast<float>(file.u16[s] / 65535.0)
                                   : static_cast<float>(file.u8[s] / 255.0);
        } else if constexpr (std::is_same_v<T, uint16_t>) {
            // A float file is limited to [0, 1].
            if (file.bits == 32) ++evaluated, clipped += file.f[s] > 1.0f;
            // All sources are brought to 0 to 65535 first. 8-bit 255 becomes 255 x 257 = 65535.
            // Float 0.5 gives 32767.5, plus 0.5 for rounding, which is 32768; values below 0
            // become 0 and values above 1 become 65535.
            const uint32_t v =
                file.bits == 16 ? file.u16[s]
                : file.bits == 8
                    ? uint32_t(file.u8[s]) * 257u
                    : static_cast<uint32_t>(std::clamp(double(file.f[s]), 0.0, 1.0) * 65535.0 + 0.5);
            // The document's 16-bit scale is not the file's, so the full-range value is converted
            // and not stored directly.
            return FileToDocument16(v);
        } else {
            // An 8-bit document comes only from an 8-bit file with the depth left open, so u8 is
            // the vector that was filled.
            return file.u8[s];
        }
    };
    auto spread = [&](auto* docSamples) {
        for (size_t i = 0; i < pixels; ++i) {
            // Target and source advance at different rates: for gray, each pixel takes 3 or 4
            // places in the document but only 1 or 2 in the file.
            auto* dst = docSamples + i * planes;
            const size_t src = i * channels;
            if (gray) {
                // The sample is fetched once and stored three times, so a clipped gray value is
                // counted once.
                dst[0] = dst[1] = dst[2] = sample(src, docSamples);
                if (channels == 2) dst[3] = sample(src + 1, docSamples);
            } else {
                // Without gray the channel count equals planes, so alpha, when present, lands in
                // plane 3 by itself.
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
    // The share of samples above 1, alpha included: 3 of 12 gives 0.25. The test also keeps the
    // divisor from being zero.
    if (evaluated > 0) image.clippedAboveOne = double(clipped) / double(evaluated);
    // A float document holds linear light: display-encoded samples are decoded.
    if (docDepth == 32 && fileBits != 32) {
        // The curve comes from the profile and the colour space name that ReadPngColour stored.
        // Files that held floats do not get here, and their values stay as they are.
        const TransferCurve curve = TransferCurve::Of(file.iccProfile, file.colourSpace);
        DecodeColourToLinear(doc, curve);
        image.decodedFrom = curve.name();
    }
    return true;
}

// Plans the channels, encodes into an AtomicFile, checks the result by reading its header back,
// and only then finishes the output. Every encoder reports through ok and why, so the check and
// the error text are shared by all formats.
bool WriteImage(const fs::path& path, const OutputFormat& format, const host_core::Document& doc,
                const FileDescription& source /*names only: no metadata is carried over on Windows*/,
                const std::atomic<bool>* cancel, bool& cancelled, std::string& error,
                const WriteProgress& progress) {
    cancelled = false;
    const ChannelPlan plan = PlanChannels(format, doc, source);
    const int channels = int(plan.planes.size());
    fileio::AtomicFile output;
    if (!detail::OpenOutput(output, path, error)) return false;
    // Stands for the encoders that report only success or failure. Those with a better reason
    // replace it.
    std::string why = "the file cannot be written";
    bool ok = false;
    try {
        if (format.extension == ".pfm") {
            ok = detail::WritePfm(output, doc.width(), doc.height(), FloatSamples(doc, plan));
        } else if (format.extension == ".exr") {
            ok = WriteExr(output, doc.width(), doc.height(), plan.names, format.bits == 16, format.method,
                          FloatSamples(doc, plan), why);
        } else if (format.extension == ".hdr") {
            // The rows are written only when the header was.
            ok = detail::WriteHdrHeader(output, doc.width(), doc.height()) &&
                 detail::WriteHdrRows(output, doc.width(), doc.height(), FloatSamples(doc, plan).data());
        } else if (format.kind == OutputKind::kInteger) {
            // The samples are held as 16-bit values for both depths. For 8-bit output they have to
            // lie within 0 to 255, because the copies into bytes below keep just the low 8 bits.
            const std::vector<uint16_t> samples = IntegerSamples(doc, plan, format.bits);
            if (format.extension == ".png" && format.bits == 16) {
                ok = WritePng16(output, doc.width(), doc.height(), channels, format.pngLevel, samples,
                                PngColourChunks(doc, source));
            } else if (format.extension == ".png") {
                // stb's file, with the colour chunks after its header chunk (8 + 25 bytes).
                const std::vector<uint8_t> bytes(samples.begin(), samples.end());
                // stb takes the level from this global and not as an argument, so it is set before
                // each call.
                stbi_write_png_compression_level = format.pngLevel;
                int size = 0;
                // The second argument is the length of a row in bytes, which equals the samples
                // per row because each sample is one byte.
                unsigned char* png = stbi_write_png_to_mem(bytes.data(), doc.width() * channels, doc.width(),
                                                           doc.height(), channels, &size);
                // The signature has 8 bytes and the header chunk 4 + 4 + 13 + 4 = 25, so 33 is
                // where the colour chunks go in. If encoding fails, ok simply stays false.
                if (png != nullptr && size > 33) {
                    const std::vector<unsigned char> colour = PngColourChunks(doc, source);
                    FileSink file(output);
                    file.Put(png, 33);
                    file.Put(colour.data(), colour.size());
                    file.Put(png + 33, size_t(size) - 33);
                    ok = file.Close();
                }
                STBIW_FREE(png);
            } else {
                const std::vector<uint8_t> bytes(samples.begin(), samples.end());
                FileSink file(output);
                // stb hands over the file in many pieces through PutToSink. Its return value does
                // not tell of failed writes, so the sink's own state is added on the next line.
                ok = stbi_write_jpg_to_func(PutToSink, &file, doc.width(), doc.height(), channels,
                                            bytes.data(), format.quality) != 0;
                ok = file.Close() && ok;
            }
        } else {
            why = "unsupported output format '" + format.extension + "'";
        }
    } catch (const std::bad_alloc&) {
        // Covers the sample conversions as well as the encoders; the failure then takes the same
        // path as any other.
        why = "not enough memory";
        ok = false;
    }
    // Called after a failed encoding too, since it receives ok and why together with error. The
    // output is not finished when it returns false.
    if (!detail::WrittenAndReadsBack(output, path, format.extension, doc.width(), doc.height(), channels, ok,
                                     why, error))
        return false;
    // Progress is reported once, after everything is encoded and checked.
    if (progress) progress(1.0);
    // The cancel flag is passed on only here, so a request to stop does not interrupt the encoding
    // above.
    return detail::FinishOutput(output, path, cancel, cancelled, error);
}

}  // namespace image_io
