/*
 * Handles one host call at a time: PluginMain publishes the host's record, data slot and result
 * slot in globals, Dispatch picks the handler for the selector, and the globals are cleared again
 * before returning. Two blocks outlive a call, the parameters through a handle in the filter
 * record and the working state through a handle in the data slot; gParameters and gState point
 * into them only while they are locked. Preparing checks the document and records its size and
 * depth, starting gathers the settings and runs the filter, and finishing saves the settings.
 * Handlers report failure through the result slot.
 */
#include "plugin/plugin_main.h"

#include <cstring>
#include <limits>
#include <new>

#include "pipeline/filter_run.h"
#include "plugin/defaults.h"
#include "plugin/host_services.h"
#include "plugin/platform.h"
#include "plugin/scripting.h"

const char* const kLowBitDepthCaption = "Tone Mapping plug-in requires higher bit-depth";
const char* const kLowBitDepthText =
    "The Tone Mapping plug-in works with images in 32 or 16 Bits/Channel mode.\n\n"
    "Please either create a 32-bit image via the function Merge to HDR under menu File->Automate,\n"
    "or open an existing HDR image file. \n\n"
    "You can also apply the plug-in to an image in 16 bits/channel mode, by opening a RAW file for instance, "
    "\n"
    "or after changing the bit-depth using the Image->Mode menu. ";

namespace {

// Upper limit that HandlePrepare puts on the host's maxSpace; a smaller value from the host is
// kept.
constexpr int32_t kMaxSpace = 524303;  // 0x8000f

// Which handles this call locked, so that the call unlocks exactly those.
bool gParametersLocked = false;
bool gStateLocked = false;

HostHandle DataHandle() {
    return reinterpret_cast<HostHandle>(*gDataSlot);
}

// The record receives the handle even when it is null, so after a failed allocation the block
// still counts as missing.
void CreateParametersHandle() {
    HostHandle handle = NewHandle(static_cast<int32_t>(sizeof(ToneMappingParameters)));
    gFilterRecord->parameters = handle;
    if (handle == nullptr) SetResult(kResultOutOfMemory);
}

// The data slot is written last, once the block has been locked and zeroed, so a failure leaves it
// 0 and a later call can try again.
void CreateDataHandle() {
    HostHandle handle = NewHandle(static_cast<int32_t>(sizeof(FilterState)));
    void* block = handle != nullptr ? LockHandle(handle) : nullptr;
    if (block == nullptr) {
        DisposeHandle(handle);
        SetResult(kResultOutOfMemory);
        return;
    }
    std::memset(block, 0, sizeof(FilterState));
    UnlockHandle(handle);
    *gDataSlot = reinterpret_cast<intptr_t>(handle);
}

// May be called again within one call: the flags prevent a second lock. If only the parameters
// could be locked, they stay locked and UnlockBlocks releases them at the end of PluginMain.
bool LockBlocks() {
    if (gFilterRecord->parameters == nullptr || *gDataSlot == 0) {
        SetResult(kResultBadParameters);
        return false;
    }
    if (!gParametersLocked) {
        gParameters = static_cast<ToneMappingParameters*>(LockHandle(gFilterRecord->parameters));
        gParametersLocked = gParameters != nullptr;
    }
    if (gParametersLocked && !gStateLocked) {
        gState = static_cast<FilterState*>(LockHandle(DataHandle()));
        gStateLocked = gState != nullptr;
    }
    if (!gParametersLocked || !gStateLocked) {
        SetResult(kResultOutOfMemory);
        return false;
    }
    return true;
}

void UnlockBlocks() {
    if (gStateLocked && *gDataSlot != 0) UnlockHandle(DataHandle());
    if (gParametersLocked && gFilterRecord->parameters != nullptr) UnlockHandle(gFilterRecord->parameters);
    gStateLocked = gParametersLocked = false;
    gParameters = nullptr;
    gState = nullptr;
}

// Creates whichever block is missing; new blocks get their defaults.
void CreateBlocksWithDefaults() {
    if (gFilterRecord->parameters == nullptr) CreateParametersHandle();
    if (*gDataSlot == 0) CreateDataHandle();
    if (CurrentResult() != kResultOk || !LockBlocks()) return;
    // The parameter defaults read the depth of the working block: the previous run's, or 0 in a new block.
    SetParameterDefaults(*gParameters, gState->depthKind);
    SetStateDefaults(*gState);
}

// An unknown selector does nothing and leaves the result as it was.
void Dispatch(int16_t selector) {
    switch (selector) {
        case kSelectorAbout: {
            PlatformData* platform = gAboutRecord->platformData;
            ShowAbout(platform != nullptr ? platform->parentWindow : nullptr);
            break;
        }
        case kSelectorParameters:
            HandleParameters();
            break;
        case kSelectorPrepare:
            HandlePrepare();
            break;
        case kSelectorStart:
            HandleStart();
            break;
        case kSelectorContinue:
            HandleContinue();
            break;
        case kSelectorFinish:
            HandleFinish();
            break;
        default:
            break;
    }
}

}  // namespace

