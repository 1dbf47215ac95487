/*
 * Renders the dialog's preview into displayBuffer, an image of three separate byte planes,
 * together with a 256-bin histogram. SelectPreviewSize has to choose a size and
 * AllocatePreviewBuffers obtain the buffers before RunPreview, which refuses to run without its
 * work buffers. RunPreview shows one of three things: the original as a thumbnail, cached for each
 * size; the tone-mapped view set aside earlier; or the result of a new pass through the engine
 * stages. Histogram slot 0 belongs to what is displayed, slot 1 to the original and slot 2 to the
 * tone-mapped view set aside.
 */
#include "pipeline/preview_run.h"

#include "pipeline/packed_rows.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "pipeline/filter_run.h"
#include "pipeline/packed_rows.h"
#include "plugin/defaults.h"
#include "plugin/host_services.h"

namespace {

constexpr int32_t kLutCount = 65536;
constexpr int32_t kBins = 256;

// What one preview run holds; the preview buffers themselves stay with the dialog.
struct PreviewHoldings {
    // Null until allocated, and deleting null does nothing, so a return at any step frees just
    // what exists.
    PyramidPlan* plan = nullptr;
    float* table = nullptr;
    LuminanceStats* stats = nullptr;
    RenderSettings* settings = nullptr;
    ~PreviewHoldings() {
        delete plan;
        delete[] table;
        delete stats;
        delete settings;
    }
};

struct CacheRegion {
    int32_t bytes;  // capacity of the region
    bool* stale;    // its stale flag in the parameter block
};

// The thumbnail region the current preview size uses.
bool CurrentCacheRegion(CacheRegion& region) {
    // Goes by the offset that SelectPreviewSize stored. A region holds three byte planes of the
    // largest square preview of its size, 3145728 bytes for 1024. An offset that matches none
    // gives false and leaves region untouched.
    switch (gState->originalCacheOffset) {
        case kCacheOffset1024:
            region = {3 * 1024 * 1024, &gParameters->originalStale1024};
            return true;
        case kCacheOffset768:
            region = {3 * 768 * 768, &gParameters->originalStale768};
            return true;
        case kCacheOffset512:
            region = {3 * 512 * 512, &gParameters->originalStale512};
            return true;
        default:
            return false;
    }
}

uint8_t ThumbnailSample16(uint16_t s) {
    // The shift maps 16384 to 128. A sample of 32768 gives 256, which would wrap to 0 in a byte,
    // so the minimum holds it at 255.
    return static_cast<uint8_t>(std::min(s >> 7, 255));
}

uint8_t ThumbnailSampleFloat(float s) {
    // The limits are tested before the cast, because converting a double outside the byte's range
    // is undefined. In between the fraction is cut: 0.5 gives 127.5 and so 127.
    const double v = s * 255.0;
    if (!(v > 0.0)) return 0;  // negative, zero or not a number
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v);
}

int32_t HistogramBin(uint8_t r, uint8_t g, uint8_t b) {
    // The weights follow the Rec. 709 luma shares and add up to 256, so white gives exactly 255
    // and no colour leaves the 256 bins. Pure red gives 13770 >> 8, which is 53.
    return (54 * r + 183 * g + 19 * b) >> 8;
}

