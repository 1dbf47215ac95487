#include "module/defaults.h"

#include <algorithm>

namespace {

// The table names the renderer's entries by number; the engine's names for them must agree.
constexpr bool RenderEntriesAgree() {
    using P = ToneMappingParameters;
    const struct {
        int32_t P::*member;
        int entry;
    } pairs[] = {{&P::strength, kSetStrength},
                 {&P::colorSaturation, kSetColorSaturation},
                 {&P::whitePoint, kSetWhitePoint},
                 {&P::blackPoint, kSetBlackPoint},
                 {&P::gamma, kSetGamma},
                 {&P::highlightsSmoothing, kSetHighlightsSmoothing},
                 {&P::shadowsSmoothing, kSetShadowsSmoothing},
                 {&P::shadowsClipping, kSetShadowsClipping},
                 {&P::colorTemperature, kSetColorTemperature},
                 {&P::saturationHighlights, kSetSaturationHighlights},
                 {&P::saturationShadows, kSetSaturationShadows}};
    int rendered = 0;
    for (const params::SettingInfo& s : params::kSettings) {
        if (s.engine != params::EngineUse::kRender) continue;
        ++rendered;
        bool found = false;
        for (const auto& pair : pairs)
            found = found || (pair.member == s.member && pair.entry == s.renderIndex);
        if (!found) return false;
    }
    return rendered == 11;
}
static_assert(RenderEntriesAgree());

}  // namespace

void SetParameterDefaults(ToneMappingParameters& p, int32_t depthKind) {
    params::SetDefaults(p, depthKind > 0);
    p.showToneMapped = true;
    p.restoreToneMapped = false;
    p.originalStale512 = true;
    p.originalStale768 = true;
    p.originalStale1024 = true;
}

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

void FillRenderSettings(const ToneMappingParameters& p, RenderSettings& s) {
    s.fill(0);
    for (const params::SettingInfo& info : params::kSettings)
        if (info.engine == params::EngineUse::kRender) s[info.renderIndex] = p.*info.member;
}

ToneMapSettings EngineSettings(const ToneMappingParameters& p) {
    ToneMapSettings e;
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
            case params::EngineUse::kRender:
                break;
        }
    }
    FillRenderSettings(p, e.render);
    return e;
}
