// The batch forms for AVX2 (this file alone is built with it; called only when the processor has it).
#include "engine/vector_batch.h"

namespace vecmath {
extern const detail::BatchTable kAvx2Batch = kThisSet;
}  // namespace vecmath