// Nearest-neighbour thumbnail of the original image into displayBuffer, counted into histogram slot 0.
void BuildThumbnail(const void* samples, bool is16Bit, int32_t planesUsed) {
    const FilterState& s = *gState;
    const int32_t pw = s.previewWidth, ph = s.previewHeight;
    // Also the distance between colour planes in displayBuffer: a 512 by 342 preview has its green
    // plane at 175104 and its blue plane at 350208.
    const int64_t n = int64_t{pw} * ph;
    const float rowStep = static_cast<float>(static_cast<double>(s.height) / ph);
    const float columnStep = static_cast<float>(static_cast<double>(s.width) / pw);
    int32_t* histogram = s.histogramBuffer;
    std::fill(histogram, histogram + kBins, 0);
    for (int32_t y = 0; y < ph; ++y) {
        const int64_t sy =
            std::min<int64_t>(static_cast<int64_t>(y * static_cast<double>(rowStep)), s.height - 1);
        for (int32_t x = 0; x < pw; ++x) {
            // The column is cut, not rounded: from 6000 to 1024 pixels the step is 5.859375, so x
            // = 1023 reads column 5994. The minimum keeps a step that was rounded up in float from
            // leading past the last column.
            const int64_t sx =
                std::min<int64_t>(static_cast<int64_t>(x * static_cast<double>(columnStep)), s.width - 1);
            // Counts on interleaved samples and rows without gaps, which is why the caller passes
            // packed input.
            const int64_t first = (sy * s.width + sx) * planesUsed;
            uint8_t rgb[3];
            for (int c = 0; c < 3; ++c) {
                // With fewer than three planes the channels share samples, as in the engine.
                const int32_t offset = c == 0   ? RedOffset(planesUsed)
                                       : c == 1 ? GreenOffset(planesUsed)
                                                : BlueOffset(planesUsed);
                rgb[c] = is16Bit ? ThumbnailSample16(static_cast<const uint16_t*>(samples)[first + offset])
                                 : ThumbnailSampleFloat(static_cast<const float*>(samples)[first + offset]);
            }
            const int64_t i = int64_t{y} * pw + x;
            s.displayBuffer[i] = rgb[0];
            s.displayBuffer[n + i] = rgb[1];
            s.displayBuffer[2 * n + i] = rgb[2];
            ++histogram[HistogramBin(rgb[0], rgb[1], rgb[2])];
        }
    }
}

// Counts the display's pixels into histogram slot 0.
void CountHistogram() {
    const FilterState& s = *gState;
    const int64_t n = int64_t{s.previewWidth} * s.previewHeight;
    int32_t* histogram = s.histogramBuffer;
    std::fill(histogram, histogram + kBins, 0);
    for (int64_t i = 0; i < n; ++i)
        ++histogram[HistogramBin(s.displayBuffer[i], s.displayBuffer[n + i], s.displayBuffer[2 * n + i])];
}

// Slot k starts k * 256 counters into histogramBuffer. memcpy needs separate ranges, so from and
// to must differ.
void CopyHistogram(int from, int to) {
    std::memcpy(gState->histogramBuffer + to * kBins, gState->histogramBuffer + from * kBins,
                kBins * sizeof(int32_t));
}

int16_t StageResult(int32_t status) {
    return status == kEngineNoMemory ? kResultOutOfMemory : kResultBadParameters;
}

}  // namespace

// Fits the longer side of the filter rectangle to size without enlarging it, and derives the other
// side from the aspect ratio. A rectangle of 6000 by 4000 at 1024 gives 1024 by 682, as 682.67 is
// cut. RunPreview takes the stored dimensions as they are, so a change of rectangle or size needs
// a new call.
void SelectPreviewSize(int32_t size) {
    const Rect32 bounds = ReadFilterBounds();
    const int64_t w = int64_t{bounds.right} - bounds.left;
    const int64_t h = int64_t{bounds.bottom} - bounds.top;
    if (w <= 0 || h <= 0) {
        SetResult(kResultBadParameters);
        return;
    }
    FilterState& s = *gState;
    // The offset picks the thumbnail region; a size other than these three keeps the former one.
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
    gFilterRecord->inputRate = TM_FIXED_ONE;
    gFilterRecord->maskRate = TM_FIXED_ONE;
    gFilterRecord->inputPadding = 255;
    gFilterRecord->maskPadding = 255;
}

// Records no error when the host refuses a buffer. RunPreview tests the pointers instead and
// reports out of memory, except for a missing originalCache, which matters to the original view
// alone and ends it without a code.
void AllocatePreviewBuffers() {
    FilterState& s = *gState;
    const int64_t displayBytes = gFilterRecord->planes > 4 ? int64_t{gFilterRecord->planes} * 1024 * 1024
                                                           : int64_t{kDisplayBufferBytes};
    // A pair already held is kept, so that a second call cannot lose a buffer.
    if (s.displayBuffer == nullptr) AllocateBufferPair(displayBytes, s.displayBufferId, s.displayBuffer);
    if (s.originalCache == nullptr)
        AllocateBufferPair(kOriginalCacheBytes, s.originalCacheId, s.originalCache);
    if (s.histogramBuffer == nullptr)
        AllocateBufferPair(kHistogramBufferBytes, s.histogramBufferId, s.histogramBuffer);
    if (s.bufferA == nullptr) AllocateBufferPair(kPreviewWorkBufferBytes, s.bufferIdA, s.bufferA);
    if (s.bufferB == nullptr) AllocateBufferPair(kPreviewWorkBufferBytes, s.bufferIdB, s.bufferB);
    if (s.bufferC == nullptr) AllocateBufferPair(kPreviewWorkBufferBytes, s.bufferIdC, s.bufferC);
}

