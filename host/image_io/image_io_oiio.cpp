#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "host/image_io/colour_profile.h"
#include "host/image_io/image_io.h"
#include "host/image_io/image_io_internal.h"
#include "host/image_io/transfer_curve.h"

namespace fs = std::filesystem;

namespace tonemap {
namespace {

using detail::Lower;
using detail::Quoted;

// OIIO's messages may span lines; a one-line report keeps the first.
std::string FirstLine(std::string text) {
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text.empty() ? "the file ends early or is damaged" : text;
}

bool IsFloatType(OIIO::TypeDesc t) {
    return t.basetype == OIIO::TypeDesc::FLOAT || t.basetype == OIIO::TypeDesc::HALF ||
           t.basetype == OIIO::TypeDesc::DOUBLE;
}
bool Is16BitType(OIIO::TypeDesc t) {
    return t.basetype == OIIO::TypeDesc::UINT16 || t.basetype == OIIO::TypeDesc::INT16;
}
bool Is8BitType(OIIO::TypeDesc t) {
    return t.basetype == OIIO::TypeDesc::UINT8 || t.basetype == OIIO::TypeDesc::INT8;
}

// Attributes that describe how the source file was encoded, not the picture: never carried over.
bool IsEncodingAttribute(const std::string& name) {
    static const char* const kPrefixes[] = {"oiio:", "openexr:", "tiff:",  "png:", "jpeg:", "exr:",  "hdr:",
                                            "pnm:",  "rla:",     "targa:", "bmp:", "dpx:",  "heif:", "webp:"};
    const std::string lower = Lower(name);
    // The library's reading of the source's ICC profile: the profile itself is written where it applies.
    if (lower.rfind("iccprofile:", 0) == 0) return true;
    for (const char* p : kPrefixes)
        if (lower.rfind(p, 0) == 0) return true;
    return lower == "compression" || lower == "planarconfig" || lower == "iccprofile" ||
           lower == "photoshop:iccprofile" || lower == "software" || lower == "xmp" ||
           lower == "photometricinterpretation" || lower == "bitspersample" || lower == "sampleformat";
}

// The library's output stream over the file being written.
class FileProxy final : public OIIO::Filesystem::IOProxy {
  public:
    FileProxy(fileio::AtomicFile& file, const std::string& name) : IOProxy(name, Write), file_(file) {}
    const char* proxytype() const override { return "tonemap-output"; }
    size_t write(const void* data, size_t size) override {
        if (!file_.WriteAt(data, size, uint64_t(m_pos))) return 0;
        m_pos += int64_t(size);
        return size;
    }
    size_t pwrite(const void* data, size_t size, int64_t offset) override {
        return offset >= 0 && file_.WriteAt(data, size, uint64_t(offset)) ? size : 0;
    }
    size_t read(void* data, size_t size) override {
        const size_t n = file_.ReadAt(data, size, uint64_t(m_pos));
        m_pos += int64_t(n);
        return n;
    }
    size_t pread(void* data, size_t size, int64_t offset) override {
        return offset >= 0 ? file_.ReadAt(data, size, uint64_t(offset)) : 0;
    }
    bool seek(int64_t offset) override {
        if (offset < 0) return false;
        m_pos = offset;
        return true;
    }
    size_t size() const override { return size_t(file_.size()); }

