#include "tools/engine_probe/probe_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"

using nlohmann::json;

namespace {

// Every preview work buffer has this fixed size, whatever the preview size.
constexpr size_t kPreviewBufferFloats = 5608812 / sizeof(float);
constexpr size_t kDisplayBufferBytes = 4u << 20;
constexpr int32_t kAttenuationHalvings = 4;
constexpr int32_t kMinFilterSide = 100;

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs one stage, recording its result and its time.
template <class Stage>
int32_t Timed(json& report, const char* name, Stage&& stage) {
    const Clock::time_point start = Clock::now();
    const int32_t status = stage();
    report["timingsMs"][name] = MillisecondsSince(start);
    report["returns"][name] = status;
    return status;
}

json StatsJson(const LuminanceStats& s) {
    return {{"meanLuminance", s.meanLuminance},
            {"maxRatio", s.maxRatio},
            {"minLuminance", s.minLuminance},
            {"logMidTone", s.logMidTone},
            {"logShadowTone", s.logShadowTone},
            {"logHighlightTone", s.logHighlightTone},
            {"channelFloors", {s.channelFloors[0], s.channelFloors[1], s.channelFloors[2]}}};
}

json ParametersJson(const ToneMappingParameters& p) {
    return {{"luminosity", p.luminosity},
            {"strength", p.strength},
            {"colorSaturation", p.colorSaturation},
            {"whitePoint", p.whitePoint},
            {"blackPoint", p.blackPoint},
            {"gamma", p.gamma},
            {"microcontrast", p.microcontrast},
            {"lightSmoothing", p.lightSmoothing},
            {"microSmoothing", p.microSmoothing},
            {"colorTemperature", p.colorTemperature},
            {"saturationHighlights", p.saturationHighlights},
            {"saturationShadows", p.saturationShadows},
            {"highlightsSmoothing", p.highlightsSmoothing},
            {"shadowsSmoothing", p.shadowsSmoothing},
            {"shadowsClipping", p.shadowsClipping},
            {"wrap360", p.wrap360}};
}

// The drivers refuse a plan with a non-positive entry among 1 to 10.
bool PlanUsable(const PyramidPlan& plan) {
    for (int i = 1; i <= 10; ++i) {
        if (plan[i] <= 0) return false;
    }
    return true;
}

std::string StageFailure(const char* stage, int32_t status) {
    return std::string(stage) + " returned " + std::to_string(status) +
           (status == kEngineNoMemory ? " (memory exhausted)" : " (the run reports bad parameters)");
}

json OutputSummary(const float* values, size_t pixels, int32_t planes) {
    json channels = json::array();
    for (int32_t c = 0; c < planes; ++c) {
        double sum = 0.0;
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        size_t nonFinite = 0;
        for (size_t i = 0; i < pixels; ++i) {
            const float v = values[i * planes + c];
            if (!std::isfinite(v)) {
                ++nonFinite;
                continue;
            }
            lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
        }
        channels.push_back({{"min", lo}, {"max", hi}, {"mean", sum / double(pixels)}, {"nonFinite", nonFinite}});
    }
    size_t black = 0;
    for (size_t i = 0; i < pixels; ++i) {
        bool all = true;
        for (int32_t c = 0; c < planes; ++c) all = all && values[i * planes + c] == 0.0f;
        black += all;
    }
    return {{"channels", channels}, {"blackPixels", black}};
}

}  // namespace

ToneMappingParameters DefaultParameters(int32_t depthKind) {
    ToneMappingParameters p{};
    SetParameterDefaults(p, depthKind);
    return p;
}

void PreviewSize(int32_t width, int32_t height, int32_t size, int32_t& previewWidth, int32_t& previewHeight) {
    // The side ratio is taken first (in double), then multiplied by the preview's longer side.
    if (width > height) {
        previewWidth = std::min(size, width);
        previewHeight = static_cast<int32_t>(previewWidth * (double(height) / double(width)));
    } else {
        previewHeight = std::min(size, height);
        previewWidth = static_cast<int32_t>(previewHeight * (double(width) / double(height)));
    }
}

