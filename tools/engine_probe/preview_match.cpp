// preview_match: how far the dialog's approximate preview is from the filter's result reduced to the
// preview's size, both as the display shows them, and which of the preview's global terms makes the gap:
// each variant takes one term from the whole-document run in place of the preview's own.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "bench/synthetic_scene.h"
#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/parallel.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "engine/render_pixel.h"
#include "engine/tone_map.h"
#include "module/defaults.h"
#include "tools/engine_probe/image_files.h"
#include "tools/engine_probe/probe_chain.h"

namespace {

// Capacity of one preview work buffer, in floats. It is the same for every preview size, so a
// preview uses only the front of each of its three buffers.
constexpr size_t kPreviewFloats = kPreviewWorkBufferBytes / sizeof(float);
// One bin per 16-bit code: solved values are scaled to 0..65535, so the truncated value is itself
// the bin index.
constexpr int32_t kBins = 65536;

// What the whole-document run found: its statistics and the levels of its solved image.
struct FullRun {
    // Copied when attenuation finishes, so it holds the values the later stages of the same run
    // start from.
    LuminanceStats stats{};
    // Both levels are fractions from 0 to 1 of the span between the lowest and highest solved
    // value, which makes them independent of image size.
    SolvedLevels levels{};
    // RunFull fills just one of the two outputs, chosen by the document's depth, and leaves the
    // other empty. Samples are interleaved, three per pixel, while the previews they are compared
    // with are planar.
    std::vector<float> outFloat;
    std::vector<uint16_t> out16;
};

// Caller for a whole-document run that supplies heap buffers and, as stages finish, keeps what the
// preview variants need: the statistics after attenuation and the black and white levels after the
// solve. It never cancels the run.
class Recorder final : public ToneMapCaller {
  public:
    // `run` is held by reference and must outlive the recorder. `entries` is how many solved
    // values the level search reads and counts.
    explicit Recorder(FullRun& run, const RenderConstants& c, int64_t entries)
        : run_(run), c_(c), entries_(entries) {}
    // Hands out a zeroed buffer. The pointer holds until the same buffer is released or acquired
    // again, since either may move or free the storage.
    float* Acquire(WorkBuffer which, int64_t bytes) override {
        buffers_[int(which)].assign(size_t(bytes) / sizeof(float), 0.0f);
        return buffers_[int(which)].data();
    }
    // Swapping with an empty temporary gives the memory back at once; clear() would keep the
    // capacity allocated for the rest of the run.
    void Release(WorkBuffer which) override { std::vector<float>().swap(buffers_[int(which)]); }
    void Progress(int32_t) override {}
    bool Cancelled() override { return false; }
    void StageDone(Stage stage, int32_t, const LuminanceStats& stats, const float* a, const float*,
                   const float*) override {
        if (stage == Stage::kAttenuate) run_.stats = stats;
        if (stage != Stage::kSolve) return;
        // The final renderer's levels (truncated counts), as fractions of the solved range.
        float lo = 1e9f, hi = -1e9f;
        for (int64_t i = 0; i < entries_; ++i) lo = std::min(lo, a[i]), hi = std::max(hi, a[i]);
        std::vector<int64_t> counter(kBins, 0);
        // Stretches the solved range over the bins. With lo = -2 and hi = 2 the scale is 16383.75,
        // so a solved value of 0 becomes 32767.5 and is counted in bin 32767.
        const float scale = static_cast<float>(65535.0 / (double(hi) - lo));
        for (int64_t i = 0; i < entries_; ++i) {
            const float e = static_cast<float>((double(a[i]) - lo) * scale);
            // The clamp keeps the index inside the table even when rounding the scale to float
            // carries the maximum slightly past 65535.
            counter[static_cast<int32_t>(std::clamp(e, 0.0f, 65535.0f))] += 1;
        }
        // The two clips are not scaled alike: black is divided by 200, white by 100. With
        // 1,000,000 entries and both clips at 1, the black target is 5,000 entries and the white
        // target 990,000.
        const int64_t blackTarget = static_cast<int64_t>(c_.blackClip / 200.0 * double(entries_));
        const int64_t whiteTarget = static_cast<int64_t>((100.0 - c_.whiteClip) / 100.0 * double(entries_));
        int32_t black = 0;
        // Adds bins from the bottom until the target is reached, leaving `black` one past the last
        // bin added. With counts 3, 4, 5 and a target of 5 it adds bins 0 and 1 and ends at 2; a
        // target of 0 leaves it at 0.
        for (int64_t sum = 0; sum < blackTarget && black < kBins - 1;) sum += counter[black++];
        int32_t white = kBins - 2;
        // Starts from the full count and takes bins off from 65534 downwards until no more than
        // the target remains. Entries in bin 65535 stay in the sum throughout, and a white clip of
        // 0 leaves the level at 65534.
        for (int64_t sum = entries_; sum > whiteTarget && white > 0;) sum -= counter[white--];
        run_.levels = {black / 65535.0, white / 65535.0};
    }

