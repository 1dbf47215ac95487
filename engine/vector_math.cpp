// Chooses the batch forms of the widest instruction set the processor has, and the library's functions.
#include "engine/vector_math.h"

#include <cmath>
#include <initializer_list>

namespace vecmath {

extern const detail::BatchTable kSse2Batch;
extern const detail::BatchTable kAvx2Batch;
#ifdef TM_VECTOR_AVX512
extern const detail::BatchTable kAvx512Batch;
#endif

namespace {

// The batch table of a set the processor and this build have, else null.
const detail::BatchTable* TableOf(InstructionSet set) {
    // Fills in the processor data that __builtin_cpu_supports reads, in case this runs during
    // static initialization, before the runtime has done so itself.
    __builtin_cpu_init();
    switch (set) {
        case InstructionSet::kSse2:
            return &kSse2Batch;
        case InstructionSet::kAvx2:
            return __builtin_cpu_supports("avx2") ? &kAvx2Batch : nullptr;
        case InstructionSet::kAvx512:
#ifdef TM_VECTOR_AVX512
            // All four features are required, since code built for this set may use instructions
            // of each; one missing gives null and the set counts as absent.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma")
                       ? &kAvx512Batch
                       : nullptr;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

// Tries the sets from the widest down: with AVX2 but no avx512dq, the first lookup gives null and
// the second kAvx2Batch. SSE2 needs no test, so the result is never null and callers use it
// unchecked.
const detail::BatchTable* Widest() {
    for (const InstructionSet set : {InstructionSet::kAvx512, InstructionSet::kAvx2})
        if (const detail::BatchTable* table = TableOf(set)) return table;
    return &kSse2Batch;
}

// Hands out a reference to the one static pointer, so that Use can overwrite it. Detection runs
// once, at the first call.
const detail::BatchTable*& Chosen() {
    static const detail::BatchTable* table = Widest();
    return table;
}

}  // namespace

bool Use(InstructionSet set) {
    // A set that is missing leaves the earlier choice in force, so a false result changes nothing
    // for later batch calls.
    const detail::BatchTable* table = TableOf(set);
    if (table == nullptr) return false;
    Chosen() = table;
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
