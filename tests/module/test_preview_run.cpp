// The preview run as the dialog drives it: inside a real Start phase of the host, with the module linked
// into this program and a stand-in for the dialog that calls the functions the dialog calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "display/display_curve.h"
#include "module/filter_run.h"
#include "module/host_services.h"
#include "module/platform.h"
#include "module/plugin_main.h"
#include "module/preview_run.h"
#include "module/preview_session.h"
#include "module_test_support.h"

using host_core::Document;
using host_core::RunOptions;
using host_core::RunResult;

// This program's dialog: the test's, while one is set (its answer decides), else none.
std::function<bool(CallContext&)> gDialog;
bool ShowMainDialog(CallContext& call) {
    const bool confirmed = gDialog ? gDialog(call) : false;
    call.host.ClearResult();
    return confirmed;
}

// Failing the n-th nothrow allocation of this program, for the heap tables of the runs and the engine.
namespace {
std::atomic<int> gNothrowCountdown{0};
bool NothrowShouldFail() {
    return gNothrowCountdown.load() > 0 && gNothrowCountdown.fetch_sub(1) == 1;
}
}  // namespace
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (NothrowShouldFail()) return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (NothrowShouldFail()) return nullptr;
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

struct View {
    std::vector<uint8_t> pixels;     // 3 planes of previewWidth x previewHeight
    std::vector<int32_t> histogram;  // slot 0
    bool operator==(const View&) const = default;
};

View CurrentView(CallContext& call) {
    const size_t n = size_t(call.state->previewWidth) * call.state->previewHeight;
    View v;
    v.pixels.assign(call.state->displayBuffer, call.state->displayBuffer + 3 * n);
    v.histogram.assign(call.state->histogramBuffer, call.state->histogramBuffer + 256);
    return v;
}
std::vector<int32_t> HistogramSlot(CallContext& call, int slot) {
    return std::vector<int32_t>(call.state->histogramBuffer + 256 * slot,
                                call.state->histogramBuffer + 256 * (slot + 1));
}

// What the engine's preview chain gives for the document at the current preview size.
View EnginePreview(CallContext& call, const Document& doc, const AdjustableValues& v,
                   int32_t compressionLevel, float smoothingOffset) {
    const ToneMapSettings settings =
        moduletest::ChainSettings(moduletest::ArgumentsFor(v, compressionLevel, smoothingOffset), false);
    const int32_t pw = call.state->previewWidth, ph = call.state->previewHeight;
    const std::vector<unsigned char> in = moduletest::ColourTile(doc);
    PyramidPlan plan{};
    EXPECT_TRUE(PlanPreview(doc.width(), doc.height(), pw, ph, settings, plan));
    chaintest::PreviewWork work;
    View view;
    view.pixels.assign(size_t(3) * pw * ph, 0);
    view.histogram.assign(256, 0);
    const ImageSamples samples{doc.depth() == 16 ? kDepth16 : kDepthFloat32, doc.width(), doc.height(),
                               std::min(doc.planes(), 3), in.data()};
    const PreviewBuffers buffers{work.a.data(), work.b.data(), work.c.data(), view.pixels.data(),
                                 view.histogram.data()};
    EXPECT_EQ(ToneMapPreview(plan, samples, pw, ph, settings, buffers), ToneMapStatus::kOk);
    return view;
}

class PreviewRun : public ::testing::Test {
  protected:
    void SetUp() override { session = std::make_unique<host_core::HostSession>(&PluginMain); }
    void TearDown() override {
        gDialog = nullptr;
        gNothrowCountdown = 0;
    }
    // A run from the filter menu whose dialog is `dialog`; its answer decides whether the filter runs.
    RunResult WithDialog(Document& doc, std::function<bool(CallContext&)> dialog, RunOptions options = {}) {
        bool called = false;
        gDialog = [&](CallContext& call) {
            called = true;
            return dialog(call);
        };
        options.playInfo = kPlayDisplay;
        const RunResult r = session->Run(doc, options);
        EXPECT_TRUE(called) << "the dialog was not shown";
        return r;
    }
    // The dialog's opening: the small size, then the buffers.
    static void OpenPreview(CallContext& call) {
        SelectPreviewSize(call, 512);
        AllocatePreviewBuffers(call);
    }

    std::unique_ptr<host_core::HostSession> session;
};

