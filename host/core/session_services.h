// What the host core's callbacks share, inside the host core only: the objects behind the module's tokens,
// the session and run the callbacks serve, and the callbacks themselves. Services declares them all, by
// suite; each suite's file defines its own (services_run.cpp, services_memory.cpp,
// services_descriptors.cpp, services_suites.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "host/core/host_session.h"

namespace host_core {

// Objects behind the module's tokens.

struct HostSession::ReadToken {
    Descriptor descriptor;
    std::vector<DescriptorKey> expected;  // the module's key list as it was at open
    DescriptorKey* list = nullptr;  // the module's own list (as long as `expected`), marked as delivered
    size_t next = 0;
    const Descriptor::Entry* current = nullptr;
    int16_t firstError = kResultOk;
};

struct HostSession::WriteToken {
    Descriptor descriptor;
};

// The session and run of the entry-point call in progress on this thread (null outside one).
extern thread_local HostSession* tSession;
extern thread_local FilterRun* tRun;

// Makes a session (and a run) the target of the callbacks for the duration of one entry-point call.
class ActiveScope {
  public:
    ActiveScope(HostSession* session, FilterRun* run) : session_(tSession), run_(tRun) {
        tSession = session;
        tRun = run;
    }
    ~ActiveScope() {
        tSession = session_;
        tRun = run_;
    }

  private:
    HostSession* session_;
    FilterRun* run_;
};

constexpr int64_t kDefaultSpace = int64_t{1} << 30;
constexpr size_t kMaxKeyList = 4096;            // a key list without its terminating 0 is cut off here
constexpr unsigned char kPaddingMarker = 0xA5;  // fills the bytes a padding host leaves between rows

inline int32_t ClampToInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}
inline int16_t ClampToInt16(int64_t v) {
    return static_cast<int16_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}
inline Rect16 ToRect16(const Rect32& r) {
    return {ClampToInt16(r.top), ClampToInt16(r.left), ClampToInt16(r.bottom), ClampToInt16(r.right)};
}
inline Rect32 ToRect32(const Rect16& r) {
    return {r.top, r.left, r.bottom, r.right};
}
inline bool IsEmpty(const Rect32& r) {
    return r.bottom <= r.top || r.right <= r.left;
}

