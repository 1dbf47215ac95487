// Settings and statistics shared by the renderer suites.
#pragma once

#include <cmath>

#include "engine/engine_types.h"

// The dialog's defaults: strength 70 for a float document (40 for a 16-bit one), colour saturation 46,
// white point 5000.
inline RenderSettings DefaultRenderSettings(int32_t depthKind = kDepthFloat32) {
    RenderSettings s{};
    s.strength = depthKind == kDepthFloat32 ? 70 : 40;
    s.colorSaturation = 46;
    s.whitePoint = 5000;
    s.blackPoint = 0;
    s.gamma = 50;
    return s;
}

// Strength 100 and gamma 50 with nothing else switched on: a grey pixel comes out as its solved value.
inline RenderSettings PassThroughSettings() {
    RenderSettings s = DefaultRenderSettings();
    s.strength = 100;
    return s;
}

// A plausible scene on the scaled-luminance axis: mean 1000, range 10 .. 20000.
inline LuminanceStats TypicalStats() {
    LuminanceStats st{};
    st.meanLuminance = 1000.0f;
    st.maxRatio = 20.0f;
    st.minLuminance = 10.0f;
    st.logMidTone = static_cast<float>(std::log(800.0));
    st.logShadowTone = static_cast<float>(std::log(100.0));
    st.logHighlightTone = static_cast<float>(std::log(5000.0));
    return st;
}

// ln of the scaled luminance the renderers see for a float pixel.
inline float FloatLogLuminance(float r, float g, float b) {
    const float y = static_cast<float>(0.2126 * r + 0.7152 * g + 0.0722 * b);
    return static_cast<float>(std::log(static_cast<float>(double(y) * 32768.0)));
}
