// What display files say about their colour: the primaries and white of an image, their common names, and
// a small ICC display profile (the primaries and a pure power curve) for the files tonemap writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace image_io {

// x, y of red, green, blue and white, in this order (the OpenEXR chromaticities attribute).
using Chromaticities = std::array<float, 8>;

Chromaticities Rec709Chromaticities();
bool SameChromaticities(const Chromaticities& a, const Chromaticities& b);
// "Rec.709/sRGB", "Rec.2020", "DCI-P3", "Display P3", "ACES AP0", "ACES AP1", "Adobe RGB (1998)", or the
// numbers: "red 0.6400 0.3300, green ..., white ...".
std::string ChromaticitiesName(const Chromaticities& c);

// An ICC version 2 display profile of an RGB encoding with these primaries and the curve v^gamma, with
// `description` as its name. Empty when the primaries give no usable matrix.
std::vector<uint8_t> DisplayProfile(const Chromaticities& c, double gamma, const std::string& description);

}  // namespace image_io