void HandleParameters() {
    CreateBlocksWithDefaults();
}

void HandlePrepare() {
    if (gFilterRecord->parameters != nullptr && *gDataSlot != 0) {
        if (!LockBlocks()) return;
    } else {
        CreateBlocksWithDefaults();
        if (CurrentResult() != kResultOk) return;
    }

    // The differences are taken in 64 bits, so extreme coordinates cannot overflow: left
    // -2147483648 and right 2147483647 give 4294967295, which the size test then rejects.
    const Rect32 bounds = ReadFilterBounds();
    const int64_t width = int64_t{bounds.right} - bounds.left;
    const int64_t height = int64_t{bounds.bottom} - bounds.top;
    const int32_t planes = PlaneCountForMode(gFilterRecord->imageMode, 0);
    const int32_t depth = gFilterRecord->depth;
    // A reversed rectangle is no more a document than an empty one; sizes are kept as int32.
    constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
    if (width <= 0 || height <= 0 || width > kMaxSize || height > kMaxSize || depth < 8 || planes < 3) {
        SetResult(kResultBadParameters);
        return;
    }
    if (depth == 8) {
        ShowMessageBox(kLowBitDepthCaption, kLowBitDepthText);
        SetResult(kResultBadParameters);
        return;
    }
    // Any depth above 8 other than 16 is treated as 32-bit floating point.
    gState->depthKind = depth == 16 ? kDepth16 : kDepthFloat32;
    gState->width = static_cast<int32_t>(width);
    gState->height = static_cast<int32_t>(height);
    if (gFilterRecord->maxSpace > kMaxSpace) gFilterRecord->maxSpace = kMaxSpace;
}

// Settings are layered: what the block holds, then the last-used values, then the script's, then
// the dialog's. A failed load is ignored, and the run goes on with the values it has.
void HandleStart() {
    if (!LockBlocks()) return;
    LoadLastParameters();
    // Taken after the last-used values but before the script's, so cancelling undoes what the
    // script and the dialog changed.
    const AdjustableValues saved = GetAdjustable(*gParameters);

    bool proceed = true;
    bool showDialog = false;
    if (ReadScriptParameters(&showDialog) == kResultOk && showDialog) proceed = ShowMainDialog();
    // The request counts for one run only. ReadScriptParameters has already used it, so it can be
    // cleared whether or not the run proceeds.
    gState->dialogRequested = false;

    if (proceed) {
        RunFilter();
    } else {
        SetAdjustable(*gParameters, saved);
        SetResult(kResultUserCancelled);
    }
}

void HandleContinue() {
    const Rect32 empty{0, 0, 0, 0};
    WriteInputBounds(empty);
    WriteOutputBounds(empty);
    WriteMaskBounds(empty);
}

// The results of both writes are dropped: settings that cannot be saved do not turn a finished run
// into a failed one.
void HandleFinish() {
    if (!LockBlocks()) return;
    WriteScriptParameters();
    StoreLastParameters();
}

TM_EXTERN_C TM_EXPORT void TM_CALLBACK PluginMain(int16_t selector, void* record, intptr_t* data,
                                                  int16_t* result) {
    if (record == nullptr || result == nullptr) return;
    // Stands in when the host passes no data slot, so the handlers can dereference gDataSlot
    // without testing it.
    intptr_t noSlot = 0;
    gResult = result;
    gDataSlot = data != nullptr ? data : &noSlot;
    gParameters = nullptr;
    gState = nullptr;
    gParametersLocked = gStateLocked = false;
    // No exception may leave through the C entry point, so each one becomes a result code here.
    try {
        if (selector == kSelectorAbout) {
            gAboutRecord = static_cast<AboutRecord*>(record);
            gFilterRecord = nullptr;
            gBasicSuite = gAboutRecord->sSPBasic;
            Dispatch(selector);
        } else {
            gFilterRecord = static_cast<FilterRecord*>(record);
            gAboutRecord = nullptr;
            gBasicSuite = gFilterRecord->sSPBasic;
            if (gFilterRecord->bigDocumentData != nullptr)
                gFilterRecord->bigDocumentData->PluginUsing32BitCoordinates = 1;
            Dispatch(selector);
        }
    } catch (const std::bad_alloc&) {
        SetResult(kResultOutOfMemory);
    } catch (...) {
        SetResult(kResultBadParameters);
    }
    // Every phase but About ends with its blocks unlocked; the references are valid only during the call.
    if (gFilterRecord != nullptr) UnlockBlocks();
    // Cleared only after UnlockBlocks, which still needs the record and the data slot. gDataSlot
    // may also point at the local noSlot, which ends with this call.
    gFilterRecord = nullptr;
    gAboutRecord = nullptr;
    gBasicSuite = nullptr;
    gDataSlot = nullptr;
    gResult = nullptr;
}
