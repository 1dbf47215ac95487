// Colour reconstruction: the final image and the dialog's preview share one per-pixel rule.
#pragma once

#include "engine/engine_types.h"

// RenderFinal tells its progress in rows, between bands of about this many pixels.
constexpr int64_t kRenderBandPixels = int64_t{1} << 19;

// Black and white levels of the solved image as fractions of its range (0..1), when the caller fixes them.
struct SolvedLevels {
    double black = 0.0;
    double white = 1.0;
};

// Where the rescaled solved luminance (0 at the black level, 1 at the white level) of an image lies: its
// values at kPoints evenly spread fractions of the pixels.
struct SolvedQuantiles {
    static constexpr int32_t kPoints = 65;
    float values[kPoints] = {};
    bool valid = false;
};
// A preview's rescaled luminance mapped onto the whole result's, monotone, from the two distributions of
// one setting: `from` the preview's, `to` the result's. The preview cannot see the document's finest
// scales, which the result attenuates; the mapping carries what that does to the tones over to previews
// of other settings.
struct SolvedCorrection {
    SolvedQuantiles from;
    SolvedQuantiles to;
    bool Usable() const { return from.valid && to.valid; }
};

// The document as the renderers read it, and how to render it.
struct RenderInput {
    DepthKind depth = kDepthFloat32;
    int32_t width = 0, height = 0, planes = 0;
    const float* samplesFloat = nullptr;        // a 32-bit document's samples
    const uint16_t* samples16 = nullptr;        // a 16-bit document's samples
    const float* linearizationTable = nullptr;  // a 16-bit document's sample -> linear light
    const RenderSettings* settings = nullptr;
    double outputGamma = 1.0;
    const LuminanceStats* stats = nullptr;
    const SolvedLevels* levels = nullptr;          // null: found from the solved image's own histogram
    const SolvedCorrection* correction = nullptr;  // the preview only: applied after the rescale
    SolvedQuantiles* quantiles = nullptr;          // receives the rescaled image's, before any correction
};

// Rebuilds the colour image from the solved luminance (rescaled in place; rows of width + 2 * wrapMargin)
// and writes it into `output` in the document's format and layout. Returns whiteLevel (0..65534), -2 for a
// flat solved image, -4 without memory, kEngineStopped when `progress` asked to stop (the output is then
// incomplete).
int32_t RenderFinal(const RenderInput& in, int32_t wrapMargin, float* solved, void* output,
                    const StageProgress* progress = nullptr);

// Renders the 8-bit planar preview (three planes of previewWidth x previewHeight bytes) and its 256-bin
// display-luminance histogram from the solved luminance at preview size (rescaled in place). Returns
// whiteLevel, -1 for a size below 10, -2 flat, -4 without memory.
int32_t RenderPreview(const RenderInput& in, int32_t previewWidth, int32_t previewHeight, float* solved,
                      int32_t* histogram, uint8_t* previewPixels);
