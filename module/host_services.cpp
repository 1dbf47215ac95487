#include "module/host_services.h"

#include <algorithm>
#include <limits>

#include "interface/layout_table.h"

namespace {

Rect16 Narrow(const Rect32& r) {
    return Rect16{static_cast<int16_t>(r.top), static_cast<int16_t>(r.left), static_cast<int16_t>(r.bottom),
                  static_cast<int16_t>(r.right)};
}

}  // namespace

void HostServices::SetResult(int16_t code) {
    if (result_ != nullptr && code != kResultOk) *result_ = code;
}
int16_t HostServices::CurrentResult() const {
    return result_ != nullptr ? *result_ : int16_t{kResultOk};
}
void HostServices::ClearResult() {
    if (result_ != nullptr) *result_ = kResultOk;
}

bool HostServices::Uses32BitCoordinates() const {
    return record_->bigDocumentData != nullptr && record_->bigDocumentData->PluginUsing32BitCoordinates;
}

void HostServices::WriteBounds(const Rect32& bounds, Rect32 BigDocumentRecord::*wide,
                               Rect16 FilterRecord::*narrow) {
    if (record_ == nullptr) return;
    if (Uses32BitCoordinates())
        record_->bigDocumentData->*wide = bounds;
    else
        record_->*narrow = Narrow(bounds);
}

HandleProcs* HostServices::Handles() const {
    return record_ != nullptr ? record_->handleProcs : nullptr;
}
BufferProcs* HostServices::Buffers() const {
    return record_ != nullptr ? record_->bufferProcs : nullptr;
}
ReadDescriptorProcs* HostServices::ReadProcs() const {
    DescriptorParameters* d = ScriptingParameters();
    return d != nullptr ? d->readDescriptorProcs : nullptr;
}
WriteDescriptorProcs* HostServices::WriteProcs() const {
    DescriptorParameters* d = ScriptingParameters();
    return d != nullptr ? d->writeDescriptorProcs : nullptr;
}

Rect32 HostServices::ReadFilterBounds() const {
    if (record_ == nullptr) return Rect32{0, 0, 0, 0};
    if (Uses32BitCoordinates()) return record_->bigDocumentData->filterRect32;
    const Rect16& r = record_->filterRect;
    return Rect32{r.top, r.left, r.bottom, r.right};
}
void HostServices::WriteInputBounds(const Rect32& b) {
    HostServices::WriteBounds(b, &BigDocumentRecord::inRect32, &FilterRecord::inRect);
}
void HostServices::WriteOutputBounds(const Rect32& b) {
    HostServices::WriteBounds(b, &BigDocumentRecord::outRect32, &FilterRecord::outRect);
}
void HostServices::WriteMaskBounds(const Rect32& b) {
    HostServices::WriteBounds(b, &BigDocumentRecord::maskRect32, &FilterRecord::maskRect);
}

int32_t PlaneCountForMode(int32_t mode, int32_t fallback) {
    constexpr int32_t kFallback = -1;
    constexpr int32_t kPlanes[18] = {1, 1, 3, 3, 4, 3, 3, kFallback, 1, 3, 1, 3, 3, 4, kFallback, 1, 3, 1};
    if (mode < 0 || mode >= 18 || kPlanes[mode] == kFallback) return fallback;
    return kPlanes[mode];
}

int16_t HostServices::AdvanceState() {
    if (record_ == nullptr || record_->advanceState == nullptr) return kResultBadParameters;
    return record_->advanceState();
}
void HostServices::ReportProgress(int32_t done, int32_t total) {
    if (record_ != nullptr && record_->progressProc != nullptr) record_->progressProc(done, total);
}
bool HostServices::UserCancelled() {
    return record_ != nullptr && record_->abortProc != nullptr && record_->abortProc() != 0;
}

HostHandle HostServices::NewHandle(int32_t size) {
    HandleProcs* h = Handles();
    return h != nullptr && h->newProc != nullptr ? h->newProc(size) : nullptr;
}
void* HostServices::LockHandle(HostHandle handle) {
    HandleProcs* h = Handles();
    return h != nullptr && h->lockProc != nullptr && handle != nullptr ? h->lockProc(handle, 1) : nullptr;
}
void HostServices::UnlockHandle(HostHandle handle) {
    HandleProcs* h = Handles();
    if (h != nullptr && h->unlockProc != nullptr && handle != nullptr) h->unlockProc(handle);
}
void HostServices::DisposeHandle(HostHandle handle) {
    HandleProcs* h = Handles();
    if (h != nullptr && h->disposeProc != nullptr && handle != nullptr) h->disposeProc(handle);
}

