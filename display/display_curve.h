// The display encoding of a sample as the hosts show documents: a fraction of white, clamped to 0..1 (a value
// that is not a number shows black), through the display exponent 1/2.2 when it is linear light, as an 8-bit
// value. Portable: the module's original view uses it as the hosts' windows do.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace display {

inline uint8_t DisplayByte(double fraction, bool linear) {
    double v = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    if (linear) v = std::pow(v, 1.0 / 2.2);
    return static_cast<uint8_t>(std::lround(v * 255.0));
}

}  // namespace display