  private:
    fileio::AtomicFile& file_;
};

// OpenEXR headers give each attribute's size, and the library allocates what they claim before reading:
// a header whose attributes do not fit in the file is damaged, found before the library sees it.
bool ExrHeaderFits(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const uint64_t fileBytes = fs::file_size(path, ec);
    unsigned char start[8];
    if (!in.read(reinterpret_cast<char*>(start), 8)) return true;  // too short: the library says so
    if (start[0] != 0x76 || start[1] != 0x2f || start[2] != 0x31 || start[3] != 0x01) return true;
    const bool multipart = (start[5] & 0x10) != 0;
    auto readName = [&](std::string& name) {
        name.clear();
        for (char c; in.get(c);) {
            if (c == '\0') return true;
            if (name.size() >= 255) return false;
            name += c;
        }
        return false;
    };
    std::string name, type;
    for (int headers = 0; headers < 1000; ++headers) {
        if (!readName(name)) return false;
        if (name.empty()) return true;  // an empty header: nothing more to check
        for (int attributes = 0; !name.empty(); ++attributes) {
            unsigned char size[4];
            if (attributes > 100000 || !readName(type) || !in.read(reinterpret_cast<char*>(size), 4))
                return false;
            const uint32_t bytes = uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16 |
                                   uint32_t(size[3]) << 24;
            const uint64_t at = uint64_t(in.tellg());
            if (bytes > 0x7fffffffu || at + bytes > fileBytes) return false;
            in.seekg(std::streamoff(bytes), std::ios::cur);
            if (!readName(name)) return false;
        }
        // A multi-part file ends its list of headers with one more empty name.
        if (!multipart || in.peek() == 0) return true;
    }
    return false;
}

// Why a PNG or TIFF file is cut short (empty: it is not, or it is of another kind). The library reads what a
// cut file still holds without a word where the cut falls after the pixels it decodes first (PNG's later
// chunks, a JPEG-compressed TIFF strip): the file's own tables say where its parts end.
std::string CutShort(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const uint64_t fileBytes = fs::file_size(path, ec);
    unsigned char head[8] = {};
    if (ec || !in.read(reinterpret_cast<char*>(head), 8)) return {};
    const auto readAt = [&](uint64_t at, unsigned char* bytes, size_t n) {
        in.clear();
        in.seekg(std::streamoff(at));
        return bool(in.read(reinterpret_cast<char*>(bytes), std::streamsize(n)));
    };
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    if (std::equal(head, head + 8, kPng)) {
        for (uint64_t at = 8; at + 12 <= fileBytes;) {
            unsigned char chunk[8];
            if (!readAt(at, chunk, 8)) break;
            const uint64_t length = uint64_t(chunk[0]) << 24 | uint64_t(chunk[1]) << 16 | chunk[2] << 8 | chunk[3];
            const std::string type(reinterpret_cast<const char*>(chunk + 4), 4);
            if (at + 12 + length > fileBytes) return "its " + type + " chunk is cut off";
            if (type == "IEND") return {};
            at += 12 + length;
        }
        return "it ends before its IEND chunk";
    }
    const bool little = head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0;
    const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42;
    if (!little && !big) return {};
    const auto number = [&](const unsigned char* b, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(b[little ? i : n - 1 - i]) << (8 * i);
        return v;
    };
    const uint64_t ifd = number(head + 4, 4);
    unsigned char countBytes[2];
    if (!readAt(ifd, countBytes, 2)) return "its first directory of tags is cut off";
    const uint64_t entries = number(countBytes, 2);
    if (ifd + 2 + 12 * entries > fileBytes) return "its first directory of tags is cut off";
    // The offsets and byte counts of the strips (or tiles), each a list of SHORT or LONG values.
    std::vector<uint64_t> offsets, counts;
    for (uint64_t e = 0; e < entries; ++e) {
        unsigned char entry[12];
        if (!readAt(ifd + 2 + 12 * e, entry, 12)) return "its first directory of tags is cut off";
        const uint64_t tag = number(entry, 2), type = number(entry + 2, 2), n = number(entry + 4, 4);
        std::vector<uint64_t>* list = tag == 273 || tag == 324 ? &offsets : tag == 279 || tag == 325 ? &counts : nullptr;
        if (list == nullptr || (type != 3 && type != 4) || n > (1u << 24)) continue;
        const int size = type == 3 ? 2 : 4;
        std::vector<unsigned char> values(size_t(n) * size);
        if (n * size <= 4)
            std::copy_n(entry + 8, values.size(), values.begin());
        else if (!readAt(number(entry + 8, 4), values.data(), values.size()))
            return "its table of strips is cut off";
        for (uint64_t i = 0; i < n; ++i) list->push_back(number(values.data() + i * size, size));
    }
    for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
        if (offsets[i] + counts[i] > fileBytes) return "its pixel data runs past the end of the file";
    return {};
}

// Whether the pixel data of a Radiance HDR file starts with a run-length scanline of the newer kind (2, 2,
// then the width), which cannot pack more than 127 samples of a component into 2 bytes.
bool HdrStartsWithRunLengthRows(const fs::path& path, int width) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // The header ends with an empty line; the resolution line follows.
    for (int lines = 0; std::getline(in, line) && !line.empty(); ++lines)
        if (lines > 1000) return false;
    if (!std::getline(in, line)) return false;
    unsigned char start[4];
    if (!in.read(reinterpret_cast<char*>(start), 4)) return false;
    return start[0] == 2 && start[1] == 2 && (start[2] << 8 | start[3]) == width;
}

// The fewest bytes a file of this kind can hold for its claimed size, where that is known (0: unknown): the
// raw samples divided by the most that its compression packs into one byte (deflate 1032, LZW about 1365,
// PackBits and run lengths 64), and the tables of its blocks. PFM is not compressed.
uint64_t MinimumFileBytes(const fs::path& path, const std::string& formatName,
                          const OIIO::ImageSpec& layout) {
    const uint64_t width = uint64_t(std::max(layout.width, 0)), height = uint64_t(std::max(layout.height, 0));
    const uint64_t pixels = width * height;
    uint64_t pixelBytes = 0;
    for (int c = 0; c < layout.nchannels; ++c) pixelBytes += layout.channelformat(c).size();
    std::string method = Lower(layout.get_string_attribute("compression"));
    method = method.substr(0, method.find(':'));  // "dwaa:45": the method and its level
    const auto ratio = [&](const std::string& m) -> uint64_t {
        if (m.empty() || m == "none") return 1;
        if (m == "packbits" || m == "rle") return 64;
        if (m == "zip" || m == "zips" || m == "deflate" || m == "pxr24") return 1032;
        if (m == "lzw") return 2048;
        if (m == "b44" || m == "b44a") return 16;
        return 0;  // no bound known (PIZ's Huffman codes, DWA, JPEG, ...)
    };
    if (formatName == "pnm" && layout.format == OIIO::TypeDesc::FLOAT) return pixels * layout.nchannels * 4;
    if (formatName == "png") return height * (1 + width * pixelBytes) / 1032;
    if (formatName == "hdr" && layout.width >= 8 && layout.width <= 32767 &&
        HdrStartsWithRunLengthRows(path, layout.width))
        return height * (4 + 4 * 2 * ((width + 126) / 127));
    if (formatName == "tiff") {
        const int bits = layout.get_int_attribute("oiio:BitsPerSample", int(layout.format.size() * 8));
        const uint64_t raw =
            height * ((width * uint64_t(layout.nchannels) * uint64_t(std::max(bits, 1)) + 7) / 8);
        const uint64_t r = ratio(method);
        return r > 0 ? raw / r : 0;
    }
    if (formatName == "openexr") {
        // Every block of rows or tile has an entry in the offset table and a header of its own.
        uint64_t blocks = 0;
        if (layout.tile_width > 0 && layout.tile_height > 0) {
            blocks = ((width + layout.tile_width - 1) / layout.tile_width) *
                     ((height + layout.tile_height - 1) / layout.tile_height);
        } else {
            const bool single = method.empty() || method == "none" || method == "rle" || method == "zips";
            const uint64_t rows = single                                 ? 1
                                  : method == "zip" || method == "pxr24" ? 16
                                  : method == "piz" || method == "b44" || method == "b44a" || method == "dwaa"
                                      ? 32
                                      : 256;
            blocks = (height + rows - 1) / rows;
        }
        const uint64_t r = ratio(method);
        return std::max(blocks * 16, r > 0 ? pixels * pixelBytes / r : 0);
    }
    return 0;
}

// A file the library writes by name fails in the library's words; one more write of our own, at its end,
// gives the file system's reason (a full disk, the file size limit) when that is what failed. The file is
// discarded afterwards.
void ProbeFileSystem(fileio::AtomicFile& file) {
    std::error_code ec;
    const uint64_t size = fs::file_size(file.temporaryPath(), ec);
    const std::vector<char> block(65536);
    file.WriteAt(block.data(), block.size(), ec ? 0 : size);
}

}  // namespace

