// The host's services as the module calls them, and the context of one call of the entry point.
#pragma once

#include <cstdint>

#include "interface/filter_interface.h"
#include "module/filter_state.h"
#include "params/parameter_block.h"
#include "params/settings_table.h"

class PreviewSession;

int32_t PlaneCountForMode(int32_t mode, int32_t fallback);

// The only code that calls the host's record callbacks. Every wrapper tolerates a host that leaves a service
// out: it then reports what a failure of that service would.
class HostServices {
  public:
    HostServices() = default;
    HostServices(FilterRecord* record, int16_t* result, BasicSuite* basicSuite)
        : record_(record), result_(result), basic_(basicSuite) {}

    // Writes a failure into the result slot (0 is never written: the slot starts at 0).
    void SetResult(int16_t code);
    // Puts the message into the host's errorString and sets kResultReportString; false (nothing set) when the
    // host offers no errorString.
    bool ReportError(const char* text);
    int16_t CurrentResult() const;
    void ClearResult();

    // Rectangles: the 32-bit ones when the host has them and the module announced their use.
    Rect32 ReadFilterBounds() const;
    void WriteInputBounds(const Rect32& bounds);
    void WriteOutputBounds(const Rect32& bounds);
    void WriteMaskBounds(const Rect32& bounds);

    // Tiles, progress and cancellation.
    int16_t AdvanceState();
    void ReportProgress(int32_t done, int32_t total);
    bool UserCancelled();

    // Handles.
    HostHandle NewHandle(int32_t size);
    void* LockHandle(HostHandle handle);
    void UnlockHandle(HostHandle handle);
    void DisposeHandle(HostHandle handle);

    // Buffers: allocate and lock in one step. On failure nothing stays allocated, id is 0 and null is
    // returned. Sizes that the host's 32-bit interface cannot express fail the same way.
    void* AllocateHostBuffer(int64_t size, HostBufferId& id);
    // Unlocks and frees a held buffer and returns the pair to 0/null; a pair already empty is left alone.
    void ReleaseHostBuffer(HostBufferId& id, void* pointer);

    template <typename T>
    bool AllocateBufferPair(int64_t size, HostBufferId& id, T*& pointer) {
        pointer = static_cast<T*>(AllocateHostBuffer(size, id));
        return pointer != nullptr;
    }
    template <typename T>
    void ReleaseBufferPair(HostBufferId& id, T*& pointer) {
        ReleaseHostBuffer(id, pointer);
        pointer = nullptr;
    }

    // Suites of the basic suite; a missing basic suite gives kResultSuitesUnavailable.
    bool HasBasicSuite() const { return basic_ != nullptr; }
    SuiteError AcquireSuite(const char* name, int32_t version, const void** suite);
    void ReleaseSuite(const char* name, int32_t version);

    // Scripting descriptor procedures of the record.
    DescriptorParameters* ScriptingParameters() const;
    // Open and key procedures within the table's count: a descriptor can be read.
    bool CanReadDescriptors() const;
    // keys: the zero-terminated expected keys, writable (the host marks each key it delivers).
    ReadDescriptorToken OpenReadDescriptor(HostHandle descriptor, DescriptorKey* keys);
    int16_t CloseReadDescriptor(ReadDescriptorToken token);
    bool GetNextKey(ReadDescriptorToken token, DescriptorKey& key);
    int16_t GetDescriptorInteger(ReadDescriptorToken token, int32_t& value);
    int16_t GetDescriptorFloat(ReadDescriptorToken token, double& value);
    WriteDescriptorToken OpenWriteDescriptor();
    int16_t CloseWriteDescriptor(WriteDescriptorToken token, HostHandle& descriptor);
    int16_t PutDescriptorInteger(WriteDescriptorToken token, DescriptorKey key, int32_t value);
    int16_t PutDescriptorFloat(WriteDescriptorToken token, DescriptorKey key, double value);

  private:
    bool Uses32BitCoordinates() const;
    void WriteBounds(const Rect32& bounds, Rect32 BigDocumentRecord::*wide, Rect16 FilterRecord::*narrow);
    HandleProcs* Handles() const;
    BufferProcs* Buffers() const;
    ReadDescriptorProcs* ReadProcs() const;
    WriteDescriptorProcs* WriteProcs() const;

    FilterRecord* record_ = nullptr;
    int16_t* result_ = nullptr;
    BasicSuite* basic_ = nullptr;
};

// A whole filter result the dialog computed already, in the engine's gapless rows, with the values it was
// computed with; the filter run hands it over instead of running again when the values are the same.
struct ComputedResult {
    HostBufferId id = nullptr;
    void* samples = nullptr;
    int64_t bytes = 0;
    AdjustableValues values{};
    bool wrap360 = false;
    bool complete = false;
    bool Matches(const ToneMappingParameters& p) const {
        return complete && values == GetAdjustable(p) && wrap360 == p.wrap360;
    }
};

// Everything one call of the entry point works with: PluginMain builds it on its stack and hands it down;
// nothing in it outlives the call.
struct CallContext {
    FilterRecord* record = nullptr;  // null during About
    AboutRecord* about = nullptr;    // set during About only
    intptr_t* dataSlot = nullptr;    // holds the FilterState handle between calls
    HostServices host;
    ToneMappingParameters* parameters = nullptr;  // locked blocks, set by LockBlocks
    FilterState* state = nullptr;
    bool parametersLocked = false;  // which handles this call locked, so that it unlocks exactly those
    bool stateLocked = false;
    ComputedResult computed;            // from the dialog, for the filter run of the same call
    PreviewSession* preview = nullptr;  // the dialog's background previews while it is open
};
