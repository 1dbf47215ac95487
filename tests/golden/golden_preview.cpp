/*
 * Stands in for the main dialog: ShowMainDialog runs the step set by SetPreviewStep, which renders
 * one preview and copies it out, and reports that nothing was confirmed. The step stays set until
 * it is replaced, so its result object must live that long.
 */
#include "golden_preview.h"

#include "module/host_services.h"
#include "module/platform.h"
#include "module/preview_run.h"
#include "params/settings_table.h"

namespace golden {
namespace {

std::function<void(PreviewInputs&)> gChoose;
PreviewResult* gOut = nullptr;

bool RunStep(CallContext& c) {
    PreviewInputs in;
    gChoose(in);
    c.parameters->wrap360 = in.wrap360;
    if (in.block != nullptr) {
        AdjustableValues v;
        for (int i = 0; i < kAdjustableFieldCount; ++i) v[i] = in.block[i];
        SetAdjustable(*c.parameters, v);
    }
    SelectPreviewSize(c, 512);
    AllocatePreviewBuffers(c);
    RunPreview(c);
    PreviewResult& out = *gOut;
    out.ran = true;
    // Read here because ShowMainDialog clears the host's result once the step returns.
    out.result = c.host.CurrentResult();
    out.width = c.state->previewWidth;
    out.height = c.state->previewHeight;
    const size_t n = size_t(out.width) * out.height;
    // Copied before the release below, since the buffers belong to the call's state.
    out.pixels.assign(c.state->displayBuffer, c.state->displayBuffer + 3 * n);
    out.histogram.assign(c.state->histogramBuffer, c.state->histogramBuffer + 256);
    ReleasePreviewBuffers(c);
    return false;
}

}  // namespace

void SetPreviewStep(std::function<void(PreviewInputs&)> choose, PreviewResult* out) {
    gChoose = std::move(choose);
    gOut = out;
}

}  // namespace golden

// This program's dialog: the preview step while one is set, else none (the run ends as cancelled).
bool ShowMainDialog(CallContext& c) {
    const bool confirmed = golden::gChoose ? golden::RunStep(c) : false;
    c.host.ClearResult();
    return confirmed;
}
