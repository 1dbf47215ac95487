/*
 * Moves pictures between image files and the host's Document, whose samples are stored pixel by
 * pixel with R, G and B first and alpha and further planes after them. ReadImage checks the file,
 * picks a document depth, has OpenImageIO decode to that sample type and lays the channels out as
 * planes. On the way out, OutputFormatFor turns a file name and the options into an OutputFormat,
 * and WriteImage follows it, with FloatSamples or IntegerSamples converting the document to the
 * file's number range. Output goes to a temporary file beside the target and takes the target's
 * name only once it is complete and the run has not been cancelled.
 */
#include "host/tonemap/image_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include <unistd.h>

#include "interface/plugin_types.h"

namespace fs = std::filesystem;

namespace tonemap {
namespace {

std::string Quoted(const fs::path& path) {
    std::string text = "'";
    text += path.string();
    text += '\'';
    return text;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
// char can give for bytes above 127.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// OIIO's messages may span lines; a one-line report keeps the first.
std::string FirstLine(std::string text) {
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text.empty() ? "unknown error" : text;
}

// Half counts as float here, so a half-float EXR read at 32 bits is not reported as promoted.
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

// The display value of a linear sample in [0, 1]: exponent 1/2.2, as the host shows 32-bit documents.
double DisplayEncoded(float linear) {
    // Written as a negated comparison so that NaN, which fails every comparison, ends up black
    // instead of reaching pow. Values of 1 and above, infinity included, become 1.0; 0.5 becomes
    // about 0.73, which is 186 in 8 bits.
    if (!(linear > 0.0f)) return 0.0;  // also NaN
    if (linear >= 1.0f) return 1.0;
    return std::pow(double(linear), 1.0 / 2.2);
}

// Scales a unit value to the integer range and rounds to nearest by adding 0.5 before the cast
// truncates: 0.5 in 8 bits is 127.5 + 0.5 = 128, and 1.0 gives 255.5, cut to 255. The clamp does
// not remove NaN, so callers must not pass it.
uint16_t Quantised(double unit, int bits) {
    const double max = bits == 8 ? 255.0 : 65535.0;
    const double v = std::clamp(unit, 0.0, 1.0) * max + 0.5;
    return static_cast<uint16_t>(v);
}

// Attributes that describe how the source file was encoded, not the picture: never carried over.
bool IsEncodingAttribute(const std::string& name) {
    static const char* const kPrefixes[] = {"oiio:", "openexr:", "tiff:", "png:", "jpeg:", "exr:", "hdr:",
                                            "pnm:", "rla:", "targa:", "bmp:", "dpx:", "heif:", "webp:"};
    // The name is lowered before it is compared, so entries added to either list must be in lower
    // case or they will not match.
    const std::string lower = Lower(name);
    for (const char* p : kPrefixes)
        if (lower.rfind(p, 0) == 0) return true;
    return lower == "compression" || lower == "planarconfig" || lower == "iccprofile" ||
           lower == "photoshop:iccprofile" || lower == "software" || lower == "xmp" ||
           lower == "photometricinterpretation" || lower == "bitspersample" || lower == "sampleformat";
}

// The temporary file sits in the target's own folder, so that the final rename stays within one
// file system and can replace the target in one step. The process id keeps two running programs
// apart: for a.exr and process 4242 the name is .a.exr.tonemap-4242.partial. Within one process
// the name depends on the target alone.
std::string TemporaryPathText(const fs::path& target) {
    std::string name = ".";
    name += target.filename().string();
    name += ".tonemap-";
    name += std::to_string(static_cast<long>(::getpid()));
    name += ".partial";
    return (target.parent_path() / name).string();
}

// PFM: the library reads it but has no writer. Little-endian floats, rows from the bottom up.
bool WritePfm(const std::string& path, int width, int height, const std::vector<float>& samples,
              std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // In a PFM header "PF" means three channels, and the negative scale marks the samples as
    // little-endian. The caller must therefore pass width x height x 3 floats.
    out << "PF\n" << width << ' ' << height << "\n-1.0\n";
    const size_t rowFloats = size_t(width) * 3;
    std::vector<unsigned char> row(rowFloats * 4);
    for (int y = height - 1; y >= 0 && out; --y) {
        for (size_t i = 0; i < rowFloats; ++i) {
            uint32_t bits = 0;
            std::memcpy(&bits, &samples[size_t(y) * rowFloats + i], 4);
            // Shifting the bits out lowest byte first gives little-endian output whatever the
            // machine's own byte order, in keeping with the header.
            for (int b = 0; b < 4; ++b) row[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
        out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
    }
    // Closing flushes what is still buffered, so the stream is tested only afterwards; a full disk
    // may show up no earlier. A file that could not be opened is caught by the same test, since
    // the row loop is then skipped.
    out.close();
    if (!out) {
        error = "the disk is full or the file cannot be written";
        return false;
    }
    return true;
}

}  // namespace

// Returns false with a message in error at the first failed check, going from the cheap ones on
// the path to the decoding itself. The image may already be partly filled by then, so it is usable
// only after a true result.
bool ReadImage(const fs::path& path, DepthRequest depth, LoadedImage& image, std::string& error) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        error = "cannot read " + Quoted(path) + ": no such file; check the name";
        return false;
    }
    if (fs::is_directory(status)) {
        error = "cannot read " + Quoted(path) + ": it is a folder, not an image file";
        return false;
    }
    // Looking for a reader separately from opening the file lets the message tell an unsupported
    // format from a damaged file, which the open below reports.
    if (!std::unique_ptr<OIIO::ImageInput>(OIIO::ImageInput::create(path.string()))) {
        OIIO::geterror();  // clear the library's pending message
        error = "cannot read " + Quoted(path) +
                ": unsupported file format; use OpenEXR, Radiance HDR, PFM, TIFF or PNG";
        return false;
    }
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path.string());
    if (!in) {
        error = "cannot read " + Quoted(path) + ": " + FirstLine(OIIO::geterror()) +
                " (the file is damaged, truncated or not readable)";
        return false;
    }
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.deep || spec.depth > 1) {
        error = "cannot read " + Quoted(path) + ": deep and volume images are not supported; flatten it first";
        return false;
    }
    const int channels = spec.nchannels;
    // Grayscale (and grayscale with alpha) becomes RGB with three equal channels.
    const bool gray = channels == 1 || channels == 2;
    // Counts the planes beyond RGB: gray with alpha has 2 channels, so 1 extra and 4 planes; RGBA
    // also has 1 extra and 4 planes; plain gray has none and 3 planes.
    const int extra = gray ? channels - 1 : channels - 3;
    const int planes = 3 + extra;
    // The order of the tests matters: with 0 channels planes is 0 as well, and testing channels
    // first keeps the division from being reached. The last test holds the document's total sample
    // count within 32 bits without overflowing itself; with 4 planes up to 536870911 pixels pass.
    if (channels < 1 || planes > 32767 || spec.width <= 0 || spec.height <= 0 ||
        int64_t(spec.width) * spec.height > std::numeric_limits<int32_t>::max() / planes) {
        error = "cannot read " + Quoted(path) + ": unsupported size " + std::to_string(spec.width) + " x " +
                std::to_string(spec.height) + " with " + std::to_string(channels) + " channel(s)";
        return false;
    }

