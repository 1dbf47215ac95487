/*
 * Runs a whole image through the tone mapping engine: log luminance, gradient attenuation, a
 * Poisson solve and a final render, in that order. RunFilter sizes the work from a pyramid plan,
 * asks the host for the pixels through AdvanceState, and then moves the data through three equally
 * large host buffers recorded in FilterState. Buffer A carries the log luminance into the
 * attenuation and the solver's result into the render, while B and C link the attenuation to the
 * solver. A failing step records a code with SetResult and returns.
 */
#include "pipeline/filter_run.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "pipeline/packed_rows.h"
#include "plugin/defaults.h"
#include "plugin/host_services.h"

namespace {

constexpr int32_t kMinimumSize = 100;
constexpr int32_t kLutCount = 65536;

// What a run holds besides the buffers recorded in FilterState; everything is given back on every exit.
struct RunHoldings {
    float* table = nullptr;
    RenderSettings* settings = nullptr;
    // Works on the pointers in gState, so buffer A also goes back when the allocation of B or C
    // fails.
    ~RunHoldings() {
        delete[] table;
        delete settings;
        ReleaseBufferPair(gState->bufferIdA, gState->bufferA);
        ReleaseBufferPair(gState->bufferIdB, gState->bufferB);
        ReleaseBufferPair(gState->bufferIdC, gState->bufferC);
    }
};

// Expects a negative engine status: running out of memory keeps its own code, and any other
// failure is reported as bad parameters.
int16_t StageResult(int32_t status) {
    return status == kEngineNoMemory ? kResultOutOfMemory : kResultBadParameters;
}

// Records the cancel itself, so a caller has just to return on true. RunFilter asks between
// stages.
bool Cancelled() {
    if (!UserCancelled()) return false;
    SetResult(kResultUserCancelled);
    return true;
}

// Bytes of one work buffer, or 0 when the buffers cannot be counted or addressed through the host's
// 32-bit buffer sizes.
int64_t WorkBufferBytes(const PyramidPlan& plan) {
    // The product is taken in 64 bits, since it can exceed an int32_t. At 4 bytes a float the
    // limit falls at 536870911 entries, or 2147483644 bytes; one more entry gives 0, and so does a
    // zero or negative count.
    const int64_t bytes = int64_t{WorkBufferEntries(plan)} * int64_t{sizeof(float)};
    return bytes > 0 && bytes <= std::numeric_limits<int32_t>::max() ? bytes : 0;
}

}  // namespace

int32_t WorkBufferEntries(const PyramidPlan& plan) {
    // The larger total is taken because the attenuation and the solver work on the same buffers.
    return std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]);
}

