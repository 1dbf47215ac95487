// How the golden suite reaches the preview run, which only the dialog starts: the one place that knows the
// module's internals, so that the suite itself stays the same when they change.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "interface/filter_interface.h"

TM_EXTERN_C TM_EXPORT void TM_CALLBACK PluginMain(int16_t selector, void* record, intptr_t* data,
                                                  int16_t* result);

namespace golden {

struct PreviewInputs {
    bool wrap360 = false;
    const int32_t* block = nullptr;  // the fifteen values in block order; null keeps the defaults
};

struct PreviewResult {
    bool ran = false;
    int16_t result = 0;
    int32_t width = 0, height = 0;
    std::vector<unsigned char> pixels;  // three planes of width x height
    std::vector<int32_t> histogram;     // 256 counts
};

// While set, the dialog of a Start phase runs one preview at the small size with the inputs `choose` sets,
// records it in *out and closes with Cancel. Null removes it.
void SetPreviewStep(std::function<void(PreviewInputs&)> choose, PreviewResult* out = nullptr);

}  // namespace golden
