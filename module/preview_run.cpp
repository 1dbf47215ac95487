/*
 * Fills the display buffer and histogram slot 0 with either the tone-mapped preview or the
 * original image, at a size no larger than the document's. SelectPreviewSize fixes the dimensions
 * and AllocatePreviewBuffers obtains the memory; both have to come before a run. PreparePreview
 * has the host deliver the whole image and settles which view is wanted: a saved or original view
 * it puts into the display itself, while a tone-mapped one becomes a PreviewJob for
 * ComputePreview. Pixels and counts pass between the steps through the buffers in FilterState, and
 * failures through the host's result slot.
 */
#include "module/preview_run.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "display/display_curve.h"
#include "engine/render.h"
#include "engine/tone_map.h"
#include "module/defaults.h"
#include "module/filter_run.h"
#include "module/host_services.h"
#include "module/packed_rows.h"

namespace {

// One bin for each value HistogramBin can return; it is also the distance between the slots of
// histogramBuffer.
constexpr int32_t kBins = 256;

// Describes one thumbnail's place in originalCache. The flag pointer leads into the locked
// parameter block, so a region must not be kept after the block is unlocked.
struct CacheRegion {
    int32_t bytes;  // capacity of the region
    bool* stale;    // its stale flag in the parameter block
};

// The thumbnail region the current preview size uses.
bool CurrentCacheRegion(CallContext& c, CacheRegion& region) {
    // Each capacity is three bytes a pixel for a square of the full preview size, for example 3 *
    // 512 * 512 = 786432 bytes, which holds any aspect ratio because neither side exceeds that
    // size.
    switch (c.state->originalCacheOffset) {
        case kCacheOffset1024:
            region = {3 * 1024 * 1024, &c.parameters->originalStale1024};
            return true;
        case kCacheOffset768:
            region = {3 * 768 * 768, &c.parameters->originalStale768};
            return true;
        case kCacheOffset512:
            region = {3 * 512 * 512, &c.parameters->originalStale512};
            return true;
        default:
            return false;
    }
}

// The original is shown as the hosts show the document in their windows: 16-bit samples are display values
// (white at 32768), float samples linear light, display-encoded here.
uint8_t ThumbnailSample16(uint16_t s) {
    // Dividing by 32768 maps white to 1.0 and 16384 to 0.5.
    return display::DisplayByte(s / 32768.0, false);
}

uint8_t ThumbnailSampleFloat(float s) {
    return display::DisplayByte(s, true);
}

// The weights add up to 256, so the shift by 8 brings the sum back to 0..255 and the result is
// always a valid bin. White gives 255; pure green gives 183 * 255 >> 8 = 182.
int32_t HistogramBin(uint8_t r, uint8_t g, uint8_t b) {
    return (54 * r + 183 * g + 19 * b) >> 8;
}

// Nearest-neighbour thumbnail of the original image into displayBuffer, counted into histogram slot 0.
void BuildThumbnail(CallContext& c, const void* samples, bool is16Bit, int32_t planesUsed) {
    const FilterState& s = *c.state;
    const int32_t pw = s.previewWidth, ph = s.previewHeight;
    const int64_t n = int64_t{pw} * ph;
    // Source samples per thumbnail pixel. A 4000 pixel wide image shown 1024 wide has a column
    // step of 3.90625, so the last column, x = 1023, reads source column 3996.
    const float rowStep = static_cast<float>(static_cast<double>(s.height) / ph);
    const float columnStep = static_cast<float>(static_cast<double>(s.width) / pw);
    int32_t* histogram = s.histogramBuffer;
    std::fill(histogram, histogram + kBins, 0);
    for (int32_t y = 0; y < ph; ++y) {
        // The step was rounded to float and may be slightly too large; the minimum keeps the last
        // row inside the image.
        const int64_t sy =
            std::min<int64_t>(static_cast<int64_t>(y * static_cast<double>(rowStep)), s.height - 1);
        for (int32_t x = 0; x < pw; ++x) {
            const int64_t sx =
                std::min<int64_t>(static_cast<int64_t>(x * static_cast<double>(columnStep)), s.width - 1);
            // The samples are interleaved without gaps, planesUsed to a pixel, which is why the
            // input has to be packed first. The index is 64-bit because large documents exceed 32
            // bits.
            const int64_t first = (sy * s.width + sx) * planesUsed;
            uint8_t rgb[3];
            for (int channel = 0; channel < 3; ++channel) {
                // With fewer than three planes the channels share samples, as in the engine.
                const int32_t offset = channel == 0   ? RedOffset(planesUsed)
                                       : channel == 1 ? GreenOffset(planesUsed)
                                                      : BlueOffset(planesUsed);
                rgb[channel] = is16Bit
                                   ? ThumbnailSample16(static_cast<const uint16_t*>(samples)[first + offset])
                                   : ThumbnailSampleFloat(static_cast<const float*>(samples)[first + offset]);
            }
            // The display is planar, unlike the source: n red bytes, then n green, then n blue.
            const int64_t i = int64_t{y} * pw + x;
            s.displayBuffer[i] = rgb[0];
            s.displayBuffer[n + i] = rgb[1];
            s.displayBuffer[2 * n + i] = rgb[2];
            ++histogram[HistogramBin(rgb[0], rgb[1], rgb[2])];
        }
    }
}

// Counts the display's pixels into histogram slot 0.
void CountHistogram(CallContext& c) {
    const FilterState& s = *c.state;
    const int64_t n = int64_t{s.previewWidth} * s.previewHeight;
    int32_t* histogram = s.histogramBuffer;
    std::fill(histogram, histogram + kBins, 0);
    for (int64_t i = 0; i < n; ++i)
        ++histogram[HistogramBin(s.displayBuffer[i], s.displayBuffer[n + i], s.displayBuffer[2 * n + i])];
}

// Slot 0 belongs to the view on display, slot 1 to the original and slot 2 to the saved
// tone-mapped view.
void CopyHistogram(CallContext& c, int from, int to) {
    std::memcpy(c.state->histogramBuffer + to * kBins, c.state->histogramBuffer + from * kBins,
                kBins * sizeof(int32_t));
}

}  // namespace

