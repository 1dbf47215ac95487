// Gradient attenuation: the divergence of the attenuated log-luminance gradient field, plus the
// percentile statistics the renderers need.
#pragma once

#include "engine/engine_types.h"

// Adds each value to its bin of `histogram` (bins entries, zeroed by the caller) over [low, high]; values
// outside the range go to the first or last bin. Returns -1 (histogram untouched) when low is not below
// high, else count.
int32_t BuildHistogram(int32_t count, int32_t bins, float low, float high, const float* values,
                       int32_t* histogram);

// The first bin at which the running sum exceeds trunc(total * fraction); bins when it never does.
int32_t PercentileBin(float fraction, int32_t total, int32_t bins, const int32_t* histogram);

// Moves the middle fraction by 1 % steps until its bin lies between a quarter and nine tenths of the
// histogram, with at most 40 moves over the whole search; `adjustments` counts them (reset it to 0 first).
float RefinePercentile(float fraction, int32_t total, int32_t bins, const int32_t* histogram,
                       int32_t& adjustments);

// A reduced preview's attenuation as its document's: `finerLevels` levels of the document lie below the
// preview's pixels, and level 0's factor stands in for each of them too, where it compresses (at most 1).
// `documentMeans` (finerLevels + the levels of this plan, or null) are the document's own mean gradient
// magnitudes per level: with them the levels the preview has take their thresholds from the document, not
// from the reduced image.
struct AttenuationScale {
    int32_t finerLevels = 0;
    const float* documentMeans = nullptr;
};

// bufferA: log image in, divergence out (zeros after it up to plan entry 5); bufferB: combined factor out;
// bufferC: Gaussian pyramid out. Fills the three percentile tones of stats unless the log range is empty or
// the histogram cannot be allocated. Returns trunc(10000 x mean magnitude of the coarsest level) + 1 (at
// least 1), or -4 (buffers untouched) when a level-size table cannot be allocated.
// `levelMeans` (null, or one per planned level plus one) receives each level's mean gradient magnitude.
int32_t AttenuateGradients(int32_t depthKind, int32_t width, int32_t height, int32_t compressionLevel,
                           int32_t microcontrast, float smoothingOffset, const PyramidPlan& plan,
                           LuminanceStats& stats, float* bufferA, float* bufferB, float* bufferC,
                           const AttenuationScale& scale = {}, float* levelMeans = nullptr);