TEST_F(PreviewRun, PreviewSizeFollowsTheLongerSide) {
    const struct {
        int32_t width, height, size;
        int32_t previewWidth, previewHeight, offset;
    } cases[] = {{3000, 2000, 512, 512, 341, 4915200}, {3000, 2000, 1024, 1024, 682, 0},
                 {3000, 2000, 768, 768, 512, 3145728}, {300, 200, 1024, 300, 200, 0},
                 {300, 200, 512, 300, 200, 4915200},   {2000, 2000, 512, 512, 512, 4915200},
                 {2000, 2000, 1024, 1024, 1024, 0},    {2000, 3000, 512, 341, 512, 4915200},
                 {700, 300, 512, 512, 219, 4915200}};
    Document doc(120, 110, 3, 32, kModeRGB96);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.size));
        RunOptions options;
        options.filterRect = Rect32{0, 0, c.height, c.width};
        const RunResult r = WithDialog(
            doc,
            [&](CallContext& call) {
                call.record->inputRate = call.record->maskRate = 0;
                call.record->inputPadding = call.record->maskPadding = 0;
                SelectPreviewSize(call, c.size);
                EXPECT_EQ(call.host.CurrentResult(), kResultOk);
                EXPECT_EQ(call.state->previewWidth, c.previewWidth);
                EXPECT_EQ(call.state->previewHeight, c.previewHeight);
                EXPECT_EQ(call.state->originalCacheOffset, c.offset);
                EXPECT_EQ(call.record->inputRate, TM_FIXED_ONE);
                EXPECT_EQ(call.record->maskRate, TM_FIXED_ONE);
                EXPECT_EQ(call.record->inputPadding, 255);
                EXPECT_EQ(call.record->maskPadding, 255);
                // Another size keeps the cache region; an empty rectangle changes nothing and is an error.
                SelectPreviewSize(call, 600);
                EXPECT_EQ(call.state->originalCacheOffset, c.offset);
                SelectPreviewSize(call, c.size);
                call.record->bigDocumentData->filterRect32.right =
                    call.record->bigDocumentData->filterRect32.left;
                SelectPreviewSize(call, 1024);
                EXPECT_EQ(call.host.CurrentResult(), kResultBadParameters);
                EXPECT_EQ(call.state->previewWidth, c.previewWidth);
                EXPECT_EQ(call.state->previewHeight, c.previewHeight);
                return false;
            },
            options);
        // The dialog's error is cleared when it closes; Start then reports the cancellation.
        EXPECT_EQ(r.result, kResultUserCancelled);
    }
}

// Also for a host that spaces its rows apart: the preview, the thumbnail and the filtered picture are those
// of gapless rows.
TEST_F(PreviewRun, ComputedPreviewEqualsTheEngineAndTheRunGoesOn) {
    const AdjustableValues busy = {13, 90, 70, 12000, 300, 35, 4, -1, 12, 3, -2, 4, 20, 30, 5};
    for (int depth : {32, 16}) {
        const Document original = moduletest::MakeScene(900, 600, 3, depth);
        View gaplessThumbnail;
        Document gaplessResult = original;
        for (int32_t padding : {0, 20}) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " padding " << padding);
            Document doc = original;
            RunOptions options;
            options.rowPadding = padding;
            const RunResult r = WithDialog(
                doc,
                [&](CallContext& call) {
                    SetAdjustable(*call.parameters, busy);
                    OpenPreview(call);
                    EXPECT_EQ(call.state->previewWidth, 512);
                    EXPECT_EQ(call.state->previewHeight, 341);
                    RunPreview(call);
                    EXPECT_EQ(call.host.CurrentResult(), kResultOk);
                    EXPECT_TRUE(CurrentView(call) == EnginePreview(call, original, busy, 8, 0.8333f));
                    call.parameters->showToneMapped = false;
                    RunPreview(call);
                    EXPECT_EQ(call.host.CurrentResult(), kResultOk);
                    if (padding == 0)
                        gaplessThumbnail = CurrentView(call);
                    else
                        EXPECT_TRUE(CurrentView(call) == gaplessThumbnail);
                    call.parameters->showToneMapped = true;
                    ReleasePreviewBuffers(call);
                    EXPECT_EQ(session->memory().Stats().bufferCount, 0);
                    return true;  // OK
                },
                options);
            EXPECT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(GetAdjustable(moduletest::ReadParameters(*session)), busy);
            EXPECT_EQ(session->memory().Stats().bufferCount, 0);
            EXPECT_EQ(session->serviceStats().paddingBytesChanged, 0);
            if (padding == 0)
                gaplessResult = doc;
            else
                EXPECT_EQ(std::memcmp(doc.data(), gaplessResult.data(), doc.sizeBytes()), 0);
        }
    }
}

TEST_F(PreviewRun, OriginalThumbnailsAreCachedPerSize) {
    Document doc = moduletest::MakeScene(1200, 900, 3, 32);
    const RunResult r = WithDialog(doc, [&](CallContext& call) {
        OpenPreview(call);
        SelectPreviewSize(call, 1024);
        RunPreview(call);
        call.parameters->showToneMapped = false;
        RunPreview(call);
        const View first1024 = CurrentView(call);
        EXPECT_FALSE(call.parameters->originalStale1024);
        EXPECT_TRUE(call.parameters->originalStale512);
        EXPECT_EQ(HistogramSlot(call, 1), first1024.histogram);
        // From now on the document reads differently: only a thumbnail built anew would show it.
        for (size_t i = 0; i < doc.sampleCount(); ++i) doc.Samples32()[i] *= 0.25f;
        SelectPreviewSize(call, 512);
        RunPreview(call);
        const View first512 = CurrentView(call);
        EXPECT_FALSE(call.parameters->originalStale512);
        SelectPreviewSize(call, 1024);
        RunPreview(call);
        EXPECT_TRUE(CurrentView(call) == first1024);
        SelectPreviewSize(call, 512);
        RunPreview(call);
        EXPECT_TRUE(CurrentView(call) == first512);
        EXPECT_EQ(call.host.CurrentResult(), kResultOk);
        ReleasePreviewBuffers(call);
        return false;
    });
    EXPECT_EQ(r.result, kResultUserCancelled);
    EXPECT_EQ(session->memory().Stats().bufferCount, 0);
}

