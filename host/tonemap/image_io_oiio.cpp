/*
 * Reads and writes pictures through OpenImageIO, apart from PFM output, which goes to the
 * project's own writer. Reading checks the file, picks a document depth from the request and the
 * stored sample type, then fills interleaved planes either directly or through a buffer that
 * widens gray to RGB. The source's ImageSpec travels with the loaded image as metadata, and
 * writing copies the picture-related attributes from it into the new file. Output goes to a
 * temporary file first and takes its final name through one commit step, so each failure path
 * after the temporary exists has to remove it.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <OpenImageIO/imageio.h>

#include "host/tonemap/image_io.h"
#include "host/tonemap/image_io_internal.h"

namespace fs = std::filesystem;

namespace tonemap {
namespace {

using detail::Lower;
using detail::Quoted;

// OIIO's messages may span lines; a one-line report keeps the first.
std::string FirstLine(std::string text) {
    // A message that begins with a line break leaves nothing after the cut, so it is reported as
    // "unknown error", just like an empty one.
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text.empty() ? "unknown error" : text;
}

// HALF counts as float here and not as a 16-bit type below, so a half file opened with automatic
// depth becomes a 32-bit document.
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
    // These are compared with a lower-cased name, so new entries must be lower case too.
    static const char* const kPrefixes[] = {"oiio:", "openexr:", "tiff:", "png:", "jpeg:", "exr:", "hdr:",
                                            "pnm:", "rla:", "targa:", "bmp:", "dpx:", "heif:", "webp:"};
    const std::string lower = Lower(name);
    // rfind with position 0 can match only at the start: "PNG:Gamma" becomes "png:gamma" and is
    // dropped, while a name with "png:" further in is kept.
    for (const char* p : kPrefixes)
        if (lower.rfind(p, 0) == 0) return true;
    return lower == "compression" || lower == "planarconfig" || lower == "iccprofile" ||
           lower == "photoshop:iccprofile" || lower == "software" || lower == "xmp" ||
           lower == "photometricinterpretation" || lower == "bitspersample" || lower == "sampleformat";
}

}  // namespace

void detail::SetLibraryThreads(int threads) {
    // Negative counts are folded into 0 as well. Both settings belong to the library as a whole,
    // so they affect reads and writes anywhere in the process.
    const int n = threads > 0 ? threads : 0;  // the library takes 0 as one per core
    OIIO::attribute("threads", n);
    // OpenEXR has a pool of its own, which compresses a file's blocks of rows side by side.
    OIIO::attribute("exr_threads", n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency()));
}

bool ReadImage(const fs::path& path, DepthRequest depth, LoadedImage& image, std::string& error) {
    if (!detail::CheckReadable(path, error)) return false;
    // Looking for a reader before opening separates two failures: no reader for this format, and a
    // known format whose file will not open. The probe object is destroyed at once; the real
    // reader is made below.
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
    // A reference into the reader, valid only while `in` lives; what must outlast this function is
    // copied below.
    const OIIO::ImageSpec& format = in->spec();
    if (format.deep || format.depth > 1) {
        error = "cannot read " + Quoted(path) + ": deep and volume images are not supported; flatten it first";
        return false;
    }
    const int channels = format.nchannels;
    // Grayscale (and grayscale with alpha) becomes RGB with three equal channels.
    const bool gray = channels == 1 || channels == 2;
    // Planes beyond the three colours. One channel gives 0 extra and 3 planes, two give 1 and 4,
    // RGBA gives 1 and 4.
    const int extra = gray ? channels - 1 : channels - 3;
    const int planes = 3 + extra;
    // The channel test has to come first: with 0 channels `planes` would be 0 and the division
    // below would fail. The product is taken in 64 bits and keeps the total sample count within an
    // int32; with 3 planes the limit is 715827882 pixels, so 26754 x 26754 passes and 26755 x
    // 26755 does not.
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
    // An 8-bit file opened as k16 or k32 sets this, and so does a float file opened as k16. A
    // 32-bit integer file sets it only when k32 was asked for, not when automatic depth chose 32.
    image.promoted = (docDepth == 16 && !Is16BitType(type)) || (docDepth == 32 && !IsFloatType(type) &&
                                                                depth == DepthRequest::k32);
    image.grayscale = gray;
    image.file.width = format.width;
    image.file.height = format.height;
    image.file.channels = format.nchannels;
    image.file.sampleType = format.format.c_str();
    // A full copy, since the reader and its spec go away on return. WriteImage casts this pointer
    // back to ImageSpec, so nothing else may be stored here.
    image.file.metadata = std::make_shared<const OIIO::ImageSpec>(format);
    image.formatName = in->format_name();

    const size_t pixels = size_t(format.width) * size_t(format.height);
    try {
        image.document = tmhost::Document(format.width, format.height, planes, docDepth, tmhost::ModeForPlanes(3, docDepth));
    } catch (const std::exception&) {
        error = "cannot read " + Quoted(path) + ": not enough memory for a " + std::to_string(format.width) +
                " x " + std::to_string(format.height) + " image";
        return false;
    }
    tmhost::Document& doc = image.document;

    // Generic over the sample types, so one loop serves all three depths; `convert` adapts each
    // value, and the buffer and document are both indexed as tightly packed pixels.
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
    // Colour files already have the document's layout: the library reads straight into it, with no second
    // copy of the picture (16-bit samples are rescaled in place).
    const size_t sampleBytes = docDepth == 32 ? 4 : (docDepth == 16 ? 2 : 1);
    // The library writes rows back to back, so a direct read needs rows without padding: 100
    // pixels of 3 planes at 16 bits must take exactly 600 bytes. Gray files cannot go this way
    // because one stored value fills three planes.
    if (!gray && doc.rowBytes() == size_t(format.width) * size_t(planes) * sampleBytes) {
        const OIIO::TypeDesc as =
            docDepth == 32 ? OIIO::TypeDesc::FLOAT : (docDepth == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
        // First subimage, top mip level, channels 0 up to but not including `channels`, converted
        // by the library to the requested type.
        ok = in->read_image(0, 0, 0, channels, as, doc.data());
        if (ok && docDepth == 16) {
            uint16_t* samples = doc.Samples16();
            // Each call changes only the samples from `first` up to `end`, so separate ranges do
            // not touch each other's data.
            detail::ForEachRange(pixels * size_t(planes), [&](size_t first, size_t end) {
                for (size_t i = first; i < end; ++i) samples[i] = FileToDocument16(samples[i]);
            });
        }
    } else if (docDepth == 32) {
        std::vector<float> file(pixels * channels);
        ok = in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, file.data());
        if (ok) spread(file.data(), doc.Samples32(), [](float v) { return v; });
    } else if (docDepth == 16) {
        // An 8-bit file read as 16 bits is v x 257; a float file is limited to [0, 1] by the library.
        std::vector<uint16_t> file(pixels * channels);
        ok = in->read_image(0, 0, 0, channels, OIIO::TypeDesc::UINT16, file.data());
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

bool WriteImage(const fs::path& path, const OutputFormat& format, const tmhost::Document& doc,
                int colourChannels, const FileDescription& sourceFile, const std::atomic<bool>* cancel,
                bool& cancelled, std::string& error) {
    // Cleared before any early return, so that a plain failure is not taken for a cancellation.
    cancelled = false;
    if (!detail::CheckWritableFolder(path, error)) return false;
    std::error_code ec;
    const int extra = doc.planes() - 3;
    // Formats that keep alpha also keep every further plane: 3 colour channels from a 5-plane
    // document give 5 channels, otherwise 3.
    const int channels = format.keepsAlpha ? colourChannels + extra : colourChannels;

    const std::string temporary = detail::TemporaryPathText(path);
    // The cancel flag is read here, after the temporary file is complete, and not while pixels are
    // being written.
    auto commit = [&]() {
        return detail::CommitTemporary(temporary, path, cancel != nullptr && cancel->load(), cancelled, error);
    };
    // PFM takes the colour channels alone; extra planes are left out whatever keepsAlpha says.
    if (format.extension == ".pfm") {
        std::string why;
        if (!detail::WritePfm(temporary, doc.width(), doc.height(), FloatSamples(doc, colourChannels), why)) {
            fs::remove(temporary, ec);
            error = "cannot write " + Quoted(path) + ": " + why;
            return false;
        }
        return commit();
    }

    // The final path is used because the library picks the writer from the extension; the file
    // actually opened further down is the temporary one.
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path.string());
    if (!out) {
        error = "cannot write " + Quoted(path) + ": " + FirstLine(OIIO::geterror());
        return false;
    }
    // Float output with 16 bits is HALF and with any other count FLOAT; integer output is UINT8
    // for 8 bits and UINT16 otherwise.
    const OIIO::TypeDesc fileType = format.kind == OutputKind::kFloat
                                        ? (format.bits == 16 ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT)
                                        : (format.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
    OIIO::ImageSpec layout(doc.width(), doc.height(), channels, fileType);
    static const OIIO::ImageSpec kNoMetadata;
    const OIIO::ImageSpec& source =
        sourceFile.metadata ? *static_cast<const OIIO::ImageSpec*>(sourceFile.metadata.get()) : kNoMetadata;
    // Copied before the writer's own attributes are set, so that the values below win where the
    // names are the same.
    for (const OIIO::ParamValue& p : source.extra_attribs)
        if (!IsEncodingAttribute(p.name().string())) layout.attribute(p.name().string(), p.type(), p.data());
    // Five channels are named R, G, B, A and channel4. Plane 3 is declared as alpha, which matches
    // where ReadImage puts it for gray and RGB files alike.
    if (channels > 3) {
        layout.alpha_channel = 3;
        layout.channelnames = {"R", "G", "B", "A"};
        for (int c = 4; c < channels; ++c) layout.channelnames.push_back("channel" + std::to_string(c));
    }
    layout.attribute("Software", "tonemap");
    // Integer files made from 8- or 16-bit documents get no colour space tag here, and the
    // source's own is filtered out with the other "oiio:" names.
    if (format.kind == OutputKind::kFloat) {
        layout.attribute("oiio:ColorSpace", "Linear");
        if (format.extension == ".exr") layout.attribute("compression", format.method);
    } else if (doc.depth() == 32) {
        layout.attribute("oiio:ColorSpace", "Gamma2.2");
        layout.attribute("oiio:Gamma", 2.2f);
    }
    if (format.extension == ".jpg" || format.extension == ".jpeg") layout.attribute("Compression", "jpeg:95");
    if (format.extension == ".tif" || format.extension == ".tiff") layout.attribute("compression", format.method);
    // zlib's default level and trying every row filter spend most of a large picture's writing time for a
    // few percent of size (see the README's table); the "up" filter alone (32) is nearly as good.
    if (format.extension == ".png") {
        layout.attribute("png:compressionLevel", format.pngLevel);
        layout.attribute("png:filter", 32);
    }
    if (format.extension == ".png" && getenv("TMPF")) layout.attribute("png:filter", atoi(getenv("TMPF")));

    // The writer is released before the file is removed, since some systems refuse to delete an
    // open file. The message comes in as an argument, so it has been fetched before the writer is
    // gone.
    auto fail = [&](const std::string& why) {
        out.reset();
        fs::remove(temporary, ec);
        error = "cannot write " + Quoted(path) + ": " + FirstLine(why);
        return false;
    };
    if (!out->open(temporary, layout)) return fail(out->geterror());
    bool ok = false;
    // Only a float document whose planes are all written can be passed without a copy; dropping
    // alpha or changing depth needs the converted buffer.
    if (format.kind == OutputKind::kFloat && doc.depth() == 32 && channels == doc.planes()) {
        ok = out->write_image(OIIO::TypeDesc::FLOAT, doc.Samples32());  // already the file's layout
    } else if (format.kind == OutputKind::kFloat) {
        const std::vector<float> samples = FloatSamples(doc, channels);
        ok = out->write_image(OIIO::TypeDesc::FLOAT, samples.data());
    } else {
        const std::vector<uint16_t> samples = IntegerSamples(doc, channels, format.bits);
        if (format.bits == 8) {
            // Samples arrive as 16-bit values even for 8-bit output. The narrowing keeps the low
            // byte, so they must already lie in 0 to 255; 256 would become 0.
            const std::vector<uint8_t> bytes(samples.begin(), samples.end());
            ok = out->write_image(OIIO::TypeDesc::UINT8, bytes.data());
        } else {
            ok = out->write_image(OIIO::TypeDesc::UINT16, samples.data());
        }
    }
    if (!ok) return fail(out->geterror());
    // Writers may still flush data on closing, so a full disk can show up only here. The result
    // must be checked before the temporary takes the final name.
    if (!out->close()) return fail(out->geterror());
    out.reset();
    return commit();
}

}  // namespace tonemap