json SummarisePlane(const float* values, size_t n) {
    double sum = 0.0;
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    size_t nonFinite = 0;
    for (size_t i = 0; i < n; ++i) {
        const float v = values[i];
        if (!std::isfinite(v)) {
            ++nonFinite;
            continue;
        }
        lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
    }
    const size_t finite = n - nonFinite;
    return {{"min", finite ? json(lo) : json(nullptr)},
            {"max", finite ? json(hi) : json(nullptr)},
            {"mean", finite ? json(sum / double(finite)) : json(nullptr)},
            {"nonFinite", nonFinite}};
}

FinalRun RunFinalChain(const ProbeDocument& doc, const ToneMappingParameters& params, const PlaneSink& sink) {
    ParallelScope threads;  // one set of threads for every stage, as the filter run has
    FinalRun run;
    json& r = run.report;
    r["document"] = {{"width", doc.width}, {"height", doc.height}, {"depthKind", doc.depthKind},
                     {"planes", doc.planes}};
    r["parameters"] = ParametersJson(params);
    r["returns"] = json::object();
    r["timingsMs"] = json::object();

    if (doc.width < kMinFilterSide || doc.height < kMinFilterSide) {
        run.error = "the filter refuses images narrower or lower than 100 pixels (this one is " +
                    std::to_string(doc.width) + " x " + std::to_string(doc.height) + ")";
        return run;
    }
    const Clock::time_point runStart = Clock::now();
    const int32_t width = doc.width, height = doc.height, planes = std::min(doc.planes, 3);
    const int32_t wrapMargin = params.wrap360 ? width / 4 : 0;
    const int32_t paddedWidth = width + 2 * wrapMargin;

    PyramidPlan plan{};
    Timed(r, "PlanPyramids", [&] {
        return PlanPyramids(paddedWidth, height, params.lightSmoothing, kAttenuationHalvings, plan);
    });
    plan[kPlanWidth] = paddedWidth;
    plan[kPlanHeight] = height;
    r["plan"] = plan;
    if (!PlanUsable(plan)) {
        run.error = "PlanPyramids gave a plan with a non-positive entry among 1 to 10";
        return run;
    }
    const int32_t compressionLevel = CompressionLevel(params.luminosity);
    const double outputGamma = OutputGamma(doc.depthKind);
    const size_t imageEntries = size_t(paddedWidth) * size_t(height);
    const size_t elementCount =
        std::max({size_t(plan[kPlanSolverTotal]), size_t(plan[kPlanAttenuationTotal]), imageEntries});
    const float smoothingOffset = SmoothingOffset(params.microSmoothing);
    r["derived"] = {{"compressionLevel", compressionLevel}, {"smoothingOffset", smoothingOffset},
                    {"outputGamma", outputGamma},           {"wrapMargin", wrapMargin},
                    {"paddedWidth", paddedWidth},           {"elementCount", elementCount}};

    std::vector<float> bufferA(elementCount, 0.0f);
    std::vector<float> table(65537, 0.0f);  // a float document needs no table: it stays zero and unread
    if (doc.depthKind == kDepth16) {
        Timed(r, "BuildLinearizationLut", [&] { return BuildLinearizationLut(0, 65536, table.data()); });
    }
    LuminanceStats stats{};
    const void* inData = doc.Samples();

    int32_t status = Timed(r, "ExtractLogLuminance", [&] {
        return ExtractLogLuminance(doc.depthKind, width, height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                                   planes, wrapMargin, stats, inData, table.data(), bufferA.data());
    });
    r["statsAfterExtraction"] = StatsJson(stats);
    if (status < 0) {
        run.error = StageFailure("ExtractLogLuminance", status);
        return run;
    }
    r["planes"]["logLuminance"] = SummarisePlane(bufferA.data(), imageEntries);
    sink("log-luminance", paddedWidth, height, bufferA.data());

    std::vector<float> bufferB(elementCount, 0.0f), bufferC(elementCount, 0.0f);
    status = Timed(r, "AttenuateGradients", [&] {
        return AttenuateGradients(doc.depthKind, paddedWidth, height, compressionLevel, params.microcontrast,
                                  smoothingOffset, plan, stats, bufferA.data(), bufferB.data(), bufferC.data());
    });
    r["stats"] = StatsJson(stats);
    if (status < 0) {
        run.error = StageFailure("AttenuateGradients", status);
        return run;
    }
    r["planes"]["pyramidLevel0"] = SummarisePlane(bufferC.data(), imageEntries);
    r["planes"]["attenuationFactor"] = SummarisePlane(bufferB.data(), imageEntries);
    r["planes"]["divergence"] = SummarisePlane(bufferA.data(), imageEntries);
    sink("pyramid-level0", paddedWidth, height, bufferC.data());
    sink("attenuation-factor", paddedWidth, height, bufferB.data());
    sink("divergence", paddedWidth, height, bufferA.data());

    status = Timed(r, "SolvePoisson", [&] {
        return SolvePoisson(paddedWidth, height, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight],
                            plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal],
                            plan[kPlanSolverLevels], bufferB.data(), bufferC.data(), bufferA.data());
    });
    // The run releases B and C right after the solver.
    std::vector<float>().swap(bufferB);
    std::vector<float>().swap(bufferC);
    if (status < 0) {
        run.error = StageFailure("SolvePoisson", status);
        return run;
    }
    r["planes"]["compressedLuminance"] = SummarisePlane(bufferA.data(), imageEntries);
    sink("compressed-luminance", paddedWidth, height, bufferA.data());

    // Output samples start as values no stage may write (NaN, 65535), so unwritten samples show in the summary.
    const size_t samples = size_t(width) * size_t(height) * size_t(planes);
    RenderSettings settings{};
    FillRenderSettings(params, settings);
    const float* inFloat = static_cast<const float*>(inData);
    const uint16_t* in16 = static_cast<const uint16_t*>(inData);
    float* outFloat = nullptr;
    uint16_t* out16 = nullptr;
    if (doc.depthKind == kDepthFloat32) {
        run.outputFloat.assign(samples, std::numeric_limits<float>::quiet_NaN());
        outFloat = run.outputFloat.data();
        out16 = reinterpret_cast<uint16_t*>(outFloat);
    } else {
        run.output16.assign(samples, 65535);
        out16 = run.output16.data();
        outFloat = reinterpret_cast<float*>(out16);
    }
    status = Timed(r, "RenderFinal", [&] {
        return RenderFinal(doc.depthKind, width, height, planes, wrapMargin, settings, outputGamma, stats, inFloat,
                           table.data(), in16, bufferA.data(), outFloat, out16);
    });
    r["timingsMs"]["total"] = MillisecondsSince(runStart);
    if (status < 0) {
        run.error = StageFailure("RenderFinal", status);
        run.outputFloat.clear();
        run.output16.clear();
        return run;
    }
    r["whiteLevel"] = status;
    // The black level is found inside RenderFinal and not returned; no engine function exposes it.
    r["blackLevel"] = nullptr;
    r["blackLevelNote"] = "not observable: RenderFinal returns only the white level";

    const size_t pixels = size_t(width) * size_t(height);
    if (doc.depthKind == kDepthFloat32) {
        r["output"] = OutputSummary(run.outputFloat.data(), pixels, planes);
    } else {
        std::vector<float> scaled(run.output16.begin(), run.output16.end());
        json summary = OutputSummary(scaled.data(), pixels, planes);
        summary["above32768"] = std::count_if(run.output16.begin(), run.output16.end(),
                                              [](uint16_t v) { return v > 32768; });
        r["output"] = summary;
    }
    run.ok = true;
    return run;
}