TEST_F(PreviewRun, SwitchingBackRestoresTheToneMappedViewWithoutComputing) {
    Document doc = moduletest::MakeScene(800, 500, 3, 32);
    const RunResult r = WithDialog(doc, [&](CallContext& call) {
        OpenPreview(call);
        RunPreview(call);
        const View toneMapped = CurrentView(call);
        call.parameters->showToneMapped = false;
        RunPreview(call);
        EXPECT_FALSE(CurrentView(call) == toneMapped);
        // A computed preview would now differ.
        for (size_t i = 0; i < doc.sampleCount(); ++i) doc.Samples32()[i] *= (i % 7) * 0.3f;
        call.parameters->showToneMapped = true;
        call.parameters->restoreToneMapped = true;
        RunPreview(call);
        EXPECT_FALSE(call.parameters->restoreToneMapped);
        EXPECT_TRUE(CurrentView(call) == toneMapped);
        RunPreview(call);  // a later change computes again
        EXPECT_FALSE(CurrentView(call) == toneMapped);
        EXPECT_EQ(call.host.CurrentResult(), kResultOk);
        ReleasePreviewBuffers(call);
        return false;
    });
    EXPECT_EQ(r.result, kResultUserCancelled);
}

TEST_F(PreviewRun, ThumbnailSamplesBecomeBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        int32_t depth;
        double r, g, b;
        uint8_t R, G, B;
    } cases[] = {// 16-bit samples are display values, white at 32768, rounded to the nearest byte.
                 {16, 32768, 32768, 32768, 255, 255, 255},
                 {16, 12800, 127, 64, 100, 1, 0},
                 {16, 0, 32767, 200, 0, 255, 2},
                 // Float samples are linear light, shown through the display exponent 1/2.2: 0.5 shows as
                 // 186, 0.002 (black as linear bytes) as 15.
                 {32, 1.5, 1.0, 0.5, 255, 255, 186},
                 {32, -0.5, 0.002, 0.18, 0, 15, 117},
                 {32, nan, 1e30, -1e30, 0, 255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        Document doc(200, 150, 3, c.depth, c.depth == 16 ? kModeRGB48 : kModeRGB96);
        for (int32_t y = 0; y < 150; ++y)
            for (int32_t x = 0; x < 200; ++x) {
                if (c.depth == 32) {
                    doc.At32(x, y, 0) = float(c.r), doc.At32(x, y, 1) = float(c.g),
                                   doc.At32(x, y, 2) = float(c.b);
                } else {
                    doc.Set(x, y, 0, c.r), doc.Set(x, y, 1, c.g), doc.Set(x, y, 2, c.b);
                }
            }
        WithDialog(doc, [&](CallContext& call) {
            OpenPreview(call);
            call.parameters->showToneMapped = false;
            RunPreview(call);
            EXPECT_EQ(call.host.CurrentResult(), kResultOk);
            const View v = CurrentView(call);
            const size_t n = 200 * 150;
            EXPECT_EQ(v.pixels, [&] {
                std::vector<uint8_t> e(3 * n);
                std::fill(e.begin(), e.begin() + n, c.R);
                std::fill(e.begin() + n, e.begin() + 2 * n, c.G);
                std::fill(e.begin() + 2 * n, e.end(), c.B);
                return e;
            }());
            std::vector<int32_t> expected(256, 0);
            expected[(54 * c.R + 183 * c.G + 19 * c.B) >> 8] = int32_t(n);
            EXPECT_EQ(v.histogram, expected);
            EXPECT_EQ(HistogramSlot(call, 1), expected);
            ReleasePreviewBuffers(call);
            return false;
        });
    }
}

TEST_F(PreviewRun, ThumbnailPicksTheNearestSourcePixel) {
    Document doc(700, 300, 4, 16, kModeRGB48);  // a fourth plane the thumbnail must skip
    // Samples that show as the bytes k (white at 32768).
    auto shownAs = [](int k) { return uint16_t(std::lround(k * 32768.0 / 255.0)); };
    for (int32_t y = 0; y < 300; ++y)
        for (int32_t x = 0; x < 700; ++x) {
            doc.At16(x, y, 0) = shownAs(x % 256);
            doc.At16(x, y, 1) = shownAs(y % 256);
            doc.At16(x, y, 2) = shownAs(x / 256);
            doc.At16(x, y, 3) = 32768;
        }
    WithDialog(doc, [&](CallContext& call) {
        OpenPreview(call);
        call.parameters->showToneMapped = false;
        RunPreview(call);
        const int32_t pw = call.state->previewWidth, ph = call.state->previewHeight;
        EXPECT_EQ(pw, 512);
        EXPECT_EQ(ph, 219);
        const float rowStep = float(300.0 / ph), columnStep = float(700.0 / pw);
        const size_t n = size_t(pw) * ph;
        int mismatches = 0;
        for (int32_t y = 0; y < ph; ++y)
            for (int32_t x = 0; x < pw; ++x) {
                const int32_t sx = std::min(int32_t(x * double(columnStep)), 699);
                const int32_t sy = std::min(int32_t(y * double(rowStep)), 299);
                const size_t i = size_t(y) * pw + x;
                const bool same = call.state->displayBuffer[i] == sx % 256 &&
                                  call.state->displayBuffer[n + i] == sy % 256 &&
                                  call.state->displayBuffer[2 * n + i] == sx / 256;
                if (!same && ++mismatches <= 5) ADD_FAILURE() << "preview pixel " << x << "," << y;
            }
        EXPECT_EQ(mismatches, 0);
        ReleasePreviewBuffers(call);
        return false;
    });
}

