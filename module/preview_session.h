// The dialog's previews off its message loop: one worker thread for the dialog's lifetime computes the
// approximate preview (the preview chain at the preview's size) and the exact one (the whole filter on the
// document, reduced to the preview), a newer request cancelling an older one. Everything that calls the
// host (pixels, buffers, the result slot) happens on the host's thread, in these functions; the worker only
// runs the engine. The thread is joined by Close(), so none outlives the call into the module.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/tone_map.h"
#include "module/host_services.h"
#include "module/preview_run.h"

class PreviewSession {
  public:
    enum class Picture { kNone, kOriginal, kApproximate, kExact };
    enum class ExactStart {
        kStarted,      // the run goes on in the background; `finished` follows
        kShown,        // the result for these values was held already and is shown
        kNoMemory,     // the host cannot give the space: the approximate preview stays
        kUnavailable,  // nothing to compute (no approximate preview of these values, the original shown, ...)
    };

    // `finished` is called on the worker thread each time a computation has ended (not when cancelled);
    // the dialog then calls Take() on its own thread. May be set later with SetFinished.
    explicit PreviewSession(CallContext& c, std::function<void()> finished = {});
    ~PreviewSession();
    PreviewSession(const PreviewSession&) = delete;
    PreviewSession& operator=(const PreviewSession&) = delete;
    void SetFinished(std::function<void()> finished);

    // The preview for the current values and size, as RunPreview makes it: the host's part here, the
    // computation on the worker. False when it ended here (original, restored view, a failure), true when
    // the picture follows with `finished`. A newer value cancels the computation of an older one, except
    // when the picture on screen is older than kPictureAgeLimit: then the running one finishes and this
    // request follows when Take() has shown it, so that a moving slider still shows pictures.
    bool Request();
    static constexpr std::chrono::milliseconds kPictureAgeLimit{100};
    // Request(), waiting for its picture: for the dialog's opening and a new preview size, where the
    // display's old picture does not fit the new size.
    void RequestNow();
    // The exact preview for the current values.
    ExactStart RequestExact();
    // After `finished`: the finished computation's picture into the display and histogram; what is shown
    // now. kNone for a computation that a newer request replaced (nothing changes then).
    Picture Take();
    // What the display shows.
    Picture Shown() const { return shown_; }
    // A whole result for the current values is held.
    bool HoldsResultForCurrentValues() const;
    // Cancels what runs and waits until the worker is idle.
    void Stop();
    // Ends the session: the worker joined, every buffer of the session given back, except that a held
    // result for the current values goes to the call's computed result when `handOver` is set.
    void Close(bool handOver);

    // Nothing runs, waits or is to follow.
    bool Idle();
    // Tests: whole-document runs started so far.
    int32_t ExactRuns() const { return exactRuns_; }

  private:
    enum class Job { kNone, kApproximate, kExact };
    bool Request(bool mayDefer);
    void WorkerLoop();
    void Submit(Job job);
    void ReleaseExactWork();
    void ReleaseExactResult();
    void ShowHeldResult();
    void LearnTones(Job job);
    static bool Report(void* context, int64_t done, int64_t total);

    CallContext& c_;
    std::function<void()> finished_;

    // Shared with the worker, under mutex_.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job pending_ = Job::kNone;
    bool busy_ = false;
    bool quit_ = false;
    uint64_t submitted_ = 0;  // generation of the last job handed over
    uint64_t completed_ = 0;  // generation of the last job that ran to its end
    int16_t status_ = kResultOk;
    Job completedJob_ = Job::kNone;
    std::atomic<bool> cancel_{false};
    std::thread worker_;

    // Host's thread only, or the worker's while its job runs.
    std::unique_ptr<PreviewJob> job_;   // the last preparation: its input is the document's pixels
    HostBufferId pictureId_ = nullptr;  // the finished computation's display and histogram
    uint8_t* picture_ = nullptr;
    int32_t pendingWidth_ = 0;
    int32_t pendingHeight_ = 0;
    DocumentPlan plan_{};
    ToneMapSettings settings_{};
    HostBufferId workIds_[3] = {};
    float* work_[3] = {};
    ComputedResult result_{};  // the whole result, complete when result_.complete
    // The approximate preview's tones follow the last whole result's: where the rescaled luminance of the
    // last result and of the approximate preview of the same values lie, and the correction between them,
    // which applies at the preview size it was learned at.
    PreviewTones tones_{};           // the worker's: the correction applied, what the preview saw
    bool correcting_ = false;        // the approximate job applies tones_.correction
    SolvedQuantiles resultTones_{};  // the worker's, of the whole run
    struct LearnedTones {
        SolvedQuantiles quantiles{};
        AdjustableValues values{};
        int32_t width = 0, height = 0;
    };
    LearnedTones lastApproximate_{};  // the approximate preview shown last, uncorrected
    LearnedTones lastResult_{};       // the whole result finished last
    SolvedCorrection correction_{};
    int32_t correctionWidth_ = 0, correctionHeight_ = 0;
    AdjustableValues jobValues_{};  // the values of the job handed to the worker last
    Picture shown_ = Picture::kNone;
    Picture saved_ = Picture::kNone;   // what Show Original put aside
    bool savedCurrent_ = false;        // that picture was an approximate one of the current values
    bool approximateCurrent_ = false;  // the last approximate preview was of the current values
    bool deferred_ = false;            // a request waits for the running computation
    Job running_ = Job::kNone;         // the job handed to the worker last
    std::chrono::steady_clock::time_point pictureTime_ = std::chrono::steady_clock::now();
    int32_t exactRuns_ = 0;
};
