#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <OpenImageIO/imageio.h>

#include "host/image_io/colour_profile.h"
#include "host/image_io/image_io.h"
#include "host/image_io/image_io_internal.h"

namespace fs = std::filesystem;

namespace tonemap {
namespace {

using detail::Lower;
using detail::Quoted;

// OIIO's messages may span lines; a one-line report keeps the first.
std::string FirstLine(std::string text) {
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text.empty() ? "unknown error" : text;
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
    static const char* const kPrefixes[] = {"oiio:", "openexr:", "tiff:", "png:", "jpeg:", "exr:", "hdr:",
                                            "pnm:", "rla:", "targa:", "bmp:", "dpx:", "heif:", "webp:"};
    const std::string lower = Lower(name);
    for (const char* p : kPrefixes)
        if (lower.rfind(p, 0) == 0) return true;
    return lower == "compression" || lower == "planarconfig" || lower == "iccprofile" ||
           lower == "photoshop:iccprofile" || lower == "software" || lower == "xmp" ||
           lower == "photometricinterpretation" || lower == "bitspersample" || lower == "sampleformat";
}

}  // namespace

void detail::SetLibraryThreads(int threads) {
    const int n = threads > 0 ? threads : 0;  // the library takes 0 as one per core
    OIIO::attribute("threads", n);
    // OpenEXR has a pool of its own, which compresses a file's blocks of rows side by side.
    OIIO::attribute("exr_threads", n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency()));
}

