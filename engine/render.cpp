// Colour reconstruction: rescales the solved luminance by its histogram levels, then rebuilds every pixel
// with the shared per-pixel rule and writes the final samples or the preview bytes and histogram.
#include "engine/render.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>

#include "engine/parallel.h"
#include "engine/render_pixel.h"

namespace {

constexpr int32_t kBins = 65536;

// The final image truncates its clip counts to whole entries; the preview keeps them, and its running
// sums, fractional.
enum class LevelCounts { kTruncated, kFractional };

struct Levels {
    int32_t black;
    int32_t white;
};

int32_t FindBlackLevel(const int32_t* counter, double blackCount, LevelCounts counts) {
    int32_t i = 0;
    if (counts == LevelCounts::kTruncated) {
        const int64_t target = static_cast<int64_t>(blackCount);
        int64_t sum = 0;
        while (sum < target && i < kBins - 1) sum += counter[i++];
    } else {
        const float target = static_cast<float>(blackCount);
        float sum = 0.0f;
        while (sum < target && i < kBins - 1) sum = static_cast<float>(sum + double(counter[i++]));
    }
    return i;
}

// Starts at bin 65534: the top bin is never subtracted.
int32_t FindWhiteLevel(const int32_t* counter, int64_t total, double whiteCount, LevelCounts counts) {
    int32_t i = kBins - 2;
    if (counts == LevelCounts::kTruncated) {
        const int64_t target = static_cast<int64_t>(whiteCount);
        int64_t sum = total;
        while (sum > target && i > 0) sum -= counter[i--];
    } else {
        const float target = static_cast<float>(whiteCount);
        float sum = static_cast<float>(total);
        while (sum > target && i > 0) sum = static_cast<float>(sum - double(counter[i--]));
    }
    return i;
}

// Entries per task of the per-entry loops: enough work to be worth a hand-over, few enough to share it well.
constexpr int64_t kEntriesPerTask = 1 << 16;

// Extremes of one run of entries. The first entry that beats the running value is kept, as a single pass
// in order keeps it, so that combining runs in order gives the same value (and sign of zero).
struct Extremes {
    float maxValue = -1e9f;
    float minValue = 1e9f;
    void Add(float e) {
        if (e > maxValue) maxValue = e;
        if (e < minValue) minValue = e;
    }
    void Merge(const Extremes& later) {
        if (later.maxValue > maxValue) maxValue = later.maxValue;
        if (later.minValue < minValue) minValue = later.minValue;
    }
};

// The rescaled values at the quantile fractions, from the counter of the range's 65536 bins: within a bin
// the values are taken as evenly spread.
void FillQuantiles(const int32_t* counter, double total, double black, double divisor, SolvedQuantiles& q) {
    int64_t before = 0;
    int32_t bin = 0;
    for (int32_t i = 0; i < SolvedQuantiles::kPoints; ++i) {
        const double target = (i + 0.5) / SolvedQuantiles::kPoints * total;
        while (bin < kBins - 1 && double(before + counter[bin]) <= target) before += counter[bin++];
        const double within = counter[bin] > 0 ? (target - double(before)) / counter[bin] : 0.5;
        q.values[i] = static_cast<float>(std::max(0.0, (bin + within - black) / divisor));
    }
    q.valid = true;
}

// The correction as a table over the rescaled range it was learned on, read by linear interpolation;
// beyond the range the end points' offsets hold.
class CorrectionTable {
  public:
    explicit CorrectionTable(const SolvedCorrection& c) {
        // Breakpoints where the preview's quantiles rise: a run of equal values (clipped blacks) is one.
        int32_t n = 0;
        for (int32_t i = 0; i < SolvedQuantiles::kPoints; ++i) {
            if (n > 0 && !(c.from.values[i] > from_[n - 1])) continue;
            from_[n] = c.from.values[i];
            to_[n] = std::max(c.to.values[i], n > 0 ? to_[n - 1] : 0.0f);
            ++n;
        }
        points_ = n;
        top_ = std::max(from_[n - 1], 1e-6f);
        int32_t k = 0;
        for (int32_t j = 0; j < kEntries; ++j) {
            const float u = top_ * j / (kEntries - 1);
            while (k + 1 < n && from_[k + 1] <= u) ++k;
            table_[j] = Map(u, k);
        }
        step_ = (kEntries - 1) / top_;
    }
    float operator()(float u) const {
        if (!(u < top_)) return std::max(0.0f, u - from_[points_ - 1] + to_[points_ - 1]);
        const float position = std::max(0.0f, u) * step_;
        const int32_t j = std::min(static_cast<int32_t>(position), kEntries - 2);
        const float t = position - j;
        return table_[j] + t * (table_[j + 1] - table_[j]);
    }

