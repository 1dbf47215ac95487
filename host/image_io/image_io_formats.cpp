// Image files of the native build through the format libraries themselves: OpenEXR, libpng, libtiff and
// libjpeg, with Radiance HDR, PFM and PPM our own. Only what a run uses is loaded, and no library starts
// threads of its own except OpenEXR, which compresses and decodes blocks on the count SetImageThreads gives.
#include <ImfChannelList.h>
#include <ImfChromaticitiesAttribute.h>
#include <ImfEnvmapAttribute.h>
#include <ImfFloatAttribute.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>
#include <ImfVersion.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/image_io/float_files.h"
#include "host/image_io/image_io.h"
#include "host/image_io/image_io_internal.h"
#include "host/image_io/transfer_curve.h"

namespace fs = std::filesystem;

namespace image_io {
namespace {

using detail::Lower;
using detail::Quoted;

enum class Sample { kU8, kU16, kHalf, kFloat };

// What describes the picture rather than its encoding, carried from the file read into the files written.
struct Metadata {
    std::string description, dateTime, artist, copyright;
    float xResolution = 0, yResolution = 0;
    std::string resolutionUnit;                               // "inch", "cm" or "none"
    std::vector<std::pair<std::string, double>> exif;         // named as below
    std::vector<std::pair<std::string, std::string>> camera;  // camera and lens names, named as below
    std::vector<std::pair<std::string, std::string>> texts;   // PNG text chunks besides the description
    std::shared_ptr<const Imf::Header> exr;                   // an OpenEXR source's own attributes
};

// Camera data kept: the EXIF tags, their types (5 RATIONAL, 10 SRATIONAL, 3 SHORT) and OpenEXR's names.
struct ExifTag {
    const char* name;
    uint16_t tag;
    uint16_t type;
    const char* exrName;
};
constexpr ExifTag kExifTags[] = {
    {"ExposureTime", 33434, 5, "expTime"},     {"FNumber", 33437, 5, "aperture"},
    {"ExposureProgram", 34850, 3, nullptr},    {"ISOSpeedRatings", 34855, 3, "isoSpeed"},
    {"ExposureBiasValue", 37380, 10, nullptr}, {"FocalLength", 37386, 5, nullptr},
};
// The camera's and lens's names (ASCII): make and model in the image's own directory, the lens in the EXIF
// directory. GPS data is never carried: it says where the photographer was.
struct ExifText {
    const char* name;
    uint16_t tag;
    bool inExif;
    const char* exrName;
};
constexpr ExifText kExifTexts[] = {
    {"Make", 271, false, "cameraMake"},
    {"Model", 272, false, "cameraModel"},
    {"LensMake", 42035, true, "lensMake"},
    {"LensModel", 42036, true, "lensModel"},
};
// The kept camera text of that name.
const ExifText& CameraTag(const std::string& name) {
    for (const ExifText& t : kExifTexts)
        if (name == t.name) return t;
    std::abort();  // only names of the table are kept
}
// A name as files hold it: EXIF pads with spaces or NULs, and an empty name is none.
void KeepCameraText(Metadata& m, const char* name, std::string value) {
    value.resize(std::min(value.size(), value.find('\0')));
    while (!value.empty() && value.back() == ' ') value.pop_back();
    for (const auto& kept : m.camera)
        if (kept.first == name) return;
    if (!value.empty()) m.camera.emplace_back(name, std::move(value));
}

// What a reader says of its file before the pixels.
struct Layout {
    int width = 0, height = 0, channels = 0;
    Sample type = Sample::kU8;
    std::vector<std::string> names;
    int alphaChannel = -1;
    bool associated = false;
    int blockRows = 256;  // rows decoded together
    std::string compression, formatName, sampleType;
    int images = 1;
    bool latLong = false;
    std::vector<float> chromaticities;
    std::vector<uint8_t> icc;
    std::string colourSpace;
    std::shared_ptr<Metadata> metadata = std::make_shared<Metadata>();
    bool runLengthRows = false;  // Radiance HDR: its first row is run-length encoded
    bool huffmanBlocks = false;  // JPEG: sequential Huffman coding, at least two bits per 8x8 block
    uint64_t leastBlocks = 0;    // progressive Huffman JPEG: the 8x8 blocks of its smallest component
};

// Samples in the type a document needs: float (integers over their range), 16 bits (8 bits times 257),
// 8 bits.
enum class Want { kFloat, k16, k8 };
size_t WantBytes(Want w) {
    return w == Want::kFloat ? 4 : w == Want::k16 ? 2 : 1;
}

class Reader {
  public:
    virtual ~Reader() = default;
    Layout layout;
    // Rows [y0, y1) in order, interleaved, as `want` says. False with why.
    virtual bool Read(int y0, int y1, Want want, void* out, std::string& why) = 0;
    // Whether ReadFloats can put float samples straight where a document holds them.
    virtual bool ReadsFloatsInPlace() const { return false; }
    virtual bool ReadFloats(int, int, float*, size_t, const std::vector<size_t>&, std::string&) {
        return false;
    }
    // Decodes every block of the file into small reused buffers, the pixels discarded: false with why when
    // its data does not hold what the header claims. Formats bounded by their size need none.
    virtual bool Check(std::string& /*why*/) { return true; }
    // The most the library may allocate for its own buffers while decoding.
    virtual void LimitMemory(uint64_t /*bytes*/) {}
};

// Integer samples of the file's own kind into what a document wants.
template <typename T>
void ConvertInteger(const T* in, size_t count, Want want, void* out) {
    constexpr float kMax = sizeof(T) == 1 ? 255.0f : 65535.0f;
    if (want == Want::kFloat) {
        float* f = static_cast<float*>(out);
        for (size_t i = 0; i < count; ++i) f[i] = float(in[i]) / kMax;
    } else if (want == Want::k16) {
        uint16_t* u = static_cast<uint16_t*>(out);
        for (size_t i = 0; i < count; ++i) u[i] = sizeof(T) == 1 ? uint16_t(in[i] * 257u) : uint16_t(in[i]);
    } else {
        uint8_t* u = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < count; ++i)
            u[i] = sizeof(T) == 1 ? uint8_t(in[i]) : uint8_t((in[i] + 128u) / 257u);
    }
}
void ConvertFloat(const float* in, size_t count, Want want, void* out) {
    if (want == Want::kFloat) {
        std::memmove(out, in, count * 4);
    } else if (want == Want::k16) {
        uint16_t* u = static_cast<uint16_t*>(out);
        for (size_t i = 0; i < count; ++i) {
            const float v = in[i] > 0.0f ? (in[i] < 1.0f ? in[i] : 1.0f) : 0.0f;
            u[i] = static_cast<uint16_t>(v * 65535.0f + 0.5f);
        }
    } else {
        uint8_t* u = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < count; ++i) {
            const float v = in[i] > 0.0f ? (in[i] < 1.0f ? in[i] : 1.0f) : 0.0f;
            u[i] = static_cast<uint8_t>(v * 255.0f + 0.5f);
        }
    }
}
void ConvertSamples(const void* in, Sample type, size_t count, Want want, void* out) {
    if (type == Sample::kU8)
        ConvertInteger(static_cast<const uint8_t*>(in), count, want, out);
    else if (type == Sample::kU16)
        ConvertInteger(static_cast<const uint16_t*>(in), count, want, out);
    else
        ConvertFloat(static_cast<const float*>(in), count, want, out);
}

// The file's bytes, or its first `most` bytes (a header).
bool ReadWhole(const fs::path& path, std::vector<unsigned char>& bytes, std::string& why,
               uint64_t most = std::numeric_limits<uint64_t>::max()) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const uint64_t size = std::min(fs::file_size(path, ec), most);
    if (!in || ec) {
        why = "cannot be opened";
        return false;
    }
    bytes.resize(size_t(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) {
        why = "cannot be read";
        return false;
    }
    return true;
}

// ---- Files held whole in memory: PFM, Radiance HDR, PPM/PGM ----

class MemoryReader final : public Reader {
  public:
    std::vector<float> f;
    std::vector<uint16_t> u16;
    std::vector<uint8_t> u8;
    bool Read(int y0, int y1, Want want, void* out, std::string&) override {
        const size_t row = size_t(layout.width) * layout.channels;
        const size_t first = size_t(y0) * row, count = size_t(y1 - y0) * row;
        if (layout.type == Sample::kFloat)
            ConvertFloat(f.data() + first, count, want, out);
        else if (layout.type == Sample::kU16)
            ConvertInteger(u16.data() + first, count, want, out);
        else
            ConvertInteger(u8.data() + first, count, want, out);
        return true;
    }
};

bool OpenNetpbm(const std::vector<unsigned char>& bytes, MemoryReader& r, bool headerOnly, std::string& why) {
    const bool gray = bytes[1] == '5';
    size_t at = 2;
    double numbers[3];
    for (int k = 0; k < 3; ++k) {
        // White space and comments before each number.
        for (;;) {
            while (at < bytes.size() && std::isspace(bytes[at])) ++at;
            if (at < bytes.size() && bytes[at] == '#')
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            else
                break;
        }
        size_t end = at;
        // Nine digits at most: every size and maximum fits an int (and is refused below when absurd).
        while (end < bytes.size() && std::isdigit(bytes[end]) && end - at < 9) ++end;
        if (end == at || end >= bytes.size() || std::isdigit(bytes[end])) {
            why = "its header is damaged";
            return false;
        }
        numbers[k] = std::atof(std::string(bytes.begin() + at, bytes.begin() + end).c_str());
        at = end;
    }
    ++at;
    const int width = int(numbers[0]), height = int(numbers[1]), maxValue = int(numbers[2]);
    if (width < 1 || height < 1 || maxValue < 1 || maxValue > 65535) {
        why = "its header is damaged";
        return false;
    }
    r.layout.width = width, r.layout.height = height, r.layout.channels = gray ? 1 : 3;
    r.layout.type = maxValue > 255 ? Sample::kU16 : Sample::kU8;
    r.layout.sampleType = maxValue > 255 ? "uint16" : "uint8";
    r.layout.formatName = "pnm";
    if (headerOnly) return true;
    const size_t count = size_t(width) * height * r.layout.channels;
    const size_t bytesEach = maxValue > 255 ? 2 : 1;
    if (bytes.size() < at || bytes.size() - at < count * bytesEach) {
        why = "the file ends early or is damaged";
        return false;
    }
    // Samples are scaled from the file's maximum to the full range of its type.
    const double full = maxValue > 255 ? 65535.0 : 255.0;
    if (bytesEach == 2) {
        r.u16.resize(count);
        for (size_t i = 0; i < count; ++i) {
            const uint32_t v = uint32_t(bytes[at + 2 * i]) << 8 | bytes[at + 2 * i + 1];
            r.u16[i] = uint16_t(std::lround(std::min<double>(v, maxValue) * full / maxValue));
        }
    } else {
        r.u8.resize(count);
        for (size_t i = 0; i < count; ++i)
            r.u8[i] = uint8_t(std::lround(std::min<double>(bytes[at + i], maxValue) * full / maxValue));
    }
    return true;
}

// ---- OpenEXR ----

// OpenEXR's stream over our output file, every write checked.
class ExrOutput final : public Imf::OStream {
  public:
    ExrOutput(fileio::AtomicFile& file, const char* name) : Imf::OStream(name), file_(file) {}
    void write(const char c[], int n) override {
        if (!file_.WriteAt(c, size_t(n), at_)) throw std::runtime_error(file_.failure());
        at_ += uint64_t(n);
    }
    uint64_t tellp() override { return at_; }
    void seekp(uint64_t pos) override { at_ = pos; }

  private:
    fileio::AtomicFile& file_;
    uint64_t at_ = 0;
};

std::string ExrCompressionName(Imf::Compression c) {
    switch (c) {
        case Imf::NO_COMPRESSION:
            return "none";
        case Imf::RLE_COMPRESSION:
            return "rle";
        case Imf::ZIPS_COMPRESSION:
            return "zips";
        case Imf::ZIP_COMPRESSION:
            return "zip";
        case Imf::PIZ_COMPRESSION:
            return "piz";
        case Imf::PXR24_COMPRESSION:
            return "pxr24";
        case Imf::B44_COMPRESSION:
            return "b44";
        case Imf::B44A_COMPRESSION:
            return "b44a";
        case Imf::DWAA_COMPRESSION:
            return "dwaa";
        case Imf::DWAB_COMPRESSION:
            return "dwab";
        default:
            return "unknown";
    }
}

// Channels in the order a document takes them: colour (or luminance), alpha, then the rest by name.
std::vector<std::string> ExrChannelOrder(const Imf::ChannelList& list) {
    std::vector<std::string> all, order;
    for (auto c = list.begin(); c != list.end(); ++c) all.push_back(c.name());
    const auto take = [&](const char* name) {
        const auto it = std::find(all.begin(), all.end(), name);
        if (it == all.end()) return false;
        order.push_back(*it);
        all.erase(it);
        return true;
    };
    const bool colour = std::find(all.begin(), all.end(), "R") != all.end() ||
                        std::find(all.begin(), all.end(), "G") != all.end() ||
                        std::find(all.begin(), all.end(), "B") != all.end();
    if (colour) {
        for (const char* c : {"R", "G", "B"})
            if (!take(c)) return {};  // a colour file lacking one of the three
    } else if (!take("Y")) {
        return {};
    }
    take("A");
    order.insert(order.end(), all.begin(), all.end());
    return order;
}