bool ReadImage(const fs::path& path, DepthRequest depth, LoadedImage& image, std::string& error) {
    if (!detail::CheckReadable(path, error)) return false;
    if (!std::unique_ptr<OIIO::ImageInput>(OIIO::ImageInput::create(path.string()))) {
        OIIO::geterror();  // clear the library's pending message
        error = "cannot read " + Quoted(path) +
                ": unsupported file format; use OpenEXR, Radiance HDR, PFM, TIFF or PNG";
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
    const OIIO::ImageSpec& format = in->spec();
    if (format.deep || format.depth > 1) {
        error = "cannot read " + Quoted(path) + ": deep and volume images are not supported; flatten it first";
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
    image.promoted = (docDepth == 16 && !Is16BitType(type)) || (docDepth == 32 && !IsFloatType(type) &&
                                                                depth == DepthRequest::k32);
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
            if (dpi > 0.0f && std::fabs(dpi - std::round(dpi)) < 0.0127f) metadata->attribute(axis, std::round(dpi));
        }
    }
    image.file.metadata = metadata;
    image.formatName = in->format_name();
    if (const OIIO::ParamValue* c = format.find_attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8)))
        image.file.chromaticities.assign(static_cast<const float*>(c->data()), static_cast<const float*>(c->data()) + 8);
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
    image.file.premultiplied =
        image.file.alphaPlane >= 0 && format.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0;

    const size_t pixels = size_t(format.width) * size_t(format.height);
    try {
        image.document = tmhost::Document(format.width, format.height, planes, docDepth, tmhost::ModeForPlanes(3, docDepth));
    } catch (const std::exception&) {
        error = "cannot read " + Quoted(path) + ": not enough memory for a " + std::to_string(format.width) +
                " x " + std::to_string(format.height) + " image";
        return false;
    }
    tmhost::Document& doc = image.document;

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
    const bool divide = image.file.premultiplied && docDepth != 8;
    // Colour files already in the document's layout are read straight into it, with no second copy of the
    // picture (16-bit samples are rescaled in place).
    const size_t sampleBytes = docDepth == 32 ? 4 : (docDepth == 16 ? 2 : 1);
    if (!gray && !divide && channels == planes &&
        doc.rowBytes() == size_t(format.width) * size_t(planes) * sampleBytes) {
        const OIIO::TypeDesc as =
            docDepth == 32 ? OIIO::TypeDesc::FLOAT : (docDepth == 16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8);
        ok = in->read_image(0, 0, 0, channels, as, doc.data());
        if (ok && docDepth == 16) {
            uint16_t* samples = doc.Samples16();
            detail::ForEachRange(pixels * size_t(planes), [&](size_t first, size_t end) {
                for (size_t i = first; i < end; ++i) samples[i] = FileToDocument16(samples[i]);
            });
        }
    } else if (docDepth == 32 || divide) {
        std::vector<float> file(pixels * channels);
        ok = in->read_image(0, 0, 0, channels, OIIO::TypeDesc::FLOAT, file.data());
        if (ok && divide) UnassociateAlpha(file.data(), pixels, channels, gray ? 1 : 3, alphaChannel);
        if (ok && docDepth == 32) spread(file.data(), doc.Samples32(), [](float v) { return v; });
        // Limited to [0, 1] as the library limits a float file read as 16 bits.
        if (ok && docDepth == 16)
            spread(file.data(), doc.Samples16(), [](float v) {
                const double unit = v > 0.0f ? (v < 1.0f ? double(v) : 1.0) : 0.0;
                return FileToDocument16(static_cast<uint32_t>(unit * 65535.0 + 0.5));
            });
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
                const FileDescription& sourceFile, const std::atomic<bool>* cancel, bool& cancelled,
                std::string& error, const WriteProgress& progress) {
    cancelled = false;
    if (!detail::CheckWritableFolder(path, error)) return false;
    std::error_code ec;
    const ChannelPlan plan = PlanChannels(format, doc, sourceFile);
    const int channels = int(plan.planes.size());
    const bool exr = format.extension == ".exr";

    const std::string temporary = detail::TemporaryPathText(path);
    auto commit = [&]() {
        return detail::CommitTemporary(temporary, path, cancel != nullptr && cancel->load(), cancelled, error);
    };
    if (format.extension == ".pfm") {
        std::string why;
        if (!detail::WritePfm(temporary, doc.width(), doc.height(), FloatSamples(doc, plan, false), why)) {
            fs::remove(temporary, ec);
            error = "cannot write " + Quoted(path) + ": " + why;
            return false;
        }
        return commit();
    }

    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path.string());
    if (!out) {
        error = "cannot write " + Quoted(path) + ": " + FirstLine(OIIO::geterror());
        return false;
    }
    const OIIO::TypeDesc fileType = format.kind == OutputKind::kFloat
                                        ? (format.bits == 16 ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT)
                                        : (format.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16);
    OIIO::ImageSpec layout(doc.width(), doc.height(), channels, fileType);
    static const OIIO::ImageSpec kNoMetadata;
    const OIIO::ImageSpec& source =
        sourceFile.metadata ? *static_cast<const OIIO::ImageSpec*>(sourceFile.metadata.get()) : kNoMetadata;
    for (const OIIO::ParamValue& p : source.extra_attribs)
        if (!IsEncodingAttribute(p.name().string())) layout.attribute(p.name().string(), p.type(), p.data());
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
                               (kept.empty() ? std::string("gamma 2.2") : kept) + ") / 32768, not linear light.";
            const std::string described = layout.get_string_attribute("ImageDescription");
            layout.attribute("ImageDescription", described.empty() ? note : described + " " + note);
        }
        if (format.extension == ".exr") layout.attribute("compression", format.method);
    } else if (fromFloat) {
        layout.attribute("oiio:ColorSpace", "Gamma2.2");
        layout.attribute("oiio:Gamma", 2.2f);
        // The primaries of the input (Rec.709/sRGB when it names none) with the 2.2 curve of the encoding.
        Chromaticities c = Rec709Chromaticities();
        if (sourceFile.chromaticities.size() == 8) std::copy_n(sourceFile.chromaticities.begin(), 8, c.begin());
        const std::vector<uint8_t> profile =
            DisplayProfile(c, 2.2, "tonemap display, " + ChromaticitiesName(c) + " primaries, gamma 2.2");
        if (!profile.empty())
            layout.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(profile.size())), profile.data());
    } else if (!sourceFile.iccProfile.empty()) {
        // The samples pass through in their encoding, so the input's profile still describes them.
        layout.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(sourceFile.iccProfile.size())),
                         sourceFile.iccProfile.data());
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
    if (format.extension == ".tif" || format.extension == ".tiff") layout.attribute("compression", format.method);
    // zlib's default level and trying every row filter spend most of a large picture's writing time for a
    // few percent of size (see the README's table); the "up" filter alone (32) is nearly as good.
    if (format.extension == ".png") {
        layout.attribute("png:compressionLevel", format.pngLevel);
        layout.attribute("png:filter", 32);
    }

    auto fail = [&](const std::string& why) {
        out.reset();
        fs::remove(temporary, ec);
        error = "cannot write " + Quoted(path) + ": " + FirstLine(why);
        return false;
    };
    if (!out->open(temporary, layout)) return fail(out->geterror());
    // Band by band, converted as they go: progress shows, and Ctrl-C stops the writing within a band.
    constexpr int kBandRows = 64;
    for (int y = 0; y < doc.height(); y += kBandRows) {
        if (cancel != nullptr && cancel->load()) {
            out.reset();
            fs::remove(temporary, ec);
            cancelled = true;
            return false;
        }
        const int end = std::min(doc.height(), y + kBandRows);
        bool ok = false;
        if (format.kind == OutputKind::kFloat) {
            const std::vector<float> samples = FloatSamples(doc, plan, exr, y, end);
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
        if (!ok) return fail(out->geterror());
        if (progress) progress(double(end) / doc.height());
    }
    if (!out->close()) return fail(out->geterror());
    out.reset();
    return commit();
}

}  // namespace tonemap
