// Types and helpers shared by every engine stage and by the drivers that call them.
#pragma once

#include <array>
#include <cstdint>

// Sample format of a document as the engine sees it.
enum DepthKind : int32_t {
    kDepthFloat32 = 0,  // 32-bit float, linear light, 1.0 = white
    kDepth16 = 1,       // unsigned 16-bit, 0..32768
    kDepth8 = 2,        // never reaches the engine: 8-bit documents are refused before it runs
};

// Status values of the engine stages. Non-negative means success (its meaning depends on the stage).
constexpr int32_t kEngineRefusedSize = -1;  // a size the stage cannot work with
constexpr int32_t kEngineFlatImage = -2;    // the solved image has no range to rescale
constexpr int32_t kEngineStopped = -3;      // the caller's progress report asked to stop
constexpr int32_t kEngineNoMemory = -4;     // a small table could not be allocated

// Told the work done so far (done of total: rows, cycles) between the parts of a long stage, on the calling
// thread; returning false stops the stage, which then returns kEngineStopped.
struct StageProgress {
    bool (*report)(void* context, int64_t done, int64_t total);
    void* context;
};

// Luminance statistics, zeroed by the driver before the engine runs. Luminance is "scaled": linear
// luminance x 32768 for float documents, linearisation-table units for 16-bit documents.
struct LuminanceStats {
    float meanLuminance;     // mean scaled luminance of the valid pixels (margins excluded)
    float maxRatio;          // largest valid scaled luminance / meanLuminance
    float minLuminance;      // smallest valid scaled luminance (linear)
    float logMidTone;        // ln luminance at the adaptive middle percentile
    float logShadowTone;     // ln luminance at half that percentile
    float logHighlightTone;  // ln luminance halfway between the middle percentile and 100 %
    float channelFloors[3];  // per channel (r, g, b); kept for the record's layout, 0 in every run
};
static_assert(sizeof(LuminanceStats) == 9 * sizeof(float));

// Thirteen int32 that size the solver grids, the attenuation pyramid and the work buffers (see
// PlanPyramids). Zero-fill before planning: PyramidPlan plan{};
using PyramidPlan = std::array<int32_t, 13>;
enum PyramidPlanEntry : int {
    kPlanWidth = 1,             // working width W
    kPlanHeight = 2,            // working height H
    kPlanPaddedWidth = 3,       // width of level 0 (equal to entry 1)
    kPlanPaddedHeight = 4,      // height of level 0 (equal to entry 2)
    kPlanSolverTotal = 5,       // entries of all solver grids
    kPlanAttenuationTotal = 6,  // entries of the whole attenuation pyramid
    kPlanSolverCoarsestW = 7,   // coarsest solver grid
    kPlanSolverCoarsestH = 8,
    kPlanAttenuationCoarsestW = 9,  // coarsest attenuation level
    kPlanAttenuationCoarsestH = 10,
    kPlanSolverLevels = 11,  // L, the solver level count
    kPlanAttenuationHalvings = 12,
};

// The user's settings the renderers read, as stored values; filled just before a renderer runs.
struct RenderSettings {
    int32_t strength = 0;         // 0..100
    int32_t colorSaturation = 0;  // 0..100
    int32_t whitePoint = 0;       // raw; clip value = raw / 20000, limited to 0..kClipMaximum
    int32_t blackPoint = 0;       // raw, same unit
    int32_t gamma = 0;            // tone gamma 2^((50 - v) / 50), 1.0 outside kToneGammaLow..kToneGammaHigh
    int32_t highlightsSmoothing = 0;  // 0..100
    int32_t shadowsSmoothing = 0;     // 0..100
    int32_t shadowsClipping = 0;      // 0..100
    int32_t colorTemperature = 0;     // steps of 260 K
    int32_t saturationHighlights = 0;
    int32_t saturationShadows = 0;
    bool operator==(const RenderSettings&) const = default;
};

// The renderers' own limits: a clip above kClipMaximum counts as kClipMaximum, and a tone gamma outside
// kToneGammaLow..kToneGammaHigh as 1.0.
inline constexpr float kClipMaximum = 10.0f;
inline constexpr float kToneGammaLow = 0.35f;
inline constexpr float kToneGammaHigh = 2.0f;

// Each coarser level of a multi-resolution structure is CeilHalf of the finer size in both directions.
constexpr int32_t CeilHalf(int32_t n) {
    return n / 2 + n % 2;
}

// Channel offsets within an interleaved pixel of `planes` samples (1 to 3): with fewer than three planes
// several channels share a sample.
constexpr int32_t RedOffset(int32_t /*planes*/) {
    return 0;
}
constexpr int32_t GreenOffset(int32_t planes) {
    return (planes - 1) / 2;
}
constexpr int32_t BlueOffset(int32_t planes) {
    return planes - 1;
}

// A float channel sample as light: a negative sample (lossy float files hold many near black) carries none
// and is read as 0, so that it neither lowers a pixel's luminance nor tints its colour. NaN stays NaN.
constexpr float LightSample(float v) {
    return v < 0.0f ? 0.0f : v;
}
