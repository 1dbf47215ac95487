// A deterministic synthetic HDR scene for the benchmarks: a dark textured room with a window onto a sky with
// a sun disc, a lamp and textured ground, spanning about eight orders of magnitude of luminance.
#pragma once

#include <cstdint>
#include <vector>

// width x height interleaved RGB, linear light, 1.0 = white.
std::vector<float> MakeSyntheticScene(int32_t width, int32_t height);

// The same scene as a 16-bit document (0..32768), display-encoded with the exponent 1/2.2 after dividing by
// 4, so that most of the sky stays below white.
std::vector<uint16_t> MakeSyntheticScene16(const std::vector<float>& scene);
