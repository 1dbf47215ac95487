/*
 * Carries pixels from a GEGL buffer to a host document and back. ReadSamples fills an interleaved
 * byte block in the format FormatFor chose, DocumentOf copies it into a document, and after the
 * run TakeColour and WriteSamples go the other way. The format travels inside Samples, so writing
 * uses the layout that was read. Just the 16-bit samples are rescaled between the two.
 */
#include "host/gimp/picture.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/image_io/image_io.h"

namespace gimp {
namespace {

size_t SampleBytes(int depth) {
    return depth == 32 ? sizeof(float) : depth == 16 ? sizeof(uint16_t) : 1;
}

}  // namespace

PictureFormat FormatFor(int depth, bool linear, bool alpha, const Babl* drawableFormat) {
    PictureFormat f;
    f.alpha = alpha;
    f.depth = depth;
    // Depth 32 ignores `linear`. Depth 16 with non-linear integers and alpha gives "R'G'B'A u16".
    const std::string encoding = depth == 32 ? "RGB" : linear ? "RGB" : "R'G'B'";
    const char* type = depth == 32 ? " float" : depth == 16 ? " u16" : " u8";
    const std::string name = encoding + (alpha ? "A" : "") + type;
    f.format = babl_format_with_space(name.c_str(), drawableFormat);
    return f;
}

Samples ReadSamples(GeglBuffer* buffer, const Area& area, const PictureFormat& format, int width,
                    int height) {
    Samples s;
    s.format = format;
    s.width = width;
    s.height = height;
    // size_t comes first so the product is not formed in int: 20000 x 20000 RGBA floats take 6.4
    // billion bytes.
    s.bytes.resize(size_t(width) * height * format.channels() * SampleBytes(format.depth));
    // GEGL expects the rectangle in scaled coordinates. An area 4000 wide at x = 1000, read 400
    // wide, gives scale 0.1 and x = 100.
    const double scale = width == area.width ? 1.0 : double(width) / double(area.width);
    GeglRectangle rect;
    if (scale == 1.0) {
        rect = {area.x, area.y, width, height};
    } else {
        rect = {static_cast<int>(area.x * scale), static_cast<int>(area.y * scale), width, height};
    }
    gegl_buffer_get(buffer, &rect, scale, format.format, s.bytes.data(), GEGL_AUTO_ROWSTRIDE,
                    GEGL_ABYSS_CLAMP);
    return s;
}

host_core::Document DocumentOf(const Samples& s) {
    const int planes = s.format.channels();
    // The mode is chosen for three planes even with alpha, which makes the fourth an extra
    // channel.
    host_core::Document doc(s.width, s.height, planes, s.format.depth,
                            host_core::ModeForPlanes(3, s.format.depth));
    const size_t count = doc.sampleCount();
    if (s.format.depth == 16) {
        const auto* in = reinterpret_cast<const uint16_t*>(s.bytes.data());
        uint16_t* out = doc.Samples16();
        for (size_t i = 0; i < count; ++i) out[i] = image_io::FileToDocument16(in[i]);
    } else {
        std::memcpy(doc.data(), s.bytes.data(), doc.sizeBytes());
    }
    return doc;
}

void TakeColour(const host_core::Document& doc, Samples& s) {
    const size_t pixels = size_t(s.width) * s.height;
    const int planes = s.format.channels();
    for (size_t p = 0; p < pixels; ++p)
        for (int c = 0; c < 3; ++c) {
            // With alpha, green of pixel 2 is at 2 * 4 + 1 = 9; indexes 3, 7, 11 are never
            // written.
            const size_t i = p * planes + c;
            if (s.format.depth == 32)
                reinterpret_cast<float*>(s.bytes.data())[i] = doc.Samples32()[i];
            else if (s.format.depth == 16)
                reinterpret_cast<uint16_t*>(s.bytes.data())[i] =
                    image_io::DocumentToFile16(doc.Samples16()[i]);
            else
                s.bytes[i] = doc.Samples8()[i];
        }
}

void WriteSamples(GeglBuffer* buffer, const Area& area, const Samples& s) {
    const GeglRectangle rect = {area.x, area.y, s.width, s.height};
    gegl_buffer_set(buffer, &rect, 0, s.format.format, s.bytes.data(), GEGL_AUTO_ROWSTRIDE);
    gegl_buffer_flush(buffer);
}

std::vector<unsigned char> DisplayBytes(const Samples& s) {
    const char* name = s.format.alpha ? "R'G'B'A u8" : "R'G'B' u8";
    const Babl* display = babl_format_with_space(name, s.format.format);
    std::vector<unsigned char> out(size_t(s.width) * s.height * (s.format.alpha ? 4 : 3));
    // The count is in pixels, not bytes.
    babl_process(babl_fish(s.format.format, display), s.bytes.data(), out.data(), long(s.width) * s.height);
    return out;
}

}  // namespace gimp
