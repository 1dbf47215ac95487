// Parameter fields as descriptors hold them: the clips as fractions, the gamma as an exponent. The module's
// scripting and last-used store use these, and so does a host that turns settings into descriptors
// (tonemap), so that both read a value the same way.
#pragma once

#include <cstdint>

// A value without a finite conversion (NaN, a gamma at or below 0) yields false and leaves the field alone;
// other results saturate to int32.
bool ClipFromDescriptor(double value, int32_t& field);   // trunc(value x 20000)
bool GammaFromDescriptor(double value, int32_t& field);  // trunc((1 - ln value / ln 2) x 50)
double ClipToDescriptor(int32_t field);                  // field / 20000
double GammaToDescriptor(int32_t field);                 // 2^((50 - field) / 50)
