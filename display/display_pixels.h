// A module's 8-bit planar pixel map drawn into a Windows device context: the hosts' displayPixels, and the
// module's own preview when a host offers none.
#pragma once

#include <windows.h>

#include <cstdint>

#include "interface/filter_record.h"

namespace display {

// Draws `source` (the part `sourceRect` of it) with its top-left corner at (dstRow, dstCol) of `dc`.
// RGB-like modes take planes 0..2, grayscale plane 0. With `displayEncode` (32-bit documents, whose samples
// are linear) each byte is encoded with the display exponent 1/2.2, as the document itself is shown.
// Returns 0, or kResultBadParameters for a map it cannot draw.
int16_t DrawPixelMap(const PSPixelMap& source, const Rect32& sourceRect, int32_t dstRow, int32_t dstCol,
                     HDC dc, bool displayEncode);

// The display encoding of one linear byte: DisplayByte(v / 255, true) of display_curve.h.
uint8_t DisplayEncode(uint8_t linear);

}  // namespace display