bool detail::ReadsBack(fileio::AtomicFile& file, const std::string& extension, int width, int height,
                       int channels, std::string& why) {
    // The library knows its formats by their extensions; the temporary file's own says nothing.
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::create(Lower(extension.substr(1)));
    OIIO::ImageSpec spec;
    if (!in || !in->open(file.temporaryPath().string(), spec)) {
        why = "the file written does not read back (" + FirstLine(in ? in->geterror() : OIIO::geterror()) +
              "); nothing was written";
        return false;
    }
    return detail::SameLayout(spec.width, spec.height, spec.nchannels, width, height, channels, why);
}

void detail::SetLibraryThreads(int threads) {
    const int n = threads > 0 ? threads : 0;  // the library takes 0 as one per core
    OIIO::attribute("threads", n);
    // OpenEXR has a pool of its own, which compresses a file's blocks of rows side by side.
    OIIO::attribute("exr_threads", n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency()));
}

bool ReadImage(const fs::path& path, DepthRequest depth, LoadedImage& image, std::string& error,
               int64_t memoryLimit, AlphaRequest alpha) {
    if (!detail::CheckReadable(path, error)) return false;
    // The library's threaded TIFF strip decoder crashes on some truncated files.
    static const bool kSerialTiff = OIIO::attribute("tiff:multithread", 0);
    (void)kSerialTiff;
    if (!std::unique_ptr<OIIO::ImageInput>(OIIO::ImageInput::create(path.string()))) {
        OIIO::geterror();  // clear the library's pending message
        // A name of a format we read whose content the library does not recognise is a damaged file.
        static const char* const kKnown[][2] = {{".exr", "OpenEXR"}, {".hdr", "Radiance HDR"},
                                                {".pfm", "PFM"},     {".tif", "TIFF"},
                                                {".tiff", "TIFF"},   {".png", "PNG"}};
        const std::string ext = Lower(path.extension().string());
        for (const auto& k : kKnown)
            if (ext == k[0]) {
                error = "cannot read " + Quoted(path) +
                        ": the file is damaged or truncated (not a readable " + k[1] + " file)";
                return false;
            }
        error = "cannot read " + Quoted(path) +
                ": unsupported file format; use OpenEXR, Radiance HDR, PFM, TIFF, PNG or PPM";
        return false;
    }
    // Any name: the library tries every format on content it does not expect.
    if (!ExrHeaderFits(path)) {
        error = "cannot read " + Quoted(path) +
                ": the file is damaged or truncated (its OpenEXR header claims more "
                "than the file holds)";
        return false;
    }
    if (const std::string cut = CutShort(path); !cut.empty()) {
        error = "cannot read " + Quoted(path) + ": the file is damaged or truncated (" + cut + ")";
        return false;
    }
    // Straight alpha (PNG, TIFF) is read as stored rather than multiplied into the colour.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path.string(), &config);
    if (!in) {
        error = "cannot read " + Quoted(path) + ": " + FirstLine(OIIO::geterror()) +
                " (the file is damaged, truncated or not readable)";
        return false;
    }
    // Later parts or pages are not read; the caller says so.
    image.images = 1;
    while (image.images < 1000 && in->spec(image.images, 0).format != OIIO::TypeDesc::UNKNOWN) ++image.images;
    (void)in->geterror();  // asking past the last one leaves a message that is no failure
    const OIIO::ImageSpec& format = in->spec();
    if (format.deep || format.depth > 1) {
        error =
            "cannot read " + Quoted(path) + ": deep and volume images are not supported; flatten it first";
        return false;
    }
    const int channels = format.nchannels;
    // Grayscale (and grayscale with alpha) becomes RGB with three equal channels.
    const bool gray = channels == 1 || channels == 2;
    const int extra = gray ? channels - 1 : channels - 3;
    const int planes = 3 + extra;
    if (channels < 1 || planes > 32767 || format.width <= 0 || format.height <= 0 ||
        int64_t(format.width) * format.height > std::numeric_limits<int32_t>::max() / planes) {
        error = "cannot read " + Quoted(path) + ": unsupported size " + std::to_string(format.width) + " x " +
                std::to_string(format.height) + " with " + std::to_string(channels) + " channel(s)";
        return false;
    }

    int docDepth = 32;
    const OIIO::TypeDesc type = format.format;
    if (depth == DepthRequest::k16)
        docDepth = 16;
    else if (depth == DepthRequest::k32)
        docDepth = 32;
    else if (Is16BitType(type))
        docDepth = 16;
    else if (Is8BitType(type))
        docDepth = 8;
    else
        docDepth = 32;  // float, and integer types wider than 16 bits, normalised by the library
    image.promoted = (docDepth == 16 && !Is16BitType(type)) ||
                     (docDepth == 32 && !IsFloatType(type) && depth == DepthRequest::k32);
    image.grayscale = gray;
    image.file.width = format.width;
    image.file.height = format.height;
    image.file.channels = format.nchannels;
    image.file.sampleType = format.format.c_str();
    auto metadata = std::make_shared<OIIO::ImageSpec>(format);
    // A PNG holds whole pixels per metre: 72 dpi is stored as 2835 and reads as 72.009. A resolution within
    // half a step of a whole number of dots per inch is taken as that number.
    const std::string unit = Lower(format.get_string_attribute("ResolutionUnit"));
    if (in->format_name() == std::string("png") && (unit == "inch" || unit == "in")) {
        for (const char* axis : {"XResolution", "YResolution"}) {
            const float dpi = format.get_float_attribute(axis, 0.0f);
            if (dpi > 0.0f && std::fabs(dpi - std::round(dpi)) < 0.0127f)
                metadata->attribute(axis, std::round(dpi));
        }
    }
    image.file.metadata = metadata;
    image.formatName = in->format_name();
    if (const OIIO::ParamValue* c =
            format.find_attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8)))
        image.file.chromaticities.assign(static_cast<const float*>(c->data()),
                                         static_cast<const float*>(c->data()) + 8);
    if (const OIIO::ParamValue* icc = format.find_attribute("ICCProfile")) {
        const auto* bytes = static_cast<const uint8_t*>(icc->data());
        image.file.iccProfile.assign(bytes, bytes + icc->type().size());
    }
    image.file.colourSpace = format.get_string_attribute("oiio:ColorSpace");
    // The library reads OpenEXR's envmap attribute as this texture format.
    image.latLong = image.formatName == "openexr" &&
                    format.get_string_attribute("textureformat") == "LatLong Environment";
    image.file.planeNames = {"R", "G", "B"};
    for (int c = gray ? 1 : 3; c < channels; ++c) {
        const std::string name = c < int(format.channelnames.size()) ? format.channelnames[c] : "";
        image.file.planeNames.push_back(name.empty() ? "channel" + std::to_string(c) : name);
    }
    const int alphaChannel = format.alpha_channel;
    const int alphaPlane = alphaChannel < 0 ? -1 : gray ? (alphaChannel == 1 ? 3 : -1) : alphaChannel;
    image.file.alphaPlane = alphaPlane >= 3 && alphaPlane < planes ? alphaPlane : -1;
    // OpenEXR (and TIFF marked so) hold colour associated with alpha; the filter works on straight colour.
    image.file.colourAlpha = detail::ColourAlphaOf(
        image.file.alphaPlane >= 0, format.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0, alpha);

    const size_t pixels = size_t(format.width) * size_t(format.height);
    detail::ClaimedImage claim{format.width, format.height, planes, docDepth, 0, image.formatName};
    {
        std::error_code ec;
        claim.fileBytes = fs::file_size(path, ec);
    }
    claim.minimumFileBytes = MinimumFileBytes(path, image.formatName, format);
    if (!detail::CheckClaimedSize(path, claim, memoryLimit, error)) return false;

    try {
        image.document = tmhost::Document(format.width, format.height, planes, docDepth,
                                          tmhost::ModeForPlanes(3, docDepth));
    } catch (const std::exception&) {
        error = "cannot read " + Quoted(path) + ": not enough memory for a " + std::to_string(format.width) +
                " x " + std::to_string(format.height) + " image";
        return false;
    }
    tmhost::Document& doc = image.document;

    // File channel order -> document planes, for `count` pixels from pixel `first`: gray fills R, G and B;
    // the rest follow.
    auto spread = [&](const auto* fileSamples, size_t first, size_t count, auto* docSamples, auto convert) {
        for (size_t i = 0; i < count; ++i) {
            const auto* src = fileSamples + i * channels;
            auto* dst = docSamples + (first + i) * planes;
            if (gray) {
                dst[0] = dst[1] = dst[2] = convert(src[0]);
                if (channels == 2) dst[3] = convert(src[1]);
            } else {
                for (int c = 0; c < channels; ++c) dst[c] = convert(src[c]);
            }
        }
    };

    bool ok = false;
    const bool divide = image.file.colourAlpha == ColourAlpha::kAssociated && docDepth != 8;
    // A 16-bit file's alpha comes back as it was, not through the document's coarser scale.
    std::shared_ptr<std::vector<uint16_t>> alpha16;
    if (docDepth == 16 && Is16BitType(type) && image.file.alphaPlane >= 0) {
        alpha16 = std::make_shared<std::vector<uint16_t>>(pixels);
        image.file.fileAlpha16 = alpha16;
    }
    auto keepAlpha = [&](size_t first, size_t count, auto sampleOf) {
        if (!alpha16) return;
        for (size_t i = 0; i < count; ++i) (*alpha16)[first + i] = sampleOf(i * channels + alphaChannel);
    };
    // Colour files already in the document's layout are read straight into it, with no second copy of the
    // picture (16-bit samples are rescaled in place).
    const size_t sampleBytes = docDepth == 32 ? 4 : (docDepth == 16 ? 2 : 1);
    const bool floatTo16 = docDepth == 16 && IsFloatType(type);
    if (!gray && !divide && !floatTo16 && channels == planes &&
        doc.rowBytes() == size_t(format.width) * size_t(planes) * sampleBytes) {
        const OIIO::TypeDesc as = docDepth == 32
                                      ? OIIO::TypeDesc::FLOAT
                                      : (docDepth == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
        ok = in->read_image(0, 0, 0, channels, as, doc.data());
        if (ok && docDepth == 16) {
            uint16_t* samples = doc.Samples16();
            keepAlpha(0, pixels, [&](size_t s) { return samples[s]; });
            detail::ForEachRange(pixels * size_t(planes), [&](size_t first, size_t end) {
                for (size_t i = first; i < end; ++i) samples[i] = FileToDocument16(samples[i]);
            });
        }
    } else {
        // A band of rows at a time, so that no second full-size copy is needed: whole tiles or compression
        // blocks, about 32 MB each.
        const OIIO::TypeDesc as = docDepth == 32 || divide || floatTo16 ? OIIO::TypeDesc::FLOAT
                                  : docDepth == 16                      ? OIIO::TypeDesc::UINT16
                                                                        : OIIO::TypeDesc::UINT8;
        const size_t rowSamples = size_t(format.width) * channels;
        const size_t rowBytes = std::max<size_t>(1, rowSamples * as.size());
        const int unit = format.tile_height > 0 ? format.tile_height : 256;
        const int units = (format.height + unit - 1) / unit;
        const int bandRows = std::min(units, std::max(1, int((size_t(32) << 20) / rowBytes / unit))) * unit;
        std::vector<unsigned char> band(size_t(bandRows) * rowBytes);
        std::vector<uint16_t> converted(floatTo16 && !divide ? size_t(bandRows) * rowSamples : 0);
        uint64_t clipped = 0;
        ok = true;
        for (int y0 = 0; ok && y0 < format.height; y0 += bandRows) {
            const int y1 = std::min(format.height, y0 + bandRows);
            ok = format.tile_width > 0
                     ? in->read_tiles(0, 0, format.x, format.x + format.width, format.y + y0, format.y + y1,
                                      format.z, format.z + 1, 0, channels, as, band.data())
                     : in->read_scanlines(0, 0, format.y + y0, format.y + y1, format.z, 0, channels, as,
                                          band.data());
            if (!ok) break;
            const size_t first = size_t(y0) * format.width, count = size_t(y1 - y0) * format.width;
            if (as == OIIO::TypeDesc::FLOAT) {
                float* f = reinterpret_cast<float*>(band.data());
                keepAlpha(first, count,
                          [&](size_t s) { return static_cast<uint16_t>(f[s] * 65535.0f + 0.5f); });
                if (divide) UnassociateAlpha(f, count, channels, gray ? 1 : 3, alphaChannel);
                if (floatTo16)
                    for (size_t i = 0; i < count * channels; ++i) clipped += f[i] > 1.0f;
                if (docDepth == 32) {
                    spread(f, first, count, doc.Samples32(), [](float v) { return v; });
                } else if (divide) {
                    // Limited to [0, 1] as the library limits a float file read as 16 bits.
                    spread(f, first, count, doc.Samples16(), [](float v) {
                        const double unit = v > 0.0f ? (v < 1.0f ? double(v) : 1.0) : 0.0;
                        return FileToDocument16(static_cast<uint32_t>(unit * 65535.0 + 0.5));
                    });
                } else {
                    // The library's own conversion, as a whole-image read as 16 bits does it.
                    OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, f, OIIO::TypeDesc::UINT16,
                                               converted.data(), int(count * channels));
                    spread(converted.data(), first, count, doc.Samples16(),
                           [](uint16_t v) { return FileToDocument16(v); });
                }
            } else if (as == OIIO::TypeDesc::UINT16) {
                keepAlpha(first, count,
                          [&](size_t s) { return reinterpret_cast<const uint16_t*>(band.data())[s]; });
                spread(reinterpret_cast<const uint16_t*>(band.data()), first, count, doc.Samples16(),
                       [](uint16_t v) { return FileToDocument16(v); });
            } else {
                spread(band.data(), first, count, doc.Samples8(), [](uint8_t v) { return v; });
            }
        }
        if (floatTo16) image.clippedAboveOne = double(clipped) / (double(pixels) * channels);
    }
    // Some readers note a damaged part and go on with black rows: that is a failure too.
    const std::string pending = in->geterror();
    if (!ok || !pending.empty()) {
        error = "cannot read the pixels of " + Quoted(path) + ": " + FirstLine(pending) +
                " (the file is damaged or truncated)";
        image.document = tmhost::Document();
        return false;
    }
    // A float document holds linear light: display-encoded samples are decoded.
    if (docDepth == 32 && (Is8BitType(type) || Is16BitType(type))) {
        const TransferCurve curve = TransferCurve::Of(image.file.iccProfile, image.file.colourSpace);
        DecodeColourToLinear(doc, curve);
        image.decodedFrom = curve.name();
    }
    return true;
}

