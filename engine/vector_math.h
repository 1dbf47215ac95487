// Double-precision log, exp and pow over many values at once, with float results exactly the C library's.
// The vector forms are within a few ulps of the true value; a float is taken from one only when the whole
// interval its error bound (which includes the library's own, at most one ulp) allows rounds to that one
// float. Every other value, and every special argument, is handed to the library itself. Each call runs
// the widest instruction set the processor has; every set gives the same floats.
#pragma once

#include <cstdint>

namespace vecmath {

// Relative error bounds of the vector forms. They hold the vector form's error (below 2^-52 for log, 2^-47
// for exp and (|t| + 1) 2^-47 for pow with t = y ln x; the tests measure them) plus the library's, with a
// margin of 16 or more; a value falls back to the library with a chance of about bound x 2^25.
constexpr double kLogExpBound = 0x1p-42;
constexpr double kPowBoundPerUnit = 0x1p-42;

// out[i] = float(pow(x[i], y[i]) * times[i]) as the C library gives it.
void PowTimesToFloat(int64_t n, const double* x, const double* y, const double* times, float* out);

// out[i] = float(pow(x[i], y) * times) for one exponent and one factor.
void PowTimesToFloat(int64_t n, const double* x, double y, double times, float* out);

// out[i] = float(log(x[i])) and float(exp(x[i])) as the C library gives them.
void LogToFloat(int64_t n, const double* x, float* out);
void ExpToFloat(int64_t n, const double* x, float* out);

// The vector forms themselves, for callers that round later: out[i] is within the relative error bound of
// log(x[i]) (kLogExpBound) or pow(x[i], y) (bound[i]), and NaN where the vector form does not apply.
void LogApprox(int64_t n, const double* x, double* out);
void PowApprox(int64_t n, const double* x, double y, double* out, double* bound);

// The instruction sets, widest last. SSE2 and AVX2 compute the same lane values; AVX-512 (with fused
// multiply-adds, in 64-bit builds) computes its own within the same bounds. Use restricts later calls to
// one (for tests and benchmarks); false when the processor or the build lacks it.
enum class InstructionSet { kSse2, kAvx2, kAvx512 };
bool Use(InstructionSet set);

// The library's own functions, called for the values the vector forms leave.
double LibraryPow(double x, double y);
double LibraryLog(double x);
double LibraryExp(double x);

namespace detail {

// The batch functions of one instruction set (vector_batch.h), one table per set.
struct BatchTable {
    void (*powTimes)(int64_t, const double*, const double*, const double*, float*);
    void (*powTimesOne)(int64_t, const double*, double, double, float*);
    void (*logToFloat)(int64_t, const double*, float*);
    void (*expToFloat)(int64_t, const double*, float*);
    void (*logApprox)(int64_t, const double*, double*);
    void (*powApprox)(int64_t, const double*, double, double*, double*);
};

}  // namespace detail

}  // namespace vecmath
