/*
 * Wraps the host's record and callbacks so that the rest of the code need not test each callback
 * pointer. The globals are the shared state: they start out null and are read anew on each call,
 * so an absent table or callback leads to a null, a default value, an error code or no action.
 * Rectangles pass through one format, Rect32, whichever one the host uses.
 */
#include "plugin/host_services.h"

#include <algorithm>
#include <limits>

#include "interface/layout_table.h"

FilterRecord* gFilterRecord = nullptr;
AboutRecord* gAboutRecord = nullptr;
intptr_t* gDataSlot = nullptr;
int16_t* gResult = nullptr;
BasicSuite* gBasicSuite = nullptr;
ToneMappingParameters* gParameters = nullptr;
FilterState* gState = nullptr;

void SetResult(int16_t code) {
    // kResultOk is ignored so that a later success cannot hide a failure. A later failure does
    // replace an earlier one, and ClearResult is the way to reset the slot.
    if (gResult != nullptr && code != kResultOk) *gResult = code;
}
int16_t CurrentResult() {
    return gResult != nullptr ? *gResult : int16_t{kResultOk};
}
void ClearResult() {
    if (gResult != nullptr) *gResult = kResultOk;
}

namespace {

bool Uses32BitCoordinates() {
    // Dereferences gFilterRecord, so callers test it first.
    return gFilterRecord->bigDocumentData != nullptr &&
           gFilterRecord->bigDocumentData->PluginUsing32BitCoordinates;
}

Rect16 Narrow(const Rect32& r) {
    // Each edge must lie between -32768 and 32767, as the cast does not limit it.
    return Rect16{static_cast<int16_t>(r.top), static_cast<int16_t>(r.left), static_cast<int16_t>(r.bottom),
                  static_cast<int16_t>(r.right)};
}

// The member pointers say which rectangle is meant, which lets input, output and mask share this
// choice. One of the two forms is written, the same one that ReadFilterBounds reads.
void WriteBounds(const Rect32& bounds, Rect32 BigDocumentRecord::*wide, Rect16 FilterRecord::*narrow) {
    if (gFilterRecord == nullptr) return;
    if (Uses32BitCoordinates())
        gFilterRecord->bigDocumentData->*wide = bounds;
    else
        gFilterRecord->*narrow = Narrow(bounds);
}

HandleProcs* Handles() {
    return gFilterRecord != nullptr ? gFilterRecord->handleProcs : nullptr;
}
BufferProcs* Buffers() {
    return gFilterRecord != nullptr ? gFilterRecord->bufferProcs : nullptr;
}
ReadDescriptorProcs* ReadProcs() {
    DescriptorParameters* d = ScriptingParameters();
    return d != nullptr ? d->readDescriptorProcs : nullptr;
}
WriteDescriptorProcs* WriteProcs() {
    DescriptorParameters* d = ScriptingParameters();
    return d != nullptr ? d->writeDescriptorProcs : nullptr;
}

}  // namespace

Rect32 ReadFilterBounds() {
    // Without a record the bounds are empty, which SelectPreviewSize refuses as a width of 0.
    if (gFilterRecord == nullptr) return Rect32{0, 0, 0, 0};
    if (Uses32BitCoordinates()) return gFilterRecord->bigDocumentData->filterRect32;
    const Rect16& r = gFilterRecord->filterRect;
    return Rect32{r.top, r.left, r.bottom, r.right};
}
void WriteInputBounds(const Rect32& b) {
    WriteBounds(b, &BigDocumentRecord::inRect32, &FilterRecord::inRect);
}
void WriteOutputBounds(const Rect32& b) {
    WriteBounds(b, &BigDocumentRecord::outRect32, &FilterRecord::outRect);
}
void WriteMaskBounds(const Rect32& b) {
    WriteBounds(b, &BigDocumentRecord::maskRect32, &FilterRecord::maskRect);
}

