/*
 * Wraps the host's record, callback tables and suites so that the rest of the module can call them
 * without testing for missing pieces. Optional table procedures are looked up through Slot, and a
 * wrapper whose procedure is absent does nothing or returns null, false or a result code.
 * Coordinates go through one 32-bit rectangle type, whichever form the host uses. Buffers are
 * handed out already locked, and the id that comes with them is what later releases them.
 */
#include "module/host_services.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "interface/layout_table.h"

namespace {

// The casts keep 16 bits: 30000 passes unchanged, but 40000 would become -25536, so this form
// suits only coordinates within the 16-bit range.
Rect16 Narrow(const Rect32& r) {
    return Rect16{static_cast<int16_t>(r.top), static_cast<int16_t>(r.left), static_cast<int16_t>(r.bottom),
                  static_cast<int16_t>(r.right)};
}

// A procedure of a host table, or null when the table's count does not reach it: a host may pass a shorter
// table, and what lies beyond its count is not a procedure. Slots count from 1 in the table's order.
template <typename Table, typename Proc>
Proc Slot(const Table* table, int16_t Table::*count, int slot, Proc Table::*proc) {
    // With a count of 3, slot 4 gives null without its member being read. A procedure the host
    // left null also comes back as null, so one test at the caller covers a missing table, a short
    // table and an empty entry.
    if (table == nullptr || table->*count < slot) return nullptr;
    return table->*proc;
}

}  // namespace

void HostServices::SetResult(int16_t code) {
    // Success is not stored, so a later step that went well cannot wipe out an earlier error;
    // ClearResult is the way back to ok. A later error does replace an earlier one.
    if (result_ != nullptr && code != kResultOk) *result_ = code;
}
int16_t HostServices::CurrentResult() const {
    return result_ != nullptr ? *result_ : int16_t{kResultOk};
}
void HostServices::ClearResult() {
    if (result_ != nullptr) *result_ = kResultOk;
}

// Needs a record: WriteBounds and ReadFilterBounds test record_ before they call this. Having the
// 32-bit block is not enough, its flag must be set too.
bool HostServices::Uses32BitCoordinates() const {
    return record_->bigDocumentData != nullptr && record_->bigDocumentData->PluginUsing32BitCoordinates;
}

// The two member pointers name the same rectangle in its wide and narrow form, and only the one in
// use is written. ReadFilterBounds decides by the same test, so reading and writing stay in one
// coordinate form.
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
    // Indexed by mode: mode 1 gives 1, mode 3 gives 3 and mode 4 gives 4. Modes 7 and 14 have no
    // count of their own and take the caller's fallback, as do modes outside 0 to 17.
    constexpr int32_t kPlanes[18] = {1, 1, 3, 3, 4, 3, 3, kFallback, 1, 3, 1, 3, 3, 4, kFallback, 1, 3, 1};
    if (mode < 0 || mode >= 18 || kPlanes[mode] == kFallback) return fallback;
    return kPlanes[mode];
}

int16_t HostServices::AdvanceState() {
    // A missing callback is an error here, unlike for progress and cancellation, because without
    // it the host cannot be asked for pixels.
    if (record_ == nullptr || record_->advanceState == nullptr) return kResultBadParameters;
    return record_->advanceState();
}
void HostServices::ReportProgress(int32_t done, int32_t total) {
    if (record_ != nullptr && record_->progressProc != nullptr) record_->progressProc(done, total);
}
bool HostServices::UserCancelled() {
    // Without an abort callback the run counts as not cancelled.
    return record_ != nullptr && record_->abortProc != nullptr && record_->abortProc() != 0;
}

constexpr auto kHandleCount = &HandleProcs::numHandleProcs;