  private:
    static constexpr int32_t kEntries = 4096;
    float Map(float u, int32_t k) const {
        if (u <= from_[0] || points_ == 1) return std::max(0.0f, u - from_[0] + to_[0]);
        if (k + 1 >= points_) return u - from_[k] + to_[k];
        const float t = (u - from_[k]) / (from_[k + 1] - from_[k]);
        return to_[k] + t * (to_[k + 1] - to_[k]);
    }
    float from_[SolvedQuantiles::kPoints] = {};
    float to_[SolvedQuantiles::kPoints] = {};
    int32_t points_ = 0;
    float top_ = 1.0f;
    float step_ = 1.0f;
    float table_[kEntries] = {};
};

// Range, histogram, levels and the in-place rescale of the solved image, with the rescaled values'
// quantiles when asked and the correction after the rescale when given. Returns 0, -2 for a flat image
// or -4 without memory; on failure nothing has been written, not even the solved buffer. The entries are
// cut into `parts` runs, each with its own extremes and counter: counts add up in any order.
int32_t RescaleSolved(float* solved, int64_t count, const RenderConstants& c, LevelCounts counts,
                      const SolvedLevels* fixed, Levels& levels, SolvedQuantiles* quantiles = nullptr,
                      const SolvedCorrection* correction = nullptr) {
    const int64_t parts = ParallelParts(count, kEntriesPerTask);
    std::unique_ptr<Extremes[]> extremes(new (std::nothrow) Extremes[parts]);
    std::unique_ptr<int32_t[]> counters(new (std::nothrow) int32_t[parts * kBins]());
    const bool corrected = correction != nullptr && correction->Usable();
    std::unique_ptr<CorrectionTable> table(corrected ? new (std::nothrow) CorrectionTable(*correction)
                                                     : nullptr);
    if (!extremes || !counters || (corrected && !table)) return kEngineNoMemory;
    ParallelFor(parts, [&](int64_t k) {
        const IndexRange r = SplitRange(count, parts, k);
        Extremes e;
        for (int64_t i = r.first; i < r.end; ++i) e.Add(solved[i]);
        extremes[k] = e;
    });
    for (int64_t k = 1; k < parts; ++k) extremes[0].Merge(extremes[k]);
    const float maxValue = extremes[0].maxValue;
    const float minValue = extremes[0].minValue;
    if (maxValue <= minValue) return kEngineFlatImage;

    const float binScale = static_cast<float>(65535.0 / (double(maxValue) - minValue));
    ParallelFor(parts, [&](int64_t k) {
        const IndexRange r = SplitRange(count, parts, k);
        int32_t* counter = counters.get() + k * kBins;
        for (int64_t i = r.first; i < r.end; ++i) {
            const float e = static_cast<float>((double(solved[i]) - minValue) * binScale);
            solved[i] = e;
            // Clamped before the conversion so that no value outside the int range (or NaN) reaches it.
            const float clamped = e > 65535.0f ? 65535.0f : (e >= 0.0f ? e : 0.0f);
            counter[static_cast<int32_t>(clamped)] += 1;
        }
    });
    int32_t* counter = counters.get();
    for (int64_t k = 1; k < parts; ++k) {
        const int32_t* part = counters.get() + k * kBins;
        for (int32_t i = 0; i < kBins; ++i) counter[i] += part[i];
    }

    const double total = static_cast<double>(count);
    const double blackCount = c.blackClip / 200.0 * total;
    const double whiteCount = (100.0 - c.whiteClip) / 100.0 * total;
    if (fixed != nullptr) {
        levels.black = static_cast<int32_t>(std::clamp(fixed->black, 0.0, 1.0) * (kBins - 1));
        levels.white = static_cast<int32_t>(std::clamp(fixed->white, 0.0, 1.0) * (kBins - 1));
    } else {
        levels.black = FindBlackLevel(counter, blackCount, counts);
        levels.white = FindWhiteLevel(counter, count, whiteCount, counts);
    }

    // whiteLevel 0 (nearly every entry in the two end bins) would divide by zero: it is rescaled as
    // whiteLevel 1, its nearest defined neighbour.
    const double divisor = levels.white > 0 ? levels.white : 1;
    const double black = levels.black;
    if (quantiles != nullptr) FillQuantiles(counter, total, black, divisor, *quantiles);
    counters.reset();
    ParallelRanges(count, kEntriesPerTask, [&](int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k) {
            const float e = static_cast<float>((double(solved[k]) - black) / divisor);
            solved[k] = e >= 0.0f ? e : 0.0f;
        }
        if (table != nullptr)
            for (int64_t k = first; k < end; ++k) solved[k] = (*table)(solved[k]);
    });
    return 0;
}

