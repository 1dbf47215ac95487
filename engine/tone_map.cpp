/*
 * Runs the tone mapping chain on a full document or on a small preview: log luminance is
 * extracted, its gradients are attenuated, a Poisson solve follows and the colours are rendered. A
 * plan made beforehand sizes the grids, and both runs rely on it without checking it again.
 * Extraction writes work buffer A, attenuation is given A with B and C cleared, and the solve
 * leaves in A what the renderer reads; the statistics gathered by extraction travel along to
 * attenuation and rendering. A stage that fails ends the chain, and cancel requests are honoured
 * between stages. The document run borrows its buffers from the caller, while the preview run
 * works in fixed-size buffers handed to it.
 */
#include "engine/tone_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "engine/render_pixel.h"

namespace {

// Solver grids from this many entries (4 Mpx) report between their cycles: below it a solve is short.
constexpr int64_t kSolveReportEntries = int64_t{1} << 22;

// A stage's share from..to of the run's progress: the stage's own done / total maps into it, and the
// caller's cancel stops the stage.
struct ProgressSpan {
    ToneMapCaller& caller;
    int32_t from;
    int32_t to;
    // The hook holds a raw pointer to this span, so the span must outlive the stage that reports
    // through it.
    StageProgress Hook() {
        return StageProgress{
            [](void* context, int64_t done, int64_t total) {
                ProgressSpan& span = *static_cast<ProgressSpan*>(context);
                // The product is formed in 64 bits because done is 64-bit. With a span of 30..70,
                // done 3 of total 4 gives 30 + 40 * 3 / 4 = 60. A total of 0 would divide by zero.
                span.caller.Progress(static_cast<int32_t>(span.from + (span.to - span.from) * done / total));
                return !span.caller.Cancelled();
            },
            this};
    }
};

// For failures only: every status but kEngineNoMemory becomes kRefused, success and kEngineStopped
// included. Where a stage can be stopped, kEngineStopped must therefore be tested before this is
// called.
ToneMapStatus StageStatus(int32_t status) {
    return status == kEngineNoMemory ? ToneMapStatus::kNoMemory : ToneMapStatus::kRefused;
}

// The linearisation table of a 16-bit document; a float document reads none and gets a single zero entry.
std::unique_ptr<float[]> LinearizationTable(DepthKind depth) {
    const bool is16Bit = depth == kDepth16;
    // The trailing () zero-fills the array, and nothrow turns a failed allocation into null.
    // Because a float document still gets one entry, null means out of memory for every depth.
    std::unique_ptr<float[]> table(new (std::nothrow) float[is16Bit ? kLinearizationEntries + 1 : 1]());
    if (table != nullptr && is16Bit) BuildLinearizationLut(0, kLinearizationEntries, table.get());
    return table;
}

// The document as the renderers read it.
RenderInput RenderSource(const ImageSamples& in, const float* table, const RenderSettings& settings,
                         const LuminanceStats& stats) {
    // The result only borrows the table, the settings and the statistics, so all three must stay
    // alive until the renderer returns.
    RenderInput r;
    r.depth = in.depth;
    r.width = in.width;
    r.height = in.height;
    r.planes = in.planes;
    // Both sample pointers refer to the same memory; the depth decides which of them may be read.
    r.samplesFloat = static_cast<const float*>(in.samples);
    r.samples16 = static_cast<const uint16_t*>(in.samples);
    r.linearizationTable = table;
    r.settings = &settings;
    r.outputGamma = OutputGamma(in.depth);
    r.stats = &stats;
    return r;
}

// Gives back every slot the chain may have taken, on every way out.
struct HeldBuffers {
    ToneMapCaller& caller;
    // This also runs for slots that were never acquired and again for B and C after the solve has
    // given them back, so the caller's Release must accept both cases.
    ~HeldBuffers() {
        caller.Release(WorkBuffer::kA);
        caller.Release(WorkBuffer::kB);
        caller.Release(WorkBuffer::kC);
    }
};

}  // namespace

