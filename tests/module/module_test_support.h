// Helpers of the module suites: the module's blocks as the host keeps them, synthetic HDR documents, and the
// tone-mapped output computed by the engine's chain on plain vectors.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/tone_map.h"
#include "host/core/host_session.h"
#include "module/filter_state.h"
#include "params/parameter_block.h"
#include "params/settings_table.h"
#include "tests/engine/chain_test_support.h"

namespace moduletest {

inline ToneMappingParameters ReadParameters(const host_core::HostSession& session) {
    const std::vector<unsigned char> bytes = session.ParametersBytes();
    EXPECT_GE(bytes.size(), sizeof(ToneMappingParameters));
    ToneMappingParameters p{};
    if (bytes.size() >= sizeof(p)) std::memcpy(&p, bytes.data(), sizeof(p));
    return p;
}

inline void WriteParameters(host_core::HostSession& session, const ToneMappingParameters& p) {
    unsigned char* bytes = session.memory().HandleData(session.parametersHandle());
    ASSERT_NE(bytes, nullptr);
    std::memcpy(bytes, &p, sizeof(p));
}

inline FilterState ReadState(host_core::HostSession& session) {
    FilterState s{};
    const unsigned char* bytes = session.memory().HandleData(reinterpret_cast<void*>(session.dataSlot()));
    EXPECT_NE(bytes, nullptr);
    if (bytes != nullptr) std::memcpy(&s, bytes, sizeof(s));
    return s;
}

// The default fifteen values of a float document.
inline AdjustableValues DefaultValues(int32_t strength = 70) {
    return {10, strength, 46, 5000, 0, 50, 0, 1, 0, 0, 0, 0, 0, 0, 0};
}

// A scene with about six decades of range: a smooth sky gradient, a dark band, textured detail and a small
// very bright disc; colours differ per channel. Deterministic.
inline double SceneValue(int32_t x, int32_t y, int32_t c, int32_t width, int32_t height) {
    const double u = (x + 0.5) / width, v = (y + 0.5) / height;
    double value = 0.02 + 0.5 * v + 0.05 * (1.0 + std::sin(37.0 * u + 11.0 * v + c));
    if (u > 0.55 && u < 0.75) value *= 0.004;  // deep shadow band
    const double dx = u - 0.3, dy = v - 0.3;
    if (dx * dx + dy * dy < 0.004) value *= 800.0;  // the sun
    return value * (1.0 + 0.15 * c);
}

// planes >= 3; planes beyond the third hold a recognisable pattern (alpha, spot). depth 32 or 16.
inline host_core::Document MakeScene(int32_t width, int32_t height, int32_t planes, int32_t depth) {
    const int32_t mode = depth == 16 ? kModeRGB48 : kModeRGB96;
    host_core::Document doc(width, height, planes, depth, mode);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < planes; ++c) {
                double value = c < 3 ? SceneValue(x, y, c, width, height) : ((x * 7 + y * 3) % 97) / 97.0;
                if (depth == 16) value = std::min(32768.0, value * (c < 3 ? 2000.0 : 32768.0));
                doc.Set(x, y, c, value);
            }
    return doc;
}

// The first three planes of the document as the host's tile holds them.
inline std::vector<unsigned char> ColourTile(const host_core::Document& doc) {
    const int32_t used = std::min(doc.planes(), 3);
    const size_t bps = doc.bytesPerSample();
    std::vector<unsigned char> tile(static_cast<size_t>(doc.width()) * doc.height() * used * bps);
    for (int32_t y = 0; y < doc.height(); ++y)
        for (int32_t x = 0; x < doc.width(); ++x)
            std::memcpy(&tile[((static_cast<size_t>(y) * doc.width() + x) * used) * bps],
                        doc.data() + doc.Index(x, y, 0) * bps, used * bps);
    return tile;
}

// Engine arguments the parameters stand for, written out here rather than taken from the module.
struct EngineArguments {
    int32_t compressionLevel;
    int32_t microcontrast;
    float smoothingOffset;
    int32_t lightSmoothing;
    RenderSettings settings;
};

inline EngineArguments ArgumentsFor(const AdjustableValues& v, int32_t compressionLevel,
                                    float smoothingOffset) {
    // v in the block's order: luminosity, strength, colorSaturation, whitePoint, blackPoint, gamma,
    // microcontrast, lightSmoothing, microSmoothing, colorTemperature, saturationHighlights,
    // saturationShadows, highlightsSmoothing, shadowsSmoothing, shadowsClipping.
    EngineArguments a{compressionLevel, v[6], smoothingOffset, v[7], {}};
    a.settings = {.strength = v[1],
                  .colorSaturation = v[2],
                  .whitePoint = v[3],
                  .blackPoint = v[4],
                  .gamma = v[5],
                  .highlightsSmoothing = v[12],
                  .shadowsSmoothing = v[13],
                  .shadowsClipping = v[14],
                  .colorTemperature = v[9],
                  .saturationHighlights = v[10],
                  .saturationShadows = v[11]};
    return a;
}

inline ToneMapSettings ChainSettings(const EngineArguments& a, bool wrap360) {
    ToneMapSettings settings;
    settings.compressionLevel = a.compressionLevel;
    settings.microcontrast = a.microcontrast;
    settings.smoothingOffset = a.smoothingOffset;
    settings.extraLevels = a.lightSmoothing;
    settings.wrap360 = wrap360;
    settings.render = a.settings;
    return settings;
}

// The engine's whole-document chain on plain vectors: the colour tile after tone mapping.
inline std::vector<unsigned char> EngineOutput(const host_core::Document& doc, const EngineArguments& a,
                                               bool wrap360) {
    const std::vector<unsigned char> in = ColourTile(doc);
    std::vector<unsigned char> out = in;
    const ToneMapSettings settings = ChainSettings(a, wrap360);
    DocumentPlan plan;
    EXPECT_TRUE(PlanDocument(doc.width(), doc.height(), settings, plan));
    chaintest::VectorCaller caller;
    const ImageSamples samples{doc.depth() == 16 ? kDepth16 : kDepthFloat32, doc.width(), doc.height(),
                               std::min(doc.planes(), 3), in.data()};
    EXPECT_EQ(ToneMapDocument(plan, samples, settings, out.data(), caller), ToneMapStatus::kOk);
    return out;
}

}  // namespace moduletest