struct ChannelOffsets {
    int32_t red;
    int32_t green;
    int32_t blue;
};

// The linear red, green and blue of the pixel at `base`: float samples as light (negatives as 0), 16-bit
// samples through the linearisation table.
struct FloatReader {
    const float* input;
    ChannelOffsets o;
    void operator()(int64_t base, float& r, float& g, float& b) const {
        r = LightSample(input[base + o.red]);
        g = LightSample(input[base + o.green]);
        b = LightSample(input[base + o.blue]);
    }
};

struct TableReader {
    const uint16_t* input;
    const float* table;
    ChannelOffsets o;
    void operator()(int64_t base, float& r, float& g, float& b) const {
        r = table[input[base + o.red]];
        g = table[input[base + o.green]];
        b = table[input[base + o.blue]];
    }
};

// 16-bit documents use a memo of the global curve (their luminances repeat; float luminances rarely do).
// Taken before anything is written, like the level counters: a failure leaves every buffer as it was.
bool UsesMemo(const PixelRule& rule, int32_t depthKind) {
    return rule.useGlobalCurve && depthKind == kDepth16;
}

// One memo per thread: a memo only saves work, so which thread sees which luminance first changes no
// value.
std::unique_ptr<GlobalCurveMemo[]> MakeMemos(const PixelRule& rule, int32_t depthKind, int64_t threads) {
    if (!UsesMemo(rule, depthKind)) return nullptr;
    return std::unique_ptr<GlobalCurveMemo[]>(new (std::nothrow) GlobalCurveMemo[threads]);
}

}  // namespace