bool WriteImage(const fs::path& path, const OutputFormat& format, const tmhost::Document& doc,
                const FileDescription& sourceFile, const std::atomic<bool>* cancel, bool& cancelled,
                std::string& error, const WriteProgress& progress) {
    cancelled = false;
    const ChannelPlan plan = PlanChannels(format, doc, sourceFile);
    const int channels = int(plan.planes.size());
    const bool exr = format.extension == ".exr";

    fileio::AtomicFile file;
    if (!detail::OpenOutput(file, path, error)) return false;
    auto fail = [&](const std::string& why) {
        // A failed write of the file itself (a full disk, ...) is the reason, not the library's echo of it.
        error = "cannot write " + Quoted(path) + ": " + (file.failed() ? file.failure() : FirstLine(why));
        file.Discard();
        return false;
    };
    if (format.extension == ".pfm") {
        if (!detail::WritePfm(file, doc.width(), doc.height(), FloatSamples(doc, plan))) return fail("");
        std::string why;
        if (!detail::ReadsBack(file, format.extension, doc.width(), doc.height(), 3, why)) return fail(why);
        return detail::FinishOutput(file, path, cancel, cancelled, error);
    }

    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path.string());
    if (!out) return fail(OIIO::geterror());
    const OIIO::TypeDesc fileType = format.kind == OutputKind::kFloat
                                        ? (format.bits == 16 ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT)
                                        : (format.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
    OIIO::ImageSpec layout(doc.width(), doc.height(), channels, fileType);
    static const OIIO::ImageSpec kNoMetadata;
    const OIIO::ImageSpec& source =
        sourceFile.metadata ? *static_cast<const OIIO::ImageSpec*>(sourceFile.metadata.get()) : kNoMetadata;
    if (format.carryMetadata)
        for (const OIIO::ParamValue& p : source.extra_attribs)
            if (!IsEncodingAttribute(p.name().string()))
                layout.attribute(p.name().string(), p.type(), p.data());
    layout.channelnames = plan.names;
    layout.alpha_channel = plan.alpha;
    for (int c = 3; c < channels; ++c)
        if (plan.names[c] == "Z") layout.z_channel = c;
    // Other formats than OpenEXR get straight colour, written as it is.
    if (plan.alpha >= 0 && !exr) layout.attribute("oiio:UnassociatedAlpha", 1);
    layout.attribute("Software", "tonemap");
    const bool fromFloat = doc.depth() == 32;
    // What the values are: a float document's result is linear, encoded with 1/2.2 in display files; a
    // 16-bit document's samples keep the encoding of the file they came from.
    const std::string kept = Lower(sourceFile.colourSpace) == "linear" ? "" : sourceFile.colourSpace;
    if (format.kind == OutputKind::kFloat) {
        layout.attribute("oiio:ColorSpace", fromFloat ? "Linear" : kept.empty() ? "Gamma2.2" : kept.c_str());
        // The library keeps its colour space name out of OpenEXR files and reads any of them as linear:
        // the file's own comments say that these values are not.
        if (!fromFloat) {
            std::string note = "Values are the display-encoded samples of a 16-bit image (" +
                               (kept.empty() ? std::string("gamma 2.2") : kept) +
                               ") / 32768, not linear light.";
            const std::string described = layout.get_string_attribute("ImageDescription");
            layout.attribute("ImageDescription", described.empty() ? note : described + " " + note);
        }
        if (format.extension == ".exr") layout.attribute("compression", format.method);
    } else {
        if (fromFloat) {
            layout.attribute("oiio:ColorSpace", "Gamma2.2");
            layout.attribute("oiio:Gamma", 2.2f);
        }
        const std::vector<uint8_t> profile = detail::DisplayFileProfile(doc, sourceFile);
        if (!profile.empty())
            layout.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(profile.size())),
                             profile.data());
    }
    if (!format.settingsNote.empty()) {
        const std::string described = layout.get_string_attribute("ImageDescription");
        layout.attribute("ImageDescription",
                         described.empty() ? format.settingsNote : described + " " + format.settingsNote);
    }
    // PNG stores whole pixels per metre, and the library truncates: the nearest one keeps 72 dpi at 72.
    const std::string unit = Lower(layout.get_string_attribute("ResolutionUnit"));
    if (format.extension == ".png" && (unit == "inch" || unit == "in")) {
        for (const char* axis : {"XResolution", "YResolution"}) {
            const float dpi = layout.get_float_attribute(axis, 0.0f);
            if (dpi > 0.0f) layout.attribute(axis, float((std::round(dpi / 0.0254) + 0.25) * 0.0254));
        }
    }
    if (format.extension == ".jpg" || format.extension == ".jpeg")
        layout.attribute("Compression", "jpeg:" + std::to_string(format.quality));
    // zlib's default level spends most of a large picture's writing time for a few percent of size.
    if (format.extension == ".tif" || format.extension == ".tiff")
        layout.attribute("compression", format.method);
    // zlib's default level and trying every row filter spend most of a large picture's writing time for a
    // few percent of size (see the README's table); the "up" filter alone (32) is nearly as good.
    if (format.extension == ".png") {
        layout.attribute("png:compressionLevel", format.pngLevel);
        layout.attribute("png:filter", 32);
    }

    // The library writes into our file, so that every write is checked and the file is replaced whole.
    // Its TIFF writer reads its first directory back to point it at the EXIF directory, which its output
    // stream cannot do (the directory would lose every other tag): TIFF files are written by the name of
    // the temporary file, checked when read back.
    const bool byName = format.extension == ".tif" || format.extension == ".tiff";
    FileProxy proxy(file, path.string());
    auto failed = [&](const std::string& why) {
        out.reset();
        if (byName) ProbeFileSystem(file);
        return fail(why);
    };
    if (!byName && !out->set_ioproxy(&proxy)) return failed(out->geterror());
    if (!out->open(byName ? file.temporaryPath().string() : path.string(), layout))
        return failed(out->geterror());
    // Band by band, converted as they go: progress shows, and Ctrl-C stops the writing within a band.
    // The library compresses an EXR band's blocks of 16 or 32 rows on its threads, one block each, so an
    // EXR band holds enough blocks for every thread; other formats compress on one thread, and their bands
    // are long enough for the conversion to use every thread.
    const int bandRows = format.extension == ".exr" ? std::clamp(detail::ImageThreads() * 32, 64, 512) : 256;
    for (int y = 0; y < doc.height(); y += bandRows) {
        if (cancel != nullptr && cancel->load()) {
            out.reset();
            file.Discard();
            cancelled = true;
            return false;
        }
        const int end = std::min(doc.height(), y + bandRows);
        bool ok = false;
        if (format.kind == OutputKind::kFloat) {
            const std::vector<float> samples = FloatSamples(doc, plan, y, end);
            ok = out->write_scanlines(y, end, 0, OIIO::TypeDesc::FLOAT, samples.data());
        } else {
            const std::vector<uint16_t> samples = IntegerSamples(doc, plan, format.bits, y, end);
            if (format.bits == 8) {
                const std::vector<uint8_t> bytes(samples.begin(), samples.end());
                ok = out->write_scanlines(y, end, 0, OIIO::TypeDesc::UINT8, bytes.data());
            } else {
                ok = out->write_scanlines(y, end, 0, OIIO::TypeDesc::UINT16, samples.data());
            }
        }
        if (!ok) return failed(out->geterror());
        if (progress) progress(double(end) / doc.height());
    }
    if (!out->close()) return failed(out->geterror());
    out.reset();
    std::string why;
    if (!detail::ReadsBack(file, format.extension, doc.width(), doc.height(), channels, why)) {
        if (byName) ProbeFileSystem(file);
        return fail(why);
    }
    return detail::FinishOutput(file, path, cancel, cancelled, error);
}

}  // namespace tonemap
