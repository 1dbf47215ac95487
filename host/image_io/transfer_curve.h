// How a display file's samples become linear light, for --depth 32 on 8- and 16-bit files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/core/document.h"

namespace image_io {

// The curve that encodes a display file's light: the one its ICC profile gives the red channel (rTRC), else
// the one its colour space name says ("sRGB", "Gamma2.2", "GammaCorrected1.8", "Linear"), else sRGB's, the
// encoding of display files that say nothing.
class TransferCurve {
  public:
    static TransferCurve Of(const std::vector<uint8_t>& iccProfile, const std::string& colourSpace);
    // Encoded 0..1 -> linear 0..1.
    double ToLinear(double encoded) const;
    // For messages: "sRGB", "gamma 2.2", "linear", "the ICC profile's curve".
    const std::string& name() const { return name_; }

  private:
    enum class Kind { kSrgb, kPower, kParametric, kTable };
    Kind kind_ = Kind::kSrgb;
    double params_[7] = {1, 1, 0, 0, 0, 0, 0};  // ICC parametric curve: g, a, b, c, d, e, f
    std::vector<double> table_;
    std::string name_ = "sRGB";
};

// The colour planes (the first three) of a 32-bit document that holds an integer file's samples (k / 255
// or k / 65535) decoded to linear light; further planes are left as they are.
void DecodeColourToLinear(host_core::Document& doc, const TransferCurve& curve);

}  // namespace image_io
