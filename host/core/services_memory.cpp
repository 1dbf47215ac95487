// The handle and buffer suites: the module's memory, taken from the session's host memory.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "host/core/session_services.h"

namespace host_core {

// Handles.
HostHandle TM_CALLBACK Services::NewHandle(int32_t size) {
    try {
        HostSession* s = S();
        return s ? static_cast<HostHandle>(s->memory_.NewHandle(size)) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void TM_CALLBACK Services::DisposeHandle(HostHandle h) {
    try {
        HostSession* s = S();
        if (!s || !h) return;
        if (tRun) {
            if (h == tRun->handedIn_) tRun->handedIn_ = nullptr;
            if (h == tRun->written_) tRun->written_ = nullptr;
        }
        s->memory_.DisposeHandle(h);
    } catch (...) {
    }
}

int32_t TM_CALLBACK Services::GetHandleSize(HostHandle h) {
    HostSession* s = S();
    if (!s) return 0;
    const int64_t size = s->memory_.HandleSize(h);
    if (size < 0) {
        s->memory_.CountInvalidCall();
        return 0;
    }
    return ClampToInt32(size);
}

void* TM_CALLBACK Services::LockHandle(HostHandle h, HostBoolean) {
    HostSession* s = S();
    return s && h ? s->memory_.LockHandle(h) : nullptr;
}

void TM_CALLBACK Services::UnlockHandle(HostHandle h) {
    if (HostSession* s = S(); s && h) s->memory_.UnlockHandle(h);
}

// Handles keep their size: a request for another size fails as a host without memory would.
int16_t TM_CALLBACK Services::SetHandleSize(HostHandle h, int32_t newSize) {
    HostSession* s = S();
    if (!s) return kResultNilHandle;
    const int64_t size = s->memory_.HandleSize(h);
    if (size < 0) {
        s->memory_.CountInvalidCall();
        return kResultNilHandle;
    }
    return size == newSize ? int16_t{kResultOk} : int16_t{kResultOutOfMemory};
}

void TM_CALLBACK Services::RecoverSpace(int32_t) {}

// The host hands out no handles of the platform's own kind.
void TM_CALLBACK Services::DisposeRegularHandle(HostHandle) {
    Invalid();
}

// Buffers. A failed allocation leaves a null id; the module finds out when locking gives null, so a null
// id is not counted as an invalid call.
int16_t TM_CALLBACK Services::AllocateBuffer(int32_t size, HostBufferId* id) {
    try {
        HostSession* s = S();
        if (!id) {
            Invalid();
            return kResultBadParameters;
        }
        *id = nullptr;
        if (!s) return kResultBadParameters;
        if (size < 0) {
            s->memory_.CountInvalidCall();
            return kResultBadParameters;
        }
        *id = static_cast<HostBufferId>(s->memory_.AllocateBuffer(size));
        return *id ? kResultOk : kResultOutOfMemory;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

void* TM_CALLBACK Services::LockBuffer(HostBufferId id, HostBoolean) {
    HostSession* s = S();
    return s && id ? s->memory_.LockBuffer(id) : nullptr;
}

void TM_CALLBACK Services::UnlockBuffer(HostBufferId id) {
    if (HostSession* s = S(); s && id) s->memory_.UnlockBuffer(id);
}

void TM_CALLBACK Services::FreeBuffer(HostBufferId id) {
    try {
        if (HostSession* s = S(); s && id) s->memory_.FreeBuffer(id);
    } catch (...) {
    }
}

int32_t TM_CALLBACK Services::BufferSpace() {
    HostSession* s = S();
    return s ? ClampToInt32(s->memory_.AvailableBytes(kDefaultSpace)) : 0;
}

}  // namespace host_core
