/*
 * Computes the dialog's previews on one worker thread and brings them back to the host's thread.
 * Request and RequestExact prepare a job and pass it through Submit; the worker fills picture_ and
 * calls the finished callback, after which Take copies the picture and its histogram into the
 * display buffers. mutex_ guards the job's state and its generation numbers. The inputs and
 * buffers of a job are used without the lock, so the host's thread changes them only once Stop or
 * Take has found the worker idle. An approximate and an exact run of the same values also yield a
 * tone correction for later approximate previews.
 */
#include "module/preview_session.h"

#include <algorithm>
#include <cstring>

#include "engine/parallel.h"
#include "module/defaults.h"
#include "module/filter_run.h"

namespace {

constexpr int32_t kBins = 256;
// The finished computation's display (at most 1024 x 1024 x 3) and its histogram after it.
constexpr int32_t kPendingDisplayBytes = 3 * 1024 * 1024;
// 3145728 display bytes plus 256 four-byte counts give 3146752 bytes.
constexpr int32_t kPendingBytes = kPendingDisplayBytes + kBins * 4;

}  // namespace

PreviewSession::PreviewSession(CallContext& c, std::function<void()> finished)
    : c_(c), finished_(std::move(finished)) {
    // Without this buffer the previews are computed on the host's thread, as RunPreview does.
    c_.host.AllocateBufferPair(kPendingBytes, pictureId_, picture_);
    // Started in the body, not in the initializer list, because the header declares further
    // members after worker_ and the thread must find them constructed. It also starts when the
    // allocation failed; it then just sleeps, since nothing is submitted without picture_.
    worker_ = std::thread([this] { WorkerLoop(); });
}

PreviewSession::~PreviewSession() {
    // After an explicit Close the thread is no longer joinable, so the join is skipped here. The
    // CallContext must outlive the session, as the buffers go back through it.
    Close(false);
}

void PreviewSession::SetFinished(std::function<void()> finished) {
    // The worker copies finished_ under the same mutex, so it gets either the old or the new
    // callback whole.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = std::move(finished);
}

bool PreviewSession::Report(void* context, int64_t, int64_t) {
    // False asks the engine to stop. Relaxed order is enough because the flag carries no data with
    // it; results pass between the threads under mutex_.
    return !static_cast<PreviewSession*>(context)->cancel_.load(std::memory_order_relaxed);
}

void PreviewSession::WorkerLoop() {
    // One set of engine threads for the dialog's lifetime: the chains' own scopes share it.
    ParallelScope threads;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || pending_ != Job::kNone; });
        // Tested before the job is taken, so closing wins over a job still waiting.
        if (quit_) return;
        const Job job = pending_;
        // The job is recorded under this number when it runs to its end. A cancelled one leaves
        // completed_ behind submitted_, which Take reads as nothing to show.
        const uint64_t generation = submitted_;
        pending_ = Job::kNone;
        busy_ = true;
        lock.unlock();

        int16_t status = kResultOk;
        const StageProgress stop{&PreviewSession::Report, this};
        // The offset is the same for each preview size: a 512 x 512 picture leaves a gap before
        // the histogram.
        int32_t* histogram = reinterpret_cast<int32_t*>(picture_ + kPendingDisplayBytes);
        if (job == Job::kApproximate) {
            const FilterState& s = *c_.state;
            // Cleared first, so that a run which fails or stops early cannot pass on the quantiles
            // of the run before.
            tones_.seen = SolvedQuantiles{};
            if (!correcting_) tones_.correction = SolvedCorrection{};
            status = ComputePreview(
                *job_, PreviewBuffers{s.bufferA, s.bufferB, s.bufferC, picture_, histogram}, &stop, &tones_);
        } else {
            // The session's buffers, taken on the host's thread before the run.
            class Caller final : public ToneMapCaller {
              public:
                // The engine asks for its work buffers on this thread, where the host must not be
                // called. Acquire therefore hands out what RequestExact allocated, at
                // plan_.bufferBytes each, and Release does nothing: the buffers go back in
                // ReleaseExactWork on the host's thread.
                explicit Caller(PreviewSession& s) : s_(s) {}
                float* Acquire(WorkBuffer which, int64_t) override {
                    return s_.work_[static_cast<int>(which)];
                }
                void Release(WorkBuffer) override {}
                void Progress(int32_t) override {}
                bool Cancelled() override { return s_.cancel_.load(std::memory_order_relaxed); }

              private:
                PreviewSession& s_;
            } caller(*this);
            resultTones_ = SolvedQuantiles{};
            status = ResultOf(
                ToneMapDocument(plan_, job_->samples, settings_, result_.samples, caller, &resultTones_));
            if (status == kResultOk) {
                // The result has the input's size, planes and depth, so the input's description
                // serves with only the pixel pointer exchanged.
                ImageSamples out = job_->samples;
                out.samples = result_.samples;
                ReduceToPreview(out, pendingWidth_, pendingHeight_, picture_, histogram);
            }
        }

        lock.lock();
        busy_ = false;
        // Stop sets cancel_ under the lock and clears it only after busy_ has dropped. A
        // computation that reached its end just as Stop came is therefore still seen as cancelled
        // here and not reported.
        const bool ran = !cancel_.load() && status != kResultUserCancelled;
        if (ran) {
            completed_ = generation;
            completedJob_ = job;
            status_ = status;
            if (job == Job::kExact && status == kResultOk) result_.complete = true;
        }
        idle_.notify_all();
        if (ran && finished_) {
            // Called on a copy and without the lock: a callback that takes the mutex, as
            // SetFinished or Take does, would otherwise deadlock.
            const std::function<void()> notify = finished_;
            lock.unlock();
            notify();
            lock.lock();
        }
    }
}

