#include "golden_preview.h"

#include "pipeline/preview_run.h"
#include "plugin/host_services.h"
#include "plugin/platform.h"

namespace golden {
namespace {

std::function<void(PreviewInputs&)> gChoose;
PreviewResult* gOut = nullptr;

bool Dialog() {
    PreviewInputs in;
    gChoose(in);
    gParameters->wrap360 = in.wrap360;
    if (in.block != nullptr) {
        AdjustableValues v;
        for (int i = 0; i < kAdjustableFieldCount; ++i) v[i] = in.block[i];
        SetAdjustable(*gParameters, v);
    }
    SelectPreviewSize(512);
    AllocatePreviewBuffers();
    RunPreview();
    PreviewResult& out = *gOut;
    out.ran = true;
    out.result = CurrentResult();
    out.width = gState->previewWidth;
    out.height = gState->previewHeight;
    const size_t n = size_t(out.width) * out.height;
    out.pixels.assign(gState->displayBuffer, gState->displayBuffer + 3 * n);
    out.histogram.assign(gState->histogramBuffer, gState->histogramBuffer + 256);
    ReleasePreviewBuffers();
    SetResult(kResultOk);
    return false;
}

}  // namespace

void SetPreviewStep(std::function<void(PreviewInputs&)> choose, PreviewResult* out) {
    gChoose = std::move(choose);
    gOut = out;
    SetMainDialogStandIn(gChoose ? &Dialog : nullptr);
}

}  // namespace golden
