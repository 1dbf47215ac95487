// A GIMP drawable as a document of the host and back. Float, half, 32-bit integer and double images are
// read as linear float (32-bit documents); 16-bit images as their stored samples (0..65535 of the file,
// scaled to the host's 0..32768 and back as tonemap does); 8-bit images as 8-bit documents, which the
// module refuses. The samples keep the image's colour space; alpha is an extra plane the module leaves
// alone, and the plug-in writes back the colour only, so alpha stays as it was.
#pragma once

#include <gegl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/core/document.h"

namespace gimp {

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// How a drawable is read and written.
struct PictureFormat {
    int depth = 32;  // the document's: 8, 16 or 32
    bool alpha = false;
    const Babl* format = nullptr;  // the samples as read and written (the image's colour space)
    int channels() const { return alpha ? 4 : 3; }
};
// `depth` 8 or 16 reads the stored samples (`linear`: the image's integers are linear light), 32 linear
// float; `drawableFormat` is the drawable's own format, for its colour space.
PictureFormat FormatFor(int depth, bool linear, bool alpha, const Babl* drawableFormat);

// The samples of `area` as read from the drawable, interleaved in PictureFormat's layout.
struct Samples {
    PictureFormat format;
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;
};

// `width` x `height` samples of the area: smaller than the area, the area reduced by GEGL.
Samples ReadSamples(GeglBuffer* buffer, const Area& area, const PictureFormat& format, int width, int height);
// The document the module is offered: the samples' colour and alpha.
host_core::Document DocumentOf(const Samples& samples);
// The document's colour into the samples (alpha untouched).
void TakeColour(const host_core::Document& document, Samples& samples);
// Writes the samples into `buffer` at `area` (samples of the area's size).
void WriteSamples(GeglBuffer* buffer, const Area& area, const Samples& samples);
// The samples as 8-bit display values for a preview (R'G'B' or R'G'B'A as the samples have alpha).
std::vector<unsigned char> DisplayBytes(const Samples& samples);

}  // namespace gimp
