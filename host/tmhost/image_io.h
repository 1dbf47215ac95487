// Image files of the Windows host: OpenEXR (uncompressed, RLE, ZIP, PIZ), Radiance .hdr and .pfm as 32-bit
// linear documents; 16-bit binary .ppm as 16-bit documents. Results are written as .exr, .hdr, .pfm
// (linear float), .ppm (16-bit) or .png (8-bit, display-encoded for 32-bit documents).
#pragma once

#include <string>

#include "host/document.h"

namespace tmhost {

// Reads an RGB document; false and *error on failure.
bool ReadImageFile(const std::string& path, Document& document, std::string* error);
// Writes the first three planes; the format follows the extension. Written to a temporary file beside the
// target and renamed, so that a failure leaves no partial file.
bool WriteImageFile(const std::string& path, const Document& document, std::string* error);

}  // namespace tmhost
