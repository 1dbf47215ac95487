// The engine chain's caller as tests need it: work buffers on the heap, no progress, never cancelled; it
// counts what it hands out so that a test can see every buffer come back.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/tone_map.h"

namespace chaintest {

class VectorCaller final : public ToneMapCaller {
  public:
    float* Acquire(WorkBuffer which, int64_t bytes) override {
        std::vector<float>& v = buffers_[static_cast<int>(which)];
        v.assign(static_cast<size_t>(bytes) / sizeof(float), 0.0f);
        ++held;
        return v.data();
    }
    void Release(WorkBuffer which) override {
        std::vector<float>& v = buffers_[static_cast<int>(which)];
        if (v.data() != nullptr) --held;
        std::vector<float>().swap(v);
    }
    void Progress(int32_t) override {}
    bool Cancelled() override { return false; }

    int held = 0;

  private:
    std::vector<float> buffers_[3];
};

// The preview chain's fixed buffers.
struct PreviewWork {
    std::vector<float> a = std::vector<float>(kPreviewWorkBufferBytes / sizeof(float));
    std::vector<float> b = a, c = a;
};

}  // namespace chaintest
