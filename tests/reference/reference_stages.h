// The engine's stages in the plain single-thread form they were first written in: the yardstick the
// bit-exact tests hold the optimised stages to, bit for bit, and the benchmarks' baseline. The arguments and
// results are those of the engine's functions of the same names.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "engine/render_pixel.h"

namespace reference {

// The red-black relaxation of one level stored `offset` entries into `solution` and `rhs`.
void RelaxRedBlack(int32_t levelWidth, int32_t levelHeight, float h2, int32_t sweeps, int32_t offset,
                   float* solution, float* rhs);

// The multigrid solve; the exponentiated solution of the width x height image ends in `rhs`.
int32_t SolvePoisson(int32_t width, int32_t height, int32_t gridWidth, int32_t gridHeight,
                     int32_t coarsestWidth, int32_t coarsestHeight, int32_t totalEntries, int32_t levelCount,
                     float* scratch, float* solution, float* rhs);

// The attenuated divergence of the log image in bufferA into bufferA, the percentile tones into `stats`.
int32_t AttenuateGradients(int32_t depthKind, int32_t width, int32_t height, int32_t compressionLevel,
                           int32_t microcontrast, float smoothingOffset, const PyramidPlan& plan,
                           LuminanceStats& stats, float* bufferA, float* bufferB, float* bufferC);

// One pixel rebuilt from its linear channels and its rescaled solved value v.
ReconstructedPixel ReconstructPixel(const PixelRule& rule, float r, float g, float b, float v);

// Output exponent, scale and clamp of one reconstructed channel; NaN becomes 0.
float ConvertChannel(float q, double outputGamma, float outputMax);

// The final image (float or 16-bit output by the depth); returns the white level or a negative status.
int32_t RenderFinal(int32_t depthKind, int32_t width, int32_t height, int32_t planes, int32_t wrapMargin,
                    const RenderSettings& settings, double outputGamma, const LuminanceStats& stats,
                    const float* inputFloat, const float* linearizationTable, const uint16_t* input16,
                    float* solved, float* outputFloat, uint16_t* output16);

// The preview's three 8-bit planes and its 256-entry histogram.
int32_t RenderPreview(int32_t depthKind, int32_t imageWidth, int32_t imageHeight, int32_t previewWidth,
                      int32_t previewHeight, int32_t planes, const RenderSettings& settings,
                      double outputGamma, const LuminanceStats& stats, const float* inputFloat,
                      const float* linearizationTable, const uint16_t* input16, float* solved,
                      int32_t* histogram, uint8_t* previewPixels);

}  // namespace reference