// The longer side becomes the requested size, or stays as it is when the image is smaller, so
// nothing is enlarged. The other side follows the aspect ratio and is cut to a whole number: 6000
// x 4000 at size 1024 gives 1024 x 682. An empty or reversed rectangle sets a result and leaves
// the previous size in place.
void SelectPreviewSize(CallContext& c, int32_t size) {
    const Rect32 bounds = c.host.ReadFilterBounds();
    const int64_t w = int64_t{bounds.right} - bounds.left;
    const int64_t h = int64_t{bounds.bottom} - bounds.top;
    if (w <= 0 || h <= 0) {
        c.host.SetResult(kResultBadParameters);
        return;
    }
    FilterState& s = *c.state;
    // A size other than these three leaves the cache offset unchanged.
    if (size == 1024) s.originalCacheOffset = kCacheOffset1024;
    if (size == 768) s.originalCacheOffset = kCacheOffset768;
    if (size == 512) s.originalCacheOffset = kCacheOffset512;
    if (w > h) {
        s.previewWidth = static_cast<int32_t>(std::min<int64_t>(size, w));
        s.previewHeight =
            static_cast<int32_t>(s.previewWidth * (static_cast<double>(h) / static_cast<double>(w)));
    } else {
        s.previewHeight = static_cast<int32_t>(std::min<int64_t>(size, h));
        s.previewWidth =
            static_cast<int32_t>(s.previewHeight * (static_cast<double>(w) / static_cast<double>(h)));
    }
    c.record->inputRate = TM_FIXED_ONE;
    c.record->maskRate = TM_FIXED_ONE;
    c.record->inputPadding = 255;
    c.record->maskPadding = 255;
}

