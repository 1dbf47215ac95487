// The dialog's preview: a reduced copy of the document tone-mapped with the current parameters, or the
// original image reduced, left as an 8-bit planar image and a histogram in FilterState. The preview buffers
// live while the dialog is open. Failures go to the result slot.
#pragma once

#include <cstdint>

#include "engine/tone_map.h"  // kPreviewWorkBufferBytes

struct CallContext;

// Sizes of the preview buffers.
inline constexpr int32_t kDisplayBufferBytes = 4 * 1024 * 1024;  // or planes MiB for more than four planes
inline constexpr int32_t kOriginalCacheBytes = 3 * 1900544;      // 1900544 = 1024^2 + 768^2 + 512^2
inline constexpr int32_t kHistogramBufferBytes = 3 * 256 * 4;
// Thumbnail regions of the original-image cache.
inline constexpr int32_t kCacheOffset1024 = 0;
inline constexpr int32_t kCacheOffset768 = 3145728;
inline constexpr int32_t kCacheOffset512 = 4915200;

// Chooses the preview size (512, 768 or 1024) and sets the host's input sampling for preview runs.
void SelectPreviewSize(CallContext& c, int32_t size);
void AllocatePreviewBuffers(CallContext& c);
void ReleasePreviewBuffers(CallContext& c);
void RunPreview(CallContext& c);