    int docDepth = 32;
    const OIIO::TypeDesc type = spec.format;
    // An explicit request wins over the file's own type; otherwise 8- and 16-bit files keep their
    // depth.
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
    // True only when a requested depth differs from the file's kind: an 8-bit file at 16 bits, or
    // an integer file at 32. A depth chosen from the file never sets it, not even for 32-bit
    // integer samples that become float.
    image.promoted = (docDepth == 16 && !Is16BitType(type)) || (docDepth == 32 && !IsFloatType(type) &&
                                                                depth == DepthRequest::k32);
    image.grayscale = gray;
    image.fileSpec = spec;
    image.formatName = in->format_name();

    const size_t pixels = size_t(spec.width) * size_t(spec.height);
    try {
        // The mode is asked for with the three colour planes alone, however many extra planes the
        // document has.
        image.document = tmhost::Document(spec.width, spec.height, planes, docDepth, tmhost::ModeForPlanes(3, docDepth));
    } catch (const std::exception&) {
        error = "cannot read " + Quoted(path) + ": not enough memory for a " + std::to_string(spec.width) +
                " x " + std::to_string(spec.height) + " image";
        return false;
    }
    tmhost::Document& doc = image.document;

    // Source and destination advance by different strides, as the file buffer has channels samples
    // per pixel and the document has planes. For gray with alpha, pixel 5 is read from offset 10
    // and written at offset 20. The convert argument adapts each sample to the document's scale.
    auto spread = [&](auto* fileSamples, auto* docSamples, auto convert) {
        // File channel order -> document planes: gray fills R, G and B; the rest follow.
        for (size_t i = 0; i < pixels; ++i) {
            const auto* src = fileSamples + i * channels;
            auto* dst = docSamples + i * planes;
            if (gray) {
                dst[0] = dst[1] = dst[2] = convert(src[0]);
                if (channels == 2) dst[3] = convert(src[1]);
            } else {
                for (int c = 0; c < channels; ++c) dst[c] = convert(src[c]);
            }
        }
    };