PreviewRun RunPreviewChain(const ProbeDocument& doc, const ToneMappingParameters& params, int32_t size) {
    ParallelScope threads;
    PreviewRun run;
    json& r = run.report;
    r["size"] = size;
    r["returns"] = json::object();
    r["timingsMs"] = json::object();
    if (doc.width <= 0 || doc.height <= 0) {
        run.error = "the document has no pixels";
        return run;
    }
    int32_t pw = 0, ph = 0;
    PreviewSize(doc.width, doc.height, size, pw, ph);
    run.width = pw, run.height = ph;
    r["previewWidth"] = pw;
    r["previewHeight"] = ph;
    const Clock::time_point runStart = Clock::now();
    const int32_t planes = std::min(doc.planes, 3);
    const int32_t previewDepthKind = doc.depthKind == kDepth16 ? kDepth16 : kDepthFloat32;

    PyramidPlan plan{};
    Timed(r, "PlanPyramids",
          [&] { return PlanPyramids(pw, ph, params.lightSmoothing, kAttenuationHalvings, plan); });
    plan[kPlanWidth] = pw;
    plan[kPlanHeight] = ph;
    r["plan"] = plan;
    if (!PlanUsable(plan)) {
        run.error = "PlanPyramids gave a preview plan with a non-positive entry among 1 to 10";
        return run;
    }
    if (size_t(plan[kPlanSolverTotal]) > kPreviewBufferFloats ||
        size_t(plan[kPlanAttenuationTotal]) > kPreviewBufferFloats) {
        run.error = "the preview plan needs more than the fixed preview work buffers hold";
        return run;
    }
    const int32_t compressionLevel = CompressionLevel(params.luminosity);
    const double outputGamma = OutputGamma(previewDepthKind);
    const float smoothingOffset = SmoothingOffset(params.microSmoothing);

    std::vector<float> bufferA(kPreviewBufferFloats, 0.0f), bufferB(kPreviewBufferFloats, 0.0f),
        bufferC(kPreviewBufferFloats, 0.0f);
    std::vector<uint8_t> display(kDisplayBufferBytes, 0);
    std::vector<float> table(doc.depthKind == kDepth16 ? 65536 : 1, 0.0f);
    if (doc.depthKind == kDepth16) {
        Timed(r, "BuildLinearizationLut", [&] { return BuildLinearizationLut(0, 65536, table.data()); });
    }
    LuminanceStats stats{};
    const void* inData = doc.Samples();

    int32_t status = Timed(r, "ExtractPreviewLogLuminance", [&] {
        return ExtractPreviewLogLuminance(previewDepthKind, doc.width, doc.height, pw, ph, plan[kPlanPaddedWidth],
                                          plan[kPlanPaddedHeight], planes, stats, inData, table.data(),
                                          bufferA.data());
    });
    if (status < 0) {
        run.error = StageFailure("ExtractPreviewLogLuminance", status);
        return run;
    }
    status = Timed(r, "AttenuateGradients", [&] {
        return AttenuateGradients(doc.depthKind, pw, ph, compressionLevel, params.microcontrast, smoothingOffset,
                                  plan, stats, bufferA.data(), bufferB.data(), bufferC.data());
    });
    r["stats"] = StatsJson(stats);
    if (status < 0) {
        run.error = StageFailure("AttenuateGradients", status);
        return run;
    }
    status = Timed(r, "SolvePoisson", [&] {
        return SolvePoisson(pw, ph, plan[kPlanPaddedWidth], plan[kPlanPaddedHeight], plan[kPlanSolverCoarsestW],
                            plan[kPlanSolverCoarsestH], plan[kPlanSolverTotal], plan[kPlanSolverLevels],
                            bufferB.data(), bufferC.data(), bufferA.data());
    });
    if (status < 0) {
        run.error = StageFailure("SolvePoisson", status);
        return run;
    }
    RenderSettings settings{};
    FillRenderSettings(params, settings);
    status = Timed(r, "RenderPreview", [&] {
        return RenderPreview(previewDepthKind, doc.width, doc.height, pw, ph, planes, settings, outputGamma, stats,
                             static_cast<const float*>(inData), table.data(), static_cast<const uint16_t*>(inData),
                             bufferA.data(), run.histogram.data(), display.data());
    });
    r["timingsMs"]["total"] = MillisecondsSince(runStart);
    if (status < 0) {
        run.error = StageFailure("RenderPreview", status);
        return run;
    }
    r["whiteLevel"] = status;
    int64_t counted = 0;
    for (int32_t c : run.histogram) counted += c;
    r["histogramTotal"] = counted;
    run.pixels.assign(display.begin(), display.begin() + 3 * size_t(pw) * size_t(ph));
    run.ok = true;
    return run;
}