// Everything the job reads must be set before this call; locking the mutex here makes those writes
// visible to the worker.
void PreviewSession::Submit(Job job) {
    running_ = job;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = job;
        ++submitted_;
    }
    wake_.notify_one();
}

void PreviewSession::Stop() {
    deferred_ = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        pending_ = Job::kNone;
        // What finished and was not taken is not shown any more.
        completedJob_ = Job::kNone;
        if (busy_) {
            cancel_ = true;
            // Returns only when the worker has let go of the shared buffers, so callers may
            // replace or release them afterwards. The flag is then cleared for the next job.
            idle_.wait(lock, [this] { return !busy_; });
            cancel_ = false;
        }
    }
    // A whole run that did not finish leaves nothing behind.
    ReleaseExactWork();
    if (!result_.complete) ReleaseExactResult();
}

bool PreviewSession::Request() {
    return Request(true);
}

bool PreviewSession::Request(bool mayDefer) {
    const ToneMappingParameters& values = *c_.parameters;
    // Example: with a computation running and a picture shown 150 ms ago, a new value only sets
    // deferred_, and Take follows up with Request(false). With a picture 40 ms old, the running
    // computation is cancelled and started anew.
    if (mayDefer && values.showToneMapped && !values.restoreToneMapped && running_ == Job::kApproximate &&
        std::chrono::steady_clock::now() - pictureTime_ > kPictureAgeLimit) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_ || pending_ != Job::kNone || completed_ != submitted_) {
            deferred_ = true;
            return true;
        }
    }
    deferred_ = false;
    Stop();
    ToneMappingParameters& p = *c_.parameters;
    const bool toneMapped = p.showToneMapped;
    const bool restoring = toneMapped && p.restoreToneMapped;
    // Only the change to the original view is noted; a repeated request in that view would
    // otherwise overwrite the saved picture with kOriginal.
    if (!toneMapped && shown_ != Picture::kOriginal) {
        saved_ = shown_;
        savedCurrent_ = approximateCurrent_;
    }
    // A restored approximate picture of the current values is followed by the exact one, as a new one is.
    approximateCurrent_ = restoring && saved_ == Picture::kApproximate && savedCurrent_;
    if (picture_ == nullptr) {
        RunPreview(c_);
        shown_ = !toneMapped ? Picture::kOriginal : restoring ? saved_ : Picture::kApproximate;
        return false;
    }
    // The old preparation goes first: its copy of the pixels is given back before a new one is taken.
    job_.reset();
    job_ = std::make_unique<PreviewJob>(c_.host);
    if (!PreparePreview(c_, *job_)) {
        if (c_.host.CurrentResult() == kResultOk)
            shown_ = !toneMapped ? Picture::kOriginal : restoring ? saved_ : shown_;
        return false;
    }
    pendingWidth_ = job_->previewWidth;
    pendingHeight_ = job_->previewHeight;
    // Kept apart from the parameters, which may change while the job runs; LearnTones needs the
    // values this picture was made from.
    jobValues_ = GetAdjustable(p);
    correcting_ =
        correction_.Usable() && correctionWidth_ == pendingWidth_ && correctionHeight_ == pendingHeight_;
    if (correcting_) tones_.correction = correction_;
    Submit(Job::kApproximate);
    return true;
}