void RunFilter() {
    FilterRecord& record = *gFilterRecord;
    FilterState& state = *gState;
    const ToneMappingParameters parameters = ClampToRanges(*gParameters);
    // One set of threads for every stage of the run, joined when the run returns to the host.
    ParallelScope threads;

    const Rect32 bounds = ReadFilterBounds();
    record.inputRate = TM_FIXED_ONE;
    WriteInputBounds(bounds);
    WriteOutputBounds(bounds);
    const int32_t planesUsed = std::min<int32_t>(record.planes, 3);
    record.inLoPlane = record.outLoPlane = 0;
    // Planes past the third are not requested: 4 planes give the range 0 to 2, a single plane 0 to
    // 0.
    record.inHiPlane = record.outHiPlane = static_cast<int16_t>(std::min<int32_t>(record.planes - 1, 2));

    // The document's size decides whether the buffers can be had at all; a document too large for them is
    // refused before the host is asked for its pixels.
    const int32_t wrapMargin = parameters.wrap360 ? state.width / 4 : 0;
    // Wrapping widens the image by two margins of a quarter each: 4000 pixels get a margin of 1000
    // and a padded width of 6000.
    const int64_t paddedWidth64 = int64_t{state.width} + 2 * int64_t{wrapMargin};
    if (paddedWidth64 > std::numeric_limits<int32_t>::max()) {
        SetResult(kResultOutOfMemory);
        return;
    }
    const int32_t paddedWidth = static_cast<int32_t>(paddedWidth64);
    PyramidPlan plan{};
    // An image with a side under 100 pixels skips the planning and is refused further down, after
    // AdvanceState.
    const bool plannable = state.width >= kMinimumSize && state.height >= kMinimumSize;
    if (plannable) {
        PlanPyramids(paddedWidth, state.height, parameters.lightSmoothing, 4, plan);
        if (WorkBufferBytes(plan) == 0) {
            SetResult(kResultOutOfMemory);
            return;
        }
    }

    // The rectangles and planes above must be set before this call; inData, outData and the row
    // strides are read after it.
    const int16_t advanced = AdvanceState();
    if (advanced != kResultOk) {
        SetResult(advanced);
        return;
    }
    ReportProgress(0, 100);
    if (Cancelled()) return;
    if (!plannable) {
        SetResult(kResultBadParameters);
        return;
    }

    plan[kPlanWidth] = paddedWidth;
    plan[kPlanHeight] = state.height;
    for (int i = kPlanWidth; i <= kPlanAttenuationCoarsestH; ++i) {
        if (plan[i] <= 0) {
            SetResult(kResultBadParameters);
            return;
        }
    }
    if (record.inData == nullptr || record.outData == nullptr) {  // the host delivered no pixels
        SetResult(kResultBadParameters);
        return;
    }
    // The engine wants gapless rows; a host that spaces its rows gets them packed and unpacked again.
    const int64_t sampleBytes = state.depthKind == kDepth16 ? 2 : 4;
    const int64_t packedRowBytes = int64_t{state.width} * (record.inHiPlane - record.inLoPlane + 1) * sampleBytes;
    PackedRows input, output;
    int16_t packed = input.ForInput(record.inData, record.inRowBytes, packedRowBytes, state.height);
    if (packed == kResultOk)
        packed = output.ForOutput(record.outData, record.outRowBytes, packedRowBytes, state.height);
    if (packed != kResultOk) {
        SetResult(packed);
        return;
    }
    state.workWidth = plan[kPlanPaddedWidth];
    state.workHeight = plan[kPlanPaddedHeight];
    const int32_t compressionLevel = CompressionLevel(parameters.luminosity);
    const double outputGamma = OutputGamma(state.depthKind);
    const int64_t bufferBytes = WorkBufferBytes(plan);

    // Declared before the first allocation, so each return below releases whatever has been
    // obtained by then.
    RunHoldings holdings;
    if (!AllocateBufferPair(bufferBytes, state.bufferIdA, state.bufferA)) {
        SetResult(kResultOutOfMemory);
        return;
    }
    // A float document reads no table; it gets a single zero entry.
    const bool is16Bit = state.depthKind == kDepth16;
    holdings.table = new (std::nothrow) float[is16Bit ? kLutCount + 1 : 1]();
    if (holdings.table == nullptr) {
        SetResult(kResultOutOfMemory);
        return;
    }
    if (is16Bit) BuildLinearizationLut(0, kLutCount, holdings.table);
    LuminanceStats stats{};

    int32_t status = ExtractLogLuminance(state.depthKind, state.width, state.height, plan[kPlanPaddedWidth],
                                         plan[kPlanPaddedHeight], planesUsed, wrapMargin, stats,
                                         input.data(), holdings.table, state.bufferA);
    if (status < 0) {
        SetResult(StageResult(status));
        return;
    }
    ReportProgress(5, 100);
    if (Cancelled()) return;

    if (!AllocateBufferPair(bufferBytes, state.bufferIdB, state.bufferB)) {
        SetResult(kResultOutOfMemory);
        return;
    }
    // AllocateHostBuffer does not clear memory, hence the explicit zeroing of B and C before the
    // attenuation gets them.
    ParallelZero(state.bufferB, bufferBytes);
    if (!AllocateBufferPair(bufferBytes, state.bufferIdC, state.bufferC)) {
        SetResult(kResultOutOfMemory);
        return;
    }
    ParallelZero(state.bufferC, bufferBytes);

    // Attenuation and solver take the width with the wrap margins included, whereas extraction and
    // render get the plain width and the margin separately.
    status = AttenuateGradients(state.depthKind, paddedWidth, state.height, compressionLevel,
                                parameters.microcontrast, SmoothingOffset(parameters.microSmoothing), plan,
                                stats, state.bufferA, state.bufferB, state.bufferC);
    if (status < 0) {
        SetResult(StageResult(status));
        return;
    }
    ReportProgress(30, 100);
    if (Cancelled()) return;

    status = SolvePoisson(paddedWidth, state.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                          plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                          plan[kPlanSolverLevels], state.bufferB, state.bufferC, state.bufferA);
    // The render needs buffer A alone, so B and C go back before it, even when the solver failed.
    ReleaseBufferPair(state.bufferIdB, state.bufferB);
    ReleaseBufferPair(state.bufferIdC, state.bufferC);
    if (status < 0) {
        SetResult(StageResult(status));
        return;
    }
    ReportProgress(70, 100);
    if (Cancelled()) return;

    holdings.settings = new (std::nothrow) RenderSettings{};
    if (holdings.settings == nullptr) {
        SetResult(kResultOutOfMemory);
        return;
    }
    FillRenderSettings(parameters, *holdings.settings);
    status = RenderFinal(state.depthKind, state.width, state.height, planesUsed, wrapMargin,
                         *holdings.settings, outputGamma, stats, static_cast<const float*>(input.data()),
                         holdings.table, static_cast<const uint16_t*>(input.data()), state.bufferA,
                         static_cast<float*>(output.data()), static_cast<uint16_t*>(output.data()));
    delete holdings.settings;
    holdings.settings = nullptr;
    delete[] holdings.table;
    holdings.table = nullptr;
    if (status < 0) {
        SetResult(StageResult(status));
        return;
    }
    // A failed render has returned above, so its rows are not stored.
    output.Store();
    // Nothing is left to stop, so the return value is dropped, but a cancel still gets into the
    // result slot.
    Cancelled();
}