    bool ok = false;
    if (docDepth == 32) {
        std::vector<float> file(pixels * channels);
        // The library converts from the file's type to the one asked for here, so each branch only
        // needs a buffer of its own document depth.
        ok = in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, file.data());
        if (ok) spread(file.data(), doc.Samples32(), [](float v) { return v; });
    } else if (docDepth == 16) {
        // An 8-bit file read as 16 bits is v x 257; a float file is limited to [0, 1] by the library.
        std::vector<uint16_t> file(pixels * channels);
        ok = in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT16, file.data());
        // 16-bit files use the whole range up to 65535, while 16-bit documents have 32768 as full
        // scale, the divisor FloatSamples uses; hence the conversion of every sample.
        if (ok) spread(file.data(), doc.Samples16(), [](uint16_t v) { return FileToDocument16(v); });
    } else {
        std::vector<uint8_t> file(pixels * channels);
        ok = in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT8, file.data());
        if (ok) spread(file.data(), doc.Samples8(), [](uint8_t v) { return v; });
    }
    if (!ok) {
        error = "cannot read the pixels of " + Quoted(path) + ": " + FirstLine(in->geterror()) +
                " (the file is damaged or truncated)";
        return false;
    }
    return true;
}

// Chooses by extension, ignoring case, and refuses option combinations the format cannot hold. On
// false, format may be half filled and must not be used.
bool OutputFormatFor(const fs::path& path, const WriteOptions& options, OutputFormat& format,
                     std::string& error) {
    const std::string ext = Lower(path.extension().string());
    format = OutputFormat{};
    format.extension = ext;
    if (ext == ".exr" || ext == ".hdr" || ext == ".pfm") {
        format.kind = OutputKind::kFloat;
        format.bits = 32;
        format.keepsAlpha = ext == ".exr";
        if (options.half) {
            if (ext != ".exr") {
                error = "--half applies to EXR and float TIFF outputs, not " + Quoted(path);
                return false;
            }
            // A float kind with 16 bits means half floats; WriteImage picks the HALF type from
            // this pair.
            format.bits = 16;
        }
        return true;
    }
    if (ext == ".tif" || ext == ".tiff") {
        if (options.bits == 32 || options.half) {
            format.kind = OutputKind::kFloat;
            format.bits = options.half ? 16 : 32;
        } else {
            format.kind = OutputKind::kInteger;
            // Only an explicit 8 gives 8 bits; every other value that gets here, including an
            // unset 0, means 16.
            format.bits = options.bits == 8 ? 8 : 16;
        }
        return true;
    }
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") {
        if (options.half || options.bits == 32) {
            error = Quoted(path) + " holds integer samples: --half and --bits 32 apply to EXR and TIFF outputs";
            return false;
        }
        format.kind = OutputKind::kInteger;
        const bool jpeg = ext != ".png";
        // JPEG is 8 bits even when 16 were asked for; PNG is 16 unless 8 were.
        format.bits = jpeg || options.bits == 8 ? 8 : 16;
        format.keepsAlpha = !jpeg;
        return true;
    }
    error = "cannot write " + Quoted(path) + ": unsupported output format '" + ext +
            "'; use .exr, .hdr, .pfm, .tif, .png or .jpg";
    return false;
}

