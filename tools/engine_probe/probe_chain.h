// The engine chains of engine_probe: the whole-document run and the preview run, called with the same
// arguments, in the same order and on buffers of the same sizes as the module's own drivers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/engine_types.h"
#include "module/defaults.h"
#include "params/parameter_block.h"

// A document as the module sees it: interleaved samples of three planes, rows without gaps.
struct ProbeDocument {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depthKind = kDepthFloat32;
    int32_t planes = 3;
    std::vector<float> floatSamples;  // depth kind 0: linear light, 1.0 = white
    std::vector<uint16_t> samples16;  // depth kind 1: 0..32768

    const void* Samples() const {
        return depthKind == kDepthFloat32 ? static_cast<const void*>(floatSamples.data())
                                          : static_cast<const void*>(samples16.data());
    }
};

// The module's defaults for a document of this depth kind.
ToneMappingParameters DefaultParameters(int32_t depthKind);
// Preview size of a width x height document for the preview size 512, 768 or 1024.
void PreviewSize(int32_t width, int32_t height, int32_t size, int32_t& previewWidth, int32_t& previewHeight);

// Receives a stage image as soon as the stage has produced it (before a later stage overwrites it).
using PlaneSink =
    std::function<void(const std::string& name, int32_t width, int32_t height, const float* values)>;

struct FinalRun {
    bool ok = false;
    std::string error;               // what stopped the run, when !ok
    nlohmann::json report;           // plan, statistics, stage results, timings, stage image summaries
    std::vector<float> outputFloat;  // depth kind 0: width x height x 3
    std::vector<uint16_t> output16;  // depth kind 1: width x height x 3, 0..32768
};
FinalRun RunFinalChain(const ProbeDocument& doc, const ToneMappingParameters& params, const PlaneSink& sink);

struct PreviewRun {
    bool ok = false;
    std::string error;
    nlohmann::json report;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;  // three planes R, G, B of width x height bytes
    std::array<int32_t, 256> histogram{};
};
PreviewRun RunPreviewChain(const ProbeDocument& doc, const ToneMappingParameters& params, int32_t size);

// Display byte of linear light in [0, 1]: exponent 1/2.2, clamped, rounded.
uint8_t DisplayByte(double linear);

// min, max, mean and the count of non-finite values of n floats.
nlohmann::json SummarisePlane(const float* values, size_t n);
