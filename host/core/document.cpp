/*
 * Stores an image as one block of samples, 8, 16 or 32 bits each, and gives access to it as typed
 * pointers or as doubles. The constructor validates the shape and clears the block on several
 * threads. The depth fixed there decides which typed accessor is allowed and how Get and Set
 * convert. A separate function maps a plane count and depth to an image mode.
 */
#include "host/core/document.h"

#include <cstring>
#include <stdexcept>

#include "host/core/bulk_memory.h"
#include "interface/plugin_types.h"

namespace host_core {

Document::Document(int32_t width, int32_t height, int32_t planes, int32_t depth, int32_t imageMode)
    : width_(width), height_(height), planes_(planes), depth_(depth), imageMode_(imageMode) {
    if (width < 0 || height < 0) throw std::invalid_argument("document size must not be negative");
    if (planes < 1 || planes > 32767) throw std::invalid_argument("document planes must be 1..32767");
    if (depth != 8 && depth != 16 && depth != 32)
        throw std::invalid_argument("document depth must be 8, 16 or 32");
    const uint64_t samples = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * planes;
    const uint64_t bytes = samples * static_cast<uint64_t>(depth / 8);
    // Refused up front rather than asked of the allocator: no real document comes near 1 TiB.
    if (bytes / static_cast<uint64_t>(depth / 8) != samples || bytes > SIZE_MAX / 2 ||
        bytes > (uint64_t{1} << 40))
        throw std::bad_alloc();
    bytes_.resize(static_cast<size_t>(bytes));
    // A width or height of zero is a valid, empty document with nothing to clear.
    if (bytes_.empty()) return;
    // Zeroed on every core: the first write of each page is most of the cost of a large document.
    const size_t rowBytes = this->rowBytes();
    // The row ranges do not overlap, so the threads can write without a lock.
    ForRowsOnThreads(static_cast<size_t>(height), rowBytes, [&](size_t first, size_t end) {
        std::memset(bytes_.data() + first * rowBytes, 0, (end - first) * rowBytes);
    });
}

// Stops a caller from reading the bytes as the wrong sample type, which would give meaningless
// values and a wrong element count.
void Document::CheckDepth(int32_t depth) const {
    if (depth_ != depth) throw std::logic_error("document sample type does not match its depth");
}

uint8_t* Document::Samples8() {
    CheckDepth(8);
    return bytes_.data();
}
uint16_t* Document::Samples16() {
    CheckDepth(16);
    return reinterpret_cast<uint16_t*>(bytes_.data());
}
float* Document::Samples32() {
    CheckDepth(32);
    return reinterpret_cast<float*>(bytes_.data());
}
const uint8_t* Document::Samples8() const {
    CheckDepth(8);
    return bytes_.data();
}
const uint16_t* Document::Samples16() const {
    CheckDepth(16);
    return reinterpret_cast<const uint16_t*>(bytes_.data());
}
const float* Document::Samples32() const {
    CheckDepth(32);
    return reinterpret_cast<const float*>(bytes_.data());
}

// Values come back in the sample's own units, not scaled to a common range: full scale is 255 at 8
// bits and 65535 at 16.
double Document::Get(int32_t x, int32_t y, int32_t plane) const {
    switch (depth_) {
        case 8:
            return At8(x, y, plane);
        case 16:
            return At16(x, y, plane);
        default:
            return At32(x, y, plane);
    }
}

// Out-of-range and NaN values are limited first, so that the conversion is always defined.
static double ClampForInteger(double value, double maximum) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // becomes 0.
    if (!(value > 0.0)) return 0.0;
    return value < maximum ? value : maximum;
}

// Integer depths clamp and then drop the fraction: at 8 bits, 200.7 is stored as 200, 300 as 255
// and -5 as 0. At 32 bits the value is only narrowed to float, so negative values and NaN are
// kept.
void Document::Set(int32_t x, int32_t y, int32_t plane, double value) {
    switch (depth_) {
        case 8:
            At8(x, y, plane) = static_cast<uint8_t>(ClampForInteger(value, 255.0));
            break;
        case 16:
            At16(x, y, plane) = static_cast<uint16_t>(ClampForInteger(value, 65535.0));
            break;
        default:
            At32(x, y, plane) = static_cast<float>(value);
            break;
    }
}

// The depth selects a column and the plane count a table: 3 planes at 16 bits give kModeRGB48. The
// result is -1 for any other depth or plane count, and for four planes at 32 bits, so callers must
// check it before use.
int32_t ModeForPlanes(int32_t colourPlanes, int32_t depth) {
    const int d = depth == 8 ? 0 : depth == 16 ? 1 : depth == 32 ? 2 : -1;
    if (d < 0) return -1;
    static const int32_t kGray[3] = {kModeGrayscale, kModeGray16, kModeGray32};
    static const int32_t kRgb[3] = {kModeRGB, kModeRGB48, kModeRGB96};
    static const int32_t kCmyk[3] = {kModeCMYK, kModeCMYK64, -1};
    switch (colourPlanes) {
        case 1:
            return kGray[d];
        case 3:
            return kRgb[d];
        case 4:
            return kCmyk[d];
        default:
            return -1;
    }
}

}  // namespace host_core