// Returns the first channels planes of each pixel, packed without gaps, so channels must not
// exceed the document's planes. Integer documents are scaled so that full scale is 1.0: 16384 in a
// 16-bit document gives 0.5. Float samples pass unchanged, values above 1 included.
std::vector<float> FloatSamples(const tmhost::Document& doc, int channels) {
    const size_t pixels = size_t(doc.width()) * size_t(doc.height());
    const int planes = doc.planes();
    std::vector<float> out(pixels * channels);
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < channels; ++c) {
            const size_t s = i * planes + c;
            out[i * channels + c] = doc.depth() == 32   ? doc.Samples32()[s]
                                    : doc.depth() == 16 ? static_cast<float>(doc.Samples16()[s] / 32768.0)
                                                        : static_cast<float>(doc.Samples8()[s] / 255.0);
        }
    }
    return out;
}

// Same packing as FloatSamples, with values in 0..255 or 0..65535 according to bits, always held
// in 16-bit elements. Only float documents get the display curve; integer samples are merely
// rescaled.
std::vector<uint16_t> IntegerSamples(const tmhost::Document& doc, int channels, int bits) {
    const size_t pixels = size_t(doc.width()) * size_t(doc.height());
    const int planes = doc.planes();
    std::vector<uint16_t> out(pixels * channels);
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < channels; ++c) {
            const size_t s = i * planes + c;
            uint16_t v = 0;
            if (doc.depth() == 32) {
                // Colour planes are display-encoded; alpha and other planes are not light.
                const float linear = doc.Samples32()[s];
                // The comparison turns negative and NaN samples of the extra planes into 0 before
                // Quantised sees them; DisplayEncoded does the same for colour.
                v = Quantised(c < 3 ? DisplayEncoded(linear) : (linear > 0.0f ? double(linear) : 0.0), bits);
            } else if (doc.depth() == 16) {
                const uint16_t file = DocumentToFile16(doc.Samples16()[s]);
                // Adding 32767, about half the divisor, rounds to nearest: 32768 gives (8355840 +
                // 32767) / 65535 = 128. The largest sum, 16744192, fits easily in 32 bits.
                v = bits == 8 ? static_cast<uint16_t>((file * 255u + 32767u) / 65535u) : file;
            } else {
                // 257 maps the 8-bit range exactly onto the 16-bit one: 255 becomes 65535 and 128
                // becomes 32896.
                v = bits == 8 ? doc.Samples8()[s] : static_cast<uint16_t>(doc.Samples8()[s] * 257u);
            }
            out[i * channels + c] = v;
        }
    }
    return out;
}

