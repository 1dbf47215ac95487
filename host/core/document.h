// A document as the host keeps it: interleaved samples, rows without gaps.
//
// Sample (x, y, plane) is at index (y * width + x) * planes + plane. Depth 8 holds uint8_t, depth 16 holds
// uint16_t in 0..32768 (a file's 0..65535 is rescaled by the caller on the way in and out), depth 32 holds
// linear float. The image mode is one of the interface's kMode* numbers; `planes` may exceed the colour
// planes of the mode (alpha, spot planes).
//
//   host_core::Document doc(640, 480, 3, 32, kModeRGB96);
//   doc.At32(10, 20, 0) = 1.5f;
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/core/bulk_memory.h"

namespace host_core {

class Document {
  public:
    Document() = default;
    // Zero-filled. Throws std::invalid_argument for a negative size, planes outside 1..32767 or a depth other
    // than 8, 16, 32; std::bad_alloc when the samples do not fit in memory
    // (or exceed 1 TiB).
    Document(int32_t width, int32_t height, int32_t planes, int32_t depth, int32_t imageMode);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t planes() const { return planes_; }
    int32_t depth() const { return depth_; }
    int32_t imageMode() const { return imageMode_; }
    size_t bytesPerSample() const { return static_cast<size_t>(depth_ / 8); }
    size_t rowBytes() const { return static_cast<size_t>(width_) * planes_ * bytesPerSample(); }
    size_t sampleCount() const { return static_cast<size_t>(width_) * height_ * planes_; }
    size_t sizeBytes() const { return bytes_.size(); }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    // Typed views of the samples; the type must match the depth (checked, throws std::logic_error).
    uint8_t* Samples8();
    uint16_t* Samples16();
    float* Samples32();
    const uint8_t* Samples8() const;
    const uint16_t* Samples16() const;
    const float* Samples32() const;

    size_t Index(int32_t x, int32_t y, int32_t plane) const {
        return (static_cast<size_t>(y) * width_ + x) * planes_ + plane;
    }
    uint8_t& At8(int32_t x, int32_t y, int32_t plane) { return Samples8()[Index(x, y, plane)]; }
    uint16_t& At16(int32_t x, int32_t y, int32_t plane) { return Samples16()[Index(x, y, plane)]; }
    float& At32(int32_t x, int32_t y, int32_t plane) { return Samples32()[Index(x, y, plane)]; }
    uint8_t At8(int32_t x, int32_t y, int32_t plane) const { return Samples8()[Index(x, y, plane)]; }
    uint16_t At16(int32_t x, int32_t y, int32_t plane) const { return Samples16()[Index(x, y, plane)]; }
    float At32(int32_t x, int32_t y, int32_t plane) const { return Samples32()[Index(x, y, plane)]; }

    // Sample as double whatever the depth (tests and converters).
    double Get(int32_t x, int32_t y, int32_t plane) const;
    // Integer depths truncate and limit the value to the type's range (NaN gives 0).
    void Set(int32_t x, int32_t y, int32_t plane, double value);

  private:
    void CheckDepth(int32_t depth) const;

    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t planes_ = 0;
    int32_t depth_ = 32;
    int32_t imageMode_ = 0;
    UninitializedBytes bytes_;
};

// The image mode of a document with that many colour planes (1 grayscale, 3 RGB, 4 CMYK) and that depth;
// -1 where the interface has no such mode (32-bit CMYK, other plane counts).
int32_t ModeForPlanes(int32_t colourPlanes, int32_t depth);

}  // namespace host_core