TEST_F(PreviewRun, MissingPreviewBuffersStopThePreviewNotTheRun) {
    // Allocation order: display, original cache, histograms, A, B, C.
    const struct {
        int failing;
        int16_t toneMapped;  // result of a computing run
        bool originalShown;  // the original view still works
    } cases[] = {{1, kResultOutOfMemory, false}, {2, kResultOk, false},
                 {3, kResultOutOfMemory, false}, {4, kResultOutOfMemory, false},
                 {5, kResultOutOfMemory, false}, {6, kResultOutOfMemory, false}};
    Document doc = moduletest::MakeScene(400, 300, 3, 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        session->memory().FailNthAllocation(c.failing, host_core::AllocationKind::kBuffer);
        const RunResult r = WithDialog(doc, [&](CallContext& call) {
            OpenPreview(call);
            RunPreview(call);
            EXPECT_EQ(call.host.CurrentResult(), c.toneMapped);
            if (c.toneMapped == kResultOk) {
                // Without the cache the original view shows nothing new and reports nothing.
                const View before = CurrentView(call);
                call.parameters->showToneMapped = false;
                RunPreview(call);
                EXPECT_EQ(call.host.CurrentResult(), kResultOk);
                EXPECT_TRUE(CurrentView(call) == before);
            }
            ReleasePreviewBuffers(call);
            EXPECT_EQ(session->memory().Stats().bufferCount, 0);
            return true;
        });
        // Closing the dialog clears the preview's error; the filter itself runs.
        EXPECT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(session->memory().Stats().bufferCount, 0);
        EXPECT_EQ(session->memory().Stats().invalidCalls, 0);
    }
}

TEST_F(PreviewRun, DisplayBufferGrowsWithManyPlanes) {
    for (int32_t planes : {3, 4, 5, 7}) {
        Document doc(120, 110, planes, 32, kModeDeepMultichannel);
        RunOptions options;
        options.playInfo = kPlayDisplay;
        gDialog = [&](CallContext& call) {
            OpenPreview(call);
            // The display (4 MiB, or a MiB per plane beyond four), the thumbnails of the three preview sizes
            // (three 8-bit planes each), three histograms of 256 counts, and three work buffers of 1402203
            // floats (the largest plan of a 1024-pixel preview).
            const int64_t display = planes > 4 ? int64_t(planes) << 20 : 4 << 20;
            const int64_t thumbnails = 3 * (1024 * 1024 + 768 * 768 + 512 * 512);
            const int64_t histograms = 3 * 256 * 4;
            const int64_t work = 3 * int64_t(1402203) * 4;
            EXPECT_EQ(session->memory().Stats().bufferBytes, display + thumbnails + histograms + work)
                << planes;
            ReleasePreviewBuffers(call);
            return false;
        };
        // The multichannel mode is refused at Prepare; drive Start by hand on an RGB record instead.
        host_core::FilterRun run(*session, doc, options);
        run.record().imageMode = kModeRGB96;
        ASSERT_EQ(run.Call(kSelectorParameters), kResultOk);
        ASSERT_EQ(run.Call(kSelectorPrepare), kResultOk);
        EXPECT_EQ(run.Call(kSelectorStart), kResultUserCancelled);
    }
}

TEST_F(PreviewRun, PreviewsLargerThanTheirBuffersAreRefused) {
    Document doc = moduletest::MakeScene(3000, 2000, 3, 32);
    const RunResult r = WithDialog(doc, [&](CallContext& call) {
        OpenPreview(call);
        SelectPreviewSize(call,
                          2000);  // not a size of the dialog: 2000 x 1333 does not fit the display buffer
        RunPreview(call);
        EXPECT_EQ(call.host.CurrentResult(), kResultBadParameters);
        call.host.ClearResult();
        // Out-of-range light smoothing is limited before planning, so the largest size still fits.
        SelectPreviewSize(call, 1024);
        call.parameters->lightSmoothing = 50;
        RunPreview(call);
        EXPECT_EQ(call.host.CurrentResult(), kResultOk);
        ReleasePreviewBuffers(call);
        return false;
    });
    EXPECT_EQ(r.result, kResultUserCancelled);
}

