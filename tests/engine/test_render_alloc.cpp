// Both renderers when the 65536 histogram counters cannot be allocated. This executable replaces the
// non-throwing array allocation so that exactly that request can be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "engine/render.h"
#include "tests/engine/render_test_support.h"

namespace {
// Read by the replaced operator new[] below and set only through FailCounters, so allocations
// behave normally outside its scope.
bool failCounters = false;
}  // namespace

// Storage comes from the ordinary operator new[], so the matching delete[] can release it; its
// exception becomes the null result that nothrow callers expect.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    // The match is by size alone: 65536 x 4 = 262144 bytes, and any other nothrow array request of
    // that size would fail too.
    if (failCounters && size == 65536 * sizeof(int32_t)) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Clearing the flag in the destructor ends the failure with the enclosing block, so the last call
// of the test gets its memory.
struct FailCounters {
    FailCounters() { failCounters = true; }
    ~FailCounters() { failCounters = false; }
};

TEST(RenderAllocation, MissingCountersLeaveEverythingUntouched) {
    const int32_t w = 20, h = 12;
    std::vector<float> input(size_t(w) * h * 3, 0.4f);
    std::vector<float> solved(size_t(w) * h);
    // Values cycle through 1 to 9 because RenderFinal answers kEngineFlatImage for a constant
    // image.
    for (size_t k = 0; k < solved.size(); ++k) solved[k] = 1.0f + float(k % 9);
    const std::vector<float> original = solved;
    std::vector<float> out(input.size(), -7.0f);
    std::vector<int32_t> histogram(256, 777);
    std::vector<uint8_t> pixels(size_t(w) * h * 3, 0xA5);
    const RenderSettings settings = DefaultRenderSettings();
    const LuminanceStats stats = TypicalStats();
    const RenderInput in{.width = w,
                         .height = h,
                         .planes = 3,
                         .samplesFloat = input.data(),
                         .settings = &settings,
                         .outputGamma = 2.2,
                         .stats = &stats};
    {
        FailCounters fail;
        EXPECT_EQ(RenderFinal(in, 0, solved.data(), out.data()), kEngineNoMemory);
        EXPECT_EQ(RenderPreview(in, w, h, solved.data(), histogram.data(), pixels.data()), kEngineNoMemory);
    }
    // A successful RenderFinal rescales the solved image in place, so it is compared too, not just
    // the outputs.
    EXPECT_EQ(solved, original);
    EXPECT_EQ(out, std::vector<float>(input.size(), -7.0f));
    EXPECT_EQ(histogram, std::vector<int32_t>(256, 777));
    EXPECT_EQ(pixels, std::vector<uint8_t>(size_t(w) * h * 3, 0xA5));
    // The same call succeeds once memory is there again.
    EXPECT_GE(RenderFinal(in, 0, solved.data(), out.data()), 0);
}

}  // namespace