int32_t PlaneCountForMode(int32_t mode, int32_t fallback) {
    // Modes 7 and 14 have no count of their own and get the caller's fallback, as do modes outside
    // 0 to 17. Mode 4 gives 4 planes.
    constexpr int32_t kFallback = -1;
    constexpr int32_t kPlanes[18] = {1, 1, 3, 3, 4, 3, 3, kFallback, 1, 3, 1, 3, 3, 4, kFallback, 1, 3, 1};
    if (mode < 0 || mode >= 18 || kPlanes[mode] == kFallback) return fallback;
    return kPlanes[mode];
}

int16_t AdvanceState() {
    // A missing callback is an error here, since the runs get their pixels through it, while those
    // for progress and cancel are optional.
    if (gFilterRecord == nullptr || gFilterRecord->advanceState == nullptr) return kResultBadParameters;
    return gFilterRecord->advanceState();
}
void ReportProgress(int32_t done, int32_t total) {
    if (gFilterRecord != nullptr && gFilterRecord->progressProc != nullptr)
        gFilterRecord->progressProc(done, total);
}
bool UserCancelled() {
    return gFilterRecord != nullptr && gFilterRecord->abortProc != nullptr && gFilterRecord->abortProc() != 0;
}

HostHandle NewHandle(int32_t size) {
    HandleProcs* h = Handles();
    return h != nullptr && h->newProc != nullptr ? h->newProc(size) : nullptr;
}
void* LockHandle(HostHandle handle) {
    HandleProcs* h = Handles();
    return h != nullptr && h->lockProc != nullptr && handle != nullptr ? h->lockProc(handle, 1) : nullptr;
}
void UnlockHandle(HostHandle handle) {
    HandleProcs* h = Handles();
    if (h != nullptr && h->unlockProc != nullptr && handle != nullptr) h->unlockProc(handle);
}
void DisposeHandle(HostHandle handle) {
    HandleProcs* h = Handles();
    if (h != nullptr && h->disposeProc != nullptr && handle != nullptr) h->disposeProc(handle);
}

void* AllocateHostBuffer(int64_t size, HostBufferId& id) {
    // The id stays null on each failing path, so passing it to ReleaseHostBuffer afterwards does
    // nothing.
    id = nullptr;
    BufferProcs* b = Buffers();
    if (b == nullptr || b->allocateProc == nullptr || b->lockProc == nullptr) return nullptr;
    // The host takes the size in 32 bits, and a larger one would be cut by the cast below.
    if (size <= 0 || size > std::numeric_limits<int32_t>::max()) return nullptr;
    HostBufferId newId = nullptr;
    if (b->allocateProc(static_cast<int32_t>(size), &newId) != kResultOk || newId == nullptr) return nullptr;
    void* pointer = b->lockProc(newId, 1);
    if (pointer == nullptr) {
        // A buffer that cannot be locked is given back at once, because its id is not passed on to
        // the caller.
        if (b->freeProc != nullptr) b->freeProc(newId);
        return nullptr;
    }
    id = newId;
    return pointer;
}

void ReleaseHostBuffer(HostBufferId& id, void* /*pointer*/) {
    // Lets a release be repeated without effect, since the id is set to null below. Unlocking
    // comes before freeing, as the buffer has been locked since its allocation. The caller's
    // pointer is left as it is.
    if (id == nullptr) return;
    BufferProcs* b = Buffers();
    if (b != nullptr) {
        if (b->unlockProc != nullptr) b->unlockProc(id);
        if (b->freeProc != nullptr) b->freeProc(id);
    }
    id = nullptr;
}

SuiteError AcquireSuite(const char* name, int32_t version, const void** suite) {
    *suite = nullptr;
    if (gBasicSuite == nullptr || gBasicSuite->AcquireSuite == nullptr) return kResultSuitesUnavailable;
    const SuiteError error = gBasicSuite->AcquireSuite(name, version, suite);
    // A success without a suite is turned into an error, so kResultOk from here means a non-null
    // pointer.
    if (error == kResultOk && *suite == nullptr) return kResultSuitesUnavailable;
    return error;
}
void ReleaseSuite(const char* name, int32_t version) {
    if (gBasicSuite != nullptr && gBasicSuite->ReleaseSuite != nullptr)
        gBasicSuite->ReleaseSuite(name, version);
}

