/*
 * Turns a rectangle of a planar 8-bit pixel map into a temporary 24-bit bitmap and hands it to GDI
 * in one call. The rectangle is checked against the map's bounds before any sample is read.
 * Samples pass through a lookup table when display encoding is asked for, and are copied unchanged
 * otherwise.
 */
#include "display/display_pixels.h"

#include <array>
#include <cmath>
#include <vector>

#include "display/display_curve.h"

namespace display {

uint8_t DisplayEncode(uint8_t linear) {
    // Built on the first call and reused, so pow runs 256 times rather than per sample; 64 maps to
    // 136.
    static const std::array<uint8_t, 256> table = [] {
        std::array<uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v)
            t[v] = DisplayByte(v / 255.0, true);
        return t;
    }();
    return table[linear];
}

int16_t DrawPixelMap(const PSPixelMap& source, const Rect32& sourceRect, int32_t dstRow, int32_t dstCol,
                     HDC dc, bool displayEncode) {
    const int width = sourceRect.right - sourceRect.left;
    const int height = sourceRect.bottom - sourceRect.top;
    // An empty rectangle succeeds before the map is examined, even with a null base address.
    if (width <= 0 || height <= 0) return kResultOk;
    if (source.baseAddr == nullptr || source.version < 1 || sourceRect.left < source.bounds.left ||
        sourceRect.top < source.bounds.top || sourceRect.right > source.bounds.right ||
        sourceRect.bottom > source.bounds.bottom)
        return kResultBadParameters;
    const bool gray = source.imageMode == kModeGrayscale || source.imageMode == kModeDuotone;

    // A bottom-up-free 24-bit DIB: rows of BGR padded to four bytes, top row first.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    std::vector<uint8_t> bits(stride * height);
    const uint8_t* base = static_cast<const uint8_t*>(source.baseAddr);
    for (int y = 0; y < height; ++y) {
        uint8_t* out = bits.data() + stride * y;
        // Offsets are relative to the bounds' corner, which need not be zero, and are widened
        // before multiplying to avoid 32-bit overflow.
        const int64_t row = int64_t(sourceRect.top - source.bounds.top + y) * source.rowBytes;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p =
                base + row + int64_t(sourceRect.left - source.bounds.left + x) * source.colBytes;
            uint8_t rgb[3];
            for (int c = 0; c < 3; ++c) rgb[c] = p[gray ? 0 : int64_t(c) * source.planeBytes];
            for (int c = 0; c < 3; ++c) out[3 * x + 2 - c] = displayEncode ? DisplayEncode(rgb[c]) : rgb[c];
        }
    }
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // The negative height marks the rows as top-down; a positive one would flip the picture.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    SetDIBitsToDevice(dc, dstCol, dstRow, width, height, 0, 0, 0, height, bits.data(), &info, DIB_RGB_COLORS);
    return kResultOk;
}

}  // namespace display