// Until the final rename an existing file at path stays as it was, and the failure paths remove
// the temporary file. A cancelled write returns false with cancelled set and error untouched, so
// callers must look at cancelled before reporting an error.
bool WriteImage(const fs::path& path, const OutputFormat& format, const tmhost::Document& doc,
                int colourChannels, const OIIO::ImageSpec& source, const std::atomic<bool>* cancel,
                bool& cancelled, std::string& error) {
    cancelled = false;
    // A bare file name has an empty parent path, which would fail the folder test, so the current
    // folder stands in for it.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "cannot write " + Quoted(path) + ": the folder " + Quoted(folder) +
                " does not exist; create it first";
        return false;
    }
    const int extra = doc.planes() - 3;
    const int channels = format.keepsAlpha ? colourChannels + extra : colourChannels;

    const std::string temporary = TemporaryPathText(path);
    // Last step of both the PFM and the library route, to be called only when the temporary file
    // is complete and closed. Cancellation is checked right before the rename, the last moment at
    // which the target can still be left alone. A null cancel means the write cannot be cancelled.
    auto commit = [&]() {
        if (cancel != nullptr && cancel->load()) {
            fs::remove(temporary, ec);
            cancelled = true;
            return false;
        }
        fs::rename(temporary, path, ec);
        if (ec) {
            // The message has to be built before the removal, which overwrites ec with its own
            // result.
            error = "cannot write " + Quoted(path) + ": " + ec.message();
            fs::remove(temporary, ec);
            return false;
        }
        return true;
    };
    if (format.extension == ".pfm") {
        std::string why;
        if (!WritePfm(temporary, doc.width(), doc.height(), FloatSamples(doc, colourChannels), why)) {
            fs::remove(temporary, ec);
            error = "cannot write " + Quoted(path) + ": " + why;
            return false;
        }
        return commit();
    }

    // The writer is chosen by the target's name, since the temporary one ends in .partial and
    // names no image format.
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path.string());
    if (!out) {
        error = "cannot write " + Quoted(path) + ": " + FirstLine(OIIO::geterror());
        return false;
    }
    const OIIO::TypeDesc fileType = format.kind == OutputKind::kFloat
                                        ? (format.bits == 16 ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT)
                                        : (format.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
    OIIO::ImageSpec spec(doc.width(), doc.height(), channels, fileType);
    // The source's attributes are copied first, so that those set further down replace any of the
    // same name.
    for (const OIIO::ParamValue& p : source.extra_attribs)
        if (!IsEncodingAttribute(p.name().string())) spec.attribute(p.name().string(), p.type(), p.data());
    if (channels > 3) {
        spec.alpha_channel = 3;
        spec.channelnames = {"R", "G", "B", "A"};
        // Planes past alpha get names by index, so a fifth channel is called channel4.
        for (int c = 4; c < channels; ++c) spec.channelnames.push_back("channel" + std::to_string(c));
    }
    spec.attribute("Software", "tonemap");
    if (format.kind == OutputKind::kFloat) {
        spec.attribute("oiio:ColorSpace", "Linear");
        if (format.extension == ".exr") spec.attribute("compression", "zip");
    } else if (doc.depth() == 32) {
        spec.attribute("oiio:ColorSpace", "Gamma2.2");
        spec.attribute("oiio:Gamma", 2.2f);
    }
    if (format.extension == ".jpg" || format.extension == ".jpeg") spec.attribute("Compression", "jpeg:95");
    // zlib's default level spends most of a large picture's writing time for a few percent of size.
    if (format.extension == ".png") spec.attribute("png:compressionLevel", 3);

    // The callers fetch the message from out as the argument, before the reset here destroys the
    // writer. Resetting first also closes the file before it is removed.
    auto fail = [&](const std::string& why) {
        out.reset();
        fs::remove(temporary, ec);
        error = "cannot write " + Quoted(path) + ": " + FirstLine(why);
        return false;
    };
    if (!out->open(temporary, spec)) return fail(out->geterror());
    bool ok = false;
    if (format.kind == OutputKind::kFloat) {
        // Samples are handed over as 32-bit floats even for half files; the library narrows them
        // to the type in spec.
        const std::vector<float> samples = FloatSamples(doc, channels);
        ok = out->write_image(OIIO::TypeDesc::FLOAT, samples.data());
    } else {
        const std::vector<uint16_t> samples = IntegerSamples(doc, channels, format.bits);
        if (format.bits == 8) {
            // With 8 bits asked for, the values are at most 255, so narrowing them loses nothing.
            const std::vector<uint8_t> bytes(samples.begin(), samples.end());
            ok = out->write_image(OIIO::TypeDesc::UINT8, bytes.data());
        } else {
            ok = out->write_image(OIIO::TypeDesc::UINT16, samples.data());
        }
    }
    if (!ok) return fail(out->geterror());
    // Some data may be written only on closing, so a failure here counts as a failed write and
    // must be known before commit renames the file.
    if (!out->close()) return fail(out->geterror());
    out.reset();
    return commit();
}

}  // namespace tonemap
