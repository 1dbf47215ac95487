// The user's settings, kept by the host in the module's parameters handle between runs.
#pragma once

#include <cstdint>

struct ToneMappingParameters {
    // The fifteen adjustable fields: saved, restored, scripted and exchanged with settings files together.
    int32_t luminosity;            // 0..20, shown as -10..10
    int32_t strength;              // 0..100
    int32_t colorSaturation;       // 0..100
    int32_t whitePoint;            // raw 0..200000; clip value = raw / 20000
    int32_t blackPoint;            // raw 0..200000
    int32_t gamma;                 // 0..100; gamma value 2^((50 - v) / 50)
    int32_t microcontrast;         // -10..10
    int32_t lightSmoothing;        // -2..2 (Very Low .. Very High)
    int32_t microSmoothing;        // 0..30
    int32_t colorTemperature;      // -10..10
    int32_t saturationHighlights;  // -10..10
    int32_t saturationShadows;     // -10..10
    int32_t highlightsSmoothing;   // 0..100
    int32_t shadowsSmoothing;      // 0..100
    int32_t shadowsClipping;       // 0..100
    // Dialog flags.
    bool wrap360;            // the image wraps around horizontally
    bool showToneMapped;     // the preview shows the result, not the original
    bool restoreToneMapped;  // the next preview run restores the saved tone-mapped view
    bool originalStale512;   // the original thumbnail of each preview size is not cached yet
    bool originalStale768;
    bool originalStale1024;
};