// The same buffers serve the attenuation and the solver in turn, so each must hold the larger of
// the two totals.
int32_t WorkBufferEntries(const PyramidPlan& plan) {
    return std::max(plan[kPlanSolverTotal], plan[kPlanAttenuationTotal]);
}

double OutputGamma(DepthKind depth) {
    return depth == kDepth16 ? 1.0 : 2.2;
}

bool PlanIsUsable(const PyramidPlan& plan) {
    // This relies on the plan indices in the range being consecutive; one zero or negative entry
    // rejects the plan.
    for (int i = kPlanWidth; i <= kPlanAttenuationCoarsestH; ++i)
        if (plan[i] <= 0) return false;
    return true;
}

// A true result alone does not permit a run: a side below kMinimumSide also returns true, but with
// plannable false and no pyramids planned. False means that the padded width or the buffer size
// does not fit 32 bits.
bool PlanDocument(int32_t width, int32_t height, const ToneMapSettings& settings, DocumentPlan& out) {
    out = DocumentPlan{};
    // A quarter of the width is added on each side: 4000 columns get a margin of 1000 and become
    // 6000.
    out.wrapMargin = settings.wrap360 ? width / 4 : 0;
    // Summed in 64 bits, since one and a half times a large 32-bit width can overflow before the
    // test below sees it.
    const int64_t paddedWidth = int64_t{width} + 2 * int64_t{out.wrapMargin};
    if (paddedWidth > std::numeric_limits<int32_t>::max()) return false;
    out.paddedWidth = static_cast<int32_t>(paddedWidth);
    out.plannable = width >= kMinimumSide && height >= kMinimumSide;
    if (!out.plannable) return true;
    PlanPyramids(out.paddedWidth, height, settings.extraLevels, kAttenuationHalvings, out.plan);
    // The host's buffer sizes are 32-bit.
    const int64_t bytes = int64_t{WorkBufferEntries(out.plan)} * int64_t{sizeof(float)};
    // Zero marks a size that cannot be requested. At four bytes an entry, 536870911 entries still
    // fit (2147483644 bytes) and one more does not.
    out.bufferBytes = bytes > 0 && bytes <= std::numeric_limits<int32_t>::max() ? bytes : 0;
    return out.bufferBytes != 0;
}

