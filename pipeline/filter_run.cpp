#include "pipeline/filter_run.h"

#include <algorithm>

#include "engine/tone_map.h"
#include "plugin/defaults.h"
#include "plugin/host_services.h"

namespace {

int16_t ResultOf(ToneMapStatus status) {
    switch (status) {
        case ToneMapStatus::kOk:
            return kResultOk;
        case ToneMapStatus::kNoMemory:
            return kResultOutOfMemory;
        case ToneMapStatus::kCancelled:
            return kResultUserCancelled;
        default:
            return kResultBadParameters;
    }
}

// The chain's work buffers are the host's, kept in FilterState; progress and cancellation go to the host.
class HostChainCaller final : public ToneMapCaller {
  public:
    explicit HostChainCaller(FilterState& state) : state_(state) {}
    float* Acquire(WorkBuffer which, int64_t bytes) override {
        HostBufferOpaque*& id = Slot(which).id;
        float*& buffer = Slot(which).buffer;
        return AllocateBufferPair(bytes, id, buffer) ? buffer : nullptr;
    }
    void Release(WorkBuffer which) override { ReleaseBufferPair(Slot(which).id, Slot(which).buffer); }
    void Progress(int32_t percent) override { ReportProgress(percent, 100); }
    bool Cancelled() override { return UserCancelled(); }

  private:
    struct SlotRef {
        HostBufferOpaque*& id;
        float*& buffer;
    };
    SlotRef Slot(WorkBuffer which) {
        switch (which) {
            case WorkBuffer::kA:
                return {state_.bufferIdA, state_.bufferA};
            case WorkBuffer::kB:
                return {state_.bufferIdB, state_.bufferB};
            default:
                return {state_.bufferIdC, state_.bufferC};
        }
    }
    FilterState& state_;
};

// The tile of the whole filter rectangle, of the first three planes.
int32_t RequestWholeTile(FilterRecord& record) {
    const Rect32 bounds = ReadFilterBounds();
    record.inputRate = TM_FIXED_ONE;
    WriteInputBounds(bounds);
    WriteOutputBounds(bounds);
    record.inLoPlane = record.outLoPlane = 0;
    record.inHiPlane = record.outHiPlane = static_cast<int16_t>(std::min<int32_t>(record.planes - 1, 2));
    return std::min<int32_t>(record.planes, 3);
}

}  // namespace

void RunFilter() {
    FilterRecord& record = *gFilterRecord;
    FilterState& state = *gState;
    const ToneMapSettings settings = EngineSettings(ClampToRanges(*gParameters));
    const int32_t planesUsed = RequestWholeTile(record);

    // The document's size decides whether the buffers can be had at all; a document too large for them is
    // refused before the host is asked for its pixels.
    DocumentPlan plan;
    if (!PlanDocument(state.width, state.height, settings, plan)) {
        SetResult(kResultOutOfMemory);
        return;
    }
    const int16_t advanced = AdvanceState();
    if (advanced != kResultOk) {
        SetResult(advanced);
        return;
    }
    ReportProgress(0, 100);
    if (UserCancelled()) {
        SetResult(kResultUserCancelled);
        return;
    }
    // The host may also deliver no pixels.
    if (!plan.plannable || !PlanIsUsable(plan.plan) || record.inData == nullptr || record.outData == nullptr) {
        SetResult(kResultBadParameters);
        return;
    }
    state.workWidth = plan.plan[kPlanPaddedWidth];
    state.workHeight = plan.plan[kPlanPaddedHeight];

    const ImageSamples in{static_cast<DepthKind>(state.depthKind), state.width, state.height, planesUsed,
                          record.inData};
    HostChainCaller caller(state);
    const int16_t result = ResultOf(ToneMapDocument(plan, in, settings, record.outData, caller));
    if (result != kResultOk) SetResult(result);
}