int32_t RenderFinal(const RenderInput& in, int32_t wrapMargin, float* solved, void* output,
                    const StageProgress* progress) {
    const int32_t depthKind = in.depth, width = in.width, height = in.height, planes = in.planes;
    const RenderSettings& settings = *in.settings;
    const LuminanceStats& stats = *in.stats;
    const double outputGamma = in.outputGamma;
    ParallelScope threads;
    const PixelRule rule = MakePixelRule(RenderTarget::kFinal, depthKind, settings, stats);
    const int64_t paddedWidth = int64_t{width} + 2 * int64_t{wrapMargin};
    Levels levels{};
    const std::unique_ptr<GlobalCurveMemo[]> memos = MakeMemos(rule, depthKind, ParallelWidth());
    const int32_t status = memos || !UsesMemo(rule, depthKind)
                               ? RescaleSolved(solved, paddedWidth * height, rule.constants,
                                               LevelCounts::kTruncated, nullptr, levels, in.quantiles)
                               : kEngineNoMemory;
    if (status < 0) return status;

    const float outputMax = rule.constants.outputMax;
    const ChannelOffsets o{RedOffset(planes), GreenOffset(planes), BlueOffset(planes)};
    // One loop per sample format, so that the format test is not made per pixel.
    const int64_t bandRows = std::max<int64_t>(1, kRenderBandPixels / std::max(width, 1));
    const auto render = [&](auto read, auto* output) {
        using Sample = std::remove_pointer_t<decltype(output)>;
        // Bands of rows, their rows handed out one at a time; progress is told between bands, on this thread.
        const int64_t blockRows = bandRows;
        for (int64_t block = 0; block < height; block += blockRows) {
            if (progress && block > 0 && !progress->report(progress->context, block, height)) return false;
            const int64_t blockEnd = std::min<int64_t>(height, block + blockRows);
            ParallelFor(blockEnd - block, [&](int64_t k) {
                GlobalCurveMemo* memo = memos ? &memos[ParallelWorker()] : nullptr;
                const int64_t row = block + k;
                const float* solvedRow = solved + row * paddedWidth + wrapMargin;
                PixelBlock pixels;
                float cr[kBlockPixels], cg[kBlockPixels], cb[kBlockPixels];
                for (int64_t first = 0; first < width; first += kBlockPixels) {
                    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlockPixels, width - first));
                    for (int32_t i = 0; i < n; ++i) {
                        read((row * width + first + i) * planes, pixels.r[i], pixels.g[i], pixels.b[i]);
                        pixels.v[i] = solvedRow[first + i];
                    }
                    ReconstructBlock(rule, n, pixels, memo);
                    ConvertBlock(pixels, n, outputGamma, outputMax, cr, cg, cb);
                    for (int32_t i = 0; i < n; ++i) {
                        const int64_t base = (row * width + first + i) * planes;
                        // Stored red, green, blue in this order: with fewer planes a later channel
                        // overwrites.
                        output[base + o.red] = static_cast<Sample>(cr[i]);
                        output[base + o.green] = static_cast<Sample>(cg[i]);
                        output[base + o.blue] = static_cast<Sample>(cb[i]);
                    }
                }
            });
        }
        return true;
    };
    const bool finished =
        depthKind == kDepthFloat32
            ? render(FloatReader{in.samplesFloat, o}, static_cast<float*>(output))
            : render(TableReader{in.samples16, in.linearizationTable, o}, static_cast<uint16_t*>(output));
    return finished ? levels.white : kEngineStopped;
}