// Sets no result when a buffer cannot be had: the pointer stays null, and PreparePreview checks
// for that before it uses the buffers.
void AllocatePreviewBuffers(CallContext& c) {
    FilterState& s = *c.state;
    const int64_t displayBytes =
        c.record->planes > 4 ? int64_t{c.record->planes} * 1024 * 1024 : int64_t{kDisplayBufferBytes};
    // A pair already held is kept, so that a second call cannot lose a buffer.
    if (s.displayBuffer == nullptr)
        c.host.AllocateBufferPair(displayBytes, s.displayBufferId, s.displayBuffer);
    // PreparePreview does not test this buffer, since only ShowOriginal needs it; without it that
    // function leaves the display as it was.
    if (s.originalCache == nullptr)
        c.host.AllocateBufferPair(kOriginalCacheBytes, s.originalCacheId, s.originalCache);
    if (s.histogramBuffer == nullptr)
        c.host.AllocateBufferPair(kHistogramBufferBytes, s.histogramBufferId, s.histogramBuffer);
    if (s.bufferA == nullptr) c.host.AllocateBufferPair(kPreviewWorkBufferBytes, s.bufferIdA, s.bufferA);
    if (s.bufferB == nullptr) c.host.AllocateBufferPair(kPreviewWorkBufferBytes, s.bufferIdB, s.bufferB);
    if (s.bufferC == nullptr) c.host.AllocateBufferPair(kPreviewWorkBufferBytes, s.bufferIdC, s.bufferC);
}

// Empty pairs are left alone, so this also works after a partly failed allocation or when called
// twice.
void ReleasePreviewBuffers(CallContext& c) {
    FilterState& s = *c.state;
    c.host.ReleaseBufferPair(s.displayBufferId, s.displayBuffer);
    c.host.ReleaseBufferPair(s.originalCacheId, s.originalCache);
    c.host.ReleaseBufferPair(s.histogramBufferId, s.histogramBuffer);
    c.host.ReleaseBufferPair(s.bufferIdA, s.bufferA);
    c.host.ReleaseBufferPair(s.bufferIdB, s.bufferB);
    c.host.ReleaseBufferPair(s.bufferIdC, s.bufferC);
}

namespace {

// The host's colour planes as gapless rows: its own memory, or a packed copy when it spaces its rows.
bool PackInput(CallContext& c, DepthKind depth, PackedRows& input) {
    const FilterRecord& record = *c.record;
    const int64_t sampleBytes = depth == kDepth16 ? 2 : 4;
    // The row length comes from the plane range in the record, so PreparePreview must have set
    // that range already. A width of 1000 with planes 0 to 2 in 16 bits gives 6000 bytes.
    const int64_t packedRowBytes =
        int64_t{c.state->width} * (record.inHiPlane - record.inLoPlane + 1) * sampleBytes;
    const int16_t packed = input.ForInput(record.inData, record.inRowBytes, packedRowBytes, c.state->height);
    // Passing success on is harmless, because SetResult never writes 0 and an earlier failure
    // stays in the slot.
    c.host.SetResult(packed);
    return packed == kResultOk;
}

// Show Original: the thumbnail of the current size, from the cache or built anew; the tone-mapped view is
// kept in buffer A and histogram slot 2 for the way back.
void ShowOriginal(CallContext& c, PackedRows& input, DepthKind depth, int32_t planesUsed) {
    FilterState& s = *c.state;
    const size_t displayBytes = size_t(3) * size_t(s.previewWidth) * size_t(s.previewHeight);
    if (s.originalCache == nullptr) return;
    CacheRegion region{};
    if (!CurrentCacheRegion(c, region) || displayBytes > size_t(region.bytes)) {
        c.host.SetResult(kResultBadParameters);
        return;
    }
    // This has to happen before the display is overwritten. Buffer A is also handed to
    // ComputePreview, so the saved view lasts only until the next tone-mapped run.
    std::memcpy(s.bufferA, s.displayBuffer, displayBytes);
    CopyHistogram(c, 0, 2);
    uint8_t* cached = s.originalCache + s.originalCacheOffset;
    if (!*region.stale) {
        // Slot 1 holds the histogram of the thumbnail built last, which may be another size's; the cached
        // thumbnail's own histogram is counted again from its pixels.
        std::memcpy(s.displayBuffer, cached, displayBytes);
        CountHistogram(c);
        CopyHistogram(c, 0, 1);
        return;
    }
    // A failure here leaves the region stale, so the next call tries to build the thumbnail again.
    if (!PackInput(c, depth, input)) return;
    BuildThumbnail(c, input.data(), depth == kDepth16, planesUsed);
    *region.stale = false;
    std::memcpy(cached, s.displayBuffer, displayBytes);
    CopyHistogram(c, 0, 1);
}

}  // namespace

