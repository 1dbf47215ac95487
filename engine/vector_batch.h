// The batch forms of vector_math.h over the lane kernels, built once per instruction set: each file
// that includes this defines its own table of them (internal linkage, so the copies never mix).
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/vector_lanes.h"

namespace vecmath {

namespace {

// Lanes past n take `fill`, a value every kernel accepts.
VD Load(const double* p, int64_t lanes, double fill) {
    VD v = detail::Splat(fill);
    // Only a full batch may be copied whole; for a shorter tail that would read past the end of p.
    if (lanes == kLanes) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (int64_t i = 0; i < lanes; ++i) v[i] = p[i];
    }
    return v;
}

// Relies on comparison masks, whose lanes are all ones or all zeros: the AND over the 64-bit words
// stays all ones only if no lane failed.
bool AllSet(VI mask) {
    uint64_t words[sizeof mask / 8];
    std::memcpy(words, &mask, sizeof mask);
    uint64_t all = ~uint64_t{0};
    for (const uint64_t w : words) all &= w;
    return all == ~uint64_t{0};
}

// For n = 19 the batches at 0 and 8 get eight lanes and the one at 16 gets three.
int64_t LanesFrom(int64_t base, int64_t n) {
    return n - base < kLanes ? n - base : kLanes;
}

// Stores the lanes of `rounded` that `ok` accepts and computes the others with `exact`.
template <typename Exact>
void StoreOrFallBack(VF rounded, VI ok, int64_t base, int64_t lanes, float* out, Exact exact) {
    // A short tail takes the loop even when all its lanes pass, since copying the whole vector
    // would write beyond out[n - 1].
    if (lanes == kLanes && AllSet(ok)) {
        std::memcpy(out + base, &rounded, sizeof rounded);
        return;
    }
    // The padding lanes of a tail are never looked at here, and exact receives the index into the
    // whole array, not the lane number.
    for (int64_t i = 0; i < lanes; ++i) out[base + i] = ok[i] ? rounded[i] : exact(base + i);
}

// y and times are arrays, or one value for every lane when `perLane` is false.
template <bool perLane>
void PowTimes(int64_t n, const double* x, const double* y, const double* times, float* out) {
    for (int64_t base = 0; base < n; base += kLanes) {
        const int64_t lanes = LanesFrom(base, n);
        const VD yv = perLane ? Load(y + base, lanes, 0.0) : detail::Splat(*y);
        const VD tv = perLane ? Load(times + base, lanes, 0.0) : detail::Splat(*times);
        VL valid;
        VD exponent;
        // The factor goes in before the rounding test, so the product is rounded to float once, as
        // in the fallback. Rounding the power first and multiplying afterwards could end on a
        // neighbouring float.
        const VD p = Pow(Load(x + base, lanes, 1.0), yv, valid, exponent) * tv;
        VD lo, hi;
        Interval(p, PowBound(exponent), lo, hi);
        VF rounded;
        // A 64-bit mask lane of -1 converts to a 32-bit -1, so both masks can be combined bit by
        // bit.
        const VI ok = SameFloatMask(lo, hi, rounded) & __builtin_convertvector(valid, VI);
        StoreOrFallBack(rounded, ok, base, lanes, out, [&](int64_t i) {
            // With perLane false, y and times point at a single value, so only index 0 may be
            // read.
            const int64_t k = perLane ? i : 0;
            return static_cast<float>(LibraryPow(x[i], y[k]) * times[k]);
        });
    }
}

void PowTimesArrays(int64_t n, const double* x, const double* y, const double* times, float* out) {
    PowTimes<true>(n, x, y, times, out);
}

void PowTimesOne(int64_t n, const double* x, double y, double times, float* out) {
    PowTimes<false>(n, x, &y, &times, out);
}

void LogToFloatBatch(int64_t n, const double* x, float* out) {
    const VD bound = detail::Splat(kLogExpBound);
    for (int64_t base = 0; base < n; base += kLanes) {
        const int64_t lanes = LanesFrom(base, n);
        const VD v = Load(x + base, lanes, 1.0);
        const VD l = Log(v);
        const VD spread = detail::Abs(l) * bound;
        VF rounded;
        // The domain mask is needed because Log gives plausible numbers outside its domain: for x
        // = 0 it yields about -709.1, which would pass the rounding test. Such lanes go to the
        // library instead.
        const VI ok =
            SameFloatMask(l - spread, l + spread, rounded) & __builtin_convertvector(LogDomain(v), VI);
        StoreOrFallBack(rounded, ok, base, lanes, out,
                        [x](int64_t i) { return static_cast<float>(LibraryLog(x[i])); });
    }
}

void ExpToFloatBatch(int64_t n, const double* x, float* out) {
    const VD bound = detail::Splat(kLogExpBound);
    for (int64_t base = 0; base < n; base += kLanes) {
        const int64_t lanes = LanesFrom(base, n);
        const VD t = Load(x + base, lanes, 0.0);
        VD lo, hi;
        Interval(Exp(t), bound, lo, hi);
        VF rounded;
        // The relative bound is the same for each lane here, unlike in PowTimes, where it grows
        // with the exponent. A NaN or an argument of 700 or more in magnitude fails ExpDomain and
        // is left to the library.
        const VI ok = SameFloatMask(lo, hi, rounded) & __builtin_convertvector(ExpDomain(t), VI);
        StoreOrFallBack(rounded, ok, base, lanes, out,
                        [x](int64_t i) { return static_cast<float>(LibraryExp(x[i])); });
    }
}

// There is no library fallback here: a lane outside LogDomain comes out as NaN, which the caller
// has to look for.
void LogApproxBatch(int64_t n, const double* x, double* out) {
    const VD nan = detail::Splat(__builtin_nan(""));
    for (int64_t base = 0; base < n; base += kLanes) {
        const int64_t lanes = LanesFrom(base, n);
        const VD v = Load(x + base, lanes, 1.0);
        const VD l = detail::Select(LogDomain(v), Log(v), nan);
        for (int64_t i = 0; i < lanes; ++i) out[base + i] = l[i];
    }
}

void PowApproxBatch(int64_t n, const double* x, double y, double* out, double* bound) {
    const VD nan = detail::Splat(__builtin_nan(""));
    for (int64_t base = 0; base < n; base += kLanes) {
        const int64_t lanes = LanesFrom(base, n);
        VL valid;
        VD exponent;
        const VD p = Pow(Load(x + base, lanes, 1.0), detail::Splat(y), valid, exponent);
        const VD kept = detail::Select(valid, p, nan);
        // The bound is relative and differs per lane: x = 100 with y = 0.5 has the exponent 2.303,
        // so its bound is 3.303 times kPowBoundPerUnit. It is also written for lanes whose result
        // is NaN, where it means nothing, so test the result first.
        const VD e = PowBound(exponent);
        for (int64_t i = 0; i < lanes; ++i) {
            out[base + i] = kept[i];
            bound[base + i] = e[i];
        }
    }
}

// The entries are matched by position. LogToFloatBatch and ExpToFloatBatch have the same
// signature, so swapping them would still compile and silently exchange the two functions.
constexpr detail::BatchTable kThisSet{PowTimesArrays,  PowTimesOne,    LogToFloatBatch,
                                      ExpToFloatBatch, LogApproxBatch, PowApproxBatch};

}  // namespace

}  // namespace vecmath