// Needs a plan that PlanDocument accepted with plannable set. Each stage is reported through
// StageDone before its status is tested, so the caller hears of failed stages too.
ToneMapStatus ToneMapDocument(const DocumentPlan& documentPlan, const ImageSamples& in,
                              const ToneMapSettings& settings, void* out, ToneMapCaller& caller,
                              SolvedQuantiles* quantiles) {
    const PyramidPlan& plan = documentPlan.plan;
    const int64_t bytes = documentPlan.bufferBytes;
    // Declared before the thread scope and so destroyed after it: the worker threads are joined
    // before any buffer goes back to the caller.
    HeldBuffers held{caller};
    // One set of threads for every stage, joined before the chain returns; the caller's hooks are only
    // called from this thread.
    ParallelScope threads;

    float* a = caller.Acquire(WorkBuffer::kA, bytes);
    if (a == nullptr) return ToneMapStatus::kNoMemory;
    const std::unique_ptr<float[]> table = LinearizationTable(in.depth);
    if (table == nullptr) return ToneMapStatus::kNoMemory;
    LuminanceStats stats{};

    int32_t status =
        ExtractLogLuminance(in.depth, in.width, in.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                            in.planes, documentPlan.wrapMargin, stats, in.samples, table.get(), a);
    caller.StageDone(Stage::kExtract, status, stats, a, nullptr, nullptr);
    if (status < 0) return StageStatus(status);
    caller.Progress(5);
    if (caller.Cancelled()) return ToneMapStatus::kCancelled;

    // B and C are requested only now, so a document that extraction refuses, or that is cancelled
    // here, never takes them.
    float* b = caller.Acquire(WorkBuffer::kB, bytes);
    if (b == nullptr) return ToneMapStatus::kNoMemory;
    ParallelZero(b, bytes);
    float* c = caller.Acquire(WorkBuffer::kC, bytes);
    if (c == nullptr) return ToneMapStatus::kNoMemory;
    ParallelZero(c, bytes);

    // Attenuation and the solve treat the wrap margins as ordinary columns and take the padded
    // width; extraction and rendering take the document's own width together with the margin.
    status = AttenuateGradients(in.depth, documentPlan.paddedWidth, in.height, settings.compressionLevel,
                                settings.microcontrast, settings.smoothingOffset, plan, stats, a, b, c);
    caller.StageDone(Stage::kAttenuate, status, stats, a, b, c);
    if (status < 0) return StageStatus(status);
    caller.Progress(30);
    if (caller.Cancelled()) return ToneMapStatus::kCancelled;

    // Solves of large documents (a second or more on one core) report 30..70 between their cycles and may
    // be cancelled there; smaller ones report at their end only.
    ProgressSpan solveSpan{caller, 30, 70};
    const StageProgress solveProgress = solveSpan.Hook();
    // Multiplied in 64 bits. The padded grid counts, not the document: 2048 x 2048 is exactly the
    // threshold and already reports.
    const bool longSolve = int64_t{plan[kPlanPaddedWidth]} * plan[kPlanPaddedHeight] >= kSolveReportEntries;
    status =
        SolvePoisson(documentPlan.paddedWidth, in.height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                     plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                     plan[kPlanSolverLevels], b, c, a, longSolve ? &solveProgress : nullptr);
    // The renderer needs only A: the other two go back before it runs.
    caller.Release(WorkBuffer::kB);
    caller.Release(WorkBuffer::kC);
    // Null is passed for B and C because they have just been given back, even after a failed
    // solve; their pointers must not be used from here on.
    caller.StageDone(Stage::kSolve, status, stats, a, nullptr, nullptr);
    // Tested before the general failure check, which would report a cancelled solve as refused.
    if (status == kEngineStopped) return ToneMapStatus::kCancelled;
    if (status < 0) return StageStatus(status);
    caller.Progress(70);
    if (caller.Cancelled()) return ToneMapStatus::kCancelled;

    // The render input keeps a pointer to this copy, so it has to live until RenderFinal returns.
    const std::unique_ptr<RenderSettings> render(new (std::nothrow) RenderSettings(settings.render));
    if (render == nullptr) return ToneMapStatus::kNoMemory;
    // The colour reconstruction is the longest stage: its rows report 70..100 and may be cancelled.
    ProgressSpan renderSpan{caller, 70, 100};
    const StageProgress renderProgress = renderSpan.Hook();
    RenderInput source = RenderSource(in, table.get(), *render, stats);
    source.quantiles = quantiles;
    status = RenderFinal(source, documentPlan.wrapMargin, a, out, &renderProgress);
    caller.StageDone(Stage::kRender, status, stats, a, nullptr, nullptr);
    if (status == kEngineStopped) return ToneMapStatus::kCancelled;
    return status < 0 ? StageStatus(status) : ToneMapStatus::kOk;
}

int32_t PreviewOctaves(int32_t documentWidth, int32_t documentHeight, int32_t previewWidth,
                       int32_t previewHeight) {
    // Without this exit a preview side of 0 would make the right side of the comparison 0, and the
    // loop would run to its cap.
    if (previewWidth < 1 || previewHeight < 1) return 0;
    // The longer side sets the reduction. k counts while the ratio is at least 2^k x sqrt 2 (the geometric
    // middle between two octaves), compared as squares in integers so that every build agrees.
    const bool wide = documentWidth >= documentHeight;
    const int64_t from = wide ? documentWidth : documentHeight;
    const int64_t to = wide ? previewWidth : previewHeight;
    int32_t octaves = 0;
    // A 6000 wide document shown 1000 wide has ratio 6, squared 36: it passes 2, 8 and 32 but not
    // 128, giving 3 octaves if the cap allows. Ratio 5 (25) stops at 2. The cap also keeps the
    // halvings left for PlanPreview from going negative.
    while (octaves < kAttenuationHalvings && from * from >= 2 * (int64_t{1} << (2 * octaves)) * to * to)
        ++octaves;
    return octaves;
}