void PreviewSession::RequestNow() {
    if (!Request(false)) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The worker clears pending_ and sets busy_ in one locked step, so the wait cannot end
        // between the two. If the callback leads to another Take later, that one finds
        // completedJob_ empty and changes nothing.
        idle_.wait(lock, [this] { return !busy_ && pending_ == Job::kNone; });
    }
    Take();
}

PreviewSession::ExactStart PreviewSession::RequestExact() {
    const FilterState& s = *c_.state;
    if (!c_.parameters->showToneMapped || c_.host.CurrentResult() != kResultOk || picture_ == nullptr ||
        job_ == nullptr)
        return ExactStart::kUnavailable;
    {
        // A preview of newer values is on its way: the exact one waits for it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_ || pending_ != Job::kNone) return ExactStart::kUnavailable;
    }
    Stop();
    if (job_->samples.samples == nullptr) {
        // A restored view was not computed: the document's pixels are taken again.
        if (!approximateCurrent_ && !HoldsResultForCurrentValues()) return ExactStart::kUnavailable;
        job_.reset();
        job_ = std::make_unique<PreviewJob>(c_.host);
        if (!PreparePreview(c_, *job_)) return ExactStart::kUnavailable;
    }
    // A held result needs no new run; it is reduced to the display directly on this thread.
    if (HoldsResultForCurrentValues()) {
        ShowHeldResult();
        shown_ = Picture::kExact;
        return ExactStart::kShown;
    }
    if (!approximateCurrent_) return ExactStart::kUnavailable;
    // An older result goes first, to make room.
    ReleaseExactResult();
    settings_ = EngineSettings(ClampToRanges(*c_.parameters));
    if (!PlanDocument(s.width, s.height, settings_, plan_) || !plan_.plannable || !PlanIsUsable(plan_.plan))
        return ExactStart::kUnavailable;
    const ImageSamples& in = job_->samples;
    const int64_t sampleBytes = in.depth == kDepth16 ? 2 : 4;
    // The first factor makes the whole product 64-bit. Example: 6000 x 4000 with 3 planes of 16
    // bits takes 144000000 bytes, while 30000 x 30000 with 3 planes of 4 bytes takes 10800000000,
    // too many for 32 bits.
    const int64_t bytes = int64_t{in.width} * in.height * in.planes * sampleBytes;
    // The same buffers as the filter run's, from the host and within its limits.
    bool taken = c_.host.AllocateBufferPair(bytes, result_.id, result_.samples);
    for (int k = 0; k < 3 && taken; ++k)
        taken = c_.host.AllocateBufferPair(plan_.bufferBytes, workIds_[k], work_[k]);
    if (!taken) {
        ReleaseExactWork();
        ReleaseExactResult();
        return ExactStart::kNoMemory;
    }
    result_.bytes = bytes;
    // The result is tied to the values it is started with, and stays incomplete until the worker
    // has finished it.
    result_.values = GetAdjustable(*c_.parameters);
    result_.wrap360 = c_.parameters->wrap360;
    result_.complete = false;
    pendingWidth_ = s.previewWidth;
    pendingHeight_ = s.previewHeight;
    ++exactRuns_;
    Submit(Job::kExact);
    return ExactStart::kStarted;
}