// Every heap allocation of a computing preview, and of the filter run, may fail: the run reports -108 and
// gives back what it held (the leak checker of the sanitizer build sees the heap). The gradient stage goes on
// without its percentile histogram by design, so one failure in each run is absorbed.
TEST_F(PreviewRun, HeapAllocationFailuresAreReportedAsMemory) {
    Document doc = moduletest::MakeScene(300, 200, 3, 16);
    int reported = 0, absorbed = 0;
    for (int n = 1; n <= 64; ++n) {
        bool failed = false;
        int16_t result = kResultOk;
        WithDialog(doc, [&](CallContext& call) {
            OpenPreview(call);
            gNothrowCountdown = n;
            RunPreview(call);
            failed = gNothrowCountdown.load() == 0;
            gNothrowCountdown = 0;
            result = call.host.CurrentResult();
            ReleasePreviewBuffers(call);
            return false;
        });
        if (!failed) {
            EXPECT_EQ(result, kResultOk);
            break;
        }
        EXPECT_TRUE(result == kResultOutOfMemory || result == kResultOk) << n << ": " << result;
        ++(result == kResultOk ? absorbed : reported);
    }
    EXPECT_GE(reported, 6);  // plan, table, statistics, settings and the stages' own tables
    EXPECT_LE(absorbed, 1);

    Document full = moduletest::MakeScene(160, 120, 3, 16);
    WithDialog(full, [](CallContext&) { return false; });
    reported = absorbed = 0;
    for (int n = 1; n <= 64; ++n) {
        // Armed from the first cancellation check (before the table is taken) to the last, so that only the
        // filter run's allocations count, not those of the host's own bookkeeping in Finish.
        int checks = 0;
        bool failed = false;
        session->SetAbortHook([&] {
            if (++checks == 1) gNothrowCountdown = n;
            if (checks == 5) {
                failed = gNothrowCountdown.load() == 0;
                gNothrowCountdown = 0;
            }
            return false;
        });
        RunOptions repeat;
        repeat.callParameters = false;
        const RunResult r = session->Run(full, repeat);
        if (checks < 5) failed = gNothrowCountdown.load() == 0;
        gNothrowCountdown = 0;
        EXPECT_EQ(session->memory().Stats().bufferCount, 0);
        if (!failed) {
            EXPECT_TRUE(r.ok()) << r.message;
            break;
        }
        EXPECT_TRUE(r.result == kResultOutOfMemory || r.ok()) << n << ": " << r.message;
        ++(r.ok() ? absorbed : reported);
    }
    EXPECT_GE(reported, 4);  // table, settings and the stages' own tables
    EXPECT_LE(absorbed, 1);
}