  private:
    FullRun& run_;
    RenderConstants c_;
    int64_t entries_;
    // Indexed by the numeric value of WorkBuffer, which therefore has to stay within 0 to 2.
    std::vector<float> buffers_[3];
};

// Work buffers from the heap.
class Buffers final : public ToneMapCaller {
  public:
    float* Acquire(WorkBuffer which, int64_t bytes) override {
        // Unlike Recorder's assign, resize zeroes only the elements it adds. After a Release the
        // vector is empty, so the next Acquire is fully zeroed again; a second Acquire without a
        // Release keeps the old contents.
        buffers_[int(which)].resize(size_t(bytes) / sizeof(float));
        return buffers_[int(which)].data();
    }
    void Release(WorkBuffer which) override { std::vector<float>().swap(buffers_[int(which)]); }
    void Progress(int32_t) override {}
    bool Cancelled() override { return false; }

  private:
    std::vector<float> buffers_[3];
};

// Which terms the preview takes from the whole-document run.
struct Variant {
    // Printed in the variant column. Measure initialises these structs by position, so reordering
    // the flags below, or inserting one between them, would silently change which term each
    // variant swaps.
    const char* name;
    bool luminance = false;  // mean, max ratio and minimum luminance
    bool tones = false;      // the three percentile tones
    bool levels = false;     // the black and white levels of the solved image
    bool depth = false;      // attenuation halvings cut to the scales the full run attenuates
    bool finer = false;      // with depth: level 0's factor also stands in for the full run's finer levels
};

// The preview chain as ToneMapPreview runs it, with the variant's terms swapped in.
std::vector<uint8_t> RunPreview(const ImageSamples& in, int32_t pw, int32_t ph, const ToneMapSettings& s,
                                const FullRun& full, const Variant& v, double& ms) {
    // The clock starts before planning and before the buffers and the table are allocated, whereas
    // EnginePreview starts it after its allocations. The times of these variants therefore include
    // work that the \"preview\" rows leave out.
    const auto start = std::chrono::steady_clock::now();
    // Named so that it lives until the function returns and spans every stage called below.
    ParallelScope threads;
    int32_t halvings = kAttenuationHalvings;
    const int32_t octaves = PreviewOctaves(in.width, in.height, pw, ph);
    // Each octave between document and preview removes one halving, down to none: with 2 octaves
    // the plan gets two halvings fewer than usual.
    if (v.depth) halvings = std::max(0, kAttenuationHalvings - octaves);
    PyramidPlan plan{};
    PlanPyramids(pw, ph, s.extraLevels, halvings, plan);
    std::vector<float> a(kPreviewFloats), b(kPreviewFloats), c(kPreviewFloats);
    // Filled for 16-bit documents only; for float documents it stays all zero but is still passed
    // on, so the stages below always get a valid pointer.
    std::vector<float> table(kLinearizationEntries + 1, 0.0f);
    if (in.depth == kDepth16) BuildLinearizationLut(0, kLinearizationEntries, table.data());
    LuminanceStats stats{};
    ExtractPreviewLogLuminance(in.depth, in.width, in.height, pw, ph, pw, ph, in.planes, stats, in.samples,
                               table.data(), a.data());
    // The swap has to sit between extraction, which measures the preview's own values, and
    // attenuation, which takes the statistics as input. Any later and the attenuation would still
    // run on the preview's values.
    if (v.luminance) {
        stats.meanLuminance = full.stats.meanLuminance;
        stats.maxRatio = full.stats.maxRatio;
        stats.minLuminance = full.stats.minLuminance;
    }
    AttenuateGradients(in.depth, pw, ph, s.compressionLevel, s.microcontrast, s.smoothingOffset, plan, stats,
                       a.data(), b.data(), c.data(),
                       AttenuationScale{v.finer ? std::min(octaves, kAttenuationHalvings) : 0, nullptr});
    // The tones are swapped after attenuation, so nothing that call leaves in the statistics can
    // replace them, and before rendering, which reads them through r.stats.
    if (v.tones) {
        stats.logMidTone = full.stats.logMidTone;
        stats.logShadowTone = full.stats.logShadowTone;
        stats.logHighlightTone = full.stats.logHighlightTone;
    }
    // The solve leaves its image in `a`, the buffer RenderPreview reads below.
    SolvePoisson(pw, ph, pw, ph, plan[kPlanSolverCoarsestW], plan[kPlanSolverCoarsestH],
                 plan[kPlanSolverTotal], plan[kPlanSolverLevels], b.data(), c.data(), a.data());
    RenderInput r;
    r.depth = in.depth;
    r.width = in.width, r.height = in.height, r.planes = in.planes;
    // Both typed pointers are set from the same address; r.depth tells which of the two describes
    // the samples.
    r.samplesFloat = static_cast<const float*>(in.samples);
    r.samples16 = static_cast<const uint16_t*>(in.samples);
    r.linearizationTable = table.data();
    r.settings = &s.render;
    r.outputGamma = OutputGamma(in.depth);
    r.stats = &stats;
    // Null leaves the renderer to its own levels. The pointer refers into `full`, which outlives
    // this call.
    r.levels = v.levels ? &full.levels : nullptr;
    std::vector<uint8_t> display(3 * size_t(pw) * ph);
    std::vector<int32_t> histogram(256);
    RenderPreview(r, pw, ph, a.data(), histogram.data(), display.data());
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return display;
}

// The engine's preview chain, planned from the document and preview sizes.
std::vector<uint8_t> EnginePreview(const ImageSamples& in, int32_t pw, int32_t ph, const ToneMapSettings& s,
                                   const DocumentScales* document, double& ms,
                                   PreviewTones* tones = nullptr) {
    std::vector<float> a(kPreviewFloats), b(kPreviewFloats), c(kPreviewFloats);
    std::vector<uint8_t> display(3 * size_t(pw) * ph);
    std::vector<int32_t> histogram(256);
    // Started after the buffers exist, so the time covers planning and the chain alone.
    const auto start = std::chrono::steady_clock::now();
    PyramidPlan plan{};
    // The chain runs only if the plan was accepted. If either fails the preview becomes all black,
    // so its row is still printed but shows a large gap with a negative shift against any result
    // that is not dark itself.
    if (!PlanPreview(in.width, in.height, pw, ph, s, plan) ||
        ToneMapPreview(plan, in, pw, ph, s, {a.data(), b.data(), c.data(), display.data(), histogram.data()},
                       nullptr, document, nullptr, tones) != ToneMapStatus::kOk)
        std::fill(display.begin(), display.end(), 0);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return display;
}

// The full result reduced to the preview by averaging each preview pixel's source area, display-encoded:
// planar bytes like the preview's.
std::vector<uint8_t> ReduceFull(const ImageSamples& in, const FullRun& full, int32_t pw, int32_t ph) {
    std::vector<uint8_t> out(3 * size_t(pw) * ph);
    const size_t plane = size_t(pw) * ph;
    for (int32_t y = 0; y < ph; ++y) {
        // Source rows y0 up to but not including y1. Reducing 5 rows to 3 gives the spans 0-1, 1-3
        // and 3-5, so neighbours share an edge and each row is used once. The lower bound of y0 +
        // 1 keeps one row where the division would give none, and the 64-bit product cannot
        // overflow.
        const int64_t y0 = int64_t{y} * in.height / ph,
                      y1 = std::max(y0 + 1, int64_t{y + 1} * in.height / ph);
        for (int32_t x = 0; x < pw; ++x) {
            const int64_t x0 = int64_t{x} * in.width / pw,
                          x1 = std::max(x0 + 1, int64_t{x + 1} * in.width / pw);
            double sum[3] = {0, 0, 0};
            for (int64_t sy = y0; sy < y1; ++sy)
                for (int64_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 3; ++c) {
                        const size_t i = size_t(sy * in.width + sx) * 3 + c;
                        sum[c] += in.depth == kDepthFloat32 ? double(full.outFloat[i]) : full.out16[i];
                    }
            const double n = double((y1 - y0) * (x1 - x0));
            for (int c = 0; c < 3; ++c) {
                // Averaging comes before the display encoding, because the encoding is not linear.
                // For a float document, half black and half 1.0 averages to 0.5 and is shown as
                // 186, while averaging the encoded bytes would give about 128.
                const double mean = sum[c] / n;
                // Reads interleaved samples but writes one plane per channel, the order Compare
                // expects. In 16-bit results 32768 stands for full scale, so 16384 becomes 128;
                // the cap at 255 keeps larger samples from wrapping around in the byte.
                out[c * plane + size_t(y) * pw + x] =
                    in.depth == kDepthFloat32
                        ? DisplayByte(mean)
                        : static_cast<uint8_t>(std::min(255.0, mean * 255.0 / 32768.0 + 0.5));
            }
        }
    }
    return out;
}

// The full result at the source pixels the preview renders (truncated steps), display-encoded.
std::vector<uint8_t> SampleFull(const ImageSamples& in, const FullRun& full, int32_t pw, int32_t ph) {
    std::vector<uint8_t> out(3 * size_t(pw) * ph);
    const size_t plane = size_t(pw) * ph;
    // The step is rounded to float and then multiplied in double, and the product is truncated.
    // This arithmetic decides which source pixel is picked, so changing a type can move the sample
    // by one pixel. For 1000 rows reduced to 768 the step is about 1.302, and preview row 3 reads
    // source row 3.
    const float stepY = static_cast<float>(double(in.height) / ph);
    const float stepX = static_cast<float>(double(in.width) / pw);
    for (int32_t y = 0; y < ph; ++y) {
        // The cap holds the index on the last row should the rounded step carry it past the end.
        const int64_t sy = std::min<int64_t>(static_cast<int64_t>(y * double(stepY)), in.height - 1);
        for (int32_t x = 0; x < pw; ++x) {
            const int64_t sx = std::min<int64_t>(static_cast<int64_t>(x * double(stepX)), in.width - 1);
            for (int c = 0; c < 3; ++c) {
                const size_t i = size_t(sy * in.width + sx) * 3 + c;
                out[c * plane + size_t(y) * pw + x] =
                    in.depth == kDepthFloat32
                        ? DisplayByte(full.outFloat[i])
                        : static_cast<uint8_t>(std::min(255.0, full.out16[i] * 255.0 / 32768.0 + 0.5));
            }
        }
    }
    return out;
}

// Distances in steps of one display byte. A positive shift means the preview is brighter than the
// result. Differences of +4 and -2 give a meanAbs of 3 and a shift of 1, so a large meanAbs with a
// small shift points to errors that cancel out.
struct Gap {
    double meanAbs = 0.0;
    double shift = 0.0;
};

// Averages over all bytes of the three planes. Both images must have the same size and layout, and
// `reduced` must already be display-encoded, because only the first image is ever converted here.
Gap Compare(const std::vector<uint8_t>& preview, const std::vector<uint8_t>& reduced, bool floatDocument) {
    double abs = 0.0, signedSum = 0.0;
    for (size_t i = 0; i < preview.size(); ++i) {
        // A float document's preview bytes are linear; the display shows them through 1/2.2.
        const int shown = floatDocument ? DisplayByte(preview[i] / 255.0) : preview[i];
        const int d = shown - reduced[i];
        abs += std::abs(d);
        signedSum += d;
    }
    return {abs / double(preview.size()), signedSum / double(preview.size())};
}

// The whole-document run of `settings` into `full`, with where its rescaled luminance lies; false (said)
// when it fails.
bool RunFull(const std::string& name, const ImageSamples& in, const ToneMapSettings& settings, FullRun& full,
             SolvedQuantiles* quantiles = nullptr) {
    DocumentPlan plan;
    if (!PlanDocument(in.width, in.height, settings, plan)) {
        std::cerr << "preview_match: " << name << ": no plan\n";
        return false;
    }
    // Computed before the run, so with default statistics; Recorder reads only the two clip
    // percentages from it.
    const RenderConstants constants =
        ComputeRenderConstants(RenderTarget::kFinal, in.depth, settings.render, LuminanceStats{});
    Recorder recorder(full, constants, int64_t{in.width} * in.height);
    const size_t samples = size_t(in.width) * in.height * 3;
    void* out = nullptr;
    if (in.depth == kDepthFloat32) {
        full.outFloat.resize(samples);
        out = full.outFloat.data();
    } else {
        full.out16.resize(samples);
        out = full.out16.data();
    }
    // Fills more than the output samples: during this call the recorder also stores the statistics
    // and levels in `full`. After a failure `full` may be partly filled, so callers have to stop
    // on false.
    if (ToneMapDocument(plan, in, settings, out, recorder, quantiles) != ToneMapStatus::kOk) {
        std::cerr << "preview_match: " << name << ": the filter run failed\n";
        return false;
    }
    return true;
}

// Does the costly work once per document, one filter run and one scale pass, and reuses it for
// every preview size. If either fails, this document is given up and main goes on with the next.
void Measure(const std::string& name, const ProbeDocument& doc, const std::vector<int32_t>& sizes,
             bool allVariants) {
    const ToneMappingParameters params = DefaultParameters(doc.depthKind);
    const ToneMapSettings settings = EngineSettings(ClampToRanges(params));
    const DepthKind depth = static_cast<DepthKind>(doc.depthKind);
    // Borrows the samples of `doc`, which has to stay alive and unchanged. The three planes match
    // the factor 3 built into RunFull, ReduceFull and SampleFull.
    const ImageSamples in{depth, doc.width, doc.height, 3, doc.Samples()};
    FullRun full;
    if (!RunFull(name, in, settings, full)) return;
    // "old" plans the preview from its own size alone; the others swap one term of the whole-document run
    // into it; "preview" is the engine's preview chain as the dialog runs it, planned from the document's
    // scale, and "preview+alpha" the same with the document's own gradient scale per level.
    std::vector<Variant> variants = {{"old"}};
    if (allVariants) {
        variants.push_back({"luminance", true});
        variants.push_back({"tones", false, true});
        variants.push_back({"levels", false, false, true});
        variants.push_back({"lum+tones+levels", true, true, true});
        variants.push_back({"depth", false, false, false, true});
        variants.push_back({"finer", false, false, false, false, true});
        variants.push_back({"depth+finer", false, false, false, true, true});
    }
    // The whole document's gradient scale per level: a pass over the document at full size (its time is
    // printed), which "preview+alpha" hands to the preview chain.
    DocumentScales scales;
    const auto start = std::chrono::steady_clock::now();
    Buffers buffers;
    if (MeasureDocumentScales(in, buffers, scales) != ToneMapStatus::kOk) {
        std::cerr << "preview_match: " << name << ": the document pass failed\n";
        return;
    }
    std::printf("%-12s document pass %.1f ms\n", name.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    for (int32_t size : sizes) {
        int32_t pw = 0, ph = 0;
        PreviewSize(doc.width, doc.height, size, pw, ph);
        // The common reference for every row of this size.
        const std::vector<uint8_t> reduced = ReduceFull(in, full, pw, ph);
        {
            // The result sampled as the preview samples its source (one pixel per preview pixel, no
            // averaging): the part of the gap that is the reduction's, not the tone mapping's.
            const Gap g = Compare(SampleFull(in, full, pw, ph), reduced, false);
            // This row has no time. Its comparison above passes false even for float documents,
            // because SampleFull has already encoded its bytes for display and a second encoding
            // would brighten them.
            std::printf("%-12s %5d %-18s %6.1f %+6.1f\n", name.c_str(), size, "result-sampled", g.meanAbs,
                        g.shift);
        }
        for (const Variant& v : variants) {
            double ms = 0.0;
            const std::vector<uint8_t> preview = RunPreview(in, pw, ph, settings, full, v, ms);
            const Gap g = Compare(preview, reduced, depth == kDepthFloat32);
            std::printf("%-12s %5d %-18s %6.1f %+6.1f %8.1f\n", name.c_str(), size, v.name, g.meanAbs,
                        g.shift, ms);
        }
        // Runs the chain first without and then with the document's scales. The cast and as_const
        // give both list elements the same pointer type, without which the loop's list would not
        // compile.
        for (const DocumentScales* document :
             {static_cast<const DocumentScales*>(nullptr), &std::as_const(scales)}) {
            double ms = 0.0;
            const Gap g =
                Compare(EnginePreview(in, pw, ph, settings, document, ms), reduced, depth == kDepthFloat32);
            std::printf("%-12s %5d %-18s %6.1f %+6.1f %8.1f\n", name.c_str(), size,
                        document ? "preview+alpha" : "preview", g.meanAbs, g.shift, ms);
        }
    }
}

// Settings a user moves to after the opening ones, as changes to the defaults.
struct Change {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It edits a
    // copy of the opening parameters.
    void (*apply)(ToneMappingParameters&);
};
// Every change starts from the opening settings, not from the change before it, and stops at a
// limit: a strength of 90 goes to 100, not 110. The first entry changes nothing and so shows the
// correction on the very settings it was learned from.
const Change kChanges[] = {
    {"defaults", [](ToneMappingParameters&) {}},
    {"strength-20", [](ToneMappingParameters& p) { p.strength = std::max(0, p.strength - 20); }},
    {"strength+20", [](ToneMappingParameters& p) { p.strength = std::min(100, p.strength + 20); }},
    {"luminosity+4", [](ToneMappingParameters& p) { p.luminosity = std::min(20, p.luminosity + 4); }},
    {"microcontrast+4",
     [](ToneMappingParameters& p) { p.microcontrast = std::min(10, p.microcontrast + 4); }},
    {"smoothing+1", [](ToneMappingParameters& p) { p.lightSmoothing = std::min(2, p.lightSmoothing + 1); }},
    {"gamma-15", [](ToneMappingParameters& p) { p.gamma = std::max(0, p.gamma - 15); }},
};

// The preview after one exact result: the correction learned from the opening settings' preview and
// result, then applied to the previews of other settings, each compared with its own result.
void MeasureCalibrated(const std::string& name, const ProbeDocument& doc, const std::vector<int32_t>& sizes) {
    const DepthKind depth = static_cast<DepthKind>(doc.depthKind);
    const ImageSamples in{depth, doc.width, doc.height, 3, doc.Samples()};
    const ToneMappingParameters opening = DefaultParameters(doc.depthKind);
    // Needed only to obtain `result`; its image is not compared with anything.
    FullRun first;
    SolvedQuantiles result;
    if (!RunFull(name, in, EngineSettings(ClampToRanges(opening)), first, &result)) return;
    // Runs parallel to `sizes`: the correction is learned separately for each preview size and
    // looked up by the same index.
    std::vector<PreviewTones> learned(sizes.size());
    for (size_t k = 0; k < sizes.size(); ++k) {
        int32_t pw = 0, ph = 0;
        PreviewSize(doc.width, doc.height, sizes[k], pw, ph);
        double ms = 0.0;
        PreviewTones seen;
        // Called for the tones it reports in `seen`; the image is dropped. `seen` carries no
        // correction yet, so these are the tones of an uncorrected preview.
        EnginePreview(in, pw, ph, EngineSettings(ClampToRanges(opening)), nullptr, ms, &seen);
        // Pairs what the preview saw with what the full run found for the same settings.
        learned[k].correction = {seen.seen, result};
    }
    for (const Change& change : kChanges) {
        ToneMappingParameters p = opening;
        change.apply(p);
        const ToneMapSettings settings = EngineSettings(ClampToRanges(p));
        FullRun full;
        if (!RunFull(name, in, settings, full)) return;
        for (size_t k = 0; k < sizes.size(); ++k) {
            int32_t pw = 0, ph = 0;
            PreviewSize(doc.width, doc.height, sizes[k], pw, ph);
            const std::vector<uint8_t> reduced = ReduceFull(in, full, pw, ph);
            double plainMs = 0.0, correctedMs = 0.0;
            const Gap plain = Compare(EnginePreview(in, pw, ph, settings, nullptr, plainMs), reduced,
                                      depth == kDepthFloat32);
            // A fresh copy for each preview, because the chain takes the tones through a non-const
            // pointer and the learned set has to stay as it was for the next change.
            PreviewTones tones = learned[k];
            const std::vector<uint8_t> correctedPreview =
                EnginePreview(in, pw, ph, settings, nullptr, correctedMs, &tones);
            const Gap corrected = Compare(correctedPreview, reduced, depth == kDepthFloat32);
            // The exact preview as the dialog shows it: the result's bytes at the preview's pixels.
            std::vector<uint8_t> exact(3 * size_t(pw) * ph);
            std::vector<int32_t> histogram(256);
            // Same size, depth and plane count as the source, with only the samples replaced by
            // the full output. Inside this loop the name hides the quantiles called `result`
            // above.
            ImageSamples result = in;
            result.samples = depth == kDepthFloat32 ? static_cast<const void*>(full.outFloat.data())
                                                    : static_cast<const void*>(full.out16.data());
            ReduceToPreview(result, pw, ph, exact.data(), histogram.data());
            // Float documents give linear bytes here, and Compare encodes only its first image, so
            // the second has to be encoded beforehand.
            if (depth == kDepthFloat32)
                for (uint8_t& b : exact) b = DisplayByte(b / 255.0);
            const Gap shown = Compare(correctedPreview, exact, depth == kDepthFloat32);
            std::printf(
                "%-12s %5d %-18s %6.1f %+6.1f %8.1f   corrected %6.1f %+6.1f %8.1f   vs exact %+6.1f\n",
                name.c_str(), sizes[k], change.name, plain.meanAbs, plain.shift, plainMs, corrected.meanAbs,
                corrected.shift, correctedMs, shown.shift);
        }
    }
}

}  // namespace

// Rows go to standard output and errors to standard error. Files are read and measured one at a
// time, so an unreadable file ends the run with 1 after the rows of the files before it have been
// printed.
int main(int argc, char** argv) {
    CLI::App app{
        "Compares the approximate preview with the filter's result reduced to the preview size, both as the "
        "display shows them (mean absolute difference and mean shift in 1/255, preview minus result), "
        "at the default settings; with --terms, also with each global term of the preview taken from the "
        "whole-document run."};
    app.footer(R"(Rows per document and preview size:
  result-sampled    the result at the source pixels the preview renders (the reduction's own share)
  old               the preview planned from its own size alone
  luminance, tones, levels, lum+tones+levels
                    old with the whole-document run's mean/maximum/minimum luminance, percentile tones,
                    solved image's black and white levels (--terms)
  depth, finer, depth+finer
                    old with only the attenuation halvings above the reduction, with level 0 standing in
                    for the finer levels, and both (--terms)
  preview           the engine's preview chain as the dialog runs it
  preview+alpha     the same with the whole document's gradient scale per level
The result is reduced by averaging each preview pixel's source area in linear light; ms is the preview's
time, "document pass" the time of the whole-document gradient scale.)");
    std::vector<std::string> inputs;
    std::vector<int32_t> sizes = {512, 1024};
    bool terms = false, synthetic = false, corrected = false;
    app.add_option("INPUT", inputs, "image files (float documents of their first three channels)");
    // RunPreview's buffers do not grow with the preview, so any size added to this list must still
    // fit in kPreviewFloats.
    app.add_option("--sizes", sizes, "preview sizes")->check(CLI::IsMember({512, 768, 1024}));
    app.add_flag("--terms", terms, "also run the variants that swap in one whole-document term each");
    app.add_flag("--corrected", corrected,
                 "instead: the previews of changed settings without and with the correction learned from "
                 "the opening settings' exact result");
    app.add_flag("--synthetic", synthetic, "also measure the 8-megapixel synthetic scene (float and 16-bit)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error text. Asking for help returns 0, and every other
        // parse result is reduced to 1.
        return app.exit(e) == 0 ? 0 : 1;
    }
    if (inputs.empty() && !synthetic) {
        std::cerr << "preview_match: give image files, --synthetic, or both (see --help)\n";
        return 1;
    }
    std::printf("%-12s %5s %-18s %6s %6s %8s\n", "document", "size", "variant", "|diff|", "shift", "ms");
    for (const std::string& input : inputs) {
        ProbeDocument doc;
        std::string error;
        // Files are always measured as float documents; the 16-bit path is exercised only by the
        // synthetic scene.
        if (!ReadDocument(input, DepthChoice::kForceFloat, doc, error)) {
            std::cerr << "preview_match: " << error << '\n';
            return 1;
        }
        // Without a slash the search returns npos, and npos + 1 wraps to 0, which keeps the whole
        // string. The next line cuts at the first dot, so \"shots/room.v2.exr\" is listed as
        // \"room\".
        std::string name = input.substr(input.find_last_of('/') + 1);
        name = name.substr(0, name.find('.'));
        // The corrected mode replaces the normal rows, and --terms has no effect in it.
        corrected ? MeasureCalibrated(name, doc, sizes) : Measure(name, doc, sizes, terms);
    }
    if (synthetic) {
        ProbeDocument doc;
        doc.width = 4096, doc.height = 2048;
        doc.floatSamples = MakeSyntheticScene(doc.width, doc.height);
        corrected ? MeasureCalibrated("synthetic", doc, sizes) : Measure("synthetic", doc, sizes, terms);
        // Made from the same scene, so the float and 16-bit rows differ by depth and by the
        // defaults that belong to it, not by content.
        ProbeDocument doc16 = doc;
        doc16.depthKind = kDepth16;
        doc16.samples16 = MakeSyntheticScene16(doc.floatSamples);
        corrected ? MeasureCalibrated("synthetic16", doc16, sizes)
                  : Measure("synthetic16", doc16, sizes, terms);
    }
    return 0;
}
