/*
 * Runs the filter over the whole document: RunFilter asks the host for one tile, plans the work,
 * and then either copies a result computed earlier in the call or sends the pixels through the
 * engine. HostChainCaller connects the engine to the host, keeping the work buffers in FilterState
 * and passing on progress and cancellation. The bounds and planes must be in the record before the
 * host is advanced, and the pixel pointers are read only after that. A failure ends the run early
 * with a code in the result slot.
 */
#include "module/filter_run.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/tone_map.h"
#include "module/defaults.h"
#include "module/host_services.h"
#include "module/packed_rows.h"

int16_t ResultOf(ToneMapStatus status) {
    switch (status) {
        case ToneMapStatus::kOk:
            return kResultOk;
        case ToneMapStatus::kNoMemory:
            return kResultOutOfMemory;
        case ToneMapStatus::kCancelled:
            return kResultUserCancelled;
        // Statuses without a case of their own are reported as bad parameters.
        default:
            return kResultBadParameters;
    }
}

namespace {

// The chain's work buffers are the host's, kept in FilterState; progress and cancellation go to the host.
class HostChainCaller final : public ToneMapCaller {
  public:
    explicit HostChainCaller(CallContext& c) : c_(c), state_(*c.state) {}
    // id and buffer refer to the fields in FilterState, so an allocation is recorded there
    // directly and Release later finds the same pair.
    float* Acquire(WorkBuffer which, int64_t bytes) override {
        HostBufferOpaque*& id = Slot(which).id;
        float*& buffer = Slot(which).buffer;
        return c_.host.AllocateBufferPair(bytes, id, buffer) ? buffer : nullptr;
    }
    void Release(WorkBuffer which) override { c_.host.ReleaseBufferPair(Slot(which).id, Slot(which).buffer); }
    void Progress(int32_t percent) override { c_.host.ReportProgress(percent, 100); }
    bool Cancelled() override { return c_.host.UserCancelled(); }

  private:
    // Holds references, so a SlotRef returned by value still changes the state's own fields.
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
    CallContext& c_;
    FilterState& state_;
};

// The tile of the whole filter rectangle, of the first three planes.
int32_t RequestWholeTile(CallContext& c, FilterRecord& record) {
    const Rect32 bounds = c.host.ReadFilterBounds();
    record.inputRate = TM_FIXED_ONE;
    c.host.WriteInputBounds(bounds);
    c.host.WriteOutputBounds(bounds);
    record.inLoPlane = record.outLoPlane = 0;
    // Planes count from 0: a document of 1 plane asks for 0 to 0 and returns 1, while one of 4
    // planes asks for 0 to 2 and returns 3, leaving the fourth out.
    record.inHiPlane = record.outHiPlane = static_cast<int16_t>(std::min<int32_t>(record.planes - 1, 2));
    return std::min<int32_t>(record.planes, 3);
}

}  // namespace

void ReleaseComputedResult(CallContext& c) {
    c.host.ReleaseBufferPair(c.computed.id, c.computed.samples);
    c.computed = ComputedResult{};
}

void RunFilter(CallContext& c) {
    FilterRecord& record = *c.record;
    FilterState& state = *c.state;
    const ToneMapSettings settings = EngineSettings(ClampToRanges(*c.parameters));
    const int32_t planesUsed = RequestWholeTile(c, record);
    // A result of other values only takes room.
    const bool handOver = c.computed.Matches(*c.parameters);
    if (!handOver) ReleaseComputedResult(c);

    // The document's size decides whether the buffers can be had at all; a document too large for them is
    // refused before the host is asked for its pixels.
    DocumentPlan plan;
    // A false return means the buffers cannot be had; an image too small to plan is reported
    // through plan.plannable instead, further down.
    if (!PlanDocument(state.width, state.height, settings, plan)) {
        c.host.SetResult(kResultOutOfMemory);
        return;
    }
    // The host fills inData and outData for the requested rectangles here, so the null tests on
    // them have to come later.
    const int16_t advanced = c.host.AdvanceState();
    if (advanced != kResultOk) {
        c.host.SetResult(advanced);
        return;
    }
    c.host.ReportProgress(0, 100);
    if (c.host.UserCancelled()) {
        c.host.SetResult(kResultUserCancelled);
        return;
    }
    if (!plan.plannable) {
        const std::string text =
            "The image is " + std::to_string(state.width) + " x " + std::to_string(state.height) +
            " pixels; the Tone Mapping filter needs at least " + std::to_string(kMinimumSide) + " x " +
            std::to_string(kMinimumSide) + " pixels.";
        // ReportError sets the result itself; the plain code is needed only when the record has no
        // place for the text.
        if (!c.host.ReportError(text.c_str())) c.host.SetResult(kResultBadParameters);
        return;
    }
    // The host may also deliver no pixels.
    if (!PlanIsUsable(plan.plan) || record.inData == nullptr || record.outData == nullptr) {
        c.host.SetResult(kResultBadParameters);
        return;
    }
    // The engine wants gapless rows; a host that spaces its rows gets them packed and unpacked again.
    const int64_t sampleBytes = state.depthKind == kDepth16 ? 2 : 4;
    // The first factor is widened so that the product is formed in 64 bits. A 16-bit row of 1000
    // pixels and 3 planes takes 1000 * 3 * 2 = 6000 bytes, and with 4-byte samples 12000.
    const int64_t packedRowBytes =
        int64_t{state.width} * (record.inHiPlane - record.inLoPlane + 1) * sampleBytes;
    PackedRows input(c.host), output(c.host);
    int16_t packed = input.ForInput(record.inData, record.inRowBytes, packedRowBytes, state.height);
    if (packed == kResultOk)
        packed = output.ForOutput(record.outData, record.outRowBytes, packedRowBytes, state.height);
    if (packed != kResultOk) {
        c.host.SetResult(packed);
        return;
    }
    // Set ahead of the branch, so the state holds the padded size whether the result is copied or
    // computed.
    state.workWidth = plan.plan[kPlanPaddedWidth];
    state.workHeight = plan.plan[kPlanPaddedHeight];
    // Matching parameters do not prove a matching size; the byte count keeps the copy within the
    // packed output rows.
    if (handOver && c.computed.bytes == packedRowBytes * state.height) {
        std::memcpy(output.data(), c.computed.samples, static_cast<size_t>(c.computed.bytes));
        ReleaseComputedResult(c);
    } else {
        // A result with the right values but another size is still held at this point and is given
        // back before the engine asks for its buffers.
        ReleaseComputedResult(c);
        const ImageSamples in{static_cast<DepthKind>(state.depthKind), state.width, state.height, planesUsed,
                              input.data()};
        HostChainCaller caller(c);
        const int16_t result = ResultOf(ToneMapDocument(plan, in, settings, output.data(), caller));
        // Returning here skips output.Store, so no packed rows are unpacked for a failed or
        // cancelled run.
        if (result != kResultOk) {
            c.host.SetResult(result);
            return;
        }
    }
    output.Store();
    // A cancellation seen this late is still reported as one, although the rows have been stored.
    if (c.host.UserCancelled()) {
        c.host.SetResult(kResultUserCancelled);
        return;
    }
    c.host.ReportProgress(100, 100);
}