// The dialog's message loop as far as the session needs one: counts the finished computations.
class FinishedCalls {
  public:
    std::function<void()> Notify() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits for the n-th; false when it does not come within a minute (a hang, not a slow machine).
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Threads of this process (Linux), for the rule that no thread outlives the dialog.
size_t ThreadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once joined threads have left the process's list: a joined thread can stay listed a moment
// longer on a loaded machine.
size_t ThreadCountAfterJoins(size_t expected) {
    size_t n = ThreadCount();
    for (int waited = 0; n != expected && waited < 2000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}

// The approximate preview and then the exact one for the current values; the exact view, and the
// approximate one into `approximate` when given.
View ExactView(CallContext& call, PreviewSession& preview, FinishedCalls& finished,
               View* approximate = nullptr) {
    const int start = finished.count();
    preview.RequestNow();
    EXPECT_EQ(preview.Shown(), PreviewSession::Picture::kApproximate);
    if (approximate != nullptr) *approximate = CurrentView(call);
    // The approximate picture's notice may come after RequestNow has taken it.
    EXPECT_TRUE(finished.WaitFor(start + 1));
    EXPECT_EQ(preview.RequestExact(), PreviewSession::ExactStart::kStarted);
    EXPECT_TRUE(finished.WaitFor(start + 2));
    EXPECT_EQ(preview.Take(), PreviewSession::Picture::kExact);
    return CurrentView(call);
}

// A filtered document reduced as the exact preview reduces it, at the preview size of `state`.
View ReducedResult(const Document& result, const FilterState& state) {
    const int32_t pw = state.previewWidth, ph = state.previewHeight;
    const std::vector<unsigned char> tile = moduletest::ColourTile(result);
    View reduced;
    reduced.pixels.assign(size_t(3) * pw * ph, 0);
    reduced.histogram.assign(256, 0);
    ReduceToPreview(ImageSamples{result.depth() == 16 ? kDepth16 : kDepthFloat32, result.width(),
                                 result.height(), 3, tile.data()},
                    pw, ph, reduced.pixels.data(), reduced.histogram.data());
    return reduced;
}

// The exact preview is the whole result reduced as the preview reduces the document; OK then hands that
// result over: the document gets what a plain run gives, bit for bit, and the filter does not run again.
// A restored view after Show Original is the exact one again.
TEST_F(PreviewRun, ExactPreviewIsTheWholeResultReducedAndOkHandsItOver) {
    const AdjustableValues busy = {13, 90, 70, 12000, 300, 35, 4, -1, 12, 3, -2, 4, 20, 30, 5};
    const struct {
        int32_t width, height, depth, size;
    } cases[] = {{1500, 1000, 32, 512}, {1500, 1000, 16, 1024}, {900, 1300, 32, 768}, {640, 400, 16, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " depth " << c.depth << " at " << c.size);
        const Document original = moduletest::MakeScene(c.width, c.height, 3, c.depth);
        Document plain = original;
        const RunResult p = WithDialog(plain, [&](CallContext& call) {
            SetAdjustable(*call.parameters, busy);
            return true;
        });
        ASSERT_TRUE(p.ok()) << p.message;

        Document doc = original;
        View exact;
        int64_t allocationsAtClose = 0;
        int32_t exactRuns = 0;
        const RunResult r = WithDialog(doc, [&](CallContext& call) {
            SetAdjustable(*call.parameters, busy);
            SelectPreviewSize(call, c.size);
            AllocatePreviewBuffers(call);
            FinishedCalls finished;
            PreviewSession preview(call, finished.Notify());
            exact = ExactView(call, preview, finished);
            call.parameters->showToneMapped = false;
            EXPECT_FALSE(preview.Request());
            EXPECT_EQ(preview.Shown(), PreviewSession::Picture::kOriginal);
            call.parameters->showToneMapped = call.parameters->restoreToneMapped = true;
            EXPECT_FALSE(preview.Request());
            EXPECT_EQ(preview.Shown(), PreviewSession::Picture::kExact);
            EXPECT_TRUE(CurrentView(call) == exact);
            exactRuns = preview.ExactRuns();
            preview.Close(true);
            ReleasePreviewBuffers(call);
            allocationsAtClose = session->memory().Stats().bufferAllocations;
            return true;
        });
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(exactRuns, 1);
        EXPECT_EQ(session->memory().Stats().bufferAllocations, allocationsAtClose) << "the filter ran again";
        EXPECT_EQ(session->memory().Stats().bufferCount, 0);
        EXPECT_EQ(std::memcmp(doc.data(), plain.data(), doc.sizeBytes()), 0);

        EXPECT_TRUE(exact == ReducedResult(plain, moduletest::ReadState(*session)));
    }
}

// Show Preview bringing back an approximate picture of the current values: the exact one follows as after
// any change, whether Show Original came before the exact run or stopped it; and OK hands that result over.
TEST_F(PreviewRun, RestoredApproximateViewIsFollowedByTheExactOne) {
    const Document original = moduletest::MakeScene(1200, 800, 3, 32);
    for (const bool stoppedExactRun : {false, true}) {
        SCOPED_TRACE(stoppedExactRun ? "Show Original stopped the exact run" : "before the exact run");
        Document doc = original;
        View exact;
        int32_t exactRuns = 0;
        int64_t allocationsAtClose = 0;
        const RunResult r = WithDialog(doc, [&](CallContext& call) {
            OpenPreview(call);
            FinishedCalls finished;
            PreviewSession preview(call, finished.Notify());
            preview.RequestNow();
            EXPECT_TRUE(finished.WaitFor(1));
            const View approximate = CurrentView(call);
            if (stoppedExactRun) {
                EXPECT_EQ(preview.RequestExact(), PreviewSession::ExactStart::kStarted);
            }
            call.parameters->showToneMapped = false;
            EXPECT_FALSE(preview.Request());
            call.parameters->showToneMapped = call.parameters->restoreToneMapped = true;
            EXPECT_FALSE(preview.Request());
            EXPECT_EQ(preview.Shown(), PreviewSession::Picture::kApproximate);
            EXPECT_TRUE(CurrentView(call) == approximate);
            const int start = finished.count();
            // The stopped run may have ended before Show Original on a loaded machine: its result is shown.
            const PreviewSession::ExactStart how = preview.RequestExact();
            if (how == PreviewSession::ExactStart::kStarted) {
                EXPECT_TRUE(finished.WaitFor(start + 1));
                EXPECT_EQ(preview.Take(), PreviewSession::Picture::kExact);
            } else {
                EXPECT_TRUE(stoppedExactRun);
                EXPECT_EQ(how, PreviewSession::ExactStart::kShown);
            }
            EXPECT_EQ(preview.Shown(), PreviewSession::Picture::kExact);
            exact = CurrentView(call);
            exactRuns = preview.ExactRuns() - (how == PreviewSession::ExactStart::kStarted ? 1 : 0);
            preview.Close(true);
            ReleasePreviewBuffers(call);
            allocationsAtClose = session->memory().Stats().bufferAllocations;
            return true;
        });
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(exactRuns, stoppedExactRun ? 1 : 0);
        EXPECT_EQ(session->memory().Stats().bufferAllocations, allocationsAtClose) << "the filter ran again";
        EXPECT_EQ(session->memory().Stats().bufferCount, 0);

        const FilterState dialogState = moduletest::ReadState(*session);
        Document plain = original;
        ASSERT_TRUE(WithDialog(plain, [](CallContext&) { return true; }).ok());
        EXPECT_EQ(std::memcmp(doc.data(), plain.data(), doc.sizeBytes()), 0);
        EXPECT_TRUE(exact == ReducedResult(plain, dialogState));
    }
}

// Mean display value of a view as the dialog shows it: a float document's bytes are linear light.
double MeanDisplay(const View& v, bool linear) {
    double total = 0.0;
    for (uint8_t b : v.pixels) total += display::DisplayByte(b / 255.0, linear);
    return total / double(v.pixels.size());
}

// Once a whole result has been shown, the approximate previews of later values take its tones: a document
// with texture finer than the preview's pixels, which the result attenuates and the preview cannot see,
// is shown as bright as its result, where the uncorrected preview is several levels off. A new preview
// size first learns its own correction.
TEST_F(PreviewRun, ApproximatePreviewTakesTheTonesOfTheLastResult) {
    for (const int32_t depth : {32, 16}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth);
        Document doc = moduletest::MakeScene(1600, 800, 3, depth);
        // Fine texture: every other pixel a third brighter.
        for (int32_t y = 0; y < doc.height(); ++y)
            for (int32_t x = 0; x < doc.width(); ++x)
                if ((x + y) % 2 == 0)
                    for (int32_t c = 0; c < 3; ++c)
                        doc.Set(x, y, c, std::min(depth == 16 ? 32768.0 : 1e9, doc.Get(x, y, c) * 1.35));
        WithDialog(doc, [&](CallContext& call) {
            OpenPreview(call);
            FinishedCalls finished;
            PreviewSession preview(call, finished.Notify());
            const bool linear = depth == 32;
            // The opening values, then others after the first whole result; then the larger size. Strength
            // leaves the solved image as it is, so the correction learned at another strength holds.
            const struct {
                int32_t strength;
                int32_t size;
                bool corrected;
            } steps[] = {{call.parameters->strength, 512, false},
                         {20, 512, true},
                         {75, 512, true},
                         {60, 1024, false},
                         {40, 1024, true}};
            for (const auto& step : steps) {
                SCOPED_TRACE(testing::Message() << "strength " << step.strength << " at " << step.size);
                call.parameters->strength = step.strength;
                if (step.size != call.state->previewWidth) SelectPreviewSize(call, step.size);
                View shown;
                const double exact = MeanDisplay(ExactView(call, preview, finished, &shown), linear);
                const double approximate = MeanDisplay(shown, linear);
                // The preview as it is without a result to follow: the gap the correction closes.
                preview.Stop();
                RunPreview(call);
                const double uncorrected = MeanDisplay(CurrentView(call), linear);
                if (step.corrected) {
                    EXPECT_NEAR(approximate, exact, 0.2);
                    EXPECT_NE(approximate, uncorrected);
                } else {
                    EXPECT_EQ(approximate, uncorrected);
                    EXPECT_GT(std::abs(uncorrected - exact), 1.5);
                }
            }
            preview.Close(false);
            ReleasePreviewBuffers(call);
            return false;
        });
    }
}

// The reduction takes the preview's pixels: reduced, a float document holding the display bytes of its
// original is that original's thumbnail, which goes through the display curve.
TEST_F(PreviewRun, ReductionTakesThePixelsOfTheThumbnail) {
    for (const auto& size : {std::pair{1500, 1000}, std::pair{700, 1900}, std::pair{333, 211}}) {
        Document doc = moduletest::MakeScene(size.first, size.second, 3, 32);
        for (int32_t y = 0; y < doc.height(); ++y)
            for (int32_t x = 0; x < doc.width(); ++x)
                for (int32_t c = 0; c < 3; ++c) doc.Set(x, y, c, std::fmod(doc.Get(x, y, c) * 7.3, 1.0));
        WithDialog(doc, [&](CallContext& call) {
            OpenPreview(call);
            call.parameters->showToneMapped = false;
            RunPreview(call);
            const View thumbnail = CurrentView(call);
            Document shown = doc;
            for (int32_t y = 0; y < doc.height(); ++y)
                for (int32_t x = 0; x < doc.width(); ++x)
                    for (int32_t c = 0; c < 3; ++c)
                        shown.Set(x, y, c, (display::DisplayByte(doc.Get(x, y, c), true) + 0.5) / 255.0);
            const std::vector<unsigned char> tile = moduletest::ColourTile(shown);
            std::vector<uint8_t> reduced(thumbnail.pixels.size());
            std::vector<int32_t> histogram(256);
            ReduceToPreview(ImageSamples{kDepthFloat32, doc.width(), doc.height(), 3, tile.data()},
                            call.state->previewWidth, call.state->previewHeight, reduced.data(),
                            histogram.data());
            EXPECT_EQ(reduced, thumbnail.pixels) << size.first << "x" << size.second;
            ReleasePreviewBuffers(call);
            return false;
        });
    }
}

// A value changed after the exact preview: OK runs the filter with the new values.
TEST_F(PreviewRun, OkAfterAChangeRunsTheFilterAgain) {
    const Document original = moduletest::MakeScene(600, 400, 3, 32);
    Document plain = original;
    ASSERT_TRUE(WithDialog(plain, [](CallContext& call) {
                    call.parameters->strength = 30;
                    return true;
                }).ok());
    Document doc = original;
    const RunResult r = WithDialog(doc, [&](CallContext& call) {
        call.parameters->strength = 60;
        OpenPreview(call);
        FinishedCalls finished;
        PreviewSession preview(call, finished.Notify());
        ExactView(call, preview, finished);
        EXPECT_TRUE(preview.HoldsResultForCurrentValues());
        call.parameters->strength = 30;
        EXPECT_FALSE(preview.HoldsResultForCurrentValues());
        preview.Close(true);
        ReleasePreviewBuffers(call);
        return true;
    });
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(session->memory().Stats().bufferCount, 0);
    EXPECT_EQ(std::memcmp(doc.data(), plain.data(), doc.sizeBytes()), 0);
}

// Whenever the dialog closes or a newer value arrives, the background work stops: after the dialog nothing
// of it is allocated and its threads are gone, and a later preview still gives the right picture.
TEST_F(PreviewRun, CancellingTheBackgroundWorkAtAnyMomentLeavesNothingBehind) {
    const Document original = moduletest::MakeScene(1600, 1200, 3, 16);
    const size_t threadsBefore = ThreadCount();
    for (const int delay : {0, 1, 3, 10, 30, 100}) {
        for (const bool newValue : {false, true}) {
            SCOPED_TRACE(testing::Message() << delay << " ms, " << (newValue ? "a new value" : "closed"));
            Document doc = original;
            const RunResult r = WithDialog(doc, [&](CallContext& call) {
                OpenPreview(call);
                FinishedCalls finished;
                PreviewSession preview(call, finished.Notify());
                preview.RequestNow();
                EXPECT_EQ(preview.RequestExact(), PreviewSession::ExactStart::kStarted);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                if (newValue) {
                    call.parameters->strength = 20;
                    preview.RequestNow();
                    EXPECT_EQ(preview.Shown(), PreviewSession::Picture::kApproximate);
                    EXPECT_FALSE(preview.HoldsResultForCurrentValues());
                    // The worker's picture is the one the host's thread computes.
                    const View shown = CurrentView(call);
                    preview.Stop();
                    RunPreview(call);
                    EXPECT_TRUE(CurrentView(call) == shown);
                }
                preview.Close(false);
                EXPECT_EQ(ThreadCountAfterJoins(threadsBefore), threadsBefore);
                ReleasePreviewBuffers(call);
                EXPECT_EQ(session->memory().Stats().bufferCount, 0);
                return false;
            });
            EXPECT_EQ(r.result, kResultUserCancelled);
            EXPECT_EQ(session->memory().Stats().bufferCount, 0);
        }
    }
}

// Values that keep changing while an old picture is on screen do not cancel the preview under way: its
// picture is shown, then the newest values' one.
TEST_F(PreviewRun, AMovingSliderStillShowsPictures) {
    Document doc = moduletest::MakeScene(1600, 1200, 3, 16);
    WithDialog(doc, [&](CallContext& call) {
        SelectPreviewSize(call, 1024);
        AllocatePreviewBuffers(call);
        FinishedCalls finished;
        PreviewSession preview(call, finished.Notify());
        const int start = finished.count();
        preview.RequestNow();
        std::this_thread::sleep_for(PreviewSession::kPictureAgeLimit * 2);
        EXPECT_TRUE(finished.WaitFor(start + 1));
        const int before = start + 1;
        for (const int32_t strength : {40, 41, 42}) {
            call.parameters->strength = strength;
            EXPECT_TRUE(preview.Request());
        }
        // The dialog's message loop: each finished computation is taken until nothing more is to come.
        int pictures = 0;
        for (int k = 1; finished.WaitFor(before + k); ++k) {
            if (preview.Take() != PreviewSession::Picture::kNone) ++pictures;
            if (preview.Idle()) break;
        }
        // A picture of an older value on the way, then the newest one.
        EXPECT_GE(pictures, 2);
        EXPECT_TRUE(preview.Idle());
        const View shown = CurrentView(call);
        RunPreview(call);
        EXPECT_TRUE(CurrentView(call) == shown);
        preview.Close(false);
        ReleasePreviewBuffers(call);
        return false;
    });
}

// The exact preview's memory comes from the host within its limit: when it cannot be had, the approximate
// preview stays, nothing more is held, and the filter still runs after OK.
TEST_F(PreviewRun, ExactPreviewWithoutTheMemoryKeepsTheApproximateOne) {
    Document doc = moduletest::MakeScene(1500, 1000, 3, 32);
    // The preview buffers (about 30 MB) fit, the whole run's (18 MB of result and three of 8 MB) beside them
    // do not; after the dialog the run alone does.
    session->memory().SetLimit(int64_t{40} << 20);
    const RunResult r = WithDialog(doc, [&](CallContext& call) {
        OpenPreview(call);
        FinishedCalls finished;
        PreviewSession preview(call, finished.Notify());
        preview.RequestNow();
        const View approximate = CurrentView(call);
        const int64_t held = session->memory().Stats().bufferCount;
        EXPECT_EQ(preview.RequestExact(), PreviewSession::ExactStart::kNoMemory);
        EXPECT_EQ(session->memory().Stats().bufferCount, held);
        EXPECT_EQ(preview.Shown(), PreviewSession::Picture::kApproximate);
        EXPECT_TRUE(CurrentView(call) == approximate);
        EXPECT_EQ(call.host.CurrentResult(), kResultOk);
        preview.Close(true);
        ReleasePreviewBuffers(call);
        return true;
    });
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(session->memory().Stats().bufferCount, 0);
    session->memory().SetLimit(std::nullopt);
}

}  // namespace
