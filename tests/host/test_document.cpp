// Documents: layout, typed access, conversions, refused shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "host/core/document.h"
#include "interface/plugin_types.h"

namespace host_core {
namespace {

TEST(Document, InterleavedRowsWithoutGaps) {
    // The arguments are width 5, height 3, 4 planes and 16 bits: a row takes 5 * 4 * 2 = 40 bytes
    // and the document 120. Sample (2, 1, 3) is then element (1 * 5 + 2) * 4 + 3 = 31.
    Document d(5, 3, 4, 16, kModeRGB48);
    EXPECT_EQ(d.rowBytes(), 5u * 4 * 2);
    EXPECT_EQ(d.sizeBytes(), 3 * d.rowBytes());
    d.At16(2, 1, 3) = 777;
    EXPECT_EQ(d.Samples16()[(1 * 5 + 2) * 4 + 3], 777);
    EXPECT_EQ(d.Get(2, 1, 3), 777.0);
    EXPECT_EQ(d.Get(0, 0, 0), 0.0);  // zero-filled
    // Typed access must match the depth; asking for another sample type throws instead of
    // reinterpreting the bytes.
    EXPECT_THROW(d.Samples32(), std::logic_error);
    EXPECT_THROW(d.Samples8(), std::logic_error);
}

// Large documents are zeroed on several threads, in parts of uneven row counts; memory the allocator hands
// back from an earlier, dirty document must come out zero on every row too.
TEST(Document, LargeDocumentsAreZeroOnEveryRow) {
    for (int round = 0; round < 3; ++round) {
        // 1237 is prime, so the rows cannot be shared out evenly among several threads, and a row
        // lost at the border of two parts would show up as nonzero bytes.
        Document d(1001, 1237, 3, 32, kModeRGB96);
        const unsigned char* bytes = d.data();
        size_t nonZero = 0;
        for (size_t i = 0; i < d.sizeBytes(); ++i) nonZero += bytes[i] != 0;
        ASSERT_EQ(nonZero, 0u) << "round " << round;
        // Dirties the memory just before it is released, so that the next round can catch a row
        // left uncleared.
        std::memset(d.data(), 0x5a, d.sizeBytes());
    }
}

TEST(Document, SetLimitsIntegerSamplesAndKeepsFloats) {
    struct Case {
        int depth;
        double in, out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integer depths clamp first and drop the fraction (12.9 gives 12), and NaN becomes 0. At 16
    // bits the limit is 65535, so 32768 passes unchanged. Floats are only rounded to single
    // precision, which is why the expected values are written as 1e10f and 0.1f.
    const Case cases[] = {{8, 300, 255},      {8, -4, 0},         {8, 12.9, 12},  {8, nan, 0},
                          {16, 70000, 65535}, {16, 32768, 32768}, {16, -1, 0},    {16, nan, 0},
                          {32, -2.5, -2.5},   {32, 1e10, 1e10f},  {32, 0.1, 0.1f}};
    for (const Case& c : cases) {
        Document d(1, 1, 1, c.depth, kModeGrayscale);
        d.Set(0, 0, 0, c.in);
        EXPECT_EQ(d.Get(0, 0, 0), c.out) << c.depth << " " << c.in;
    }
}

TEST(Document, RefusesImpossibleShapes) {
    EXPECT_THROW(Document(-1, 5, 3, 32, kModeRGB96), std::invalid_argument);
    EXPECT_THROW(Document(5, -1, 3, 32, kModeRGB96), std::invalid_argument);
    EXPECT_THROW(Document(5, 5, 0, 32, kModeRGB96), std::invalid_argument);
    EXPECT_THROW(Document(5, 5, 3, 24, kModeRGB96), std::invalid_argument);
    // This shape is valid in itself but needs 2000000 * 2000000 * 4 * 4 bytes, or 64 million
    // million, so it fails as an allocation and not as a bad argument.
    EXPECT_THROW(Document(2000000, 2000000, 4, 32, kModeRGB96), std::bad_alloc);
    // Zero width is allowed and gives an empty document; only negative sizes are refused.
    EXPECT_EQ(Document(0, 7, 3, 8, kModeRGB).sizeBytes(), 0u);
}

// The answer is -1 when a plane count and depth have no mode, as with four planes at 32 bits, two
// planes, or a depth of 12.
TEST(Document, ModesForPlanesAndDepth) {
    EXPECT_EQ(ModeForPlanes(3, 8), kModeRGB);
    EXPECT_EQ(ModeForPlanes(3, 16), kModeRGB48);
    EXPECT_EQ(ModeForPlanes(3, 32), kModeRGB96);
    EXPECT_EQ(ModeForPlanes(1, 16), kModeGray16);
    EXPECT_EQ(ModeForPlanes(1, 32), kModeGray32);
    EXPECT_EQ(ModeForPlanes(4, 16), kModeCMYK64);
    EXPECT_EQ(ModeForPlanes(4, 32), -1);
    EXPECT_EQ(ModeForPlanes(2, 8), -1);
    EXPECT_EQ(ModeForPlanes(3, 12), -1);
}

}  // namespace
}  // namespace host_core