HostHandle HostServices::NewHandle(int32_t size) {
    const auto proc = Slot(Handles(), kHandleCount, 1, &HandleProcs::newProc);
    return proc != nullptr ? proc(size) : nullptr;
}
void* HostServices::LockHandle(HostHandle handle) {
    // The number is the procedure's place in HandleProcs, not the order of the functions here; a
    // wrong one would test the count for a different procedure.
    const auto proc = Slot(Handles(), kHandleCount, 5, &HandleProcs::lockProc);
    return proc != nullptr && handle != nullptr ? proc(handle, 1) : nullptr;
}
void HostServices::UnlockHandle(HostHandle handle) {
    const auto proc = Slot(Handles(), kHandleCount, 6, &HandleProcs::unlockProc);
    if (proc != nullptr && handle != nullptr) proc(handle);
}
void HostServices::DisposeHandle(HostHandle handle) {
    const auto proc = Slot(Handles(), kHandleCount, 2, &HandleProcs::disposeProc);
    if (proc != nullptr && handle != nullptr) proc(handle);
}

void* HostServices::AllocateHostBuffer(int64_t size, HostBufferId& id) {
    // Cleared first and set only after the lock succeeds, so a non-null id stands for a buffer
    // that is both allocated and locked.
    id = nullptr;
    constexpr auto count = &BufferProcs::numBufferProcs;
    const BufferProcs* b = Buffers();
    const auto allocate = Slot(b, count, 1, &BufferProcs::allocateProc);
    const auto lock = Slot(b, count, 2, &BufferProcs::lockProc);
    const auto free = Slot(b, count, 4, &BufferProcs::freeProc);
    // A buffer the module could not give back is not taken.
    if (allocate == nullptr || lock == nullptr || free == nullptr) return nullptr;
    // The host takes a 32-bit size: 2147483647 bytes is the largest request, and one byte more is
    // refused here rather than changed by the cast below.
    if (size <= 0 || size > std::numeric_limits<int32_t>::max()) return nullptr;
    HostBufferId newId = nullptr;
    if (allocate(static_cast<int32_t>(size), &newId) != kResultOk || newId == nullptr) return nullptr;
    void* pointer = lock(newId, 1);
    // The caller gets no id on this path, so the buffer has to be freed here or it would be lost.
    if (pointer == nullptr) {
        free(newId);
        return nullptr;
    }
    id = newId;
    return pointer;
}

// Unlocks before freeing, and looks the two up separately so that a missing unlock does not keep
// the buffer from being freed. Clearing id makes a second call return at once. The pointer arrives
// by value, so resetting it is left to the caller.
void HostServices::ReleaseHostBuffer(HostBufferId& id, void* /*pointer*/) {
    if (id == nullptr) return;
    const BufferProcs* b = Buffers();
    if (const auto unlock = Slot(b, &BufferProcs::numBufferProcs, 3, &BufferProcs::unlockProc)) unlock(id);
    if (const auto free = Slot(b, &BufferProcs::numBufferProcs, 4, &BufferProcs::freeProc)) free(id);
    id = nullptr;
}

SuiteError HostServices::AcquireSuite(const char* name, int32_t version, const void** suite) {
    *suite = nullptr;
    if (basic_ == nullptr || basic_->AcquireSuite == nullptr) return kResultSuitesUnavailable;
    const SuiteError error = basic_->AcquireSuite(name, version, suite);
    // Success with a null table is turned into an error, so callers that see ok can use the
    // pointer.
    if (error == kResultOk && *suite == nullptr) return kResultSuitesUnavailable;
    return error;
}
void HostServices::ReleaseSuite(const char* name, int32_t version) {
    if (basic_ != nullptr && basic_->ReleaseSuite != nullptr) basic_->ReleaseSuite(name, version);
}

DescriptorParameters* HostServices::ScriptingParameters() const {
    return record_ != nullptr ? record_->descriptorParameters : nullptr;
}
constexpr auto kReadCount = &ReadDescriptorProcs::numReadDescriptorProcs;
constexpr auto kWriteCount = &WriteDescriptorProcs::numWriteDescriptorProcs;

