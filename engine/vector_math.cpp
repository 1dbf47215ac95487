// Chooses the batch forms of the widest instruction set the processor has, and the library's functions.
#include "engine/vector_math.h"

#include <cmath>

namespace vecmath {

extern const detail::BatchTable kSse2Batch;
extern const detail::BatchTable kAvx2Batch;

namespace {

bool HasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const detail::BatchTable*& Chosen() {
    static const detail::BatchTable* table = HasAvx2() ? &kAvx2Batch : &kSse2Batch;
    return table;
}

}  // namespace

bool Use(InstructionSet set) {
    if (set == InstructionSet::kAvx2 && !HasAvx2()) return false;
    Chosen() = set == InstructionSet::kAvx2 ? &kAvx2Batch : &kSse2Batch;
    return true;
}

void PowTimesToFloat(int64_t n, const double* x, const double* y, const double* times, float* out) {
    Chosen()->powTimes(n, x, y, times, out);
}

void PowTimesToFloat(int64_t n, const double* x, double y, double times, float* out) {
    Chosen()->powTimesOne(n, x, y, times, out);
}

void LogToFloat(int64_t n, const double* x, float* out) {
    Chosen()->logToFloat(n, x, out);
}

void ExpToFloat(int64_t n, const double* x, float* out) {
    Chosen()->expToFloat(n, x, out);
}

void LogApprox(int64_t n, const double* x, double* out) {
    Chosen()->logApprox(n, x, out);
}

void PowApprox(int64_t n, const double* x, double y, double* out, double* bound) {
    Chosen()->powApprox(n, x, y, out, bound);
}

double LibraryPow(double x, double y) {
    return std::pow(x, y);
}

double LibraryLog(double x) {
    return std::log(x);
}

double LibraryExp(double x) {
    return std::exp(x);
}

}  // namespace vecmath
