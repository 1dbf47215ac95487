// The batch forms for SSE2, which every processor the builds target has.
#include "engine/vector_batch.h"

namespace vecmath {
extern const detail::BatchTable kSse2Batch = kThisSet;
}  // namespace vecmath
