/*
 * Runs the tone-mapping engine on one document, at full size or as a preview, and collects a JSON
 * report of what each stage returned, how long it took and which statistics it left. Both runs
 * clamp the settings, make a plan, and pass the engine a StageRecorder that it calls back after
 * each stage. The recorder writes straight into the report of the run in progress, so a failed run
 * still carries everything noted before the failure, together with an error text; `ok` is set only
 * at the very end. The small helpers for defaults, preview size, display encoding and plane
 * summaries also serve other probes.
 */
#include "tools/engine_probe/probe_chain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/tone_map.h"
#include "params/settings_table.h"

using nlohmann::json;

namespace {

// Every preview work buffer has this fixed size, whatever the preview size; the display holds 4 MiB.
constexpr size_t kPreviewBufferFloats = kPreviewWorkBufferBytes / sizeof(float);
// Room for three byte planes: a 1024 x 1024 preview needs 3,145,728 of these 4,194,304 bytes.
constexpr size_t kDisplayBufferBytes = 4u << 20;

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

// Keyed by the block's field names.
json ParametersJson(const ToneMappingParameters& p) {
    json out = json::object();
    for (const params::SettingInfo& s : params::kSettings) {
        const int32_t v = params::Stored(p, s);
        // A setting without a member pointer is a flag and is reported as true or false; the
        // others keep their stored integer.
        if (s.member == nullptr)
            out[s.field] = v != 0;
        else
            out[s.field] = v;
    }
    return out;
}

// Meant for negative statuses only. Any code other than kEngineNoMemory is worded as bad
// parameters.
std::string StageFailure(const char* stage, int32_t status) {
    return std::string(stage) + " returned " + std::to_string(status) +
           (status == kEngineNoMemory ? " (memory exhausted)" : " (the run reports bad parameters)");
}

json OutputSummary(const float* values, size_t pixels, int32_t planes) {
    json channels = json::array();
    for (int32_t c = 0; c < planes; ++c) {
        double sum = 0.0;
        // Starting from opposite infinities lets the first finite value set both ends.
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
        channels.push_back(
            {{"min", lo}, {"max", hi}, {"mean", sum / double(pixels)}, {"nonFinite", nonFinite}});
    }
    size_t black = 0;
    for (size_t i = 0; i < pixels; ++i) {
        // A pixel counts as black only if every plane is exactly zero. NaN never equals zero, so
        // samples no stage has written are not mistaken for black.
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

// Caps the longer side at `size` without ever enlarging, and truncates the other side: 4096 x 2048
// at 512 gives 512 x 256, and 1000 x 333 gives 512 x 170, from 170.496. Square images take the
// second branch.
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

// Encodes a linear value with a 1/2.2 power and rounds to the nearest byte: 0.5 gives 186. Values
// of 1 and above, infinity included, give 255.
uint8_t DisplayByte(double linear) {
    if (!(linear > 0.0)) return 0;  // also NaN
    if (linear >= 1.0) return 255;
    return static_cast<uint8_t>(std::pow(linear, 1.0 / 2.2) * 255.0 + 0.5);
}

// Minimum, maximum and mean cover the finite values only, so 1, 3 and NaN give a mean of 2 with
// one non-finite value. With nothing finite the three are null, which avoids dividing by zero and
// writing infinities that JSON cannot hold.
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

namespace {

// These names become the keys under \"timingsMs\" and \"returns\", so changing one changes the
// report. Rendering is the default case.
const char* StageName(Stage stage, bool preview) {
    switch (stage) {
        case Stage::kExtract:
            return preview ? "ExtractPreviewLogLuminance" : "ExtractLogLuminance";
        case Stage::kAttenuate:
            return "AttenuateGradients";
        case Stage::kSolve:
            return "SolvePoisson";
        default:
            return preview ? "RenderPreview" : "RenderFinal";
    }
}

// Records each stage of a chain: its result, its time since the previous stage, its statistics and its
// images; the first failing stage is what stopped the run.
class StageRecorder : public ToneMapCaller {
  public:
    // `width` and `height` must be those of the stage images, because every plane is summarised
    // over width * height values. A null sink turns off both the plane summaries and the image
    // output.
    StageRecorder(json& report, bool preview, int32_t width, int32_t height, const PlaneSink* sink)
        : report_(report), preview_(preview), width_(width), height_(height), sink_(sink) {}

    float* Acquire(WorkBuffer which, int64_t bytes) override {
        std::vector<float>& v = buffers_[static_cast<int>(which)];
        v.assign(static_cast<size_t>(bytes) / sizeof(float), 0.0f);
        return v.data();
    }
    void Release(WorkBuffer which) override { std::vector<float>().swap(buffers_[static_cast<int>(which)]); }
    void Progress(int32_t) override {}
    bool Cancelled() override { return false; }

    // What the pointers hold depends on the stage: `a` is the log luminance, then the divergence,
    // then the compressed luminance, while `b` and `c` are read only after attenuation.
    void StageDone(Stage stage, int32_t status, const LuminanceStats& stats, const float* a, const float* b,
                   const float* c) override {
        const char* name = StageName(stage, preview_);
        report_["timingsMs"][name] = MillisecondsSince(last_);
        report_["returns"][name] = status;
        // Only negative statuses are failures, and only the first is kept, so the message names
        // the stage that broke rather than one that suffered from it.
        if (status < 0 && failure.empty()) failure = StageFailure(name, status);
        const size_t entries = size_t(width_) * size_t(height_);
        if (stage == Stage::kExtract && !preview_) report_["statsAfterExtraction"] = StatsJson(stats);
        if (stage == Stage::kAttenuate) report_["stats"] = StatsJson(stats);
        if (status >= 0 && sink_ != nullptr) {
            if (stage == Stage::kExtract) {
                report_["planes"]["logLuminance"] = SummarisePlane(a, entries);
                (*sink_)("log-luminance", width_, height_, a);
            } else if (stage == Stage::kAttenuate) {
                report_["planes"]["pyramidLevel0"] = SummarisePlane(c, entries);
                report_["planes"]["attenuationFactor"] = SummarisePlane(b, entries);
                report_["planes"]["divergence"] = SummarisePlane(a, entries);
                (*sink_)("pyramid-level0", width_, height_, c);
                (*sink_)("attenuation-factor", width_, height_, b);
                (*sink_)("divergence", width_, height_, a);
            } else if (stage == Stage::kSolve) {
                report_["planes"]["compressedLuminance"] = SummarisePlane(a, entries);
                (*sink_)("compressed-luminance", width_, height_, a);
            }
        }
        // A non-negative return from rendering is not a plain success code but the white level.
        if (stage == Stage::kRender && status >= 0) report_["whiteLevel"] = status;
        // Taken again at the very end, so the time spent on summaries and on the sink is not
        // charged to the next stage.
        last_ = Clock::now();
    }

    // Stays empty when no stage reported an error; the two run functions then put a failed run
    // down to exhausted memory.
    std::string failure;

  private:
    json& report_;
    bool preview_;
    int32_t width_, height_;
    const PlaneSink* sink_;
    // Starts at construction, so the first stage's time runs from there. Build the recorder right
    // before the engine call.
    Clock::time_point last_ = Clock::now();
    std::vector<float> buffers_[3];
};

json DerivedJson(const ToneMapSettings& s) {
    return {{"compressionLevel", s.compressionLevel},
            {"smoothingOffset", s.smoothingOffset},
            {"extraLevels", s.extraLevels},
            {"wrap360", s.wrap360}};
}

}  // namespace

// Runs the whole document and keeps its output. Each early return leaves the report as filled so
// far and a message in `error`.
FinalRun RunFinalChain(const ProbeDocument& doc, const ToneMappingParameters& params, const PlaneSink& sink) {
    FinalRun run;
    json& r = run.report;
    r["document"] = {
        {"width", doc.width}, {"height", doc.height}, {"depthKind", doc.depthKind}, {"planes", doc.planes}};
    r["parameters"] = ParametersJson(params);
    r["returns"] = json::object();
    r["timingsMs"] = json::object();

    const Clock::time_point runStart = Clock::now();
    const ToneMapSettings settings = EngineSettings(ClampToRanges(params));
    DocumentPlan plan;
    const bool sized = PlanDocument(doc.width, doc.height, settings, plan);
    r["timingsMs"]["PlanDocument"] = MillisecondsSince(runStart);
    // Tested before `sized`, so that an image below the minimum side gets its own message instead
    // of the one about buffers.
    if (!plan.plannable) {
        run.error = "the filter refuses images narrower or lower than " + std::to_string(kMinimumSide) +
                    " pixels (this one is " + std::to_string(doc.width) + " x " + std::to_string(doc.height) +
                    ")";
        return run;
    }
    r["plan"] = plan.plan;
    if (!sized) {
        run.error = "the work buffers of this document cannot be addressed";
        return run;
    }
    if (!PlanIsUsable(plan.plan)) {
        run.error = "PlanPyramids gave a plan with a non-positive entry among 1 to 10";
        return run;
    }
    const DepthKind depth = static_cast<DepthKind>(doc.depthKind);
    r["derived"] = DerivedJson(settings);
    r["derived"]["outputGamma"] = OutputGamma(depth);
    r["derived"]["wrapMargin"] = plan.wrapMargin;
    r["derived"]["paddedWidth"] = plan.paddedWidth;
    r["derived"]["bufferBytes"] = plan.bufferBytes;

    // Output samples start as values no stage may write (NaN, 65535), so unwritten samples show in the
    // summary.
    const int32_t planes = std::min(doc.planes, 3);
    const size_t samples = size_t(doc.width) * size_t(doc.height) * size_t(planes);
    void* out = nullptr;
    if (depth == kDepthFloat32) {
        run.outputFloat.assign(samples, std::numeric_limits<float>::quiet_NaN());
        out = run.outputFloat.data();
    } else {
        run.output16.assign(samples, 65535);
        out = run.output16.data();
    }
    // The recorder gets the padded width because the stage images are that wide, while the output
    // above is sized by the document's own width.
    StageRecorder recorder(r, false, plan.paddedWidth, doc.height, &sink);
    const ImageSamples in{depth, doc.width, doc.height, planes, doc.Samples()};
    const ToneMapStatus status = ToneMapDocument(plan, in, settings, out, recorder);
    r["timingsMs"]["total"] = MillisecondsSince(runStart);
    if (status != ToneMapStatus::kOk) {
        run.error = recorder.failure.empty() ? "the chain ran out of memory" : recorder.failure;
        // The outputs are emptied so that a half-written image, still holding its NaN or 65535
        // start values, cannot be taken for a result.
        run.outputFloat.clear();
        run.output16.clear();
        return run;
    }
    // The black level is found inside RenderFinal and not returned; no engine function exposes it.
    r["blackLevel"] = nullptr;
    r["blackLevelNote"] = "not observable: RenderFinal returns only the white level";

    const size_t pixels = size_t(doc.width) * size_t(doc.height);
    if (depth == kDepthFloat32) {
        r["output"] = OutputSummary(run.outputFloat.data(), pixels, planes);
    } else {
        // Every 16-bit value is exact as a float, so one summary routine serves both depths.
        // Samples left at 65535 show up in the maximum and in the count above 32768.
        std::vector<float> scaled(run.output16.begin(), run.output16.end());
        json summary = OutputSummary(scaled.data(), pixels, planes);
        summary["above32768"] =
            std::count_if(run.output16.begin(), run.output16.end(), [](uint16_t v) { return v > 32768; });
        r["output"] = summary;
    }
    run.ok = true;
    return run;
}

// Runs the reduced chain with the caller's buffers fixed in size, and returns the planar display
// bytes and the histogram along with the report.
PreviewRun RunPreviewChain(const ProbeDocument& doc, const ToneMappingParameters& params, int32_t size) {
    PreviewRun run;
    json& r = run.report;
    r["size"] = size;
    r["returns"] = json::object();
    r["timingsMs"] = json::object();
    // Checked first because PreviewSize divides one side by the other.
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
    const ToneMapSettings settings = EngineSettings(ClampToRanges(params));
    PyramidPlan plan{};
    const bool planned = PlanPreview(doc.width, doc.height, pw, ph, settings, plan);
    // Stored before the check, so a refused plan can still be read in the report.
    r["plan"] = plan;
    if (!planned) {
        run.error =
            "the preview plan has a non-positive entry or needs more than the fixed work buffers hold";
        return run;
    }
    // These never grow with the preview; a plan that needs more has already been turned away
    // above.
    std::vector<float> a(kPreviewBufferFloats), b(kPreviewBufferFloats), c(kPreviewBufferFloats);
    std::vector<uint8_t> display(kDisplayBufferBytes, 0);
    // Any depth kind other than 16-bit is handled as float.
    const DepthKind depth = doc.depthKind == kDepth16 ? kDepth16 : kDepthFloat32;
    const ImageSamples in{depth, doc.width, doc.height, std::min(doc.planes, 3), doc.Samples()};
    StageRecorder recorder(r, true, pw, ph, nullptr);
    const ToneMapStatus status =
        ToneMapPreview(plan, in, pw, ph, settings,
                       {a.data(), b.data(), c.data(), display.data(), run.histogram.data()}, &recorder);
    r["timingsMs"]["total"] = MillisecondsSince(runStart);
    if (status != ToneMapStatus::kOk) {
        run.error = recorder.failure.empty() ? "the chain ran out of memory" : recorder.failure;
        return run;
    }
    int64_t counted = 0;
    for (int32_t count : run.histogram) counted += count;
    r["histogramTotal"] = counted;
    // The display buffer is larger than the image. Only the three packed planes at its front are
    // kept, 393,216 bytes for a 512 x 256 preview.
    run.pixels.assign(display.begin(), display.begin() + 3 * size_t(pw) * size_t(ph));
    run.ok = true;
    return run;
}
