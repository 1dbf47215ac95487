// The engine's two chains: the whole document and the dialog's reduced preview. Each plans, sizes and
// sequences the stages (extract, attenuate, solve, render); the caller owns the work buffers and decides
// on progress and cancellation between the stages.
#pragma once

#include <cstdint>

#include "engine/engine_types.h"
#include "engine/render.h"

// Every run plans four halvings of the attenuation pyramid.
inline constexpr int32_t kAttenuationHalvings = 4;
// Sides below this are refused by the full run (the preview is reduced from such a document, not refused).
inline constexpr int32_t kMinimumSide = 100;
// Each of the preview's three work buffers: 1402203 floats, enough for a 1024 x 1024 preview's plan.
inline constexpr int32_t kPreviewWorkBufferBytes = 5608812;
// Entries of the 16-bit linearisation table, which has one more for 32768 itself at the end.
inline constexpr int32_t kLinearizationEntries = 65536;

// The settings in the engine's terms (params/ derives them from the stored values).
struct ToneMapSettings {
    int32_t compressionLevel = 0;
    int32_t microcontrast = 0;
    float smoothingOffset = 0.0f;
    int32_t extraLevels = 0;  // light smoothing: solver levels added to or taken from the planned ones
    bool wrap360 = false;
    RenderSettings render{};
};

// The document's colour samples: interleaved, `planes` (1..3) per pixel, rows without gaps.
struct ImageSamples {
    DepthKind depth = kDepthFloat32;
    int32_t width = 0, height = 0, planes = 0;
    const void* samples = nullptr;
};

// Float entries of one work buffer for a plan: the larger of the solver and attenuation totals.
int32_t WorkBufferEntries(const PyramidPlan& plan);
// 2.2 for float documents, 1.0 for 16-bit ones.
double OutputGamma(DepthKind depth);

// The whole-document plan: the working grid is the document widened by the 360-degree margins.
struct DocumentPlan {
    PyramidPlan plan{};
    int32_t wrapMargin = 0;
    int32_t paddedWidth = 0;
    int64_t bufferBytes = 0;  // of each work buffer; 0 when it cannot be counted or addressed in int32
    bool plannable = false;   // both sides at least kMinimumSide
};
// False when the widened width does not fit int32 or (for a plannable size) the buffers cannot be had.
bool PlanDocument(int32_t width, int32_t height, const ToneMapSettings& settings, DocumentPlan& out);
// True when every size entry of the plan is positive.
bool PlanIsUsable(const PyramidPlan& plan);

enum class ToneMapStatus { kOk, kNoMemory, kRefused, kCancelled };

enum class WorkBuffer { kA, kB, kC };
enum class Stage { kExtract, kAttenuate, kSolve, kRender };

// Sees each stage's result as soon as the stage has run, before a later stage overwrites its buffers (b and c
// are null once given back). Diagnostics only: the chain goes on the same way whatever it does.
class StageObserver {
  public:
    virtual void StageDone(Stage stage, int32_t status, const LuminanceStats& stats, const float* a,
                           const float* b, const float* c) {
        (void)stage, (void)status, (void)stats, (void)a, (void)b, (void)c;
    }

  protected:
    ~StageObserver() = default;
};

// What the whole-document chain asks of its caller.
class ToneMapCaller : public StageObserver {
  public:
    // A buffer of `bytes` for the slot (contents undefined), or null when there is no memory.
    virtual float* Acquire(WorkBuffer which, int64_t bytes) = 0;
    // Gives a slot's buffer back; nothing when the slot holds none.
    virtual void Release(WorkBuffer which) = 0;
    // Stage boundaries: how far the run is (of 100), then whether to stop.
    virtual void Progress(int32_t percent) = 0;
    virtual bool Cancelled() = 0;

  protected:
    ~ToneMapCaller() = default;
};

// The whole document through the four stages into `out` (the same layout as the input). A: log
// luminance, then the solution; B and C are taken only while attenuating and solving. Every buffer taken
// is given back before it returns. Cancellation is asked for between the stages; after the rendering the
// caller decides.
// `quantiles` (may be null) receives where the rescaled solved luminance lies, for a preview's correction.
ToneMapStatus ToneMapDocument(const DocumentPlan& plan, const ImageSamples& in,
                              const ToneMapSettings& settings, void* out, ToneMapCaller& caller,
                              SolvedQuantiles* quantiles = nullptr);

// Octaves (0..kAttenuationHalvings) by which a preview is reduced from its document, to the nearest one.
int32_t PreviewOctaves(int32_t documentWidth, int32_t documentHeight, int32_t previewWidth,
                       int32_t previewHeight);

// The preview's plan for a preview of that size of a documentWidth x documentHeight document; false when a
// size entry is not positive or the buffers of kPreviewWorkBufferBytes cannot hold it. The method is not
// scale-free: the full run attenuates the gradients of kAttenuationHalvings halvings of the document, so a
// preview reduced by k octaves plans only the halvings above k, and its level 0 stands in for the k finer
// ones. Planned from its own size alone, the preview compressed scales the result leaves alone and came
// out up to 17/255 brighter than it.
bool PlanPreview(int32_t documentWidth, int32_t documentHeight, int32_t previewWidth, int32_t previewHeight,
                 const ToneMapSettings& settings, PyramidPlan& plan);

// The whole document's mean gradient magnitude per attenuation level (its gradient scale), which a preview
// can take for its levels' thresholds in place of its reduced image's own. It moves the preview's
// brightness by about 1/255 only, for a pass over the document with three buffers of its size, so the
// dialog does not make it; preview_match measures it.
struct DocumentScales {
    float levelMeans[kAttenuationHalvings + 1] = {};
};
// Reads the whole document once (log luminance and its attenuation pyramid, without solving) into `out`;
// takes A, B and C of the document's size from the caller and gives them back before it returns.
ToneMapStatus MeasureDocumentScales(const ImageSamples& in, ToneMapCaller& caller, DocumentScales& out);

// Three work buffers of kPreviewWorkBufferBytes each (zeroed by the chain), the display's three 8-bit planes
// and a histogram of 256 bins.
struct PreviewBuffers {
    float* a = nullptr;
    float* b = nullptr;
    float* c = nullptr;
    uint8_t* display = nullptr;
    int32_t* histogram = nullptr;
};
// The preview of the document at previewWidth x previewHeight, tone-mapped, into the display planes. `stop`
// (may be null) is asked between the stages and between the solver's cycles, on this thread; when it says
// to stop, the chain returns kCancelled and the display is left as it was or partly written.
// `tones` (may be null): the correction of the rescaled luminance to apply, when usable, and where the
// uncorrected one lies.
struct PreviewTones {
    SolvedCorrection correction;
    SolvedQuantiles seen;
};
ToneMapStatus ToneMapPreview(const PyramidPlan& plan, const ImageSamples& in, int32_t previewWidth,
                             int32_t previewHeight, const ToneMapSettings& settings,
                             const PreviewBuffers& buffers, StageObserver* observer = nullptr,
                             const DocumentScales* document = nullptr, const StageProgress* stop = nullptr,
                             PreviewTones* tones = nullptr);

// The whole document's result reduced to a preview of previewWidth x previewHeight as the preview samples
// the document (the same source pixel for each preview pixel), encoded as the preview encodes its display
// bytes, with the preview's histogram of display luminance.
void ReduceToPreview(const ImageSamples& result, int32_t previewWidth, int32_t previewHeight,
                     uint8_t* display, int32_t* histogram);