DescriptorParameters* ScriptingParameters() {
    return gFilterRecord != nullptr ? gFilterRecord->descriptorParameters : nullptr;
}
// Says whether the table is there, not whether each callback in it is set; the functions below
// test those one by one.
bool HasReadDescriptorProcs() {
    return ReadProcs() != nullptr;
}
bool HasWriteDescriptorProcs() {
    return WriteProcs() != nullptr;
}

ReadDescriptorToken OpenReadDescriptor(HostHandle descriptor, const DescriptorKey* keys) {
    ReadDescriptorProcs* r = ReadProcs();
    return r != nullptr && r->openReadDescriptorProc != nullptr ? r->openReadDescriptorProc(descriptor, keys)
                                                                : nullptr;
}
int16_t CloseReadDescriptor(ReadDescriptorToken token) {
    ReadDescriptorProcs* r = ReadProcs();
    // A missing close callback is no error when reading, unlike in CloseWriteDescriptor, where the
    // finished descriptor would be lacking.
    return r != nullptr && r->closeReadDescriptorProc != nullptr ? r->closeReadDescriptorProc(token)
                                                                 : int16_t{kResultOk};
}
bool GetNextKey(ReadDescriptorToken token, DescriptorKey& key) {
    ReadDescriptorProcs* r = ReadProcs();
    if (r == nullptr || r->getKeyProc == nullptr) return false;
    // The callback needs somewhere to put type and flags, but callers get the key alone. False
    // ends a loop over the keys, also when there is no callback.
    DescriptorType type = 0;
    int32_t flags = 0;
    return r->getKeyProc(token, &key, &type, &flags) != 0;
}
int16_t GetDescriptorInteger(ReadDescriptorToken token, int32_t& value) {
    ReadDescriptorProcs* r = ReadProcs();
    return r != nullptr && r->getIntegerProc != nullptr ? r->getIntegerProc(token, &value)
                                                        : int16_t{kResultReadError};
}
int16_t GetDescriptorFloat(ReadDescriptorToken token, double& value) {
    ReadDescriptorProcs* r = ReadProcs();
    return r != nullptr && r->getFloatProc != nullptr ? r->getFloatProc(token, &value)
                                                      : int16_t{kResultReadError};
}
WriteDescriptorToken OpenWriteDescriptor() {
    WriteDescriptorProcs* w = WriteProcs();
    return w != nullptr && w->openWriteDescriptorProc != nullptr ? w->openWriteDescriptorProc() : nullptr;
}
int16_t CloseWriteDescriptor(WriteDescriptorToken token, HostHandle& descriptor) {
    // Set first so that the caller gets null, not an old handle, when there is no callback.
    descriptor = nullptr;
    WriteDescriptorProcs* w = WriteProcs();
    return w != nullptr && w->closeWriteDescriptorProc != nullptr
               ? w->closeWriteDescriptorProc(token, &descriptor)
               : int16_t{kResultMissingParameter};
}
int16_t PutDescriptorInteger(WriteDescriptorToken token, DescriptorKey key, int32_t value) {
    WriteDescriptorProcs* w = WriteProcs();
    return w != nullptr && w->putIntegerProc != nullptr ? w->putIntegerProc(token, key, value)
                                                        : int16_t{kResultMissingParameter};
}
int16_t PutDescriptorFloat(WriteDescriptorToken token, DescriptorKey key, double value) {
    WriteDescriptorProcs* w = WriteProcs();
    // This callback takes a pointer, here to the function's own copy, which lasts until the call
    // returns.
    return w != nullptr && w->putFloatProc != nullptr ? w->putFloatProc(token, key, &value)
                                                      : int16_t{kResultMissingParameter};
}
