// Image files of engine_probe: reading a document the way the host offers it to the module, writing results.
#pragma once

#include <cstdint>
#include <string>

#include "tools/engine_probe/probe_chain.h"

enum class DepthChoice { kAuto, kForce16, kForceFloat };

// Float files (EXR, HDR, float TIFF) become 32-bit documents of their first three channels; 16-bit files
// 16-bit documents with 0..65535 rescaled to 0..32768 (rounded). False with a message in `error`.
bool ReadDocument(const std::string& path, DepthChoice depth, ProbeDocument& doc, std::string& error);

// Writes channels x width x height interleaved samples; the type follows the file name's extension.
bool WriteFloatImage(const std::string& path, int32_t width, int32_t height, int32_t channels,
                     const float* data, std::string& error);
bool Write16BitImage(const std::string& path, int32_t width, int32_t height, int32_t channels,
                     const uint16_t* data, std::string& error);
bool Write8BitImage(const std::string& path, int32_t width, int32_t height, int32_t channels,
                    const uint8_t* data, std::string& error);

// The host's 16-bit range and the file's: 0..32768 <-> 0..65535, rounded to nearest.
inline uint16_t FileTo16BitDocument(uint16_t v) {
    return static_cast<uint16_t>((v * 32768u + 32767u) / 65535u);
}
inline uint16_t DocumentToFile16(uint16_t v) {
    const uint32_t c = v > 32768 ? 32768u : v;
    return static_cast<uint16_t>((c * 65535u + 16384u) / 32768u);
}
