/*
 * Supplies the starting values of the parameter and state blocks and turns stored parameters into
 * the settings the engine runs on, driven by the rows of the settings table. EngineSettings checks
 * no range itself, so a caller first passes the parameters through ClampToRanges. The static
 * assertions compare the table with the engine's limits while compiling, so a range widened past
 * them stops the build.
 */
#include "module/defaults.h"

#include <cstddef>

namespace {

using P = ToneMappingParameters;

// The table's ranges stay within what the engine takes.
constexpr const params::SettingInfo& Row(int32_t P::*member) {
    // A null pointer here would not be a constant expression, so an assertion that names a member
    // without a row fails to compile instead of passing.
    return *params::FindByMember(member);
}
static_assert(Row(&P::whitePoint).high * params::kClipUnitPerRaw <= kClipMaximum);
static_assert(Row(&P::blackPoint).high * params::kClipUnitPerRaw <= kClipMaximum);
// 2^((50 - v) / 50) compared through its 50th power, which integer steps give exactly.
constexpr double Power(double x, int n) {
    double r = 1.0;
    for (int i = 0; i < (n < 0 ? -n : n); ++i) r *= x;
    return n < 0 ? 1.0 / r : r;
}
// Both sides are positive, so comparing 50th powers gives the same answer as comparing the gammas.
// For v = 100 the power is 2^-50, a gamma of 0.5; v = 50 gives 1 and v = 0 gives 2.
constexpr bool GammaWithin(int32_t v) {
    const double g50 = Power(2.0, 50 - v);
    return g50 <= Power(kToneGammaHigh, 50) && g50 >= Power(kToneGammaLow, 50);
}
static_assert(GammaWithin(Row(&P::gamma).low) && GammaWithin(Row(&P::gamma).high));
// A remembered gamma is taken down to the engine's own bound and no further.
static_assert(float(Row(&P::gamma).remembered.low) == kToneGammaLow &&
              float(Row(&P::gamma).remembered.high) == kToneGammaHigh);
// Each row the renderer uses is one field of RenderSettings (RenderSettingsOf names them).
static_assert(sizeof(RenderSettings) == sizeof(int32_t) * [] {
    size_t n = 0;
    for (const params::SettingInfo& s : params::kSettings)
        n += s.engine == params::EngineUse::kRender ? 1 : 0;
    return n;
}());

}  // namespace

void SetParameterDefaults(ToneMappingParameters& p, int32_t depthKind) {
    // The flags below are set after the table's defaults, so their values win.
    params::SetDefaults(p, depthKind > 0);
    p.showToneMapped = true;
    p.restoreToneMapped = false;
    p.originalStale512 = true;
    p.originalStale768 = true;
    p.originalStale1024 = true;
}

// The pointers are overwritten, not released: a block that still holds buffers must give them back
// before this runs.
void SetStateDefaults(FilterState& s) {
    s.dialogRequested = true;
    s.bufferIdA = nullptr, s.bufferA = nullptr;
    s.bufferIdB = nullptr, s.bufferB = nullptr;
    s.bufferIdC = nullptr, s.bufferC = nullptr;
    s.displayBufferId = nullptr, s.displayBuffer = nullptr;
    s.previewWidth = 512;
    s.previewHeight = 342;
    s.originalCacheId = nullptr, s.originalCache = nullptr;
    s.histogramBufferId = nullptr, s.histogramBuffer = nullptr;
}

ToneMappingParameters ClampToRanges(const ToneMappingParameters& p) {
    return params::Clamped(p);
}

RenderSettings RenderSettingsOf(const ToneMappingParameters& p) {
    return {.strength = p.strength,
            .colorSaturation = p.colorSaturation,
            .whitePoint = p.whitePoint,
            .blackPoint = p.blackPoint,
            .gamma = p.gamma,
            .highlightsSmoothing = p.highlightsSmoothing,
            .shadowsSmoothing = p.shadowsSmoothing,
            .shadowsClipping = p.shadowsClipping,
            .colorTemperature = p.colorTemperature,
            .saturationHighlights = p.saturationHighlights,
            .saturationShadows = p.saturationShadows};
}

ToneMapSettings EngineSettings(const ToneMappingParameters& p) {
    ToneMapSettings e;
    // The tag of each row picks its conversion, so a new row with an existing tag needs no change
    // here.
    for (const params::SettingInfo& info : params::kSettings) {
        const int32_t v = params::Stored(p, info);
        switch (info.engine) {
            case params::EngineUse::kCompressionLevel:
                e.compressionLevel = params::CompressionLevel(v);
                break;
            case params::EngineUse::kMicrocontrast:
                e.microcontrast = v;
                break;
            case params::EngineUse::kSmoothingOffset:
                e.smoothingOffset = params::SmoothingOffset(v);
                break;
            case params::EngineUse::kExtraLevels:
                e.extraLevels = v;
                break;
            case params::EngineUse::kWrap:
                e.wrap360 = v != 0;
                break;
            // RenderSettingsOf copies these rows together after the loop.
            case params::EngineUse::kRender:
                break;
        }
    }
    e.render = RenderSettingsOf(p);
    return e;
}
