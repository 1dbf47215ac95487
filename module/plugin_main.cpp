#include "module/plugin_main.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "module/defaults.h"
#include "module/filter_run.h"
#include "module/host_services.h"
#include "module/platform.h"
#include "module/scripting.h"

const char* const kLowBitDepthCaption = "Tone Mapping plug-in requires higher bit-depth";
const char* const kLowBitDepthText =
    "The Tone Mapping plug-in works with images in 32 or 16 Bits/Channel mode.\n\n"
    "Please either create a 32-bit image via the function Merge to HDR under menu File->Automate,\n"
    "or open an existing HDR image file. \n\n"
    "You can also apply the plug-in to an image in 16 bits/channel mode, by opening a RAW file for instance, "
    "\n"
    "or after changing the bit-depth using the Image->Mode menu. ";
const char* const kBadModeCaption = "Tone Mapping plug-in requires an RGB image";
const char* const kBadModeText =
    "The Tone Mapping plug-in works with RGB images in 32 or 16 Bits/Channel mode.\n\n"
    "Please convert the image to RGB color using the Image->Mode menu. ";

namespace {

// The memory the module asks the host to keep free for it at Prepare: its work buffers come from the host's
// buffer service during the run, so only a little more than half a mebibyte (0x8000F) is announced, the
// value hosts and recorded runs have always seen.
constexpr int32_t kMaxSpaceWanted = 0x8000F;

HostHandle DataHandle(CallContext& c) {
    return reinterpret_cast<HostHandle>(*c.dataSlot);
}

void CreateParametersHandle(CallContext& c) {
    HostHandle handle = c.host.NewHandle(static_cast<int32_t>(sizeof(ToneMappingParameters)));
    c.record->parameters = handle;
    if (handle == nullptr) c.host.SetResult(kResultOutOfMemory);
}

void CreateDataHandle(CallContext& c) {
    HostHandle handle = c.host.NewHandle(static_cast<int32_t>(sizeof(FilterState)));
    void* block = handle != nullptr ? c.host.LockHandle(handle) : nullptr;
    if (block == nullptr) {
        c.host.DisposeHandle(handle);
        c.host.SetResult(kResultOutOfMemory);
        return;
    }
    std::memset(block, 0, sizeof(FilterState));
    c.host.UnlockHandle(handle);
    *c.dataSlot = reinterpret_cast<intptr_t>(handle);
}

bool LockBlocks(CallContext& c) {
    if (c.record->parameters == nullptr || *c.dataSlot == 0) {
        c.host.SetResult(kResultBadParameters);
        return false;
    }
    if (!c.parametersLocked) {
        c.parameters = static_cast<ToneMappingParameters*>(c.host.LockHandle(c.record->parameters));
        c.parametersLocked = c.parameters != nullptr;
    }
    if (c.parametersLocked && !c.stateLocked) {
        c.state = static_cast<FilterState*>(c.host.LockHandle(DataHandle(c)));
        c.stateLocked = c.state != nullptr;
    }
    if (!c.parametersLocked || !c.stateLocked) {
        c.host.SetResult(kResultOutOfMemory);
        return false;
    }
    return true;
}

void UnlockBlocks(CallContext& c) {
    if (c.stateLocked && *c.dataSlot != 0) c.host.UnlockHandle(DataHandle(c));
    if (c.parametersLocked && c.record->parameters != nullptr) c.host.UnlockHandle(c.record->parameters);
    c.stateLocked = c.parametersLocked = false;
    c.parameters = nullptr;
    c.state = nullptr;
}

// Creates whichever block is missing; new blocks get their defaults.
void CreateBlocksWithDefaults(CallContext& c) {
    if (c.record->parameters == nullptr) CreateParametersHandle(c);
    if (*c.dataSlot == 0) CreateDataHandle(c);
    if (c.host.CurrentResult() != kResultOk || !LockBlocks(c)) return;
    // The defaults are those of the document at hand, not of the one the working block last saw.
    SetParameterDefaults(*c.parameters, c.record->depth == 16 ? kDepth16 : kDepthFloat32);
    SetStateDefaults(*c.state);
}

// Modes the filter works on: interleaved RGB in 16 or 32 bits (hosts name it by the deep mode or by RGB).
bool FilterableMode(int32_t mode, int32_t depth) {
    if (depth == 16) return mode == kModeRGB48 || mode == kModeRGB;
    if (depth == 32) return mode == kModeRGB96 || mode == kModeRGB;
    return false;
}

// A document the filter refuses: in a run that may show windows, one message box and a result that tells
// the host it was shown; otherwise no window, the message in the host's errorString when it offers one,
// else the bare code.
void Refuse(CallContext& c, const char* caption, const char* text, int16_t code) {
    if (DialogWanted(c)) {
        ShowMessageBox(caption, text);
        c.host.SetResult(kResultReported);
        return;
    }
    // The host's string holds the first paragraph, which says what the filter needs.
    const char* end = std::strstr(text, "\n\n");
    const std::string first = end != nullptr ? std::string(text, end) : std::string(text);
    if (!c.host.ReportError(first.c_str())) c.host.SetResult(code);
}

void Dispatch(CallContext& c, int16_t selector) {
    switch (selector) {
        case kSelectorAbout: {
            PlatformData* platform = c.about->platformData;
            ShowAbout(platform != nullptr ? platform->parentWindow : nullptr);
            break;
        }
        case kSelectorParameters:
            HandleParameters(c);
            break;
        case kSelectorPrepare:
            HandlePrepare(c);
            break;
        case kSelectorStart:
            HandleStart(c);
            break;
        case kSelectorContinue:
            HandleContinue(c);
            break;
        case kSelectorFinish:
            HandleFinish(c);
            break;
        default:
            break;
    }
}

}  // namespace