void* HostServices::AllocateHostBuffer(int64_t size, HostBufferId& id) {
    id = nullptr;
    BufferProcs* b = Buffers();
    if (b == nullptr || b->allocateProc == nullptr || b->lockProc == nullptr) return nullptr;
    if (size <= 0 || size > std::numeric_limits<int32_t>::max()) return nullptr;
    HostBufferId newId = nullptr;
    if (b->allocateProc(static_cast<int32_t>(size), &newId) != kResultOk || newId == nullptr) return nullptr;
    void* pointer = b->lockProc(newId, 1);
    if (pointer == nullptr) {
        if (b->freeProc != nullptr) b->freeProc(newId);
        return nullptr;
    }
    id = newId;
    return pointer;
}

void HostServices::ReleaseHostBuffer(HostBufferId& id, void* /*pointer*/) {
    if (id == nullptr) return;
    BufferProcs* b = Buffers();
    if (b != nullptr) {
        if (b->unlockProc != nullptr) b->unlockProc(id);
        if (b->freeProc != nullptr) b->freeProc(id);
    }
    id = nullptr;
}

SuiteError HostServices::AcquireSuite(const char* name, int32_t version, const void** suite) {
    *suite = nullptr;
    if (basic_ == nullptr || basic_->AcquireSuite == nullptr) return kResultSuitesUnavailable;
    const SuiteError error = basic_->AcquireSuite(name, version, suite);
    if (error == kResultOk && *suite == nullptr) return kResultSuitesUnavailable;
    return error;
}
void HostServices::ReleaseSuite(const char* name, int32_t version) {
    if (basic_ != nullptr && basic_->ReleaseSuite != nullptr) basic_->ReleaseSuite(name, version);
}

DescriptorParameters* HostServices::ScriptingParameters() const {
    return record_ != nullptr ? record_->descriptorParameters : nullptr;
}
bool HostServices::HasReadDescriptorProcs() const {
    return HostServices::ReadProcs() != nullptr;
}
bool HostServices::HasWriteDescriptorProcs() const {
    return HostServices::WriteProcs() != nullptr;
}

ReadDescriptorToken HostServices::OpenReadDescriptor(HostHandle descriptor, const DescriptorKey* keys) {
    ReadDescriptorProcs* r = ReadProcs();
    return r != nullptr && r->openReadDescriptorProc != nullptr ? r->openReadDescriptorProc(descriptor, keys)
                                                                : nullptr;
}
int16_t HostServices::CloseReadDescriptor(ReadDescriptorToken token) {
    ReadDescriptorProcs* r = ReadProcs();
    return r != nullptr && r->closeReadDescriptorProc != nullptr ? r->closeReadDescriptorProc(token)
                                                                 : int16_t{kResultOk};
}
bool HostServices::GetNextKey(ReadDescriptorToken token, DescriptorKey& key) {
    ReadDescriptorProcs* r = ReadProcs();
    if (r == nullptr || r->getKeyProc == nullptr) return false;
    DescriptorType type = 0;
    int32_t flags = 0;
    return r->getKeyProc(token, &key, &type, &flags) != 0;
}
int16_t HostServices::GetDescriptorInteger(ReadDescriptorToken token, int32_t& value) {
    ReadDescriptorProcs* r = ReadProcs();
    return r != nullptr && r->getIntegerProc != nullptr ? r->getIntegerProc(token, &value)
                                                        : int16_t{kResultReadError};
}
int16_t HostServices::GetDescriptorFloat(ReadDescriptorToken token, double& value) {
    ReadDescriptorProcs* r = ReadProcs();
    return r != nullptr && r->getFloatProc != nullptr ? r->getFloatProc(token, &value)
                                                      : int16_t{kResultReadError};
}
WriteDescriptorToken HostServices::OpenWriteDescriptor() {
    WriteDescriptorProcs* w = WriteProcs();
    return w != nullptr && w->openWriteDescriptorProc != nullptr ? w->openWriteDescriptorProc() : nullptr;
}
int16_t HostServices::CloseWriteDescriptor(WriteDescriptorToken token, HostHandle& descriptor) {
    descriptor = nullptr;
    WriteDescriptorProcs* w = WriteProcs();
    return w != nullptr && w->closeWriteDescriptorProc != nullptr
               ? w->closeWriteDescriptorProc(token, &descriptor)
               : int16_t{kResultMissingParameter};
}
int16_t HostServices::PutDescriptorInteger(WriteDescriptorToken token, DescriptorKey key, int32_t value) {
    WriteDescriptorProcs* w = WriteProcs();
    return w != nullptr && w->putIntegerProc != nullptr ? w->putIntegerProc(token, key, value)
                                                        : int16_t{kResultMissingParameter};
}
int16_t HostServices::PutDescriptorFloat(WriteDescriptorToken token, DescriptorKey key, double value) {
    WriteDescriptorProcs* w = WriteProcs();
    return w != nullptr && w->putFloatProc != nullptr ? w->putFloatProc(token, key, &value)
                                                      : int16_t{kResultMissingParameter};
}
