// The batch forms for AVX-512 with fused multiply-adds (this file alone is built with them, in 64-bit
// builds; called only when the processor has them). Each eight-lane operation is one instruction, and the
// compiler fuses the kernels' multiply-adds: lane values differ from the other sets' in the last bits,
// within the same error bounds, so the floats stored are still the library's.
#include "engine/vector_batch.h"

namespace vecmath {
extern const detail::BatchTable kAvx512Batch = kThisSet;
}  // namespace vecmath