int32_t RenderPreview(const RenderInput& in, int32_t previewWidth, int32_t previewHeight, float* solved,
                      int32_t* histogram, uint8_t* previewPixels) {
    const int32_t depthKind = in.depth, imageWidth = in.width, imageHeight = in.height, planes = in.planes;
    const RenderSettings& settings = *in.settings;
    const LuminanceStats& stats = *in.stats;
    const double outputGamma = in.outputGamma;
    if (imageWidth < 10 || imageHeight < 10 || previewWidth < 10 || previewHeight < 10)
        return kEngineRefusedSize;

    ParallelScope threads;
    PixelRule rule = MakePixelRule(RenderTarget::kPreview, depthKind, settings, stats);
    if (in.correction != nullptr && in.correction->Usable()) {
        // A preview corrected towards the result blends the curves as the result does (16-bit previews
        // otherwise weight the global curve their own way).
        const RenderConstants final =
            ComputeRenderConstants(RenderTarget::kFinal, depthKind, settings, stats);
        rule.constants.globalWeight = final.globalWeight;
        rule.constants.localWeight = final.localWeight;
    }
    const int64_t planeSize = int64_t{previewWidth} * previewHeight;
    Levels levels{};
    const int64_t workers = ParallelWidth();
    const std::unique_ptr<GlobalCurveMemo[]> memos = MakeMemos(rule, depthKind, workers);
    // Each thread counts into its own 256 bins; the counts are added afterwards.
    std::unique_ptr<int32_t[]> threadHistograms(new (std::nothrow) int32_t[workers * 256]());
    const int32_t status = !threadHistograms ? kEngineNoMemory
                           : memos || !UsesMemo(rule, depthKind)
                               ? RescaleSolved(solved, planeSize, rule.constants, LevelCounts::kFractional,
                                               in.levels, levels, in.quantiles, in.correction)
                               : kEngineNoMemory;
    if (status < 0) return status;

    std::fill(histogram, histogram + 256, 0);
    const float stepY = static_cast<float>(double(imageHeight) / previewHeight);
    const float stepX = static_cast<float>(double(imageWidth) / previewWidth);
    const bool isFloat = depthKind == kDepthFloat32;
    const float outputMax = rule.constants.outputMax;
    const ChannelOffsets o{RedOffset(planes), GreenOffset(planes), BlueOffset(planes)};
    const FloatReader readFloat{in.samplesFloat, o};
    const TableReader read16{in.samples16, in.linearizationTable, o};
    uint8_t* redPlane = previewPixels;
    uint8_t* greenPlane = previewPixels + planeSize;
    uint8_t* bluePlane = previewPixels + 2 * planeSize;
    ParallelFor(previewHeight, [&](int64_t row) {
        GlobalCurveMemo* memo = memos ? &memos[ParallelWorker()] : nullptr;
        int32_t* bins = threadHistograms.get() + ParallelWorker() * 256;
        PixelBlock pixels;
        float cr[kBlockPixels], cg[kBlockPixels], cb[kBlockPixels];
        int64_t srcRow = static_cast<int64_t>(row * double(stepY));
        if (srcRow >= imageHeight) srcRow = imageHeight - 1;
        for (int64_t first = 0; first < previewWidth; first += kBlockPixels) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlockPixels, previewWidth - first));
            for (int32_t k = 0; k < n; ++k) {
                int64_t srcCol = static_cast<int64_t>((first + k) * double(stepX));
                if (srcCol >= imageWidth) srcCol = imageWidth - 1;
                const int64_t base = (srcRow * imageWidth + srcCol) * planes;
                if (isFloat) {
                    readFloat(base, pixels.r[k], pixels.g[k], pixels.b[k]);
                } else {
                    read16(base, pixels.r[k], pixels.g[k], pixels.b[k]);
                }
                pixels.v[k] = solved[row * previewWidth + first + k];
            }
            ReconstructBlock(rule, n, pixels, memo);
            ConvertBlock(pixels, n, outputGamma, outputMax, cr, cg, cb);
            for (int32_t k = 0; k < n; ++k) {
                const int64_t i = row * previewWidth + first + k;
                redPlane[i] = static_cast<uint8_t>(cr[k]);
                greenPlane[i] = static_cast<uint8_t>(cg[k]);
                bluePlane[i] = static_cast<uint8_t>(cb[k]);
                // The histogram shows the values before the output exponent; black pixels count as 0.
                bins[pixels.black[k]
                         ? 0
                         : DisplayLuminance(DisplayValue(pixels.outR[k]), DisplayValue(pixels.outG[k]),
                                            DisplayValue(pixels.outB[k]))] += 1;
            }
        }
    });
    for (int64_t part = 0; part < workers; ++part) {
        for (int32_t bin = 0; bin < 256; ++bin) histogram[bin] += threadHistograms[part * 256 + bin];
    }
    return levels.white;
}