void ReleasePreviewBuffers() {
    FilterState& s = *gState;
    ReleaseBufferPair(s.displayBufferId, s.displayBuffer);
    ReleaseBufferPair(s.originalCacheId, s.originalCache);
    ReleaseBufferPair(s.histogramBufferId, s.histogramBuffer);
    ReleaseBufferPair(s.bufferIdA, s.bufferA);
    ReleaseBufferPair(s.bufferIdB, s.bufferB);
    ReleaseBufferPair(s.bufferIdC, s.bufferC);
}

void RunPreview() {
    // One set of threads for every stage of the run, joined when the run returns.
    ParallelScope threads;
    FilterRecord& record = *gFilterRecord;
    FilterState& s = *gState;
    ToneMappingParameters& stored = *gParameters;
    // The engine gets clamped values; stored stays a reference because the restore and stale flags
    // are cleared in the block itself.
    const ToneMappingParameters parameters = ClampToRanges(stored);

    const Rect32 bounds = ReadFilterBounds();
    record.inputRate = TM_FIXED_ONE;
    WriteInputBounds(bounds);
    const int32_t planesUsed = std::min<int32_t>(record.planes, 3);
    record.inLoPlane = record.outLoPlane = 0;
    record.inHiPlane = record.outHiPlane = static_cast<int16_t>(std::min<int32_t>(record.planes - 1, 2));
    const int16_t advanced = AdvanceState();
    if (advanced != kResultOk) {
        SetResult(advanced);
        return;
    }

    PreviewHoldings holdings;
    holdings.plan = new (std::nothrow) PyramidPlan{};
    if (holdings.plan == nullptr) {
        SetResult(kResultOutOfMemory);
        return;
    }
    PyramidPlan& plan = *holdings.plan;
    // No wrap margin is added here, so the preview is planned at its plain width.
    PlanPyramids(s.previewWidth, s.previewHeight, parameters.lightSmoothing, 4, plan);
    plan[kPlanWidth] = s.previewWidth;
    plan[kPlanHeight] = s.previewHeight;
    for (int i = kPlanWidth; i <= kPlanAttenuationCoarsestH; ++i) {
        if (plan[i] <= 0) {
            SetResult(kResultBadParameters);
            return;
        }
    }
    // The buffers have fixed sizes: a preview or a plan that would not fit them is refused.
    const int64_t n = int64_t{s.previewWidth} * s.previewHeight;
    if (3 * n > kDisplayBufferBytes ||
        int64_t{WorkBufferEntries(plan)} * int64_t{sizeof(float)} > kPreviewWorkBufferBytes ||
        record.inData == nullptr) {
        SetResult(kResultBadParameters);
        return;
    }
    const int32_t compressionLevel = CompressionLevel(parameters.luminosity);
    const int32_t previewDepthKind = record.depth == 16 ? kDepth16 : kDepthFloat32;
    const double outputGamma = OutputGamma(previewDepthKind);
    if (s.bufferA == nullptr || s.displayBuffer == nullptr || s.histogramBuffer == nullptr ||
        s.bufferB == nullptr || s.bufferC == nullptr) {
        SetResult(kResultOutOfMemory);
        return;
    }
    const size_t displayBytes = static_cast<size_t>(3 * n);
    // The engine and the thumbnail want gapless rows; a host that spaces its rows gets them packed.
    PackedRows input;
    // Called by the branches that read the host's pixels; the cached thumbnail and the restored
    // view return without it. SetResult ignores kResultOk, so the code can be passed on without a
    // test.
    auto packInput = [&] {
        const int64_t sampleBytes = previewDepthKind == kDepth16 ? 2 : 4;
        const int64_t packedRowBytes =
            int64_t{s.width} * (record.inHiPlane - record.inLoPlane + 1) * sampleBytes;
        const int16_t packed = input.ForInput(record.inData, record.inRowBytes, packedRowBytes, s.height);
        SetResult(packed);
        return packed == kResultOk;
    };

    if (!stored.showToneMapped) {
        if (s.originalCache == nullptr) return;
        CacheRegion region{};
        if (!CurrentCacheRegion(region) || 3 * n > region.bytes) {
            SetResult(kResultBadParameters);
            return;
        }
        // Keep the tone-mapped view for the way back.
        std::memcpy(s.bufferA, s.displayBuffer, displayBytes);
        // Buffer A can double as the store for this view, since this branch runs no engine stage.
        // The next engine pass overwrites it.
        CopyHistogram(0, 2);
        uint8_t* cached = s.originalCache + s.originalCacheOffset;
        if (!*region.stale) {
            // Slot 1 holds the histogram of the thumbnail built last, which may be another size's; the
            // cached thumbnail's own histogram is counted again from its pixels.
            std::memcpy(s.displayBuffer, cached, displayBytes);
            CountHistogram();
            CopyHistogram(0, 1);
            return;
        }
        // A stale region is rebuilt from the host's pixels. Its flag drops once the thumbnail is
        // complete, so a failed packing leaves it stale for the next try.
        if (!packInput()) return;
        BuildThumbnail(input.data(), previewDepthKind == kDepth16, planesUsed);
        *region.stale = false;
        std::memcpy(cached, s.displayBuffer, displayBytes);
        CopyHistogram(0, 1);
        return;
    }
    // Counts on buffer A still holding the view set aside at the same preview size: the byte count
    // comes from the present size, and an engine pass clears A. The flag is dropped here, so the
    // next tone-mapped run computes again unless it is set anew.
    if (stored.restoreToneMapped) {
        std::memcpy(s.displayBuffer, s.bufferA, displayBytes);
        CopyHistogram(2, 0);
        stored.restoreToneMapped = false;
        return;
    }

    if (!packInput()) return;
    const bool is16Bit = s.depthKind == kDepth16;
    holdings.table = new (std::nothrow) float[is16Bit ? kLutCount + 1 : 1]();
    if (holdings.table == nullptr) {
        SetResult(kResultOutOfMemory);
        return;
    }
    if (is16Bit) BuildLinearizationLut(0, kLutCount, holdings.table);
    holdings.stats = new (std::nothrow) LuminanceStats{};
    if (holdings.stats == nullptr) {
        SetResult(kResultOutOfMemory);
        return;
    }

    // The buffers outlive a run, so A may still hold the last solution or a saved view, and B and
    // C the last pass. All three are cleared in full before the stages use them again.
    std::memset(s.bufferA, 0, kPreviewWorkBufferBytes);
    int32_t status = ExtractPreviewLogLuminance(
        previewDepthKind, s.width, s.height, s.previewWidth, s.previewHeight, plan[kPlanPaddedWidth],
        plan[kPlanPaddedHeight], planesUsed, *holdings.stats, input.data(), holdings.table, s.bufferA);
    if (status < 0) {
        SetResult(StageResult(status));
        return;
    }
    std::memset(s.bufferB, 0, kPreviewWorkBufferBytes);
    std::memset(s.bufferC, 0, kPreviewWorkBufferBytes);
    status = AttenuateGradients(s.depthKind, s.previewWidth, s.previewHeight, compressionLevel,
                                parameters.microcontrast, SmoothingOffset(parameters.microSmoothing), plan,
                                *holdings.stats, s.bufferA, s.bufferB, s.bufferC);
    if (status < 0) {
        SetResult(StageResult(status));
        return;
    }
    status = SolvePoisson(s.previewWidth, s.previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                          plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                          plan[kPlanSolverLevels], s.bufferB, s.bufferC, s.bufferA);
    if (status < 0) {
        SetResult(StageResult(status));
        return;
    }
    holdings.settings = new (std::nothrow) RenderSettings{};
    if (holdings.settings == nullptr) {
        SetResult(kResultOutOfMemory);
        return;
    }
    FillRenderSettings(parameters, *holdings.settings);
    // Both typed input pointers view the same packed pixels. The start of histogramBuffer is slot
    // 0, where CopyHistogram(0, 2) later picks up the counts.
    status = RenderPreview(
        previewDepthKind, s.width, s.height, s.previewWidth, s.previewHeight, planesUsed, *holdings.settings,
        outputGamma, *holdings.stats, static_cast<const float*>(input.data()), holdings.table,
        static_cast<const uint16_t*>(input.data()), s.bufferA, s.histogramBuffer, s.displayBuffer);
    // Success sets nothing, so a code recorded earlier stays in the slot until ClearResult.
    if (status < 0) SetResult(StageResult(status));
}
