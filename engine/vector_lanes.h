// Double-precision log, exp and pow over several lanes, for the batch forms of vector_math.h. Plain double
// operations: the sets built without fused multiply-adds compute the same lane values, the AVX-512 one
// fuses them and stays within the same bounds. Everything here has internal linkage, so that each
// instruction set's file keeps its own copy.
#pragma once

#include <cstdint>

#include "engine/vector_math.h"

namespace vecmath {

// Eight lanes: the compiler splits each operation into two AVX2 or four SSE2 instructions that do not
// wait on each other, which hides the latency of the long polynomial chains.
constexpr int64_t kLanes = 8;
using VD = double __attribute__((vector_size(8 * kLanes)));
using VL = int64_t __attribute__((vector_size(8 * kLanes)));
using VF = float __attribute__((vector_size(4 * kLanes)));
using VI = int32_t __attribute__((vector_size(4 * kLanes)));
// Bit arithmetic on doubles is done unsigned, where it wraps (lanes a kernel does not take may overflow).
using VU = uint64_t __attribute__((vector_size(8 * kLanes)));

namespace detail {

static inline VD Splat(double v) {
    return VD{} + v;
}

static inline VL SplatL(int64_t v) {
    return VL{} + v;
}

static inline VU SplatU(uint64_t v) {
    return VU{} + v;
}

// Lanes of a where the mask is set, of b elsewhere, as bit operations.
static inline VD Select(VL mask, VD a, VD b) {
    return (VD)(((VL)a & mask) | ((VL)b & ~mask));
}

static inline VD Abs(VD x) {
    return (VD)((VL)x & SplatL(0x7FFFFFFFFFFFFFFF));
}

}  // namespace detail

// Lanes whose argument is a positive, normal, finite double: the only ones Log computes.
static inline VL LogDomain(VD x) {
    const VL ix = (VL)x;
    return (VL)(ix >= detail::SplatL(0x0010000000000000)) & (VL)(ix < detail::SplatL(0x7FF0000000000000));
}

// ln x for lanes in LogDomain: x = 2^k m with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(f / (2 + f)) for
// f = m - 1 by a minimax series in s^2 (error below one ulp), the k ln 2 term in two parts.
static inline VD Log(VD x) {
    using detail::Splat;
    using detail::SplatU;
    const VU ix = (VU)x;
    const VU tmp = ix - SplatU(0x3FE6A09E667F3BCD);
    // The exponent field of tmp as a signed 12-bit number (SSE2 has no arithmetic 64-bit shift).
    const VU k = ((tmp >> 52) ^ SplatU(2048)) - SplatU(2048);
    const VD m = (VD)(ix - (k << 52));
    // k as a double: k + 1.5 x 2^52 has k in its low bits.
    const VD kd = (VD)(k + SplatU(0x4338000000000000)) - Splat(0x1.8p52);

    const VD f = m - Splat(1.0);
    const VD s = f / (Splat(2.0) + f);
    const VD z = s * s;
    const VD w = z * z;
    const VD t1 = w * (Splat(3.999999999940941908e-01) +
                       w * (Splat(2.222219843214978396e-01) + w * Splat(1.531383769920937332e-01)));
    const VD t2 = z * (Splat(6.666666666666735130e-01) +
                       w * (Splat(2.857142874366239149e-01) +
                            w * (Splat(1.818357216161805012e-01) + w * Splat(1.479819860511658591e-01))));
    const VD r = t2 + t1;
    const VD hfsq = Splat(0.5) * f * f;
    return kd * Splat(6.93147180369123816490e-01) -
           ((hfsq - (s * (hfsq + r) + kd * Splat(1.90821492927058770002e-10))) - f);
}

// Lanes whose argument Exp computes: |t| < 700, so that 2^k stays a normal double.
static inline VL ExpDomain(VD t) {
    return (VL)(t < detail::Splat(700.0)) & (VL)(t > detail::Splat(-700.0));
}

// e^t for lanes in ExpDomain: t = k ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series to r^11
// (truncation below 2^-47), scaled by 2^k built in the exponent field.
static inline VD Exp(VD t) {
    using detail::Splat;
    using detail::SplatU;
    const VD shift = Splat(0x1.8p52);
    const VD shifted = t * Splat(1.44269504088896338700e+00) + shift;
    const VU k = (VU)shifted - SplatU(0x4338000000000000);
    const VD kd = shifted - shift;
    // ln 2's high part has 32 trailing zero bits: kd x hi is exact.
    const VD r = (t - kd * Splat(6.93147180369123816490e-01)) - kd * Splat(1.90821492927058770002e-10);
    // Estrin's scheme: pairs of terms, combined by r^2 and r^4 in few dependent steps.
    const VD r2 = r * r;
    const VD r4 = r2 * r2;
    const VD q0 = Splat(1.0) + r;
    const VD q1 = Splat(0.5) + r * Splat(1.0 / 6.0);
    const VD q2 = Splat(1.0 / 24.0) + r * Splat(1.0 / 120.0);
    const VD q3 = Splat(1.0 / 720.0) + r * Splat(1.0 / 5040.0);
    const VD q4 = Splat(1.0 / 40320.0) + r * Splat(1.0 / 362880.0);
    const VD q5 = Splat(1.0 / 3628800.0) + r * Splat(1.0 / 39916800.0);
    const VD s0 = q0 + r2 * q1;
    const VD s1 = q2 + r2 * q3;
    const VD s2 = q4 + r2 * q5;
    const VD p = s0 + r4 * (s1 + r4 * s2);
    const VU scaleBits = (k + SplatU(1023)) << 52;
    return p * (VD)scaleBits;
}

// x^y = e^(y ln x), for lanes where `valid` ends up set (x in LogDomain, y ln x in ExpDomain); `exponent`
// receives y ln x, which the error bound grows with.
static inline VD Pow(VD x, VD y, VL& valid, VD& exponent) {
    const VL logOk = LogDomain(x);
    exponent = y * Log(x);
    valid = logOk & ExpDomain(exponent);
    return Exp(exponent);
}

// Relative error bound of a Pow result whose exponent y ln x was `exponent`.
static inline VD PowBound(VD exponent) {
    return (detail::Abs(exponent) + 1.0) * kPowBoundPerUnit;
}

// The interval of a vector result v with relative error bound e, as [lo, hi] of the same sign as v.
static inline void Interval(VD v, VD e, VD& lo, VD& hi) {
    const VD spread = v * e;
    lo = v - spread;
    hi = v + spread;
}

// Lanes whose interval [lo, hi] rounds to one float, which `rounded` receives (lo's float otherwise).
static inline VI SameFloatMask(VD lo, VD hi, VF& rounded) {
    rounded = __builtin_convertvector(lo, VF);
    const VF upper = __builtin_convertvector(hi, VF);
    // A NaN is never taken: its bits could depend on the operand order of the library's own code.
    return ((VI)rounded == (VI)upper) & (VI)(rounded == rounded);
}

}  // namespace vecmath
