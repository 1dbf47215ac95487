/*
 * Reads an image file into the document form the engine chain takes, and writes sample buffers
 * back out as image files. ReadDocument first refuses layouts it cannot handle, then settles the
 * depth, and only then allocates and reads the pixels. The three public writers differ just in
 * sample type and share WriteImage. Failures come back as false with a message in `error`, which
 * is left untouched on success.
 */
#include "tools/engine_probe/image_files.h"

#include <OpenImageIO/imageio.h>

#include <limits>
#include <memory>
#include <vector>

namespace {

// `type` describes both the samples in `data` and the format asked for in the file. `data` must
// hold width * height * channels interleaved samples.
bool WriteImage(const std::string& path, int32_t width, int32_t height, int32_t channels, OIIO::TypeDesc type,
                const void* data, std::string& error) {
    // The library picks the writer from the extension of `path`, so an unknown extension already
    // fails here. There is no writer object yet to ask, so the message comes from the global
    // geterror().
    std::unique_ptr<OIIO::ImageOutput> out = OIIO::ImageOutput::create(path);
    if (!out) {
        error = "cannot write '" + path + "': " + OIIO::geterror();
        return false;
    }
    OIIO::ImageSpec layout(width, height, channels, type);
    if (channels == 1) layout.channelnames = {"Y"};
    if (type == OIIO::TypeDesc::FLOAT) layout.attribute("compression", "zip");
    // Stops at the first step that fails. close() counts as part of the write, because a format
    // may only finish its file there.
    if (!out->open(path, layout) || !out->write_image(type, data) || !out->close()) {
        error = "cannot write '" + path + "': " + out->geterror();
        return false;
    }
    return true;
}

}  // namespace

bool ReadDocument(const std::string& path, DepthChoice depth, ProbeDocument& doc, std::string& error) {
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(path);
    if (!in) {
        error = "cannot read '" + path + "': " + OIIO::geterror();
        return false;
    }
    const OIIO::ImageSpec& layout = in->spec();
    if (layout.deep || layout.depth > 1) {
        error = "'" + path + "' is a deep or volume image; only flat 2-D images are supported";
        return false;
    }
    if (layout.nchannels < 3) {
        error = "'" + path + "' has " + std::to_string(layout.nchannels) +
                " channel(s); the filter needs at least three colour channels";
        return false;
    }
    // Keeps three samples per pixel within int32_t. The limit is 715827882 pixels: 26754 x 26754
    // (715776516) passes, 26755 x 26755 does not. The product is taken in 64 bits so that the test
    // itself cannot overflow.
    if (layout.width <= 0 || layout.height <= 0 ||
        int64_t(layout.width) * int64_t(layout.height) > std::numeric_limits<int32_t>::max() / 3) {
        error = "'" + path + "' has an unsupported size " + std::to_string(layout.width) + " x " +
                std::to_string(layout.height);
        return false;
    }
    const OIIO::TypeDesc::BASETYPE base = OIIO::TypeDesc::BASETYPE(layout.format.basetype);
    const bool isFloat =
        base == OIIO::TypeDesc::FLOAT || base == OIIO::TypeDesc::HALF || base == OIIO::TypeDesc::DOUBLE;
    const bool is16 = base == OIIO::TypeDesc::UINT16 || base == OIIO::TypeDesc::INT16;
    // With kAuto the file's own type decides, and anything neither float nor 16-bit is refused. A
    // forced depth skips that refusal, which is how an 8-bit file gets in.
    bool asFloat = isFloat;
    if (depth == DepthChoice::kForce16) {
        asFloat = false;
    } else if (depth == DepthChoice::kForceFloat) {
        asFloat = true;
    } else if (!isFloat && !is16) {
        error = "'" + path + "' has " + std::string(layout.format.c_str()) +
                " samples; the filter takes 32-bit float or 16-bit documents (8-bit documents are refused; "
                "--depth 16 converts)";
        return false;
    }

    // From here on `doc` is modified, so after a failed pixel read it holds the new size and
    // zeroed or partial samples; callers must not use it when false is returned.
    doc.width = layout.width;
    doc.height = layout.height;
    doc.planes = 3;
    const size_t samples = size_t(layout.width) * size_t(layout.height) * 3;
    bool ok = false;
    if (asFloat) {
        doc.depthKind = kDepthFloat32;
        doc.floatSamples.assign(samples, 0.0f);
        // Channels 0 to 2 only (the end is exclusive); alpha and other extra channels are dropped.
        ok = in->read_image(0, 0, 0, 3, OIIO::TypeDesc::FLOAT, doc.floatSamples.data());
    } else {
        // A float file forced to 16 bits goes through the library's conversion: clamped to [0, 1], scaled.
        doc.depthKind = kDepth16;
        doc.samples16.assign(samples, 0);
        ok = in->read_image(0, 0, 0, 3, OIIO::TypeDesc::UINT16, doc.samples16.data());
        // The library delivers 0..65535, and this rescales in place: 65535 becomes 32768, and
        // 32768 becomes 16384.
        for (uint16_t& v : doc.samples16) v = FileTo16BitDocument(v);
    }
    if (!ok) {
        error = "cannot read the pixels of '" + path + "': " + in->geterror();
        return false;
    }
    return true;
}

bool WriteFloatImage(const std::string& path, int32_t width, int32_t height, int32_t channels,
                     const float* data, std::string& error) {
    return WriteImage(path, width, height, channels, OIIO::TypeDesc::FLOAT, data, error);
}

bool Write16BitImage(const std::string& path, int32_t width, int32_t height, int32_t channels,
                     const uint16_t* data, std::string& error) {
    return WriteImage(path, width, height, channels, OIIO::TypeDesc::UINT16, data, error);
}

bool Write8BitImage(const std::string& path, int32_t width, int32_t height, int32_t channels,
                    const uint8_t* data, std::string& error) {
    return WriteImage(path, width, height, channels, OIIO::TypeDesc::UINT8, data, error);
}