PreviewSession::Picture PreviewSession::Take() {
    Job job = Job::kNone;
    int16_t status = kResultOk;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_ || pending_ != Job::kNone || completed_ != submitted_) return Picture::kNone;
        job = completedJob_;
        status = status_;
        // Each finished job is taken once; a second call returns kNone.
        completedJob_ = Job::kNone;
    }
    if (job == Job::kNone) return Picture::kNone;
    ReleaseExactWork();
    if (status != kResultOk) {
        // An exact preview that failed leaves the approximate one; a failed preview stops the previews.
        if (job == Job::kExact) {
            ReleaseExactResult();
            return Picture::kNone;
        }
        c_.host.SetResult(status);
        return Picture::kNone;
    }
    FilterState& s = *c_.state;
    const size_t n = size_t(pendingWidth_) * size_t(pendingHeight_);
    // Three planes of n bytes: 786432 for a 512 x 512 preview, and the full 3145728 for 1024 x
    // 1024. The worker draws into picture_, so the display never holds a half-computed picture.
    std::memcpy(s.displayBuffer, picture_, 3 * n);
    std::memcpy(s.histogramBuffer, picture_ + kPendingDisplayBytes, kBins * sizeof(int32_t));
    shown_ = job == Job::kExact ? Picture::kExact : Picture::kApproximate;
    pictureTime_ = std::chrono::steady_clock::now();
    // Must come before the deferred request below, which overwrites jobValues_ and the pending
    // size and lets the worker clear tones_.seen.
    LearnTones(job);
    // The newest values come next; until then this picture is of older ones.
    if (deferred_)
        Request(false);
    else if (job == Job::kApproximate)
        approximateCurrent_ = true;
    return shown_;
}

// Pairs the latest approximate and whole runs. When their values differ, as after a slider has
// moved on, the function returns early and the correction learned before stays in use.
void PreviewSession::LearnTones(Job job) {
    if (job == Job::kApproximate) {
        lastApproximate_ = {tones_.seen, jobValues_, pendingWidth_, pendingHeight_};
    } else {
        lastResult_ = {resultTones_, result_.values, 0, 0};
    }
    // The two of one setting give the correction, for the preview size the approximate one had.
    if (!lastApproximate_.quantiles.valid || !lastResult_.quantiles.valid ||
        lastApproximate_.values != lastResult_.values)
        return;
    correction_ = {lastApproximate_.quantiles, lastResult_.quantiles};
    correctionWidth_ = lastApproximate_.width;
    correctionHeight_ = lastApproximate_.height;
}

bool PreviewSession::Idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !busy_ && pending_ == Job::kNone && !deferred_;
}

bool PreviewSession::HoldsResultForCurrentValues() const {
    return result_.Matches(*c_.parameters);
}

// Needs job_ with its pixels present, because the result's dimensions and format are taken from
// there.
void PreviewSession::ShowHeldResult() {
    FilterState& s = *c_.state;
    ImageSamples out = job_->samples;
    out.samples = result_.samples;
    ReduceToPreview(out, s.previewWidth, s.previewHeight, s.displayBuffer, s.histogramBuffer);
}

void PreviewSession::ReleaseExactWork() {
    for (int k = 0; k < 3; ++k) c_.host.ReleaseBufferPair(workIds_[k], work_[k]);
}

void PreviewSession::ReleaseExactResult() {
    c_.host.ReleaseBufferPair(result_.id, result_.samples);
    // Resetting the record also drops its values and its complete mark, so nothing refers to the
    // released pixels.
    result_ = ComputedResult{};
}

void PreviewSession::Close(bool handOver) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        pending_ = Job::kNone;
        // Left set, unlike in Stop: the running computation ends at its next check and its
        // callback is not called. The buffers below are released only after the join, since the
        // worker writes to them until then.
        cancel_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    ReleaseExactWork();
    if (handOver && result_.Matches(*c_.parameters)) {
        // The call's earlier result is released before its record is overwritten. Ownership then
        // moves to c_.computed, and result_ is emptied without a release so that the pixels are
        // not given back twice.
        ReleaseComputedResult(c_);
        c_.computed = result_;
        result_ = ComputedResult{};
    } else {
        ReleaseExactResult();
    }
    job_.reset();
    c_.host.ReleaseBufferPair(pictureId_, picture_);
}
