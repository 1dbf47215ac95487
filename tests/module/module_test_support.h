// Helpers of the module suites: the module's blocks as the host keeps them, synthetic HDR documents, and the
// tone-mapped output computed by calling the engine stages directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "host/host_session.h"
#include "plugin/filter_state.h"
#include "params/parameter_block.h"

namespace moduletest {

inline ToneMappingParameters ReadParameters(const tmhost::HostSession& session) {
    const std::vector<unsigned char> bytes = session.ParametersBytes();
    EXPECT_GE(bytes.size(), sizeof(ToneMappingParameters));
    ToneMappingParameters p{};
    if (bytes.size() >= sizeof(p)) std::memcpy(&p, bytes.data(), sizeof(p));
    return p;
}

inline void WriteParameters(tmhost::HostSession& session, const ToneMappingParameters& p) {
    unsigned char* bytes = session.memory().HandleData(session.parametersHandle());
    ASSERT_NE(bytes, nullptr);
    std::memcpy(bytes, &p, sizeof(p));
}

inline FilterState ReadState(tmhost::HostSession& session) {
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
inline tmhost::Document MakeScene(int32_t width, int32_t height, int32_t planes, int32_t depth) {
    const int32_t mode = depth == 16 ? kModeRGB48 : kModeRGB96;
    tmhost::Document doc(width, height, planes, depth, mode);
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
inline std::vector<unsigned char> ColourTile(const tmhost::Document& doc) {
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
    a.settings = {0, v[1], v[2], v[3], v[4], 0, 0, 0, v[5], v[12], v[13], v[14], v[9], v[10], v[11]};
    return a;
}

// The whole-document chain of the engine on plain vectors: the colour tile after tone mapping.
inline std::vector<unsigned char> EngineOutput(const tmhost::Document& doc, const EngineArguments& a,
                                               bool wrap360) {
    const int32_t w = doc.width(), h = doc.height(), used = std::min(doc.planes(), 3);
    const int32_t depthKind = doc.depth() == 16 ? kDepth16 : kDepthFloat32;
    const std::vector<unsigned char> in = ColourTile(doc);
    std::vector<unsigned char> out = in;
    const int32_t margin = wrap360 ? w / 4 : 0, padded = w + 2 * margin;
    PyramidPlan plan{};
    PlanPyramids(padded, h, a.lightSmoothing, 4, plan);
    const size_t count = static_cast<size_t>(std::max(plan[5], plan[6]));
    std::vector<float> A(count), B(count), C(count);
    std::vector<float> table(depthKind == kDepth16 ? 65537 : 1, 0.0f);
    if (depthKind == kDepth16) BuildLinearizationLut(0, 65536, table.data());
    LuminanceStats stats{};
    EXPECT_GE(ExtractLogLuminance(depthKind, w, h, plan[3], plan[4], used, margin, stats, in.data(),
                                  table.data(), A.data()),
              0);
    EXPECT_GT(AttenuateGradients(depthKind, padded, h, a.compressionLevel, a.microcontrast, a.smoothingOffset,
                                 plan, stats, A.data(), B.data(), C.data()),
              0);
    EXPECT_GE(SolvePoisson(padded, h, plan[3], plan[4], plan[7], plan[8], plan[5], plan[11], B.data(),
                           C.data(), A.data()),
              0);
    const double gamma = depthKind == kDepth16 ? 1.0 : 2.2;
    EXPECT_GE(RenderFinal(depthKind, w, h, used, margin, a.settings, gamma, stats,
                          reinterpret_cast<const float*>(in.data()), table.data(),
                          reinterpret_cast<const uint16_t*>(in.data()), A.data(),
                          reinterpret_cast<float*>(out.data()), reinterpret_cast<uint16_t*>(out.data())),
              0);
    return out;
}

}  // namespace moduletest