// The callbacks. Each finds the running session (and run) through the thread-local pointers, checks what the
// module hands it, and never lets an exception out.
struct Services {
    static HostSession* S() { return tSession; }
    static void Invalid() {
        if (tSession) ++tSession->stats_.invalidCalls;
    }
    static void BeyondCount() {
        if (tSession) ++tSession->stats_.beyondCountCalls;
    }
    // Tiles, progress, cancellation, display.
    static int16_t TM_CALLBACK AdvanceState();
    static void TM_CALLBACK Progress(int32_t done, int32_t total);
    static HostBoolean TM_CALLBACK Abort();
    static int16_t TM_CALLBACK DisplayPixels(const PSPixelMap* source, const Rect32* srcRect, int32_t dstRow,
                                             int32_t dstCol, void* platformContext);
    // Handles.
    static HostHandle TM_CALLBACK NewHandle(int32_t size);
    static void TM_CALLBACK DisposeHandle(HostHandle h);
    static int32_t TM_CALLBACK GetHandleSize(HostHandle h);
    static void* TM_CALLBACK LockHandle(HostHandle h, HostBoolean);
    static void TM_CALLBACK UnlockHandle(HostHandle h);
    // Handles keep their size: a request for another size fails as a host without memory would.
    static int16_t TM_CALLBACK SetHandleSize(HostHandle h, int32_t newSize);
    static void TM_CALLBACK RecoverSpace(int32_t);
    // The host hands out no handles of the platform's own kind.
    static void TM_CALLBACK DisposeRegularHandle(HostHandle);
    // Buffers. A failed allocation leaves a null id; the module finds out when locking gives null, so a null
    // id is not counted as an invalid call.
    static int16_t TM_CALLBACK AllocateBuffer(int32_t size, HostBufferId* id);
    static void* TM_CALLBACK LockBuffer(HostBufferId id, HostBoolean);
    static void TM_CALLBACK UnlockBuffer(HostBufferId id);
    static void TM_CALLBACK FreeBuffer(HostBufferId id);
    static int32_t TM_CALLBACK BufferSpace();
    // Read descriptor procs.
    static ReadDescriptorToken TM_CALLBACK OpenRead(HostHandle h, DescriptorKey* keys);
    static HostSession::ReadToken* FindRead(ReadDescriptorToken t);
    static HostBoolean TM_CALLBACK GetKey(ReadDescriptorToken t, DescriptorKey* key, DescriptorType* type,
                                          int32_t* flags);
    template <class T>
    static int16_t GetValue(ReadDescriptorToken t, T* value);
    static int16_t TM_CALLBACK GetInteger(ReadDescriptorToken t, int32_t* value);
    static int16_t TM_CALLBACK GetFloat(ReadDescriptorToken t, double* value);
    static int16_t TM_CALLBACK CloseRead(ReadDescriptorToken t);
    // Write descriptor procs.
    static WriteDescriptorToken TM_CALLBACK OpenWrite();
    static HostSession::WriteToken* FindWrite(WriteDescriptorToken t);
    static int16_t TM_CALLBACK PutInteger(WriteDescriptorToken t, DescriptorKey key, int32_t value);
    static int16_t TM_CALLBACK PutFloat(WriteDescriptorToken t, DescriptorKey key, const double* value);
    static int16_t TM_CALLBACK CloseWrite(WriteDescriptorToken t, HostHandle* out);
    // The basic suite and the suites it serves.
    static const DescriptorRegistrySuite kRegistrySuite;
    static const ActionDescriptorSuite kActionSuite;
    static ActionDescriptorSuite MakeActionSuite();
    static int32_t TM_CALLBACK IsEqual(const char* a, const char* b);
    static SuiteError TM_CALLBACK AllocateBlock(size_t size, void** block);
    static SuiteError TM_CALLBACK FreeBlock(void* block);
    static SuiteError TM_CALLBACK ReallocateBlock(void* block, size_t size, void** newBlock);
    static SuiteError TM_CALLBACK Undefined();
    static SuiteError TM_CALLBACK AcquireSuite(const char* name, int32_t version, const void** suite);
    static SuiteError TM_CALLBACK ReleaseSuite(const char* name, int32_t version);
    static Descriptor* FindAction(ActionDescriptor d);
    static ActionDescriptor NewAction(HostSession* s, Descriptor value);
    static SuiteError TM_CALLBACK RegistryRegister(const char* key, ActionDescriptor d,
                                                   HostBoolean persistent);
    static SuiteError TM_CALLBACK RegistryErase(const char* key);
    static SuiteError TM_CALLBACK RegistryGet(const char* key, ActionDescriptor* out);
    static SuiteError TM_CALLBACK ActionMake(ActionDescriptor* out);
    static SuiteError TM_CALLBACK ActionFree(ActionDescriptor d);
    static SuiteError TM_CALLBACK ActionHasKey(ActionDescriptor d, DescriptorKey key, HostBoolean* has);
    static SuiteError TM_CALLBACK ActionPutInteger(ActionDescriptor d, DescriptorKey key, int32_t value);
    static SuiteError TM_CALLBACK ActionPutFloat(ActionDescriptor d, DescriptorKey key, double value);
    template <class T>
    static SuiteError ActionGet(ActionDescriptor d, DescriptorKey key, T* value);
    static SuiteError TM_CALLBACK ActionGetInteger(ActionDescriptor d, DescriptorKey key, int32_t* value);
    static SuiteError TM_CALLBACK ActionGetFloat(ActionDescriptor d, DescriptorKey key, double* value);
};

}  // namespace host_core
