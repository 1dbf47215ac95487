// Log-luminance extraction: the first engine stage, and the helpers it shares with the renderers.
#pragma once

#include "engine/engine_types.h"

// Fills `table` (count entries) with the 16-bit linearisation: entry i = count * (i / count)^g with
// g = 2.2 (or 1.0 when linear > 0); entry 0 copies entry 1 so that a zero sample never maps to 0 (a
// one-entry table gets the value entry 1 would have, 1.0). A count below 1 is taken as 256. Returns the
// count used.
int32_t BuildLinearizationLut(int32_t linear, int32_t count, float* table);

// Truncates toward zero, then adds 1 when the discarded fraction is strictly above 0.5 (2.5 -> 2).
int32_t RoundHalfDown(float x);

// Writes ln(scaled luminance) of the whole image, with cyclic margins of wrapMargin columns on both sides,
// into `out` (paddedWidth x imageHeight floats, paddedWidth = imageWidth + 2 x wrapMargin) and fills stats
// entries 0..2. A pixel whose scaled luminance is not positive and finite is invalid: it takes
// ln(minLuminance) and stays out of the statistics. Returns the number of invalid image pixels,
// or -4 when its small tables cannot be allocated.
int32_t ExtractLogLuminance(int32_t depthKind, int32_t imageWidth, int32_t imageHeight, int32_t paddedWidth,
                            int32_t workHeight, int32_t planes, int32_t wrapMargin, LuminanceStats& stats,
                            const void* samples, const float* lut, float* out);

// Nearest-neighbour subsampled variant for the preview: writes previewWidth x previewHeight entries.
// Returns -1 when a size is below 10, -4 when its small tables cannot be allocated, else the number of
// invalid preview pixels.
int32_t ExtractPreviewLogLuminance(int32_t depthKind, int32_t imageWidth, int32_t imageHeight,
                                   int32_t previewWidth, int32_t previewHeight, int32_t workWidth,
                                   int32_t workHeight, int32_t planes, LuminanceStats& stats,
                                   const void* samples, const float* lut, float* out);