// Runs only extraction and attenuation at full document size, without wrap margin or extra levels,
// to fill the level means that ToneMapPreview can take through its document argument. The output
// is reset first, so a refused size leaves it at its defaults.
ToneMapStatus MeasureDocumentScales(const ImageSamples& in, ToneMapCaller& caller, DocumentScales& out) {
    out = DocumentScales{};
    if (in.width < 1 || in.height < 1) return ToneMapStatus::kRefused;
    PyramidPlan plan{};
    PlanPyramids(in.width, in.height, 0, kAttenuationHalvings, plan);
    const int64_t bytes = int64_t{WorkBufferEntries(plan)} * int64_t{sizeof(float)};
    // The plan is checked in full because sides down to 1 get this far, with no minimum as in
    // PlanDocument; nothing has been acquired yet when it is refused.
    if (!PlanIsUsable(plan) || bytes <= 0 || bytes > std::numeric_limits<int32_t>::max())
        return ToneMapStatus::kRefused;
    HeldBuffers held{caller};
    ParallelScope threads;
    float* a = caller.Acquire(WorkBuffer::kA, bytes);
    // Each slot is requested only if the one before was granted, so testing c alone covers all
    // three.
    float* b = a != nullptr ? caller.Acquire(WorkBuffer::kB, bytes) : nullptr;
    float* c = b != nullptr ? caller.Acquire(WorkBuffer::kC, bytes) : nullptr;
    if (c == nullptr) return ToneMapStatus::kNoMemory;
    const std::unique_ptr<float[]> table = LinearizationTable(in.depth);
    if (table == nullptr) return ToneMapStatus::kNoMemory;
    LuminanceStats stats{};
    int32_t status = ExtractLogLuminance(in.depth, in.width, in.height, in.width, in.height, in.planes, 0,
                                         stats, in.samples, table.get(), a);
    if (status < 0) return StageStatus(status);
    if (caller.Cancelled()) return ToneMapStatus::kCancelled;
    ParallelZero(b, bytes);
    ParallelZero(c, bytes);
    // The means do not depend on the settings; the factors this computes beside them are not used.
    status = AttenuateGradients(in.depth, in.width, in.height, 1, 0, 0.0f, plan, stats, a, b, c, {},
                                out.levelMeans);
    return status < 0 ? StageStatus(status) : ToneMapStatus::kOk;
}

bool PlanPreview(int32_t documentWidth, int32_t documentHeight, int32_t previewWidth, int32_t previewHeight,
                 const ToneMapSettings& settings, PyramidPlan& plan) {
    plan = PyramidPlan{};
    const int32_t octaves = PreviewOctaves(documentWidth, documentHeight, previewWidth, previewHeight);
    // The preview is already reduced by these octaves, so it gets that many fewer halvings: with 3
    // octaves, kAttenuationHalvings - 3 are requested.
    PlanPyramids(previewWidth, previewHeight, settings.extraLevels, kAttenuationHalvings - octaves, plan);
    // Set before the check below, so a preview width of zero or less is rejected there.
    plan[kPlanWidth] = previewWidth;
    plan[kPlanHeight] = previewHeight;
    if (!PlanIsUsable(plan)) return false;
    // The preview buffers have a fixed size, so a plan needing more is refused here;
    // ToneMapPreview does not test this again.
    return int64_t{WorkBufferEntries(plan)} * int64_t{sizeof(float)} <= kPreviewWorkBufferBytes;
}

