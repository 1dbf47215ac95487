// The dialog's preview: a reduced copy of the document tone-mapped with the current parameters, or the
// original image reduced, left as an 8-bit planar image and a histogram in FilterState. The preview buffers
// live while the dialog is open. Failures go to the result slot.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/tone_map.h"  // kPreviewWorkBufferBytes
#include "module/packed_rows.h"

struct CallContext;
class HostServices;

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

// A preview computation made ready on the host's thread: the document's tile (packed when the host spaces
// its rows), the plan and the settings. Its engine part may then run on another thread, as long as nothing
// asks the host for pixels again or takes the preview buffers meanwhile.
struct PreviewJob {
    explicit PreviewJob(HostServices& host) : input(host) {}
    PackedRows input;
    std::unique_ptr<PyramidPlan> plan;
    ToneMapSettings settings{};
    ImageSamples samples{};
    int32_t previewWidth = 0;
    int32_t previewHeight = 0;
};

// The host's part of RunPreview: true when the engine's computation remains to be done (ComputePreview);
// false when the run ended here (the original view, the restored view, or a failure in the result slot).
bool PreparePreview(CallContext& c, PreviewJob& job);
// The engine's part, on any thread: the preview into `buffers` (A, B and C of the preview's fixed size).
// `stop` (may be null) is asked between stages; a stopped run gives kResultUserCancelled.
// `tones` (may be null) as ToneMapPreview takes it.
int16_t ComputePreview(const PreviewJob& job, const PreviewBuffers& buffers,
                       const StageProgress* stop = nullptr, PreviewTones* tones = nullptr);