void HandleParameters(CallContext& c) {
    CreateBlocksWithDefaults(c);
}

void HandlePrepare(CallContext& c) {
    if (c.record->parameters != nullptr && *c.dataSlot != 0) {
        if (!LockBlocks(c)) return;
    } else {
        CreateBlocksWithDefaults(c);
        if (c.host.CurrentResult() != kResultOk) return;
    }

    const Rect32 bounds = c.host.ReadFilterBounds();
    const int64_t width = int64_t{bounds.right} - bounds.left;
    const int64_t height = int64_t{bounds.bottom} - bounds.top;
    const int32_t planes = PlaneCountForMode(c.record->imageMode, 0);
    const int32_t depth = c.record->depth;
    // A reversed rectangle is no more a document than an empty one; sizes are kept as int32.
    constexpr int64_t kMaxSize = std::numeric_limits<int32_t>::max();
    if (width <= 0 || height <= 0 || width > kMaxSize || height > kMaxSize) {
        c.host.SetResult(kResultBadParameters);
        return;
    }
    if (depth == 8 && planes == 3) {
        Refuse(c, kLowBitDepthCaption, kLowBitDepthText, kResultBadMode);
        return;
    }
    if (!FilterableMode(c.record->imageMode, depth) || planes < 3) {
        Refuse(c, kBadModeCaption, kBadModeText, kResultBadMode);
        return;
    }
    c.state->depthKind = depth == 16 ? kDepth16 : kDepthFloat32;
    c.state->width = static_cast<int32_t>(width);
    c.state->height = static_cast<int32_t>(height);
    if (c.record->maxSpace > kMaxSpaceWanted) c.record->maxSpace = kMaxSpaceWanted;
}

void HandleStart(CallContext& c) {
    if (!LockBlocks(c)) return;
    LoadLastParameters(c);
    const AdjustableValues saved = GetAdjustable(*c.parameters);

    bool proceed = true;
    bool showDialog = false;
    if (ReadScriptParameters(c, &showDialog) == kResultOk && showDialog) proceed = ShowMainDialog(c);
    c.state->dialogRequested = false;

    if (proceed) {
        RunFilter(c);
    } else {
        SetAdjustable(*c.parameters, saved);
        c.host.SetResult(kResultUserCancelled);
    }
    ReleaseComputedResult(c);
}

void HandleContinue(CallContext& c) {
    const Rect32 empty{0, 0, 0, 0};
    c.host.WriteInputBounds(empty);
    c.host.WriteOutputBounds(empty);
    c.host.WriteMaskBounds(empty);
}

void HandleFinish(CallContext& c) {
    if (!LockBlocks(c)) return;
    WriteScriptParameters(c);
    StoreLastParameters(c);
}

TM_EXTERN_C TM_EXPORT void TM_CALLBACK PluginMain(int16_t selector, void* record, intptr_t* data,
                                                  int16_t* result) {
    if (record == nullptr || result == nullptr) return;
    intptr_t noSlot = 0;
    CallContext c;
    c.dataSlot = data != nullptr ? data : &noSlot;
    if (selector == kSelectorAbout) {
        c.about = static_cast<AboutRecord*>(record);
        c.host = HostServices(nullptr, result, c.about->sSPBasic);
    } else {
        c.record = static_cast<FilterRecord*>(record);
        c.host = HostServices(c.record, result, c.record->sSPBasic);
    }
    try {
        if (c.record != nullptr && c.record->bigDocumentData != nullptr)
            c.record->bigDocumentData->PluginUsing32BitCoordinates = 1;
        Dispatch(c, selector);
    } catch (const std::bad_alloc&) {
        c.host.SetResult(kResultOutOfMemory);
    } catch (...) {
        c.host.SetResult(kResultBadParameters);
    }
    // Every phase but About ends with its blocks unlocked.
    if (c.record != nullptr) UnlockBlocks(c);
}