// Expects a plan that PlanPreview accepted for the same preview size. Buffers a, b and c must each
// really hold kPreviewWorkBufferBytes, as they are cleared to that length whatever the plan needs.
// The observer, document, stop and tones may be null.
ToneMapStatus ToneMapPreview(const PyramidPlan& plan, const ImageSamples& in, int32_t previewWidth,
                             int32_t previewHeight, const ToneMapSettings& settings,
                             const PreviewBuffers& buffers, StageObserver* observer,
                             const DocumentScales* document, const StageProgress* stop, PreviewTones* tones) {
    // Stands in for a missing observer, so the stages can report without a null test each time.
    struct Quiet final : StageObserver {
    } quiet;
    // Reports the finished stage out of 4 and reads a false answer as a request to stop. The same
    // hook also goes straight to SolvePoisson, so the counts its receiver sees need not rise
    // steadily.
    const auto stopped = [stop](int64_t stage) {
        return stop != nullptr && !stop->report(stop->context, stage, 4);
    };
    StageObserver& seen = observer != nullptr ? *observer : quiet;
    ParallelScope threads;
    const std::unique_ptr<float[]> table = LinearizationTable(in.depth);
    if (table == nullptr) return ToneMapStatus::kNoMemory;
    const std::unique_ptr<LuminanceStats> stats(new (std::nothrow) LuminanceStats{});
    if (stats == nullptr) return ToneMapStatus::kNoMemory;

    ParallelZero(buffers.a, kPreviewWorkBufferBytes);
    int32_t status = ExtractPreviewLogLuminance(in.depth, in.width, in.height, previewWidth, previewHeight,
                                                plan[kPlanPaddedWidth], plan[kPlanPaddedHeight], in.planes,
                                                *stats, in.samples, table.get(), buffers.a);
    seen.StageDone(Stage::kExtract, status, *stats, buffers.a, nullptr, nullptr);
    // A preview the extraction refuses is a bad size; only its small tables can fail for memory.
    if (status < 0) return StageStatus(status);
    if (stopped(1)) return ToneMapStatus::kCancelled;
    ParallelZero(buffers.b, kPreviewWorkBufferBytes);
    ParallelZero(buffers.c, kPreviewWorkBufferBytes);
    // Subtracting the plan's halvings from the full number recovers the octaves PlanPreview took
    // off, so attenuation knows how far the preview is reduced: if 3 were taken off, the
    // difference is 3. The clamp keeps it within 0..kAttenuationHalvings. Without measured
    // document scales the level means are null.
    status = AttenuateGradients(
        in.depth, previewWidth, previewHeight, settings.compressionLevel, settings.microcontrast,
        settings.smoothingOffset, plan, *stats, buffers.a, buffers.b, buffers.c,
        AttenuationScale{
            kAttenuationHalvings - std::clamp(plan[kPlanAttenuationHalvings], 0, kAttenuationHalvings),
            document != nullptr ? document->levelMeans : nullptr});
    seen.StageDone(Stage::kAttenuate, status, *stats, buffers.a, buffers.b, buffers.c);
    if (status < 0) return StageStatus(status);
    if (stopped(2)) return ToneMapStatus::kCancelled;
    status = SolvePoisson(previewWidth, previewHeight, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                          plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                          plan[kPlanSolverLevels], buffers.b, buffers.c, buffers.a, stop);
    seen.StageDone(Stage::kSolve, status, *stats, buffers.a, buffers.b, buffers.c);
    if (status == kEngineStopped) return ToneMapStatus::kCancelled;
    if (status < 0) return StageStatus(status);
    if (stopped(3)) return ToneMapStatus::kCancelled;
    const std::unique_ptr<RenderSettings> render(new (std::nothrow) RenderSettings(settings.render));
    if (render == nullptr) return ToneMapStatus::kNoMemory;
    RenderInput source = RenderSource(in, table.get(), *render, *stats);
    // Both pointers lead into the caller's object, which must stay alive during rendering.
    if (tones != nullptr) {
        source.correction = &tones->correction;
        source.quantiles = &tones->seen;
    }
    // Rendering gets no stop hook, so the check after the solve is the last point where a preview
    // can be cancelled.
    status =
        RenderPreview(source, previewWidth, previewHeight, buffers.a, buffers.histogram, buffers.display);
    seen.StageDone(Stage::kRender, status, *stats, buffers.a, nullptr, nullptr);
    return status < 0 ? StageStatus(status) : ToneMapStatus::kOk;
}