class ExrReader final : public Reader {
  public:
    std::unique_ptr<Imf::InputFile> file;
    std::vector<float> band;
    bool Read(int y0, int y1, Want want, void* out, std::string& why) override {
        const size_t w = size_t(layout.width), ch = size_t(layout.channels);
        float* target = want == Want::kFloat ? static_cast<float*>(out) : nullptr;
        if (target == nullptr) {
            band.resize(size_t(y1 - y0) * w * ch);
            target = band.data();
        }
        std::vector<size_t> at(ch);
        for (size_t c = 0; c < ch; ++c) at[c] = c;
        if (!ReadFloats(y0, y1, target, ch, at, why)) return false;
        if (target != out) ConvertFloat(target, band.size(), want, out);
        return true;
    }
    bool ReadsFloatsInPlace() const override { return true; }
    // Rows [y0, y1) as floats (the library converts half samples): channel c at float at[c] of each pixel,
    // pixels `pixelFloats` apart, rows without gaps from `rows`.
    bool ReadFloats(int y0, int y1, float* rows, size_t pixelFloats, const std::vector<size_t>& at,
                    std::string& why) override {
        const Imath::Box2i dw = file->header().dataWindow();
        const size_t pixelBytes = pixelFloats * 4, rowBytes = size_t(layout.width) * pixelBytes;
        try {
            Imf::FrameBuffer frame;
            // The library addresses samples by their coordinates in the data window.
            char* origin = reinterpret_cast<char*>(rows) - ptrdiff_t(dw.min.x) * ptrdiff_t(pixelBytes) -
                           ptrdiff_t(dw.min.y + y0) * ptrdiff_t(rowBytes);
            for (size_t c = 0; c < at.size(); ++c)
                frame.insert(layout.names[c],
                             Imf::Slice(Imf::FLOAT, origin + at[c] * 4, pixelBytes, rowBytes));
            file->setFrameBuffer(frame);
            file->readPixels(dw.min.y + y0, dw.min.y + y1 - 1);
        } catch (const std::exception& e) {
            why = e.what();
            return false;
        }
        return true;
    }
    bool Check(std::string& why) override {
        const std::string& m = layout.compression;
        if (m != "piz" && m != "dwaa" && m != "dwab") return true;
        // Whole blocks at a time (tiles, or the rows each chunk holds), some 8 MiB of them.
        const int unit = layout.blockRows != 256 ? layout.blockRows : m == "dwab" ? 256 : 32;
        const size_t rowBytes = size_t(layout.width) * size_t(layout.channels) * 4;
        const int rows =
            std::min(layout.height, unit * std::max<int>(1, int((size_t(8) << 20) / rowBytes / unit)));
        std::vector<float> scratch(size_t(rows) * layout.width * layout.channels);
        for (int y0 = 0; y0 < layout.height; y0 += rows)
            if (!Read(y0, std::min(layout.height, y0 + rows), Want::kFloat, scratch.data(), why))
                return false;
        return true;
    }
};

bool OpenExr(const fs::path& path, ExrReader& r, std::string& why) {
    try {
        {
            Imf::MultiPartInputFile parts(path.c_str(), Imf::globalThreadCount());
            r.layout.images = parts.parts();
        }
        r.file = std::make_unique<Imf::InputFile>(path.c_str(), Imf::globalThreadCount());
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    const Imf::Header& h = r.file->header();
    if (h.hasType() && (h.type() == Imf::DEEPSCANLINE || h.type() == Imf::DEEPTILE)) {
        why = "deep";
        return false;
    }
    Layout& l = r.layout;
    const Imath::Box2i dw = h.dataWindow();
    l.width = dw.max.x - dw.min.x + 1;
    l.height = dw.max.y - dw.min.y + 1;
    l.names = ExrChannelOrder(h.channels());
    if (l.names.empty()) {
        why = "no colour channels";
        return false;
    }
    l.channels = int(l.names.size());
    bool allHalf = true;
    for (const std::string& n : l.names) allHalf = allHalf && h.channels().findChannel(n)->type == Imf::HALF;
    l.type = Sample::kFloat;
    l.sampleType = allHalf ? "half" : "float";
    const auto a = std::find(l.names.begin(), l.names.end(), "A");
    l.alphaChannel = a == l.names.end() ? -1 : int(a - l.names.begin());
    l.associated = true;
    l.compression = ExrCompressionName(h.compression());
    l.formatName = "openexr";
    l.blockRows = h.hasTileDescription() ? int(h.tileDescription().ySize) : 256;
    l.colourSpace = "Linear";
    if (Imf::hasChromaticities(h)) {
        const Imf::Chromaticities& c = Imf::chromaticities(h);
        l.chromaticities = {c.red.x, c.red.y, c.green.x, c.green.y, c.blue.x, c.blue.y, c.white.x, c.white.y};
    }
    l.latLong = Imf::hasEnvmap(h) && Imf::envmap(h) == Imf::ENVMAP_LATLONG;
    Metadata& m = *l.metadata;
    if (Imf::hasComments(h)) m.description = Imf::comments(h);
    if (Imf::hasOwner(h)) m.copyright = Imf::owner(h);
    if (Imf::hasCapDate(h)) m.dateTime = Imf::capDate(h);
    if (Imf::hasXDensity(h)) {
        m.xResolution = Imf::xDensity(h);
        m.yResolution = m.xResolution * h.pixelAspectRatio();
        m.resolutionUnit = "inch";
    }
    for (const ExifTag& t : kExifTags)
        if (t.exrName != nullptr)
            if (const auto* v = h.findTypedAttribute<Imf::FloatAttribute>(t.exrName))
                m.exif.emplace_back(t.name, v->value());
    for (const ExifText& t : kExifTexts)
        if (const auto* v = h.findTypedAttribute<Imf::StringAttribute>(t.exrName))
            KeepCameraText(m, t.name, v->value());
    m.exr = std::make_shared<Imf::Header>(h);
    return true;
}

// ---- PNG ----

struct PngError {
    std::string message;
};
[[noreturn]] void PngFail(png_structp png, png_const_charp message) {
    static_cast<PngError*>(png_get_error_ptr(png))->message = message;
    png_longjmp(png, 1);
}
void PngWarn(png_structp, png_const_charp) {}

class PngReader final : public Reader {
  public:
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngError error;
    int rowBytes = 0;
    int passes = 1;  // an interlaced file's passes: the whole picture is decoded at the first band
    std::vector<unsigned char> rows;
    ~PngReader() override {
        if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
        if (file != nullptr) std::fclose(file);
    }
    bool ReadRows(unsigned char* into, int count) {
        if (setjmp(png_jmpbuf(png))) return false;
        for (int pass = 0; pass < passes; ++pass)
            for (int y = 0; y < count; ++y) png_read_row(png, into + size_t(y) * rowBytes, nullptr);
        return true;
    }
    bool Read(int y0, int y1, Want want, void* out, std::string& why) override {
        const bool whole = passes > 1;
        if (!whole || y0 == 0) {
            rows.assign(size_t(whole ? layout.height : y1 - y0) * rowBytes, 0);
            if (!ReadRows(rows.data(), whole ? layout.height : y1 - y0)) {
                why = error.message;
                return false;
            }
        }
        ConvertSamples(rows.data() + (whole ? size_t(y0) * rowBytes : 0), layout.type,
                       size_t(y1 - y0) * layout.width * layout.channels, want, out);
        return true;
    }
};

bool PngHeader(PngReader& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_init_io(r.png, r.file);
    png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
    png_read_info(r.png, r.info);
    int bits = 0, colour = 0, interlace = 0;
    png_uint_32 w = 0, h = 0;
    png_get_IHDR(r.png, r.info, &w, &h, &bits, &colour, &interlace, nullptr, nullptr);
    if (interlace != PNG_INTERLACE_NONE) r.passes = png_set_interlace_handling(r.png);
    png_set_expand(r.png);  // palette to RGB, small gray to 8 bits, tRNS to alpha
    if (bits == 16) png_set_swap(r.png);
    png_read_update_info(r.png, r.info);
    Layout& l = r.layout;
    l.width = int(w), l.height = int(h);
    l.channels = png_get_channels(r.png, r.info);
    l.type = bits == 16 ? Sample::kU16 : Sample::kU8;
    l.sampleType = bits == 16 ? "uint16" : "uint8";
    r.rowBytes = int(png_get_rowbytes(r.png, r.info));
    l.alphaChannel = l.channels == 2 || l.channels == 4 ? l.channels - 1 : -1;
    l.names = l.channels <= 2 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
    if (l.alphaChannel >= 0) l.names.push_back("A");
    l.formatName = "png";
    png_charp name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 profileBytes = 0;
    int method = 0;
    if (png_get_iCCP(r.png, r.info, &name, &method, &profile, &profileBytes) && profile != nullptr)
        l.icc.assign(profile, profile + profileBytes);
    int intent = 0;
    double gamma = 0;
    if (png_get_sRGB(r.png, r.info, &intent))
        l.colourSpace = "sRGB";
    else if (png_get_gAMA(r.png, r.info, &gamma) && gamma > 0)
        l.colourSpace = "GammaCorrected" + std::to_string(1.0 / gamma);
    Metadata& m = *l.metadata;
    png_uint_32 xppu = 0, yppu = 0;
    int unit = 0;
    if (png_get_pHYs(r.png, r.info, &xppu, &yppu, &unit) && unit == PNG_RESOLUTION_METER) {
        // Whole pixels per metre: a resolution within half a step of whole dots per inch is that.
        const auto dpi = [](png_uint_32 ppm) {
            const float d = float(ppm * 0.0254);
            return std::fabs(d - std::round(d)) < 0.0127f ? std::round(d) : d;
        };
        m.xResolution = dpi(xppu), m.yResolution = dpi(yppu), m.resolutionUnit = "inch";
    }
    png_textp texts = nullptr;
    const int count = png_get_text(r.png, r.info, &texts, nullptr);
    for (int i = 0; i < count; ++i) {
        const std::string key = texts[i].key, value(texts[i].text, texts[i].text_length);
        if (key == "Description")
            m.description = value;
        else if (key == "Author")
            m.artist = value;
        else if (key == "Copyright")
            m.copyright = value;
        else if (key == "DateTime" || key == "Creation Time")
            m.dateTime = value;
        else if (key != "Software")
            m.texts.emplace_back(key, value);
    }
    return true;
}

// ---- TIFF ----

void TiffQuiet(const char*, const char*, va_list) {}
// libtiff reports through a global handler; messages of the file being read are kept per thread.
thread_local std::string tTiffError;
void TiffKeepError(const char*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (tTiffError.empty()) tTiffError = text;
}

// libtiff only warns when a strip's or tile's JPEG frame is smaller than its place, and then makes up the
// pixels the frame lacks: a damaged file, so that warning is the read's error (its other warnings stay
// quiet: a last strip's frame of the full strip height, sampling factors it corrects, tags it ignores).
void TiffWarning(const char* module, const char* format, va_list args) {
    constexpr char kSmallFrame[] = "Improper JPEG strip/tile size";
    if (module != nullptr && format != nullptr && std::strcmp(module, "JPEGPreDecode") == 0 &&
        std::strncmp(format, kSmallFrame, sizeof kSmallFrame - 1) == 0)
        TiffKeepError(module, format, args);
}

bool JpegChecks(FILE* file, const unsigned char* tables, size_t tableBytes, const unsigned char* bytes,
                size_t count, uint32_t width, uint32_t height, std::string& why);

class TiffReader final : public Reader {
  public:
    TIFF* tiff = nullptr;
    bool tiled = false;
    uint32_t tileWidth = 0, tileHeight = 0, rowsPerStrip = 0;
    size_t fileRowBytes = 0;
    int bits = 8;
    std::vector<unsigned char> block, rows;
    ~TiffReader() override {
        if (tiff != nullptr) TIFFClose(tiff);
    }
    bool Read(int y0, int y1, Want want, void* out, std::string& why) override {
        const size_t w = size_t(layout.width), ch = size_t(layout.channels);
        rows.assign(size_t(y1 - y0) * fileRowBytes, 0);
        tTiffError.clear();
        if (!tiled) {
            block.resize(size_t(TIFFStripSize(tiff)));
            for (int y = y0; y < y1;) {
                const uint32_t strip = TIFFComputeStrip(tiff, uint32_t(y), 0);
                const uint32_t first = strip * rowsPerStrip;
                const tmsize_t got = TIFFReadEncodedStrip(tiff, strip, block.data(), tmsize_t(block.size()));
                const uint32_t stripRows = std::min<uint32_t>(rowsPerStrip, uint32_t(layout.height) - first);
                if (got < tmsize_t(stripRows * fileRowBytes) || !tTiffError.empty()) {
                    why = tTiffError.empty() ? "a strip is damaged" : tTiffError;
                    return false;
                }
                const int end = std::min<int>(y1, int(first + stripRows));
                std::memcpy(&rows[size_t(y - y0) * fileRowBytes],
                            &block[size_t(y - int(first)) * fileRowBytes], size_t(end - y) * fileRowBytes);
                y = end;
            }
        } else {
            block.resize(size_t(TIFFTileSize(tiff)));
            const size_t tileRowBytes = size_t(TIFFTileRowSize(tiff)), pixelBytes = ch * size_t(bits / 8);
            for (uint32_t ty = uint32_t(y0) / tileHeight * tileHeight; ty < uint32_t(y1); ty += tileHeight) {
                for (uint32_t tx = 0; tx < w; tx += tileWidth) {
                    const uint32_t tile = TIFFComputeTile(tiff, tx, ty, 0, 0);
                    if (TIFFReadEncodedTile(tiff, tile, block.data(), tmsize_t(block.size())) < 0 ||
                        !tTiffError.empty()) {
                        why = tTiffError.empty() ? "a tile is damaged" : tTiffError;
                        return false;
                    }
                    const size_t cols = std::min<size_t>(tileWidth, w - tx);
                    for (uint32_t r = 0; r < tileHeight; ++r) {
                        const int y = int(ty + r);
                        if (y < y0 || y >= y1) continue;
                        std::memcpy(&rows[size_t(y - y0) * fileRowBytes + tx * pixelBytes],
                                    &block[r * tileRowBytes], cols * pixelBytes);
                    }
                }
            }
        }
        const size_t count = size_t(y1 - y0) * w * ch;
        ConvertSamples(rows.data(), layout.type, count, want, out);
        return true;
    }
    // JPEG-compressed strips and tiles, each its own JPEG stream after the file's shared tables.
    bool Check(std::string& why) override {
        if (layout.compression != "jpeg") return true;
        uint32_t tableBytes = 0;
        void* tables = nullptr;
        if (TIFFGetField(tiff, TIFFTAG_JPEGTABLES, &tableBytes, &tables) != 1 || tableBytes < 4)
            tables = nullptr;
        const uint32_t height = uint32_t(layout.height),
                       blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
        std::error_code ec;
        const uint64_t fileBytes = fs::file_size(TIFFFileName(tiff), ec);
        std::vector<unsigned char> raw;
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint64_t bytes = TIFFGetStrileByteCount(tiff, b);
            if (ec || bytes > fileBytes) {
                why = "its pixel data runs past the end of the file";
                return false;
            }
            raw.resize(size_t(bytes));
            if (bytes == 0 ||
                (tiled ? TIFFReadRawTile(tiff, b, raw.data(), tmsize_t(bytes))
                       : TIFFReadRawStrip(tiff, b, raw.data(), tmsize_t(bytes))) != tmsize_t(bytes)) {
                why = std::string(tiled ? "tile " : "strip ") + std::to_string(b + 1) + " cannot be read";
                return false;
            }
            const uint32_t w = tiled ? tileWidth : uint32_t(layout.width);
            const uint32_t h =
                tiled ? tileHeight : std::min(rowsPerStrip, height - std::min(height, b * rowsPerStrip));
            std::string jpegWhy;
            if (!JpegChecks(nullptr, static_cast<unsigned char*>(tables), tableBytes, raw.data(), raw.size(),
                            w, h, jpegWhy)) {
                why = std::string(tiled ? "tile " : "strip ") + std::to_string(b + 1) + " of " +
                      std::to_string(blocks) + ": " + jpegWhy;
                return false;
            }
        }
        tTiffError.clear();
        return true;
    }
};

