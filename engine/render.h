// Colour reconstruction: the final image and the dialog's preview share one per-pixel rule.
#pragma once

#include "engine/engine_types.h"

// Told the rows of the final image done so far, between bands of about kRenderBandPixels pixels, on the
// calling thread; returning false stops the rendering, which then returns kEngineStopped.
struct RenderProgress {
    bool (*report)(void* context, int64_t rowsDone, int64_t rows);
    void* context;
};
constexpr int64_t kRenderBandPixels = int64_t{1} << 18;

// Rebuilds the colour image from the solved luminance and writes it into the output samples in the
// document's format. Returns whiteLevel (0..65534), -2 for a flat solved image, -4 without memory,
// kEngineStopped when `progress` asked to stop (the output is then incomplete).
int32_t RenderFinal(int32_t depthKind, int32_t width, int32_t height, int32_t planes, int32_t wrapMargin,
                    const RenderSettings& settings, double outputGamma, const LuminanceStats& stats,
                    const float* inputFloat, const float* linearizationTable, const uint16_t* input16,
                    float* solved, float* outputFloat, uint16_t* output16,
                    const RenderProgress* progress = nullptr);

// Renders the 8-bit planar preview (three planes of previewWidth x previewHeight bytes) and its 256-bin
// display-luminance histogram. Returns whiteLevel, -1 for a size below 10, -2 flat, -4 without memory.
int32_t RenderPreview(int32_t depthKind, int32_t imageWidth, int32_t imageHeight, int32_t previewWidth,
                      int32_t previewHeight, int32_t planes, const RenderSettings& settings, double outputGamma,
                      const LuminanceStats& stats, const float* inputFloat, const float* linearizationTable,
                      const uint16_t* input16, float* solved, int32_t* histogram, uint8_t* previewPixels);