// Picks one source sample per preview pixel, without averaging. The display is written as three
// whole planes, red, green, then blue, so it needs 3 * planeSize bytes, and the histogram needs
// 256 entries. Both preview sides must be above 0, as they divide the result's size.
void ReduceToPreview(const ImageSamples& result, int32_t previewWidth, int32_t previewHeight,
                     uint8_t* display, int32_t* histogram) {
    const int64_t planeSize = int64_t{previewWidth} * previewHeight;
    const float stepY = static_cast<float>(double(result.height) / previewHeight);
    const float stepX = static_cast<float>(double(result.width) / previewWidth);
    const bool isFloat = result.depth == kDepthFloat32;
    const double outputGamma = OutputGamma(result.depth);
    const int32_t red = RedOffset(result.planes), green = GreenOffset(result.planes),
                  blue = BlueOffset(result.planes);
    const auto* samplesFloat = static_cast<const float*>(result.samples);
    const auto* samples16 = static_cast<const uint16_t*>(result.samples);
    // The display byte of a stored sample, and the value before the output exponent that the histogram
    // counts: float samples hold q^2.2 of 1.0, 16-bit ones q of 32768.
    const auto channel = [&](int64_t index, uint8_t& byte, float& q) {
        const double linear = isFloat ? double(samplesFloat[index]) : samples16[index] / 32768.0;
        const double scaled = linear * 255.0;
        // The negated test also sends NaN to 0. The value is truncated, not rounded: a 16-bit
        // sample of 16384 is 0.5, scales to 127.5 and is stored as 127. Samples above 32768
        // saturate at 255.
        byte = !(scaled > 0.0) ? 0 : scaled >= 255.0 ? 255 : static_cast<uint8_t>(scaled);
        // A float sample of 0.5 becomes about 0.73 here, so the histogram counts it near 186
        // although its display byte is 127. Negative and NaN samples count as 0.
        q = linear > 0.0
                ? static_cast<float>(outputGamma == 1.0 ? linear : std::pow(linear, 1.0 / outputGamma))
                : 0.0f;
    };
    std::fill(histogram, histogram + 256, 0);
    for (int64_t row = 0; row < previewHeight; ++row) {
        // The step was rounded to float, so the row is held to the last one in case the product
        // overshoots.
        const int64_t srcRow =
            std::min<int64_t>(static_cast<int64_t>(row * double(stepY)), result.height - 1);
        for (int64_t column = 0; column < previewWidth; ++column) {
            const int64_t srcCol =
                std::min<int64_t>(static_cast<int64_t>(column * double(stepX)), result.width - 1);
            // The row and column are 64-bit, which keeps the offset from overflowing on large
            // results.
            const int64_t base = (srcRow * result.width + srcCol) * result.planes;
            const int64_t i = row * previewWidth + column;
            float qr, qg, qb;
            channel(base + red, display[i], qr);
            channel(base + green, display[planeSize + i], qg);
            channel(base + blue, display[2 * planeSize + i], qb);
            // DisplayLuminance limits its result to 0..255, so the index stays inside the
            // histogram. Its weights add up to 256, so an equal triple of 200 lands in bin 200.
            ++histogram[DisplayLuminance(DisplayValue(qr), DisplayValue(qg), DisplayValue(qb))];
        }
    }
}