template <typename T>
bool TiffField(TIFF* tiff, uint32_t tag, T& value) {
    return TIFFGetField(tiff, tag, &value) == 1;
}

bool OpenTiff(const fs::path& path, TiffReader& r, std::string& why) {
    TIFFSetWarningHandler(TiffWarning);
    TIFFSetErrorHandler(TiffKeepError);
    tTiffError.clear();
    r.tiff = TIFFOpen(path.c_str(), "r");
    if (r.tiff == nullptr) {
        why = tTiffError.empty() ? "not a readable TIFF file" : tTiffError;
        return false;
    }
    TIFF* t = r.tiff;
    Layout& l = r.layout;
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0,
             compression = COMPRESSION_NONE;
    TiffField(t, TIFFTAG_IMAGEWIDTH, w);
    TiffField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TiffField(t, TIFFTAG_PHOTOMETRIC, photometric);
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometric = PHOTOMETRIC_RGB;
    }
    const bool integer = format == SAMPLEFORMAT_UINT && (bps == 8 || bps == 16);
    const bool real = format == SAMPLEFORMAT_IEEEFP && bps == 32;
    if ((!integer && !real) || planar != PLANARCONFIG_CONTIG ||
        (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_MINISBLACK) || spp < 1) {
        why = "its kind of samples (" + std::to_string(bps) + " bits, format " + std::to_string(format) +
              ", photometric " + std::to_string(photometric) + ", planar " + std::to_string(planar) +
              ") is not supported; save it as 8-, 16-bit or float RGB or grayscale";
        return false;
    }
    l.width = int(w), l.height = int(h), l.channels = spp;
    r.bits = bps;
    l.type = real ? Sample::kFloat : bps == 16 ? Sample::kU16 : Sample::kU8;
    l.sampleType = real ? "float" : bps == 16 ? "uint16" : "uint8";
    l.formatName = "tiff";
    r.fileRowBytes = size_t(w) * spp * (bps / 8);
    const int colour = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (spp < colour) {
        why = "it has fewer samples than its colour needs";
        return false;
    }
    l.names = colour == 3 ? std::vector<std::string>{"R", "G", "B"} : std::vector<std::string>{"Y"};
    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    for (int c = colour; c < spp; ++c) {
        const int k = c - colour;
        const uint16_t kind = k < extraCount && extra != nullptr ? extra[k] : EXTRASAMPLE_UNSPECIFIED;
        if (l.alphaChannel < 0 && (kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA ||
                                   (k == 0 && extraCount == 0))) {
            l.alphaChannel = c;
            l.associated = kind == EXTRASAMPLE_ASSOCALPHA;
            l.names.push_back("A");
        } else {
            l.names.push_back("channel" + std::to_string(c));
        }
    }
    r.tiled = TIFFIsTiled(t) != 0;
    if (r.tiled) {
        TiffField(t, TIFFTAG_TILEWIDTH, r.tileWidth);
        TiffField(t, TIFFTAG_TILELENGTH, r.tileHeight);
        if (r.tileWidth == 0 || r.tileHeight == 0) {
            why = "its tiles have no size";
            return false;
        }
        l.blockRows = int(r.tileHeight);
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &r.rowsPerStrip);
        r.rowsPerStrip = std::clamp<uint32_t>(r.rowsPerStrip, 1, std::max<uint32_t>(h, 1));
        l.blockRows = int(std::min<uint32_t>(r.rowsPerStrip, 1u << 16));
    }
    l.compression = compression == COMPRESSION_NONE            ? "none"
                    : compression == COMPRESSION_LZW           ? "lzw"
                    : compression == COMPRESSION_ADOBE_DEFLATE ? "zip"
                    : compression == COMPRESSION_DEFLATE       ? "zip"
                    : compression == COMPRESSION_PACKBITS      ? "packbits"
                    : compression == COMPRESSION_JPEG          ? "jpeg"
                                                               : "other";
    uint32_t iccBytes = 0;
    void* icc = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &iccBytes, &icc) == 1 && icc != nullptr)
        l.icc.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccBytes);
    Metadata& m = *l.metadata;
    const auto text = [&](uint32_t tag, std::string& into) {
        const char* v = nullptr;
        if (TIFFGetField(t, tag, &v) == 1 && v != nullptr) into = v;
    };
    text(TIFFTAG_IMAGEDESCRIPTION, m.description);
    text(TIFFTAG_DATETIME, m.dateTime);
    text(TIFFTAG_ARTIST, m.artist);
    text(TIFFTAG_COPYRIGHT, m.copyright);
    const auto cameraTexts = [&](bool inExif) {
        for (const ExifText& tag : kExifTexts) {
            const char* v = nullptr;
            if (tag.inExif == inExif && TIFFGetField(t, tag.tag, &v) == 1 && v != nullptr)
                KeepCameraText(m, tag.name, v);
        }
    };
    cameraTexts(false);
    float xr = 0, yr = 0;
    uint16_t unit = RESUNIT_INCH;
    if (TiffField(t, TIFFTAG_XRESOLUTION, xr) && TiffField(t, TIFFTAG_YRESOLUTION, yr)) {
        TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
        m.xResolution = xr, m.yResolution = yr;
        m.resolutionUnit = unit == RESUNIT_CENTIMETER ? "cm" : unit == RESUNIT_NONE ? "none" : "inch";
    }
    l.images = std::max<int>(1, TIFFNumberOfDirectories(t));
    toff_t exifAt = 0;
    if (TIFFGetField(t, TIFFTAG_EXIFIFD, &exifAt) == 1 && exifAt != 0 && TIFFReadEXIFDirectory(t, exifAt)) {
        for (const ExifTag& tag : kExifTags) {
            if (tag.type == 3) {
                uint16_t v = 0;
                if (TIFFGetField(t, tag.tag, &v) == 1) m.exif.emplace_back(tag.name, v);
            } else {
                float v = 0;
                if (TIFFGetField(t, tag.tag, &v) == 1) m.exif.emplace_back(tag.name, v);
            }
        }
        cameraTexts(true);
        TIFFSetDirectory(t, 0);
        if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_RGB)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    tTiffError.clear();
    return true;
}

// ---- JPEG ----