// Opening and stepping through keys are the minimum for reading; a missing integer or float getter
// shows up later as a read error from its own wrapper.
bool HostServices::CanReadDescriptors() const {
    const ReadDescriptorProcs* r = ReadProcs();
    return Slot(r, kReadCount, 1, &ReadDescriptorProcs::openReadDescriptorProc) != nullptr &&
           Slot(r, kReadCount, 3, &ReadDescriptorProcs::getKeyProc) != nullptr;
}
ReadDescriptorToken HostServices::OpenReadDescriptor(HostHandle descriptor, DescriptorKey* keys) {
    const auto open = Slot(ReadProcs(), kReadCount, 1, &ReadDescriptorProcs::openReadDescriptorProc);
    return open != nullptr ? open(descriptor, keys) : nullptr;
}
int16_t HostServices::CloseReadDescriptor(ReadDescriptorToken token) {
    const auto close = Slot(ReadProcs(), kReadCount, 2, &ReadDescriptorProcs::closeReadDescriptorProc);
    // With no close procedure there is nothing to report, so this counts as ok.
    // CloseWriteDescriptor differs: there the close delivers the descriptor, and its absence is an
    // error.
    return close != nullptr ? close(token) : int16_t{kResultOk};
}
bool HostServices::GetNextKey(ReadDescriptorToken token, DescriptorKey& key) {
    const auto getKey = Slot(ReadProcs(), kReadCount, 3, &ReadDescriptorProcs::getKeyProc);
    if (getKey == nullptr) return false;
    DescriptorType type = 0;
    int32_t flags = 0;
    // The procedure wants places for type and flags, but callers receive only the key. False ends
    // a loop over the keys, both when the host has no more and when the procedure is missing.
    return getKey(token, &key, &type, &flags) != 0;
}
int16_t HostServices::GetDescriptorInteger(ReadDescriptorToken token, int32_t& value) {
    const auto get = Slot(ReadProcs(), kReadCount, 4, &ReadDescriptorProcs::getIntegerProc);
    // When the getter is missing, value keeps what the caller had in it, so the code must be
    // checked before value is used.
    return get != nullptr ? get(token, &value) : int16_t{kResultReadError};
}
int16_t HostServices::GetDescriptorFloat(ReadDescriptorToken token, double& value) {
    const auto get = Slot(ReadProcs(), kReadCount, 5, &ReadDescriptorProcs::getFloatProc);
    return get != nullptr ? get(token, &value) : int16_t{kResultReadError};
}
WriteDescriptorToken HostServices::OpenWriteDescriptor() {
    const auto open = Slot(WriteProcs(), kWriteCount, 1, &WriteDescriptorProcs::openWriteDescriptorProc);
    return open != nullptr ? open() : nullptr;
}
int16_t HostServices::CloseWriteDescriptor(WriteDescriptorToken token, HostHandle& descriptor) {
    // Cleared first, so a failed close cannot leave an older handle looking like the new
    // descriptor.
    descriptor = nullptr;
    const auto close = Slot(WriteProcs(), kWriteCount, 2, &WriteDescriptorProcs::closeWriteDescriptorProc);
    return close != nullptr ? close(token, &descriptor) : int16_t{kResultMissingParameter};
}
int16_t HostServices::PutDescriptorInteger(WriteDescriptorToken token, DescriptorKey key, int32_t value) {
    const auto put = Slot(WriteProcs(), kWriteCount, 3, &WriteDescriptorProcs::putIntegerProc);
    return put != nullptr ? put(token, key, value) : int16_t{kResultMissingParameter};
}
int16_t HostServices::PutDescriptorFloat(WriteDescriptorToken token, DescriptorKey key, double value) {
    const auto put = Slot(WriteProcs(), kWriteCount, 4, &WriteDescriptorProcs::putFloatProc);
    // The host takes the float by address, unlike the integer above, and the local parameter lives
    // long enough for the call.
    return put != nullptr ? put(token, key, &value) : int16_t{kResultMissingParameter};
}

bool HostServices::ReportError(const char* text) {
    if (record_ == nullptr || record_->errorString == nullptr || text == nullptr) return false;
    // The text is stored with its length in the first byte and no closing zero, so 255 is the most
    // it can hold: a text of 300 characters is cut to 255. With the length byte, up to 256 bytes
    // are written.
    const size_t n = std::min<size_t>(std::strlen(text), 255);
    record_->errorString[0] = static_cast<unsigned char>(n);
    std::memcpy(record_->errorString + 1, text, n);
    // This code tells the host to show the stored text. When false is returned the result has not
    // been touched, and the caller sets a code of its own.
    SetResult(kResultReportString);
    return true;
}