// Returns true only when a job is ready to be computed. False means either a failure, which is
// then in the result slot, or a display that is already filled and needs no engine run.
bool PreparePreview(CallContext& c, PreviewJob& job) {
    FilterRecord& record = *c.record;
    FilterState& s = *c.state;
    ToneMappingParameters& stored = *c.parameters;
    job.settings = EngineSettings(ClampToRanges(stored));

    const Rect32 bounds = c.host.ReadFilterBounds();
    record.inputRate = TM_FIXED_ONE;
    c.host.WriteInputBounds(bounds);
    // At most the first three planes are requested: a document with five uses 3 with planes 0 to
    // 2, one with a single plane uses 1 with plane 0 only.
    const int32_t planesUsed = std::min<int32_t>(record.planes, 3);
    record.inLoPlane = record.outLoPlane = 0;
    record.inHiPlane = record.outHiPlane = static_cast<int16_t>(std::min<int32_t>(record.planes - 1, 2));
    // The host reads the rate, rectangle and planes during this call, so they have to be set above
    // it, and inData can be checked only afterwards.
    const int16_t advanced = c.host.AdvanceState();
    if (advanced != kResultOk) {
        c.host.SetResult(advanced);
        return false;
    }

    // Kept on the heap, as the run has always done: the n-th allocation a test fails stays the same one.
    job.plan.reset(new (std::nothrow) PyramidPlan{});
    if (job.plan == nullptr) {
        c.host.SetResult(kResultOutOfMemory);
        return false;
    }
    // The buffers have fixed sizes: a preview or a plan that would not fit them is refused.
    const int64_t n = int64_t{s.previewWidth} * s.previewHeight;
    if (!PlanPreview(s.width, s.height, s.previewWidth, s.previewHeight, job.settings, *job.plan) ||
        3 * n > kDisplayBufferBytes || record.inData == nullptr) {
        c.host.SetResult(kResultBadParameters);
        return false;
    }
    const DepthKind depth = record.depth == 16 ? kDepth16 : kDepthFloat32;
    if (s.bufferA == nullptr || s.displayBuffer == nullptr || s.histogramBuffer == nullptr ||
        s.bufferB == nullptr || s.bufferC == nullptr) {
        c.host.SetResult(kResultOutOfMemory);
        return false;
    }
    // Coming back from the original needs no computation, only the view that ShowOriginal saved.
    // The flag is cleared so that the next call computes again.
    if (stored.restoreToneMapped && stored.showToneMapped) {
        std::memcpy(s.displayBuffer, s.bufferA, static_cast<size_t>(3 * n));
        CopyHistogram(c, 2, 0);
        stored.restoreToneMapped = false;
        return false;
    }
    if (!stored.showToneMapped) {
        ShowOriginal(c, job.input, depth, planesUsed);
        return false;
    }
    // Packing waits until here, so restoring a view or showing a cached thumbnail costs no copy of
    // the image.
    if (!PackInput(c, depth, job.input)) return false;
    // The samples point into the host's tile or into the copy owned by job.input, so the job must
    // stay alive until the computation ends.
    job.samples = ImageSamples{depth, s.width, s.height, planesUsed, job.input.data()};
    job.previewWidth = s.previewWidth;
    job.previewHeight = s.previewHeight;
    return true;
}

// Works only from its arguments and returns the result code instead of writing it to the result
// slot; that is left to the caller.
int16_t ComputePreview(const PreviewJob& job, const PreviewBuffers& buffers, const StageProgress* stop,
                       PreviewTones* tones) {
    return ResultOf(ToneMapPreview(*job.plan, job.samples, job.previewWidth, job.previewHeight, job.settings,
                                   buffers, nullptr, nullptr, stop, tones));
}

// Runs one preview from start to finish on the calling thread. The parameter and state blocks must
// be locked, and any packed copy of the input is given back when the job goes out of scope.
void RunPreview(CallContext& c) {
    PreviewJob job(c.host);
    if (!PreparePreview(c, job)) return;
    FilterState& s = *c.state;
    const int16_t result = ComputePreview(
        job, PreviewBuffers{s.bufferA, s.bufferB, s.bufferC, s.displayBuffer, s.histogramBuffer});
    if (result != kResultOk) c.host.SetResult(result);
}