// The camera data of an EXIF block ("Exif\0\0" and a TIFF structure) as JPEG files carry it in APP1. The
// block is the file's to choose: every offset and count is checked against its end.
void ReadExifBlock(const unsigned char* block, size_t bytes, Metadata& m) {
    static const unsigned char kStart[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (bytes < 6 + 8 || !std::equal(kStart, kStart + 6, block)) return;
    const unsigned char* b = block + 6;
    const size_t n = bytes - 6;
    const bool little = b[0] == 'I' && b[1] == 'I';
    if (!little && !(b[0] == 'M' && b[1] == 'M')) return;
    const auto u16 = [&](size_t at) {
        return little ? uint32_t(b[at] | b[at + 1] << 8) : uint32_t(b[at] << 8 | b[at + 1]);
    };
    const auto u32 = [&](size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    if (u16(2) != 42) return;
    // Each entry of the directory at `at` whose value lies within the block: (tag, type, count, value's
    // offset).
    const auto entries = [&](uint64_t at, const auto& each) {
        if (at + 2 > n) return;
        static const uint64_t kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
        for (uint32_t i = 0, count = u16(size_t(at)); i < count; ++i) {
            const size_t e = size_t(at) + 2 + 12 * size_t(i);
            if (e + 12 > n) return;
            const uint32_t type = u16(e + 2), values = u32(e + 4);
            if (type == 0 || type >= std::size(kSize)) continue;
            const uint64_t length = kSize[type] * values;
            const uint64_t value = length <= 4 ? e + 8 : u32(e + 8);
            if (value + length <= n) each(u16(e), type, values, size_t(value));
        }
    };
    // Some writers put the lens's names into the first directory: the names are taken from either.
    const auto text = [&](uint32_t tag, uint32_t type, uint32_t count, size_t at) {
        for (const ExifText& t : kExifTexts)
            if (t.tag == tag && type == 2)
                KeepCameraText(m, t.name, std::string(reinterpret_cast<const char*>(b + at), count));
    };
    uint64_t exifAt = 0;
    entries(u32(4), [&](uint32_t tag, uint32_t type, uint32_t count, size_t at) {
        if (tag == 34665 && (type == 4 || type == 13) && count == 1) exifAt = u32(at);
        text(tag, type, count, at);
    });
    if (exifAt == 0) return;
    entries(exifAt, [&](uint32_t tag, uint32_t type, uint32_t count, size_t at) {
        text(tag, type, count, at);
        for (const ExifTag& t : kExifTags) {
            if (t.tag != tag || count == 0 ||
                std::any_of(m.exif.begin(), m.exif.end(), [&](const auto& e) { return e.first == t.name; }))
                continue;
            const uint32_t den = type == 5 || type == 10 ? u32(at + 4) : 1;
            if (den == 0 || (type != 3 && type != 4 && type != 5 && type != 10)) continue;
            const double v = type == 10 ? double(int32_t(u32(at))) / double(int32_t(den))
                                        : double(type == 3 ? u16(at) : u32(at)) / den;
            // A count (ISO, the program) is written back as a SHORT.
            if (t.type != 3 || (v >= 0 && v <= 65535)) m.exif.emplace_back(t.name, v);
        }
    });
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};
[[noreturn]] void JpegFail(j_common_ptr info) {
    auto* e = reinterpret_cast<JpegError*>(info->err);
    info->err->format_message(info, e->message);
    std::longjmp(e->jump, 1);
}
// A damaged stream's warnings (a corrupt entropy segment, data cut short) are failures too.
void JpegWarn(j_common_ptr info, int level) {
    if (level < 0) JpegFail(info);
}

// A checking decoder: a JPEG stream entropy-decoded scan by scan, no pixel formed. Multi-scan files
// (progressive, arithmetic, several scans) would need coefficient arrays of the whole picture; here each
// holds only the few rows of blocks being decoded, so that what the header claims costs nothing before the
// data is known to hold it.
struct ScratchBlocks {
    JBLOCKARRAY rows;
    JDIMENSION blocksPerRow, maxAccess;
};
jvirt_barray_ptr ScratchRequest(j_common_ptr info, int pool, boolean, JDIMENSION blocksPerRow, JDIMENSION,
                                JDIMENSION maxAccess) {
    auto* a = static_cast<ScratchBlocks*>(info->mem->alloc_small(info, pool, sizeof(ScratchBlocks)));
    a->rows = info->mem->alloc_barray(info, pool, blocksPerRow, maxAccess);
    a->blocksPerRow = blocksPerRow, a->maxAccess = maxAccess;
    return reinterpret_cast<jvirt_barray_ptr>(a);
}
void ScratchRealize(j_common_ptr) {}
JBLOCKARRAY ScratchAccess(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION, JDIMENSION rows, boolean) {
    auto* a = reinterpret_cast<ScratchBlocks*>(array);
    if (rows > a->maxAccess) ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
    for (JDIMENSION r = 0; r < rows; ++r) std::memset(a->rows[r], 0, a->blocksPerRow * sizeof(JBLOCK));
    return a->rows;
}

struct JpegCheck {
    jpeg_decompress_struct info{};
    JpegError error{};
    bool created = false;
    // A progressive scan refining AC coefficients is parsed by the coefficients earlier scans left, which
    // the check does not keep: its warnings say nothing of the file.
    bool refining = false;
    ~JpegCheck() {
        if (created) jpeg_destroy_decompress(&info);
    }
};
void JpegCheckWarn(j_common_ptr info, int level) {
    if (level < 0 && !static_cast<JpegCheck*>(info->client_data)->refining) JpegFail(info);
}
bool RefinesAc(const jpeg_decompress_struct& info) {
    return info.progressive_mode && info.Ss > 0 && info.Ah > 0;
}

// Decodes a JPEG stream (`file`, or `bytes` after the tables-only stream `tables` when there are any) whose
// frame must be `width` x at least `height` (0: any). False with the library's message.
bool RunJpegCheck(JpegCheck& k, FILE* file, const unsigned char* tables, size_t tableBytes,
                  const unsigned char* bytes, size_t count, uint32_t width, uint32_t height) {
    k.info.err = jpeg_std_error(&k.error.mgr);
    k.error.mgr.error_exit = JpegFail;
    k.error.mgr.emit_message = JpegCheckWarn;
    k.info.client_data = &k;
    if (setjmp(k.error.jump)) return false;
    jpeg_create_decompress(&k.info);
    k.created = true;
    k.info.mem->request_virt_barray = ScratchRequest;
    k.info.mem->realize_virt_arrays = ScratchRealize;
    k.info.mem->access_virt_barray = ScratchAccess;
    if (tables != nullptr) {
        jpeg_mem_src(&k.info, tables, static_cast<unsigned long>(tableBytes));
        jpeg_read_header(&k.info, FALSE);
    }
    if (file != nullptr)
        jpeg_stdio_src(&k.info, file);
    else
        jpeg_mem_src(&k.info, bytes, static_cast<unsigned long>(count));
    jpeg_read_header(&k.info, TRUE);
    if (width > 0 && (k.info.image_width != width || k.info.image_height < height)) {
        std::snprintf(k.error.message, sizeof k.error.message,
                      "a JPEG block of %u x %u where %u x %u belongs", unsigned(k.info.image_width),
                      unsigned(k.info.image_height), unsigned(width), unsigned(height));
        return false;
    }
    k.info.buffered_image = TRUE;
    k.refining = RefinesAc(k.info);
    jpeg_start_decompress(&k.info);
    for (;;) {
        const int step = jpeg_consume_input(&k.info);
        if (step == JPEG_REACHED_EOI) return true;
        if (step == JPEG_SUSPENDED) ERREXIT(&k.info, JERR_INPUT_EOF);
        if (step == JPEG_REACHED_SOS) k.refining = RefinesAc(k.info);
    }
}
bool JpegChecks(FILE* file, const unsigned char* tables, size_t tableBytes, const unsigned char* bytes,
                size_t count, uint32_t width, uint32_t height, std::string& why) {
    JpegCheck k;
    if (RunJpegCheck(k, file, tables, tableBytes, bytes, count, width, height)) return true;
    why = k.error.message;
    return false;
}

class JpegReader final : public Reader {
  public:
    fs::path path;
    FILE* file = nullptr;
    jpeg_decompress_struct info{};
    JpegError error{};
    bool created = false;
    std::vector<unsigned char> rows;
    ~JpegReader() override {
        if (created) jpeg_destroy_decompress(&info);
        if (file != nullptr) std::fclose(file);
    }
    // No C++ object lives in these frames, which the library's errors jump out of.
    bool Header() {
        info.err = jpeg_std_error(&error.mgr);
        error.mgr.error_exit = JpegFail;
        error.mgr.emit_message = JpegWarn;
        if (setjmp(error.jump)) return false;
        jpeg_create_decompress(&info);
        created = true;
        jpeg_stdio_src(&info, file);
        jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
        jpeg_save_markers(&info, JPEG_APP0 + 2, 0xffff);
        jpeg_read_header(&info, TRUE);
        if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK)
            info.out_color_space = JCS_CMYK;
        else
            info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        JOCTET* profile = nullptr;
        unsigned int bytes = 0;
        if (jpeg_read_icc_profile(&info, &profile, &bytes) && profile != nullptr) {
            layout.icc.assign(profile, profile + bytes);
            std::free(profile);
        }
        return true;
    }
    bool Start() {
        if (setjmp(error.jump)) return false;
        jpeg_start_decompress(&info);
        return true;
    }
    bool Rows(int count) {
        if (setjmp(error.jump)) return false;
        const size_t rowBytes = size_t(info.output_width) * info.output_components;
        for (int y = 0; y < count;) {
            JSAMPROW row = rows.data() + size_t(y) * rowBytes;
            y += int(jpeg_read_scanlines(&info, &row, 1));
        }
        if (info.output_scanline == info.output_height) jpeg_finish_decompress(&info);
        return true;
    }
    bool Read(int y0, int y1, Want want, void* out, std::string& why) override {
        if (y0 == 0 && !Start()) {
            // The whole picture's coefficients (multi-scan files) beyond the memory it may take.
            if (error.mgr.msg_code == JERR_NO_BACKING_STORE || error.mgr.msg_code == JERR_OUT_OF_MEMORY)
                throw std::bad_alloc();
            why = error.message;
            return false;
        }
        rows.resize(size_t(y1 - y0) * layout.width * layout.channels);
        if (!Rows(y1 - y0)) {
            why = error.message;
            return false;
        }
        ConvertInteger(rows.data(), rows.size(), want, out);
        return true;
    }
    bool Check(std::string& why) override {
        FILE* own = std::fopen(path.c_str(), "rb");
        if (own == nullptr) {
            why = "it cannot be opened again";
            return false;
        }
        const bool ok = JpegChecks(own, nullptr, 0, nullptr, 0, 0, 0, why);
        std::fclose(own);
        return ok;
    }
    void LimitMemory(uint64_t bytes) override {
        info.mem->max_memory_to_use = long(std::min<uint64_t>(std::max<uint64_t>(bytes, 1), LONG_MAX));
    }
};

bool OpenJpeg(const fs::path& path, JpegReader& r, std::string& why) {
    r.path = path;
    r.file = std::fopen(path.c_str(), "rb");
    if (r.file == nullptr || !r.Header()) {
        why = r.error.message[0] != 0 ? r.error.message : "not a readable JPEG file";
        return false;
    }
    if (r.info.out_color_space == JCS_CMYK) {
        why = "CMYK JPEG files are not supported; save it as RGB";
        return false;
    }
    Layout& l = r.layout;
    l.width = int(r.info.image_width), l.height = int(r.info.image_height);
    l.channels = r.info.out_color_space == JCS_GRAYSCALE ? 1 : 3;
    l.names = l.channels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
    l.type = Sample::kU8;
    l.sampleType = "uint8";
    l.formatName = "jpeg";
    l.compression = "jpeg";
    l.huffmanBlocks = !r.info.progressive_mode && !r.info.arith_code;
    if (r.info.progressive_mode && !r.info.arith_code) {
        l.leastBlocks = std::numeric_limits<uint64_t>::max();
        for (int c = 0; c < r.info.num_components; ++c)
            l.leastBlocks = std::min(l.leastBlocks, uint64_t(r.info.comp_info[c].width_in_blocks) *
                                                        r.info.comp_info[c].height_in_blocks);
    }
    for (jpeg_saved_marker_ptr k = r.info.marker_list; k != nullptr; k = k->next)
        if (k->marker == JPEG_APP0 + 1) ReadExifBlock(k->data, k->data_length, *l.metadata);
    return true;
}

// Why a PNG or TIFF file is cut short (empty: it is not, or it is of another kind): a cut after the pixels
// decoded first (PNG's later chunks, a JPEG-compressed TIFF strip) would go unseen, so the file's own
// tables say where its parts end.
std::string CutShort(const std::vector<unsigned char>& head, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const uint64_t fileBytes = fs::file_size(path, ec);
    if (ec || head.size() < 8) return {};
    const auto readAt = [&](uint64_t at, unsigned char* bytes, size_t n) {
        in.clear();
        in.seekg(std::streamoff(at));
        return bool(in.read(reinterpret_cast<char*>(bytes), std::streamsize(n)));
    };
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    if (std::equal(head.begin(), head.begin() + 8, kPng)) {
        for (uint64_t at = 8; at + 12 <= fileBytes;) {
            unsigned char chunk[8];
            if (!readAt(at, chunk, 8)) break;
            const uint64_t length =
                uint64_t(chunk[0]) << 24 | uint64_t(chunk[1]) << 16 | chunk[2] << 8 | chunk[3];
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
    const uint64_t ifd = number(head.data() + 4, 4);
    unsigned char countBytes[2];
    if (!readAt(ifd, countBytes, 2)) return "its first directory of tags is cut off";
    const uint64_t entries = number(countBytes, 2);
    if (ifd + 2 + 12 * entries > fileBytes) return "its first directory of tags is cut off";
    std::vector<uint64_t> offsets, counts;
    for (uint64_t e = 0; e < entries; ++e) {
        unsigned char entry[12];
        if (!readAt(ifd + 2 + 12 * e, entry, 12)) return "its first directory of tags is cut off";
        const uint64_t tag = number(entry, 2), type = number(entry + 2, 2), n = number(entry + 4, 4);
        std::vector<uint64_t>* list = tag == 273 || tag == 324   ? &offsets
                                      : tag == 279 || tag == 325 ? &counts
                                                                 : nullptr;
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

// OpenEXR headers give each attribute's size, and the library allocates what they claim before reading:
// a header whose attributes do not fit in the file is damaged, found before the library sees it.
bool ExrHeaderFits(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const uint64_t fileBytes = fs::file_size(path, ec);
    unsigned char start[8];
    if (!in.read(reinterpret_cast<char*>(start), 8)) return true;  // too short: the library says so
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
        if (name.empty()) return true;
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
        if (!multipart || in.peek() == 0) return true;
    }
    return false;
}

// The bytes of the file's samples unpacked.
uint64_t RawBytes(const Layout& l) {
    const uint64_t sampleBytes = l.type == Sample::kU8    ? 1
                                 : l.type == Sample::kU16 ? 2
                                                          : (l.sampleType == "half" ? 2 : 4);
    return uint64_t(l.width) * uint64_t(l.height) * sampleBytes * uint64_t(l.channels);
}

// The fewest bytes a file of this kind can hold for its claimed size (0: unknown): the raw samples over
// the most its compression packs into one byte (deflate 1032, LZW about 2048, PackBits and run lengths 64,
// B44 16), and the tables of its blocks.
uint64_t MinimumFileBytes(const Layout& l) {
    const uint64_t width = uint64_t(l.width), height = uint64_t(l.height), pixels = width * height;
    const uint64_t pixelBytes = pixels > 0 ? RawBytes(l) / pixels : 0;
    const auto ratio = [](const std::string& m) -> uint64_t {
        if (m.empty() || m == "none") return 1;
        if (m == "packbits" || m == "rle") return 64;
        if (m == "zip" || m == "zips" || m == "pxr24") return 1032;
        if (m == "lzw") return 2048;
        if (m == "b44" || m == "b44a") return 16;
        return 0;  // no bound known (PIZ's Huffman codes, DWA, JPEG)
    };
    if (l.formatName == "pfm" || l.formatName == "pnm") return pixels * pixelBytes;
    if (l.formatName == "png") return height * (1 + width * pixelBytes) / 1032;
    // Each block of the first component takes a DC code and an end-of-block code of at least a bit each. A
    // progressive file's first scan codes the DCs of one component or more, a code of at least a bit for
    // each block (any other first scan is damage); arithmetic coding can pack runs of blocks tighter.
    if (l.formatName == "jpeg")
        return l.huffmanBlocks ? ((width + 7) / 8) * ((height + 7) / 8) / 4 : l.leastBlocks / 8;
    // Radiance HDR: a run-length row takes 2 bytes for at most 127 samples of each component; any other row
    // at least one 4-byte pixel or repeat code.
    if (l.formatName == "hdr")
        return l.runLengthRows ? height * (4 + 4 * 2 * ((width + 126) / 127)) : height * 4;
    if (l.formatName == "tiff") {
        const uint64_t r = ratio(l.compression);
        return r > 0 ? height * width * pixelBytes / r : 0;
    }
    if (l.formatName == "openexr") {
        const std::string& m = l.compression;
        uint64_t blocks = 0;
        if (l.blockRows > 0 && l.blockRows != 256) {
            blocks = (height + uint64_t(l.blockRows) - 1) / uint64_t(l.blockRows);
        } else {
            const uint64_t rows = m == "none" || m == "rle" || m == "zips"                 ? 1
                                  : m == "zip" || m == "pxr24"                             ? 16
                                  : m == "piz" || m == "b44" || m == "b44a" || m == "dwaa" ? 32
                                                                                           : 256;
            blocks = (height + rows - 1) / rows;
        }
        const uint64_t r = ratio(m);
        return std::max(blocks * 16, r > 0 ? pixels * pixelBytes / r : 0);
    }
    return 0;
}

// Compressions that pack long runs into a few bits (PIZ's and DWA's codes, JPEG's) have no bound from the
// file's size: a file claiming more than this many bytes of samples per byte it holds is decoded once into
// small buffers before the document is allocated. Photos pack far less (PIZ 2 to 3 times, JPEG 5 to 30,
// DWA's lossy float photos up to some 64) and never take that pass.
uint64_t CheckedPacking(const Layout& l) {
    return l.compression == "dwaa" || l.compression == "dwab" ? 256 : 64;
}

// False with the message when a file whose claim its size cannot bound does not hold that claim.
bool PassesCheck(const fs::path& path, Reader& reader, const detail::ClaimedImage& claim,
                 std::string& error) {
    if (RawBytes(reader.layout) <= CheckedPacking(reader.layout) * claim.fileBytes) return true;
    std::string why;
    bool ok = false;
    try {
        ok = reader.Check(why);
    } catch (const std::bad_alloc&) {
        why = "not enough memory to check it";
    }
    if (ok) return true;
    error = "cannot read " + Quoted(path) + ": the file is truncated or damaged: its header claims " +
            std::to_string(claim.width) + " x " + std::to_string(claim.height) +
            " pixels, which its data does not hold (" + why + ")";
    return false;
}

// Opens any file this build reads, by its content. False with why; `known` false when the content is no
// format read here.
std::unique_ptr<Reader> OpenReader(const fs::path& path, std::string& why, bool& known) {
    known = true;
    std::vector<unsigned char> head(16, 0);
    {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
        head.resize(size_t(in.gcount()));
    }
    const auto starts = [&](const char* magic, size_t n) {
        return head.size() >= n && std::memcmp(head.data(), magic, n) == 0;
    };
    if (starts("\x76\x2f\x31\x01", 4)) {
        if (!ExrHeaderFits(path)) {
            why = "its OpenEXR header claims more than the file holds";
            return nullptr;
        }
        auto r = std::make_unique<ExrReader>();
        if (!OpenExr(path, *r, why)) return nullptr;
        return r;
    }
    if (starts("\x89PNG\r\n\x1a\n", 8) || starts("II*\0", 4) || starts("MM\0*", 4)) {
        if (const std::string cut = CutShort(head, path); !cut.empty()) {
            why = cut;
            return nullptr;
        }
    }
    if (starts("\x89PNG\r\n\x1a\n", 8)) {
        auto r = std::make_unique<PngReader>();
        r->file = std::fopen(path.c_str(), "rb");
        r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->error, PngFail, PngWarn);
        r->info = r->png != nullptr ? png_create_info_struct(r->png) : nullptr;
        if (r->file == nullptr || r->info == nullptr || !PngHeader(*r)) {
            why = r->error.message.empty() ? "not a readable PNG file" : r->error.message;
            return nullptr;
        }
        return r;
    }
    if (starts("II*\0", 4) || starts("MM\0*", 4)) {
        auto r = std::make_unique<TiffReader>();
        if (!OpenTiff(path, *r, why)) return nullptr;
        return r;
    }
    if (starts("\xff\xd8\xff", 3)) {
        auto r = std::make_unique<JpegReader>();
        if (!OpenJpeg(path, *r, why)) return nullptr;
        return r;
    }
    const bool pfm = starts("PF", 2) || starts("Pf", 2), hdr = starts("#?", 2),
               pnm = starts("P5", 2) || starts("P6", 2);
    if (!pfm && !hdr && !pnm) {
        known = false;
        return nullptr;
    }
    auto r = std::make_unique<MemoryReader>();
    std::vector<unsigned char> bytes;
    if (!ReadWhole(path, bytes, why, uint64_t(1) << 20)) return nullptr;
    Layout& l = r->layout;
    if (pnm) {
        if (!OpenNetpbm(bytes, *r, true, why)) return nullptr;
        l.names = l.channels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
        return r;
    }
    detail::FloatFile f;
    size_t pixelsAt = 0;
    if (pfm ? !detail::ReadPfm(bytes, f, why, true) : !detail::ReadHdr(bytes, f, why, true, &pixelsAt))
        return nullptr;
    l.width = f.width, l.height = f.height, l.channels = f.channels;
    l.type = Sample::kFloat;
    l.sampleType = "float";
    l.formatName = pfm ? "pfm" : "hdr";
    l.names = f.channels == 1 ? std::vector<std::string>{"Y"} : std::vector<std::string>{"R", "G", "B"};
    l.colourSpace = "Linear";
    l.runLengthRows = !pfm && f.width >= 8 && f.width <= 32767 && pixelsAt + 4 <= bytes.size() &&
                      bytes[pixelsAt] == 2 && bytes[pixelsAt + 1] == 2;
    return r;
}

// The pixels of a whole-file format, decoded once the claimed size has been accepted.
bool DecodeWholeFile(const fs::path& path, MemoryReader& r, std::string& why) {
    if (r.layout.formatName != "pfm" && r.layout.formatName != "hdr") {
        std::vector<unsigned char> bytes;
        return ReadWhole(path, bytes, why) && OpenNetpbm(bytes, r, false, why);
    }
    std::vector<unsigned char> bytes;
    if (!ReadWhole(path, bytes, why)) return false;
    detail::FloatFile f;
    if (r.layout.formatName == "pfm" ? !detail::ReadPfm(bytes, f, why) : !detail::ReadHdr(bytes, f, why))
        return false;
    r.f = std::move(f.samples);
    return true;
}

int gLibraryThreads = 0;

// A thread that cannot start (an address-space limit) is a shortage of memory the user can act on.
const char* const kNoThreads = "not enough memory to start its threads; use --threads 1 or allow more memory";

// OpenEXR's pool, sized to the threads asked for when a file is first read or written.
void StartExrThreads() {
    const int n =
        gLibraryThreads > 0 ? gLibraryThreads : int(std::max(1u, std::thread::hardware_concurrency()));
    if (Imf::globalThreadCount() != n) Imf::setGlobalThreadCount(n);
}

// All of a float document's samples from a reader that puts them in place: a grayscale file's luminance in
// the first plane, copied to the other two, its further channels after them; associated colour divided by
// the alpha of channel `divideBy` (-1: none).
bool ReadFloatsInPlace(Reader& reader, host_core::Document& doc, bool gray, int divideBy, std::string& why) {
    const Layout& l = reader.layout;
    std::vector<size_t> at(size_t(l.channels));
    for (size_t c = 0; c < at.size(); ++c) at[c] = gray && c > 0 ? c + 2 : c;
    if (!reader.ReadFloats(0, l.height, doc.Samples32(), size_t(doc.planes()), at, why)) return false;
    if (!gray && divideBy < 0) return true;
    float* samples = doc.Samples32();
    const size_t planes = size_t(doc.planes());
    detail::ForEachRange(size_t(l.width) * size_t(l.height), [&](size_t first, size_t end) {
        float* px = samples + first * planes;
        if (divideBy >= 0)
            UnassociateAlpha(px, end - first, int(planes), gray ? 1 : 3, int(at[size_t(divideBy)]));
        if (gray)
            for (size_t i = first; i < end; ++i, px += planes) px[1] = px[2] = px[0];
    });
    return true;
}

}  // namespace

void detail::SetLibraryThreads(int threads) {
    gLibraryThreads = threads > 0 ? threads : 0;
}

bool detail::ReadsBack(fileio::AtomicFile& file, const std::string& /*extension*/, int width, int height,
                       int channels, std::string& why) {
    std::string reason;
    bool known = true;
    std::unique_ptr<Reader> r;
    try {
        r = OpenReader(file.temporaryPath(), reason, known);
    } catch (const std::exception& e) {
        reason = e.what();
    }
    if (!r) {
        why = "the file written does not read back (" +
              (reason.empty() ? std::string("unknown format") : reason) + "); nothing was written";
        return false;
    }
    return detail::SameLayout(r->layout.width, r->layout.height, r->layout.channels, width, height, channels,
                              why);
}

bool ReadImage(const fs::path& path, DepthRequest depth, LoadedImage& image, std::string& error,
               int64_t memoryLimit, AlphaRequest alpha) {
    if (!detail::CheckReadable(path, error)) return false;
    std::string why;
    bool known = true;
    std::unique_ptr<Reader> reader;
    try {
        StartExrThreads();
        reader = OpenReader(path, why, known);
    } catch (const std::system_error&) {
        error = "cannot read " + Quoted(path) + ": " + kNoThreads;
        return false;
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!reader) {
        static const char* const kKnown[][2] = {
            {".exr", "OpenEXR"}, {".hdr", "Radiance HDR"}, {".pfm", "PFM"}, {".tif", "TIFF"},
            {".tiff", "TIFF"},   {".png", "PNG"},          {".ppm", "PPM"}, {".pgm", "PGM"}};
        const std::string ext = Lower(path.extension().string());
        if (why == "no colour channels") {
            error = "cannot read " + Quoted(path) +
                    ": it has no colour channels (R, G, B or Y); add them or choose another part of the file";
            return false;
        }
        if (why == "deep") {
            error = "cannot read " + Quoted(path) +
                    ": deep and volume images are not supported; flatten it first";
            return false;
        }
        if (!known) {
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
        error = "cannot read " + Quoted(path) + ": the file is damaged or truncated (" + why + ")";
        return false;
    }
    Layout& format = reader->layout;
    image.images = format.images;
    const int channels = format.channels;
    const bool gray = format.names.size() > 0 && format.names[0] == "Y";
    const int extra = gray ? channels - 1 : channels - 3;
    const int planes = 3 + extra;
    if (channels < 1 || planes > 32767 || format.width <= 0 || format.height <= 0 ||
        int64_t(format.width) * format.height > std::numeric_limits<int32_t>::max() / planes) {
        error = "cannot read " + Quoted(path) + ": unsupported size " + std::to_string(format.width) + " x " +
                std::to_string(format.height) + " with " + std::to_string(channels) + " channel(s)";
        return false;
    }
    const bool isFloat = format.type == Sample::kFloat, is16 = format.type == Sample::kU16,
               is8 = format.type == Sample::kU8;
    int docDepth = 32;
    if (depth == DepthRequest::k16)
        docDepth = 16;
    else if (depth == DepthRequest::k32)
        docDepth = 32;
    else if (is16)
        docDepth = 16;
    else if (is8)
        docDepth = 8;
    image.promoted = (docDepth == 16 && !is16) || (docDepth == 32 && !isFloat && depth == DepthRequest::k32);
    image.grayscale = gray;
    image.file.width = format.width;
    image.file.height = format.height;
    image.file.channels = channels;
    image.file.sampleType = format.sampleType;
    image.file.metadata = format.metadata;
    image.formatName = format.formatName;
    image.file.chromaticities = format.chromaticities;
    image.file.iccProfile = format.icc;
    image.file.colourSpace = format.colourSpace;
    image.latLong = format.latLong;
    image.file.planeNames = {"R", "G", "B"};
    for (int c = gray ? 1 : 3; c < channels; ++c) image.file.planeNames.push_back(format.names[size_t(c)]);
    const int alphaChannel = format.alphaChannel;
    const int alphaPlane = alphaChannel < 0 ? -1 : gray ? (alphaChannel == 1 ? 3 : -1) : alphaChannel;
    image.file.alphaPlane = alphaPlane >= 3 && alphaPlane < planes ? alphaPlane : -1;
    image.file.colourAlpha = detail::ColourAlphaOf(image.file.alphaPlane >= 0, format.associated, alpha);

    const size_t pixels = size_t(format.width) * size_t(format.height);
    detail::ClaimedImage claim{format.width, format.height, planes, docDepth, 0, format.formatName};
    {
        std::error_code ec;
        claim.fileBytes = fs::file_size(path, ec);
    }
    claim.minimumFileBytes = MinimumFileBytes(format);
    if (!detail::CheckClaimedSize(path, claim, memoryLimit, error)) return false;
    if (!PassesCheck(path, *reader, claim, error)) return false;
    const uint64_t documentBytes = uint64_t(pixels) * uint64_t(planes) * uint64_t(docDepth / 8);
    const uint64_t budget = memoryLimit > 0 ? uint64_t(memoryLimit) : detail::UsableMemory();
    if (budget > 0) reader->LimitMemory(budget > documentBytes ? budget - documentBytes : 0);
    if (auto* whole = dynamic_cast<MemoryReader*>(reader.get()); whole != nullptr) {
        std::string decodeWhy;
        bool ok = false;
        try {
            ok = DecodeWholeFile(path, *whole, decodeWhy);
        } catch (const std::bad_alloc&) {
            decodeWhy = "not enough memory";
        }
        if (!ok) {
            error = "cannot read the pixels of " + Quoted(path) + ": " + decodeWhy +
                    " (the file is damaged or truncated)";
            return false;
        }
    }

    try {
        image.document = host_core::Document(format.width, format.height, planes, docDepth,
                                             host_core::ModeForPlanes(3, docDepth));
    } catch (const std::exception&) {
        error = "cannot read " + Quoted(path) + ": not enough memory for a " + std::to_string(format.width) +
                " x " + std::to_string(format.height) + " image";
        return false;
    }
    host_core::Document& doc = image.document;

    auto spread = [&](const auto* fileSamples, size_t first, size_t count, auto* docSamples, auto convert) {
        for (size_t i = 0; i < count; ++i) {
            const auto* src = fileSamples + i * channels;
            auto* dst = docSamples + (first + i) * planes;
            if (gray) {
                dst[0] = dst[1] = dst[2] = convert(src[0]);
                for (int c = 1; c < channels; ++c) dst[2 + c] = convert(src[c]);
            } else {
                for (int c = 0; c < channels; ++c) dst[c] = convert(src[c]);
            }
        }
    };

    const bool divide = image.file.colourAlpha == ColourAlpha::kAssociated && docDepth != 8;
    std::shared_ptr<std::vector<uint16_t>> alpha16;
    if (docDepth == 16 && is16 && image.file.alphaPlane >= 0) {
        alpha16 = std::make_shared<std::vector<uint16_t>>(pixels);
        image.file.fileAlpha16 = alpha16;
    }
    const bool floatTo16 = docDepth == 16 && isFloat;
    const Want want = docDepth == 32 || divide || floatTo16 ? Want::kFloat
                      : docDepth == 16                      ? Want::k16
                                                            : Want::k8;
    const size_t rowSamples = size_t(format.width) * channels;
    const size_t rowBytes = std::max<size_t>(1, rowSamples * WantBytes(want));
    const int unit = std::max(1, format.blockRows);
    const int units = (format.height + unit - 1) / unit;
    const int bandRows = std::min(
        format.height, std::min(units, std::max(1, int((size_t(32) << 20) / rowBytes / unit))) * unit);
    bool ok = true, noMemory = false;
    uint64_t clipped = 0;
    // A float document whose reader can fill it needs no band between the file and it.
    const bool inPlace = docDepth == 32 && reader->ReadsFloatsInPlace();
    try {
        if (inPlace) ok = ReadFloatsInPlace(*reader, doc, gray, divide ? alphaChannel : -1, why);
        std::vector<unsigned char> band(inPlace ? 0 : size_t(bandRows) * rowBytes);
        std::vector<uint16_t> converted(floatTo16 && !divide ? size_t(bandRows) * rowSamples : 0);
        for (int y0 = 0; ok && !inPlace && y0 < format.height; y0 += bandRows) {
            const int y1 = std::min(format.height, y0 + bandRows);
            ok = reader->Read(y0, y1, want, band.data(), why);
            if (!ok) break;
            const size_t first = size_t(y0) * format.width, count = size_t(y1 - y0) * format.width;
            if (want == Want::kFloat) {
                float* f = reinterpret_cast<float*>(band.data());
                if (alpha16)
                    for (size_t i = 0; i < count; ++i)
                        (*alpha16)[first + i] =
                            static_cast<uint16_t>(f[i * channels + alphaChannel] * 65535.0f + 0.5f);
                if (divide) UnassociateAlpha(f, count, channels, gray ? 1 : 3, alphaChannel);
                if (floatTo16)
                    for (size_t i = 0; i < count * channels; ++i) clipped += f[i] > 1.0f;
                if (docDepth == 32) {
                    spread(f, first, count, doc.Samples32(), [](float v) { return v; });
                } else if (divide) {
                    spread(f, first, count, doc.Samples16(), [](float v) {
                        const double u = v > 0.0f ? (v < 1.0f ? double(v) : 1.0) : 0.0;
                        return FileToDocument16(static_cast<uint32_t>(u * 65535.0 + 0.5));
                    });
                } else {
                    ConvertFloat(f, count * channels, Want::k16, converted.data());
                    spread(converted.data(), first, count, doc.Samples16(),
                           [](uint16_t v) { return FileToDocument16(v); });
                }
            } else if (want == Want::k16) {
                const auto* s = reinterpret_cast<const uint16_t*>(band.data());
                if (alpha16)
                    for (size_t i = 0; i < count; ++i) (*alpha16)[first + i] = s[i * channels + alphaChannel];
                spread(s, first, count, doc.Samples16(), [](uint16_t v) { return FileToDocument16(v); });
            } else {
                spread(band.data(), first, count, doc.Samples8(), [](uint8_t v) { return v; });
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false, noMemory = true;
        why = "not enough memory; free memory or use --threads 1";
    } catch (const std::system_error&) {
        ok = false, noMemory = true;
        why = kNoThreads;
    }
    if (floatTo16) image.clippedAboveOne = double(clipped) / (double(pixels) * channels);
    if (!ok) {
        error = "cannot read the pixels of " + Quoted(path) + ": " + why +
                (noMemory ? "" : " (the file is damaged or truncated)");
        image.document = host_core::Document();
        return false;
    }
    if (docDepth == 32 && !isFloat) {
        const TransferCurve curve = TransferCurve::Of(image.file.iccProfile, image.file.colourSpace);
        DecodeColourToLinear(doc, curve);
        image.decodedFrom = curve.name();
    }
    return true;
}

namespace {

// ---- Writing ----

// The description a written file gets: the source's, then what says how its samples are encoded and the
// settings note.
struct Described {
    Metadata m;
    std::string description;
};

// What the source says of itself, as the written file carries it (nothing when metadata is not carried).
Described DescribeOutput(const OutputFormat& format, const FileDescription& source,
                         const host_core::Document& doc) {
    Described d;
    if (format.carryMetadata && source.metadata) d.m = *static_cast<const Metadata*>(source.metadata.get());
    d.description = d.m.description;
    const auto add = [&](const std::string& note) {
        d.description = d.description.empty() ? note : d.description + " " + note;
    };
    if (format.kind == OutputKind::kFloat && doc.depth() != 32) {
        const std::string kept = Lower(source.colourSpace) == "linear" ? "" : source.colourSpace;
        add("Values are the display-encoded samples of a 16-bit image (" +
            (kept.empty() ? std::string("gamma 2.2") : kept) + ") / 32768, not linear light.");
    }
    if (!format.settingsNote.empty()) add(format.settingsNote);
    return d;
}

// Attributes of an OpenEXR header that describe its encoding or layout, set anew for each file written.
bool IsExrLayoutAttribute(const std::string& name) {
    static const char* const kNames[] = {"channels",
                                         "compression",
                                         "dataWindow",
                                         "displayWindow",
                                         "lineOrder",
                                         "pixelAspectRatio",
                                         "screenWindowCenter",
                                         "screenWindowWidth",
                                         "tiles",
                                         "type",
                                         "name",
                                         "version",
                                         "chunkCount",
                                         "dwaCompressionLevel",
                                         "comments",
                                         "owner",
                                         "capDate",
                                         "xDensity",
                                         "chromaticities",
                                         "software",
                                         "view",
                                         "multiView"};
    for (const char* n : kNames)
        if (name == n) return true;
    return false;
}

Imf::Compression ExrCompression(const std::string& method) {
    static const std::pair<const char*, Imf::Compression> kMethods[] = {
        {"none", Imf::NO_COMPRESSION},  {"rle", Imf::RLE_COMPRESSION},   {"zips", Imf::ZIPS_COMPRESSION},
        {"zip", Imf::ZIP_COMPRESSION},  {"piz", Imf::PIZ_COMPRESSION},   {"pxr24", Imf::PXR24_COMPRESSION},
        {"b44", Imf::B44_COMPRESSION},  {"b44a", Imf::B44A_COMPRESSION}, {"dwaa", Imf::DWAA_COMPRESSION},
        {"dwab", Imf::DWAB_COMPRESSION}};
    for (const auto& m : kMethods)
        if (method == m.first) return m.second;
    return Imf::ZIP_COMPRESSION;
}

// The bands a file is converted and handed over in, with progress and Ctrl-C between them.
template <typename WriteBand>
bool InBands(const host_core::Document& doc, int bandRows, const std::atomic<bool>* cancel, bool& cancelled,
             const WriteProgress& progress, WriteBand write) {
    for (int y = 0; y < doc.height(); y += bandRows) {
        if (cancel != nullptr && cancel->load()) {
            cancelled = true;
            return false;
        }
        const int end = std::min(doc.height(), y + bandRows);
        if (!write(y, end)) return false;
        if (progress) progress(double(end) / doc.height());
    }
    return true;
}

bool WriteExr(fileio::AtomicFile& file, const OutputFormat& format, const host_core::Document& doc,
              const ChannelPlan& plan, const FileDescription& source, const Described& d,
              const std::atomic<bool>* cancel, bool& cancelled, const WriteProgress& progress,
              std::string& why) {
    const int channels = int(plan.planes.size());
    Imf::Header h(doc.width(), doc.height());
    if (d.m.exr)
        for (auto a = d.m.exr->begin(); a != d.m.exr->end(); ++a)
            if (!IsExrLayoutAttribute(a.name())) h.insert(a.name(), a.attribute());
    h.compression() = ExrCompression(format.method);
    const Imf::PixelType type = format.bits == 16 ? Imf::HALF : Imf::FLOAT;
    for (const std::string& n : plan.names) h.channels().insert(n, Imf::Channel(type));
    if (!d.description.empty()) Imf::addComments(h, d.description);
    if (!d.m.copyright.empty()) Imf::addOwner(h, d.m.copyright);
    if (!d.m.dateTime.empty()) Imf::addCapDate(h, d.m.dateTime);
    if (d.m.xResolution > 0 && d.m.resolutionUnit != "none")
        Imf::addXDensity(h, d.m.resolutionUnit == "cm" ? d.m.xResolution * 2.54f : d.m.xResolution);
    for (const auto& [name, value] : d.m.exif)
        for (const ExifTag& t : kExifTags)
            if (name == t.name && t.exrName != nullptr)
                h.insert(t.exrName, Imf::FloatAttribute(float(value)));
    for (const auto& [name, value] : d.m.camera)
        h.insert(CameraTag(name).exrName, Imf::StringAttribute(value));
    if (source.chromaticities.size() == 8) {
        const auto& c = source.chromaticities;
        Imf::addChromaticities(h,
                               Imf::Chromaticities({c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}));
    }
    h.insert("software", Imf::StringAttribute("tonemap"));
    ExrOutput stream(file, file.temporaryPath().c_str());
    try {
        Imf::OutputFile out(stream, h, Imf::globalThreadCount());
        // A float document's planes go to the library as they are when nothing is converted: no copy, and
        // long bands whose blocks the library compresses on every thread. Otherwise a band holds enough
        // blocks for every thread, converted into buffers reused band after band.
        const bool direct = type == Imf::FLOAT && doc.depth() == 32 &&
                            plan.associate == ChannelPlan::Associate::kNowhere && plan.fileAlpha16 == nullptr;
        const size_t bytes = type == Imf::HALF ? 2 : 4;
        const auto insert = [&](Imf::FrameBuffer& frame, char* origin, size_t pixelBytes, size_t rowBytes,
                                auto channelAt) {
            for (int c = 0; c < channels; ++c)
                frame.insert(plan.names[size_t(c)],
                             Imf::Slice(type, origin + channelAt(c), pixelBytes, rowBytes));
        };
        if (direct) {
            Imf::FrameBuffer frame;
            const size_t planes = size_t(doc.planes());
            insert(frame, reinterpret_cast<char*>(const_cast<float*>(doc.Samples32())), planes * 4,
                   doc.rowBytes(), [&](int c) { return size_t(plan.planes[size_t(c)]) * 4; });
            out.setFrameBuffer(frame);
            return InBands(doc, std::max(256, detail::ImageThreads() * 32 * 4), cancel, cancelled, progress,
                           [&](int y, int end) {
                               out.writePixels(end - y);
                               return true;
                           });
        }
        std::vector<float> samples;
        std::vector<Imath::half> halves;
        return InBands(doc, std::clamp(detail::ImageThreads() * 32, 64, 512), cancel, cancelled, progress,
                       [&](int y, int end) {
                           FloatSamples(doc, plan, y, end, samples);
                           char* data = reinterpret_cast<char*>(samples.data());
                           if (type == Imf::HALF) {
                               // The library writes half channels from half samples only.
                               halves.resize(samples.size());
                               detail::ForEachRange(samples.size(), [&](size_t first, size_t last) {
                                   for (size_t i = first; i < last; ++i) halves[i] = Imath::half(samples[i]);
                               });
                               data = reinterpret_cast<char*>(halves.data());
                           }
                           Imf::FrameBuffer frame;
                           const size_t pixelBytes = size_t(channels) * bytes;
                           insert(frame, data - ptrdiff_t(y) * doc.width() * ptrdiff_t(pixelBytes),
                                  pixelBytes, size_t(doc.width()) * pixelBytes,
                                  [&](int c) { return size_t(c) * bytes; });
                           out.setFrameBuffer(frame);
                           out.writePixels(end - y);
                           return true;
                       });
    } catch (const std::system_error&) {
        why = kNoThreads;
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

// libpng's output into our file.
void PngPut(png_structp png, png_bytep data, size_t size) {
    auto* file = static_cast<fileio::AtomicFile*>(png_get_io_ptr(png));
    if (!file->Write(data, size)) png_error(png, "the file cannot be written");
}
void PngFlush(png_structp) {}

struct PngWriteState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngError error;
};

bool PngWriteHeader(PngWriteState& s, fileio::AtomicFile& file, int width, int height, int channels, int bits,
                    const std::vector<uint8_t>& profile, bool gamma, const Described& d,
                    const std::vector<png_text>& texts) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    png_set_write_fn(s.png, &file, PngPut, PngFlush);
    const int colour = channels == 1   ? PNG_COLOR_TYPE_GRAY
                       : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                       : channels == 3 ? PNG_COLOR_TYPE_RGB
                                       : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(s.png, s.info, png_uint_32(width), png_uint_32(height), bits, colour, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (gamma) png_set_gAMA_fixed(s.png, s.info, 45455);  // 100000 / 2.2
    if (!profile.empty())
        png_set_iCCP(s.png, s.info, "Embedded Profile", PNG_COMPRESSION_TYPE_BASE, profile.data(),
                     png_uint_32(profile.size()));
    if (d.m.xResolution > 0 && d.m.resolutionUnit != "none") {
        const double perMetre = d.m.resolutionUnit == "cm" ? 100.0 : 1.0 / 0.0254;
        png_set_pHYs(s.png, s.info, png_uint_32(std::lround(d.m.xResolution * perMetre)),
                     png_uint_32(std::lround(d.m.yResolution * perMetre)), PNG_RESOLUTION_METER);
    }
    if (!texts.empty()) png_set_text(s.png, s.info, texts.data(), int(texts.size()));
    png_write_info(s.png, s.info);
    return true;
}

bool PngWriteChunks(PngWriteState& s, const std::vector<std::vector<unsigned char>>& idat, bool end) {
    if (setjmp(png_jmpbuf(s.png))) return false;
    for (const std::vector<unsigned char>& data : idat)
        png_write_chunk(s.png, reinterpret_cast<png_const_bytep>("IDAT"), data.data(), data.size());
    if (end) png_write_chunk(s.png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

// A PNG's pixel data deflated on every thread. The rows, "up"-filtered, are cut into blocks of about 1 MiB
// whatever the thread count; each block is deflated on its own with the 32 KiB before it as its dictionary
// and ends on a byte boundary, so that the blocks in order are one zlib stream (one IDAT chunk each), the
// same bytes at every thread count.
class ParallelIdat {
  public:
    ParallelIdat(size_t rowBytes, int level)
        : rowBytes_(rowBytes),
          blockRows_(std::max<size_t>(1, (size_t(1) << 20) / (rowBytes + 1))),
          level_(level),
          previous_(rowBytes, 0) {}
    size_t blockRows() const { return blockRows_; }

    // `count` rows of file samples (a whole number of blocks unless `last`): their IDAT chunks' data.
    bool Add(const unsigned char* rows, size_t count, bool last,
             std::vector<std::vector<unsigned char>>& idat) {
        const size_t filteredRow = rowBytes_ + 1, blocks = (count + blockRows_ - 1) / blockRows_;
        filtered_.resize(count * filteredRow);
        idat.assign(blocks, {});
        std::vector<uLong> adlers(blocks);
        std::atomic<bool> ok{true};
        detail::ForEachIndex(blocks, [&](size_t b) {
            const size_t r0 = b * blockRows_, r1 = std::min(count, r0 + blockRows_);
            for (size_t r = r0; r < r1; ++r) {
                const unsigned char* row = rows + r * rowBytes_;
                const unsigned char* above = r == 0 ? previous_.data() : row - rowBytes_;
                unsigned char* out = &filtered_[r * filteredRow];
                out[0] = 2;  // "up"
                for (size_t i = 0; i < rowBytes_; ++i)
                    out[1 + i] = static_cast<unsigned char>(row[i] - above[i]);
            }
        });
        // Every block filtered first: a block's dictionary is the end of the one before.
        detail::ForEachIndex(blocks, [&](size_t b) {
            const size_t r0 = b * blockRows_, r1 = std::min(count, r0 + blockRows_);
            const unsigned char* in = &filtered_[r0 * filteredRow];
            const size_t bytes = (r1 - r0) * filteredRow;
            adlers[b] = adler32(1, in, uInt(bytes));
            // The 32 KiB of the stream before the block, from this call's rows and the tail of the last.
            const size_t before = r0 * filteredRow,
                         fromTail = before >= kWindow ? 0 : std::min(tail_.size(), kWindow - before);
            std::vector<unsigned char> dictionary(tail_.end() - ptrdiff_t(fromTail), tail_.end());
            dictionary.insert(dictionary.end(), in - std::min(before, kWindow), in);
            if (!Deflate(in, bytes, dictionary, last && b + 1 == blocks, idat[b])) ok = false;
        });
        if (!ok) return false;
        for (size_t b = 0; b < blocks; ++b) {
            const size_t r0 = b * blockRows_, bytes = (std::min(count, r0 + blockRows_) - r0) * filteredRow;
            adler_ = adler32_combine(adler_, adlers[b], z_off_t(bytes));
        }
        if (!started_ && !idat.empty()) {
            // The zlib header: deflate with a 32 KiB window, and the level's class.
            const unsigned char flags = level_ <= 1 ? 0x01 : level_ <= 5 ? 0x5e : level_ == 6 ? 0x9c : 0xda;
            idat.front().insert(idat.front().begin(), {0x78, flags});
            started_ = true;
        }
        if (last && !idat.empty())
            for (int shift = 24; shift >= 0; shift -= 8)
                idat.back().push_back(static_cast<unsigned char>(adler_ >> shift));
        const size_t keep = std::min(kWindow, filtered_.size());
        tail_.insert(tail_.end(), filtered_.end() - ptrdiff_t(keep), filtered_.end());
        if (tail_.size() > kWindow) tail_.erase(tail_.begin(), tail_.end() - ptrdiff_t(kWindow));
        if (count > 0) std::copy_n(rows + (count - 1) * rowBytes_, rowBytes_, previous_.begin());
        return true;
    }

  private:
    static constexpr size_t kWindow = 32768;

    bool Deflate(const unsigned char* in, size_t bytes, const std::vector<unsigned char>& dictionary,
                 bool final, std::vector<unsigned char>& out) const {
        z_stream z{};
        // libpng's choices for filtered rows: the filtered strategy, 8 of memory level.
        if (deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return false;
        bool ok = dictionary.empty() ||
                  deflateSetDictionary(&z, dictionary.data(), uInt(dictionary.size())) == Z_OK;
        out.resize(deflateBound(&z, uLong(bytes)) + 64);
        z.next_in = const_cast<unsigned char*>(in);
        z.avail_in = uInt(bytes);
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        const int done = ok ? deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
        ok = ok && z.avail_in == 0 && (final ? done == Z_STREAM_END : done == Z_OK);
        out.resize(out.size() - z.avail_out);
        deflateEnd(&z);
        return ok;
    }

    size_t rowBytes_, blockRows_;
    int level_;
    std::vector<unsigned char> previous_, tail_, filtered_;
    uLong adler_ = adler32(0, nullptr, 0);
    bool started_ = false;
};

bool WritePng(fileio::AtomicFile& file, const OutputFormat& format, const host_core::Document& doc,
              const ChannelPlan& plan, const FileDescription& source, const Described& d,
              const std::atomic<bool>* cancel, bool& cancelled, const WriteProgress& progress,
              std::string& why) {
    const int channels = int(plan.planes.size());
    PngWriteState s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s.error, PngFail, PngWarn);
    s.info = s.png != nullptr ? png_create_info_struct(s.png) : nullptr;
    struct Release {
        PngWriteState& s;
        ~Release() { png_destroy_write_struct(&s.png, &s.info); }
    } release{s};
    if (s.info == nullptr) {
        why = "not enough memory";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!d.description.empty()) pairs.emplace_back("Description", d.description);
    if (!d.m.artist.empty()) pairs.emplace_back("Author", d.m.artist);
    if (!d.m.copyright.empty()) pairs.emplace_back("Copyright", d.m.copyright);
    if (!d.m.dateTime.empty()) pairs.emplace_back("DateTime", d.m.dateTime);
    for (const auto& t : d.m.texts) pairs.push_back(t);
    pairs.emplace_back("Software", "tonemap");
    std::vector<png_text> texts(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        texts[i].compression =
            pairs[i].second.size() > 1000 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
        texts[i].key = pairs[i].first.data();
        texts[i].text = pairs[i].second.data();
        texts[i].text_length = pairs[i].second.size();
    }
    if (!PngWriteHeader(s, file, doc.width(), doc.height(), channels, format.bits,
                        detail::DisplayFileProfile(doc, source), doc.depth() == 32, d, texts)) {
        why = s.error.message;
        return false;
    }
    const size_t rowBytes = size_t(doc.width()) * channels * (format.bits / 8);
    ParallelIdat pixels(rowBytes, format.pngLevel);
    // Bands of whole blocks, two for each thread.
    const int bandRows =
        int(std::min<size_t>(size_t(doc.height()), pixels.blockRows() * 2 * detail::ImageThreads()));
    std::vector<uint16_t> samples;
    std::vector<unsigned char> bytes;
    std::vector<std::vector<unsigned char>> idat;
    const bool ok = InBands(doc, bandRows, cancel, cancelled, progress, [&](int y, int end) {
        IntegerSamples(doc, plan, format.bits, y, end, samples);
        // The file's samples: 8 bits, or 16 bits most significant byte first.
        bytes.resize(samples.size() * size_t(format.bits / 8));
        detail::ForEachRange(samples.size(), [&](size_t first, size_t last) {
            for (size_t i = first; i < last; ++i) {
                if (format.bits == 8) {
                    bytes[i] = static_cast<unsigned char>(samples[i]);
                } else {
                    bytes[2 * i] = static_cast<unsigned char>(samples[i] >> 8);
                    bytes[2 * i + 1] = static_cast<unsigned char>(samples[i] & 255);
                }
            }
        });
        const bool last = end == doc.height();
        if (!pixels.Add(bytes.data(), size_t(end - y), last, idat)) {
            s.error.message = "cannot compress its pixels";
            return false;
        }
        return PngWriteChunks(s, idat, last);
    });
    if (!ok) why = s.error.message;
    return ok;
}

// An EXIF block (a little-endian TIFF structure after "Exif\0\0") of the description, resolution and camera
// data, as JPEG files carry it in their APP1 marker.
std::vector<unsigned char> ExifBlock(const Described& d) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<unsigned char> data;
    };
    const auto rational = [](double v, bool sign) {
        std::vector<unsigned char> b(8);
        uint32_t den = 1;
        while (den < 1000000 && std::fabs(v * den - std::round(v * den)) > 1e-6 * std::fabs(v * den) + 1e-9)
            den *= 10;
        const uint32_t num =
            sign ? uint32_t(int32_t(std::lround(v * den))) : uint32_t(std::lround(std::max(0.0, v) * den));
        for (int i = 0; i < 4; ++i)
            b[size_t(i)] = uint8_t(num >> (8 * i)), b[size_t(4 + i)] = uint8_t(den >> (8 * i));
        return b;
    };
    const auto ascii = [](const std::string& s) {
        std::vector<unsigned char> b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    std::vector<Entry> ifd0, exif;
    if (!d.description.empty())
        ifd0.push_back({270, 2, uint32_t(d.description.size() + 1), ascii(d.description)});
    if (d.m.xResolution > 0) {
        ifd0.push_back({282, 5, 1, rational(d.m.xResolution, false)});
        ifd0.push_back({283, 5, 1, rational(d.m.yResolution, false)});
        const uint16_t unit = d.m.resolutionUnit == "cm" ? 3 : d.m.resolutionUnit == "none" ? 1 : 2;
        ifd0.push_back({296, 3, 1, {uint8_t(unit), 0}});
    }
    ifd0.push_back({305, 2, 8, ascii("tonemap")});
    if (!d.m.dateTime.empty())
        ifd0.push_back({306, 2, uint32_t(d.m.dateTime.size() + 1), ascii(d.m.dateTime)});
    if (!d.m.artist.empty()) ifd0.push_back({315, 2, uint32_t(d.m.artist.size() + 1), ascii(d.m.artist)});
    if (!d.m.copyright.empty())
        ifd0.push_back({33432, 2, uint32_t(d.m.copyright.size() + 1), ascii(d.m.copyright)});
    for (const auto& [name, value] : d.m.exif)
        for (const ExifTag& t : kExifTags)
            if (name == t.name)
                exif.push_back(
                    t.type == 3
                        ? Entry{t.tag, 3, 1, {uint8_t(uint32_t(value) & 255), uint8_t(uint32_t(value) >> 8)}}
                        : Entry{t.tag, t.type, 1, rational(value, t.type == 10)});
    for (const auto& [name, value] : d.m.camera) {
        const ExifText& t = CameraTag(name);
        (t.inExif ? exif : ifd0).push_back({t.tag, 2, uint32_t(value.size() + 1), ascii(value)});
    }
    // Readers look entries up by tag: each directory in ascending order.
    const auto byTag = [](const Entry& a, const Entry& b) { return a.tag < b.tag; };
    std::sort(exif.begin(), exif.end(), byTag);
    if (!exif.empty()) ifd0.push_back({34665, 4, 1, {0, 0, 0, 0}});
    std::sort(ifd0.begin(), ifd0.end(), byTag);
    std::vector<unsigned char> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) t[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    // Each directory: its entries, the next directory's offset (none), then the values too long for an entry.
    const auto write = [&](const std::vector<Entry>& entries) {
        const size_t start = t.size();
        t.resize(start + 2 + 12 * entries.size() + 4, 0);
        put(start, uint32_t(entries.size()), 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t at = start + 2 + 12 * i;
            const Entry& e = entries[i];
            put(at, e.tag, 2), put(at + 2, e.type, 2), put(at + 8 - 4, e.count, 4);
            if (e.data.size() <= 4) {
                std::copy(e.data.begin(), e.data.end(), t.begin() + ptrdiff_t(at + 8));
            } else {
                put(at + 8, uint32_t(t.size()), 4);
                t.insert(t.end(), e.data.begin(), e.data.end());
                if (t.size() % 2) t.push_back(0);
            }
        }
        return start;
    };
    write(ifd0);
    if (!exif.empty()) {
        const size_t exifAt = write(exif);
        // The pointer entry in the first directory.
        for (size_t i = 0; i < ifd0.size(); ++i)
            if (ifd0[i].tag == 34665) put(8 + 2 + 12 * i + 8, uint32_t(exifAt), 4);
    }
    static const unsigned char kStart[6] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<unsigned char> block(sizeof kStart + t.size());
    std::copy(kStart, kStart + sizeof kStart, block.begin());
    std::copy(t.begin(), t.end(), block.begin() + sizeof kStart);
    return block;
}

struct JpegSink {
    jpeg_destination_mgr mgr;
    fileio::AtomicFile* file;
    unsigned char buffer[65536];
};
void JpegStart(j_compress_ptr info) {
    auto* s = reinterpret_cast<JpegSink*>(info->dest);
    s->mgr.next_output_byte = s->buffer;
    s->mgr.free_in_buffer = sizeof s->buffer;
}
boolean JpegEmpty(j_compress_ptr info) {
    auto* s = reinterpret_cast<JpegSink*>(info->dest);
    if (!s->file->Write(s->buffer, sizeof s->buffer)) ERREXIT(info, JERR_FILE_WRITE);
    JpegStart(info);
    return TRUE;
}
void JpegTerm(j_compress_ptr info) {
    auto* s = reinterpret_cast<JpegSink*>(info->dest);
    if (!s->file->Write(s->buffer, sizeof s->buffer - s->mgr.free_in_buffer)) ERREXIT(info, JERR_FILE_WRITE);
}

// No C++ object lives in these frames, which the library's errors jump out of.
bool JpegBegin(jpeg_compress_struct& info, JpegError& error, JpegSink& sink, int width, int height,
               int channels, int quality, const std::vector<uint8_t>& profile,
               const std::vector<unsigned char>& exif) {
    info.err = jpeg_std_error(&error.mgr);
    error.mgr.error_exit = JpegFail;
    if (setjmp(error.jump)) return false;
    jpeg_create_compress(&info);
    sink.mgr.init_destination = JpegStart;
    sink.mgr.empty_output_buffer = JpegEmpty;
    sink.mgr.term_destination = JpegTerm;
    info.dest = &sink.mgr;
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = channels;
    info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    if (exif.size() < 65530) jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
    if (!profile.empty()) jpeg_write_icc_profile(&info, profile.data(), unsigned(profile.size()));
    return true;
}
bool JpegRows(jpeg_compress_struct& info, JpegError& error, const unsigned char* pixels, int rows) {
    if (setjmp(error.jump)) return false;
    const size_t rowBytes = size_t(info.image_width) * size_t(info.input_components);
    for (int y = 0; y < rows; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + size_t(y) * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    return true;
}
bool JpegEnd(jpeg_compress_struct& info, JpegError& error) {
    if (setjmp(error.jump)) return false;
    jpeg_finish_compress(&info);
    return true;
}

bool WriteJpeg(fileio::AtomicFile& file, const OutputFormat& format, const host_core::Document& doc,
               const ChannelPlan& plan, const FileDescription& source, const Described& d,
               const std::atomic<bool>* cancel, bool& cancelled, const WriteProgress& progress,
               std::string& why) {
    auto info = std::make_unique<jpeg_compress_struct>();
    auto error = std::make_unique<JpegError>();
    auto sink = std::make_unique<JpegSink>();
    sink->file = &file;
    struct Release {
        jpeg_compress_struct& info;
        ~Release() { jpeg_destroy_compress(&info); }
    } release{*info};
    std::vector<unsigned char> bytes;
    const bool ok = JpegBegin(*info, *error, *sink, doc.width(), doc.height(), int(plan.planes.size()),
                              format.quality, detail::DisplayFileProfile(doc, source), ExifBlock(d)) &&
                    InBands(doc, 256, cancel, cancelled, progress,
                            [&](int y, int end) {
                                const std::vector<uint16_t> samples = IntegerSamples(doc, plan, 8, y, end);
                                bytes.assign(samples.begin(), samples.end());
                                return JpegRows(*info, *error, bytes.data(), end - y);
                            }) &&
                    JpegEnd(*info, *error);
    if (!ok) why = error->message;
    return ok;
}

// libtiff over our output file.
struct TiffSink {
    fileio::AtomicFile* file;
    uint64_t at = 0;
};
tmsize_t TiffPut(thandle_t h, void* data, tmsize_t size) {
    auto* s = static_cast<TiffSink*>(h);
    if (!s->file->WriteAt(data, size_t(size), s->at)) return -1;
    s->at += uint64_t(size);
    return size;
}
tmsize_t TiffGet(thandle_t h, void* data, tmsize_t size) {
    auto* s = static_cast<TiffSink*>(h);
    const size_t n = s->file->ReadAt(data, size_t(size), s->at);
    s->at += n;
    return tmsize_t(n);
}
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
    auto* s = static_cast<TiffSink*>(h);
    s->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? s->at + offset : s->file->size() + offset;
    return s->at;
}
int TiffClose(thandle_t) {
    return 0;
}
toff_t TiffSize(thandle_t h) {
    return static_cast<TiffSink*>(h)->file->size();
}
int TiffMap(thandle_t, void**, toff_t*) {
    return 0;
}
void TiffUnmap(thandle_t, void*, toff_t) {}

// The tags that say how a TIFF's pixels are laid out and compressed: the same on the file's own handle and on
// the handles that compress its strips.
struct TiffPixels {
    uint32_t width = 0, height = 0;
    int channels = 0, bits = 8;
    bool real = false;
    uint16_t compression = COMPRESSION_NONE;
    std::vector<uint16_t> extra;  // EXTRASAMPLES of the channels after the colour
    static constexpr uint32_t kRowsPerStrip = 32;
    size_t RowBytes() const { return size_t(width) * size_t(channels) * size_t(bits / 8); }
    void Set(TIFF* t) const {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(real ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     uint16_t(channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
        TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        if (compression != COMPRESSION_NONE)
            TIFFSetField(t, TIFFTAG_PREDICTOR,
                         uint16_t(real ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL));
        if (compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 6);
        if (!extra.empty()) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(extra.size()), extra.data());
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    }
};

// Strips compressed on several threads by libtiff's own codec and predictor, each on a handle over memory
// laid out as the file: a strip's bytes depend on its rows alone (the codec starts afresh at each strip), so
// they are the bytes the file's handle would write, whichever handle and thread compressed them.
class TiffStripEncoders {
  public:
    explicit TiffStripEncoders(const TiffPixels& pixels) : pixels_(pixels) {}
    ~TiffStripEncoders() {
        for (const auto& e : all_)
            if (e->tiff != nullptr) TIFFClose(e->tiff);
    }
    // Strip `strip`'s compressed bytes into `out` (libtiff's predictor may change `rows`). False with why.
    bool Encode(uint32_t strip, unsigned char* rows, size_t bytes, std::vector<unsigned char>& out,
                std::string& why) {
        Encoder* e = Take(why);
        if (e == nullptr) return false;
        out.clear();
        e->into = &out;
        tTiffError.clear();
        const bool ok = TIFFWriteEncodedStrip(e->tiff, strip, rows, tmsize_t(bytes)) >= 0 && !e->failed;
        e->into = nullptr;
        if (!ok)
            why = e->failed            ? "not enough memory"
                  : tTiffError.empty() ? "cannot compress a strip"
                                       : tTiffError;
        Give(e);
        return ok;
    }

  private:
    struct Encoder {
        TIFF* tiff = nullptr;
        std::vector<unsigned char>* into = nullptr;  // where the strip being compressed goes
        uint64_t at = 0, size = 0;
        bool failed = false;
    };
    static tmsize_t Put(thandle_t h, void* data, tmsize_t size) {
        auto* e = static_cast<Encoder*>(h);
        try {
            if (e->into != nullptr)
                e->into->insert(e->into->end(), static_cast<unsigned char*>(data),
                                static_cast<unsigned char*>(data) + size);
        } catch (const std::bad_alloc&) {
            e->failed = true;
            return -1;
        }
        e->at += uint64_t(size);
        e->size = std::max(e->size, e->at);
        return size;
    }
    static tmsize_t Get(thandle_t, void*, tmsize_t) { return 0; }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        auto* e = static_cast<Encoder*>(h);
        e->at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? e->at + offset : e->size + offset;
        return e->at;
    }
    static toff_t Size(thandle_t h) { return static_cast<Encoder*>(h)->size; }
    static int Close(thandle_t) { return 0; }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}

    // A handle no other thread uses, made when every one is busy.
    Encoder* Take(std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            Encoder* e = free_.back();
            free_.pop_back();
            return e;
        }
        try {
            all_.push_back(std::make_unique<Encoder>());
        } catch (const std::bad_alloc&) {
            why = "not enough memory";
            return nullptr;
        }
        Encoder* e = all_.back().get();
        tTiffError.clear();
        e->tiff = TIFFClientOpen("strips", "w", e, Get, Put, Seek, Close, Size, Map, Unmap);
        if (e->tiff == nullptr) {
            why = tTiffError.empty() ? "cannot compress a strip" : tTiffError;
            return nullptr;
        }
        pixels_.Set(e->tiff);
        return e;
    }
    void Give(Encoder* e) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(e);
    }

    const TiffPixels& pixels_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Encoder>> all_;
    std::vector<Encoder*> free_;
};

bool WriteTiff(fileio::AtomicFile& file, const OutputFormat& format, const host_core::Document& doc,
               const ChannelPlan& plan, const FileDescription& source, const Described& d,
               const std::atomic<bool>* cancel, bool& cancelled, const WriteProgress& progress,
               std::string& why) {
    const int channels = int(plan.planes.size());
    TIFFSetWarningHandler(TiffQuiet);
    TIFFSetErrorHandler(TiffKeepError);
    tTiffError.clear();
    TiffSink sink{&file};
    TIFF* t = TIFFClientOpen("output", "w", &sink, TiffGet, TiffPut, TiffSeek, TiffClose, TiffSize, TiffMap,
                             TiffUnmap);
    if (t == nullptr) {
        why = tTiffError;
        return false;
    }
    struct Close {
        TIFF* t;
        ~Close() { TIFFClose(t); }
    } close{t};
    // Camera data goes into a directory of its own, written first; the image's directory points at it.
    uint64_t exifAt = 0;
    const bool lens = std::any_of(d.m.camera.begin(), d.m.camera.end(),
                                  [](const auto& c) { return CameraTag(c.first).inExif; });
    if (!d.m.exif.empty() || lens) {
        if (TIFFCreateEXIFDirectory(t) != 0) {
            why = "cannot start its EXIF directory";
            return false;
        }
        for (const auto& [name, value] : d.m.exif)
            for (const ExifTag& tag : kExifTags)
                if (name == tag.name) {
                    if (tag.type == 3)
                        TIFFSetField(t, tag.tag, uint16_t(value));
                    else
                        TIFFSetField(t, tag.tag, double(value));
                }
        for (const auto& [name, value] : d.m.camera)
            if (CameraTag(name).inExif) TIFFSetField(t, CameraTag(name).tag, value.c_str());
        if (!TIFFWriteCustomDirectory(t, &exifAt)) {
            why = tTiffError.empty() ? "cannot write its EXIF directory" : tTiffError;
            return false;
        }
        TIFFFreeDirectory(t);
        TIFFCreateDirectory(t);
    }
    TiffPixels pixels;
    pixels.width = uint32_t(doc.width()), pixels.height = uint32_t(doc.height());
    pixels.channels = channels;
    pixels.real = format.kind == OutputKind::kFloat;
    pixels.bits = pixels.real ? 32 : format.bits;
    pixels.compression = format.method == "none"  ? COMPRESSION_NONE
                         : format.method == "lzw" ? COMPRESSION_LZW
                                                  : COMPRESSION_ADOBE_DEFLATE;
    const int colour = channels >= 3 ? 3 : 1;
    if (channels > colour) {
        pixels.extra.assign(size_t(channels - colour), EXTRASAMPLE_UNSPECIFIED);
        if (plan.alpha >= colour) pixels.extra[size_t(plan.alpha - colour)] = EXTRASAMPLE_UNASSALPHA;
    }
    pixels.Set(t);
    if (!d.description.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, d.description.c_str());
    if (!d.m.dateTime.empty()) TIFFSetField(t, TIFFTAG_DATETIME, d.m.dateTime.c_str());
    if (!d.m.artist.empty()) TIFFSetField(t, TIFFTAG_ARTIST, d.m.artist.c_str());
    if (!d.m.copyright.empty()) TIFFSetField(t, TIFFTAG_COPYRIGHT, d.m.copyright.c_str());
    TIFFSetField(t, TIFFTAG_SOFTWARE, "tonemap");
    for (const auto& [name, value] : d.m.camera)
        if (!CameraTag(name).inExif) TIFFSetField(t, CameraTag(name).tag, value.c_str());
    if (d.m.xResolution > 0) {
        TIFFSetField(t, TIFFTAG_XRESOLUTION, double(d.m.xResolution));
        TIFFSetField(t, TIFFTAG_YRESOLUTION, double(d.m.yResolution));
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT,
                     uint16_t(d.m.resolutionUnit == "cm"     ? RESUNIT_CENTIMETER
                              : d.m.resolutionUnit == "none" ? RESUNIT_NONE
                                                             : RESUNIT_INCH));
    }
    if (!pixels.real) {
        const std::vector<uint8_t> profile = detail::DisplayFileProfile(doc, source);
        if (!profile.empty()) TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(profile.size()), profile.data());
    }
    if (exifAt != 0) TIFFSetField(t, TIFFTAG_EXIFIFD, uint64_t(exifAt));

    // Bands of whole strips, one or two for each thread (within about 64 MiB of samples), compressed on
    // every thread and written in order.
    const int rowsPerStrip = int(TiffPixels::kRowsPerStrip);
    const size_t rowBytes = pixels.RowBytes(), stripBytes = rowBytes * size_t(rowsPerStrip);
    const int threads = detail::ImageThreads();
    const int stripsPerBand =
        std::clamp(int((size_t(64) << 20) / std::max<size_t>(1, stripBytes)), threads, 2 * threads);
    TiffStripEncoders encoders(pixels);
    std::vector<float> f;
    std::vector<uint16_t> u;
    const size_t slots = size_t(stripsPerBand);
    std::vector<std::vector<unsigned char>> narrow(slots), encoded(slots);
    std::vector<std::string> failures(slots);
    const bool ok =
        InBands(doc, rowsPerStrip * stripsPerBand, cancel, cancelled, progress, [&](int y, int end) {
            unsigned char* data = nullptr;
            if (pixels.real) {
                FloatSamples(doc, plan, y, end, f);
                data = reinterpret_cast<unsigned char*>(f.data());
            } else {
                IntegerSamples(doc, plan, pixels.bits, y, end, u);
                data = reinterpret_cast<unsigned char*>(u.data());
            }
            const size_t strips = size_t(end - y + rowsPerStrip - 1) / size_t(rowsPerStrip);
            const uint32_t firstStrip = uint32_t(y / rowsPerStrip);
            std::atomic<bool> compressed{true};
            detail::ForEachIndex(strips, [&](size_t k) {
                const int r = y + int(k) * rowsPerStrip, rows = std::min(rowsPerStrip, end - r);
                const size_t bytes = size_t(rows) * rowBytes;
                unsigned char* strip = nullptr;
                try {
                    if (pixels.bits == 8) {
                        // 8-bit samples come as 16-bit numbers: narrowed strip by strip.
                        const uint16_t* from = u.data() + size_t(r - y) * rowBytes;
                        narrow[k].assign(from, from + bytes);
                        strip = narrow[k].data();
                    } else {
                        strip = data + size_t(r - y) * rowBytes;
                    }
                } catch (const std::bad_alloc&) {
                    failures[k] = "not enough memory";
                    compressed = false;
                    return;
                }
                if (!encoders.Encode(firstStrip + uint32_t(k), strip, bytes, encoded[k], failures[k]))
                    compressed = false;
            });
            if (!compressed) {
                for (const std::string& failure : failures)
                    if (!failure.empty()) tTiffError = failure;
                return false;
            }
            for (size_t k = 0; k < strips; ++k)
                if (TIFFWriteRawStrip(t, firstStrip + uint32_t(k), encoded[k].data(),
                                      tmsize_t(encoded[k].size())) < 0)
                    return false;
            return true;
        });
    if (!ok || !TIFFWriteDirectory(t)) {
        why = tTiffError.empty() ? "the file cannot be written" : tTiffError;
        return false;
    }
    return true;
}

}  // namespace

bool WriteImage(const fs::path& path, const OutputFormat& format, const host_core::Document& doc,
                const FileDescription& sourceFile, const std::atomic<bool>* cancel, bool& cancelled,
                std::string& error, const WriteProgress& progress) {
    cancelled = false;
    const ChannelPlan plan = PlanChannels(format, doc, sourceFile);
    const int channels = int(plan.planes.size());
    fileio::AtomicFile file;
    if (!detail::OpenOutput(file, path, error)) return false;
    std::string why = "the file cannot be written";
    bool ok = false;
    try {
        StartExrThreads();
        const Described d = DescribeOutput(format, sourceFile, doc);
        const std::string& ext = format.extension;
        if (ext == ".pfm") {
            ok = detail::WritePfm(file, doc.width(), doc.height(), FloatSamples(doc, plan));
        } else if (ext == ".hdr") {
            ok = detail::WriteHdrHeader(file, doc.width(), doc.height()) &&
                 InBands(doc, 256, cancel, cancelled, progress, [&](int y, int end) {
                     return detail::WriteHdrRows(file, doc.width(), end - y,
                                                 FloatSamples(doc, plan, y, end).data());
                 });
        } else if (ext == ".exr") {
            ok = WriteExr(file, format, doc, plan, sourceFile, d, cancel, cancelled, progress, why);
        } else if (ext == ".png") {
            ok = WritePng(file, format, doc, plan, sourceFile, d, cancel, cancelled, progress, why);
        } else if (ext == ".jpg" || ext == ".jpeg") {
            ok = WriteJpeg(file, format, doc, plan, sourceFile, d, cancel, cancelled, progress, why);
        } else if (ext == ".tif" || ext == ".tiff") {
            ok = WriteTiff(file, format, doc, plan, sourceFile, d, cancel, cancelled, progress, why);
        } else {
            why = "unsupported output format '" + ext + "'";
        }
    } catch (const std::bad_alloc&) {
        why = "not enough memory";
    } catch (const std::system_error&) {
        why = kNoThreads;
    }
    if (cancelled) {
        file.Discard();
        return false;
    }
    if (!detail::WrittenAndReadsBack(file, path, format.extension, doc.width(), doc.height(), channels, ok,
                                     why, error))
        return false;
    if (progress && format.extension == ".pfm") progress(1.0);
    return detail::FinishOutput(file, path, cancel, cancelled, error);
}

}  // namespace image_io
