// A tiny filter module for the host's tests: out = in * gain + offset over the filter rectangle, tile by
// tile, through every service a real module uses. Built as its own shared library and loaded by the host.
#include <cmath>
#include <cstring>

#include "tests/host/test_module_api.h"

namespace {

// Applies a multiply-and-add to pixels in horizontal tiles, one host phase per PluginMain call.
// PluginMain stores the record, data slot and result pointer in file-level globals that the
// helpers read, so calls must not overlap. Parameters or Prepare allocates two handle blocks,
// Start and Continue request tiles by setting rectangles in the record, and Finish writes the
// values out. Handlers lock the blocks and PluginMain unlocks them at the end. TestModuleConfigure
// chooses the path through gConfig and clears gReport, which TestModuleGetReport copies out.
struct Params {
    double gain;
    double offset;
    int32_t rows;
    int32_t runs;
};

struct State {
    int32_t runs;
    // An absolute row, not an offset: Start sets it to the rectangle's top and Continue moves it
    // to the bottom of the tile just processed.
    int32_t nextRow;  // the tile cursor of the Continue protocol
};

TestModuleConfig gConfig;
TestModuleReport gReport;

FilterRecord* gRecord = nullptr;
intptr_t* gData = nullptr;
int16_t* gResult = nullptr;
Params* gParams = nullptr;
State* gState = nullptr;

bool Uses32() {
    return gRecord->bigDocumentData && gRecord->bigDocumentData->PluginUsing32BitCoordinates;
}

Rect32 FilterBounds() {
    if (Uses32()) return gRecord->bigDocumentData->filterRect32;
    const Rect16& r = gRecord->filterRect;
    return {r.top, r.left, r.bottom, r.right};
}

void SetRects(const Rect32& in, const Rect32& out) {
    if (Uses32()) {
        gRecord->bigDocumentData->inRect32 = in;
        gRecord->bigDocumentData->outRect32 = out;
        gRecord->bigDocumentData->maskRect32 = Rect32{0, 0, 0, 0};
    } else {
        // The narrowing loses nothing because in this mode the coordinates come from the 16-bit
        // filterRect, through FilterBounds, or are zero.
        gRecord->inRect = {int16_t(in.top), int16_t(in.left), int16_t(in.bottom), int16_t(in.right)};
        gRecord->outRect = {int16_t(out.top), int16_t(out.left), int16_t(out.bottom), int16_t(out.right)};
        gRecord->maskRect = {0, 0, 0, 0};
    }
}

// Asks for full-width rows from top up to but not including bottom. Input and output get the same
// rectangle and planes, so sample i of one buffer matches sample i of the other, as Transform
// needs.
void SetTileRects(int32_t top, int32_t bottom) {
    const Rect32 b = FilterBounds();
    const Rect32 tile{top, b.left, bottom, b.right};
    gRecord->inLoPlane = gRecord->outLoPlane = gConfig.loPlane;
    gRecord->inHiPlane = gRecord->outHiPlane = gConfig.hiPlane;
    gRecord->inputRate = TM_FIXED_ONE;
    SetRects(tile, tile);
}

// A maximum of 0 means no clamping. With gain 2 and offset 10 in 8 bits, a sample of 3 becomes 16
// and a sample of 200 becomes 410, clamped to 255. Integer results are truncated, not rounded.
template <class T>
void Transform(const T* in, T* out, size_t n, double maximum) {
    for (size_t i = 0; i < n; ++i) {
        if (out[i] != in[i]) ++gReport.prefillMismatches;
        double v = double(in[i]) * gParams->gain + gParams->offset;
        // Clamping must come before the cast, because converting an out-of-range double to an
        // integer type is undefined.
        if (maximum > 0) v = v < 0 ? 0 : v > maximum ? maximum : v;
        out[i] = static_cast<T>(v);
    }
}

// Processes the tile now in inData/outData (rows top..bottom of the filter rectangle).
void ProcessDeliveredTile(int32_t top, int32_t bottom) {
    const Rect32 b = FilterBounds();
    // Planes are counted inclusively: 100 columns by 16 rows with planes 0 to 2 give 100 * 16 * 3
    // = 4800 samples. The single count relies on rows lying back to back, with no padding.
    const size_t n =
        size_t(b.right - b.left) * size_t(bottom - top) * size_t(gConfig.hiPlane - gConfig.loPlane + 1);
    if (!gRecord->inData || !gRecord->outData) {
        *gResult = kResultBadParameters;
        return;
    }
    switch (gRecord->depth) {
        case 8:
            Transform(static_cast<const uint8_t*>(gRecord->inData), static_cast<uint8_t*>(gRecord->outData),
                      n, 255);
            break;
        case 16:
            Transform(static_cast<const uint16_t*>(gRecord->inData), static_cast<uint16_t*>(gRecord->outData),
                      n, 32768);
            break;
        // Any other depth is read as float and left unclamped, so results below 0 or above 1
        // survive.
        default:
            Transform(static_cast<const float*>(gRecord->inData), static_cast<float*>(gRecord->outData), n,
                      0);
            break;
    }
    ++gReport.tiles;
}

int32_t TileRows() {
    const Rect32 b = FilterBounds();
    return gParams->rows > 0 ? gParams->rows : b.bottom - b.top;
}

// Needs both blocks to exist already. On failure it sets *gResult, and a block that did get locked
// keeps its pointer so that UnlockBlocks can still release it.
bool LockBlocks() {
    if (!gRecord->parameters || !*gData) {
        *gResult = kResultBadParameters;
        return false;
    }
    gParams = static_cast<Params*>(gRecord->handleProcs->lockProc(gRecord->parameters, 1));
    gState = static_cast<State*>(gRecord->handleProcs->lockProc(reinterpret_cast<HostHandle>(*gData), 1));
    if (!gParams || !gState) {
        *gResult = kResultOutOfMemory;
        return false;
    }
    return true;
}

void UnlockBlocks() {
    if (gState) gRecord->handleProcs->unlockProc(reinterpret_cast<HostHandle>(*gData));
    if (gParams) gRecord->handleProcs->unlockProc(gRecord->parameters);
    gParams = nullptr;
    gState = nullptr;
}

// Allocates whichever block is missing, then leaves both locked for the rest of the phase. An
// existing block is reused: one with runs at 3 keeps the 3 but takes gain, offset and rows afresh
// from gConfig.
void CreateBlocks() {
    bool fresh = false;
    if (!gRecord->parameters) {
        gRecord->parameters = gRecord->handleProcs->newProc(sizeof(Params));
        if (!gRecord->parameters) {
            *gResult = kResultOutOfMemory;
            return;
        }
        fresh = true;
    }
    if (!*gData) {
        HostHandle h = gRecord->handleProcs->newProc(sizeof(State));
        if (!h) {
            *gResult = kResultOutOfMemory;
            return;
        }
        *gData = reinterpret_cast<intptr_t>(h);
        State* s = static_cast<State*>(gRecord->handleProcs->lockProc(h, 1));
        if (s) std::memset(s, 0, sizeof *s);
        gRecord->handleProcs->unlockProc(h);
    }
    if (!LockBlocks()) return;
    const int32_t runs = fresh ? 0 : gParams->runs;
    gParams->gain = gConfig.gain;
    gParams->offset = gConfig.offset;
    gParams->rows = gConfig.tileRows;
    gParams->runs = runs;
}

// The descriptor registry and action descriptor suites, both or neither.
SuiteError AcquireRegistrySuites(const DescriptorRegistrySuite** registry,
                                 const ActionDescriptorSuite** action) {
    BasicSuite* basic = gRecord->sSPBasic;
    if (!basic) return kResultSuitesUnavailable;
    const void* r = nullptr;
    const void* a = nullptr;
    SuiteError err =
        basic->AcquireSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION, &r);
    if (!err) {
        err = basic->AcquireSuite(TM_ACTION_DESCRIPTOR_SUITE, TM_ACTION_DESCRIPTOR_SUITE_VERSION, &a);
        // The first suite is already held here and must go back, since callers skip
        // ReleaseRegistrySuites after an error.
        if (err) basic->ReleaseSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION);
    }
    if (err) return err;
    *registry = static_cast<const DescriptorRegistrySuite*>(r);
    *action = static_cast<const ActionDescriptorSuite*>(a);
    return 0;
}

void ReleaseRegistrySuites() {
    gRecord->sSPBasic->ReleaseSuite(TM_ACTION_DESCRIPTOR_SUITE, TM_ACTION_DESCRIPTOR_SUITE_VERSION);
    gRecord->sSPBasic->ReleaseSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION);
}

// Overwrites the parameters with the registered values. Getters run in turn until one fails: if
// the offset cannot be read, gain is already replaced while offset and rows keep what they had.
void LoadLastUsed() {
    const DescriptorRegistrySuite* registry = nullptr;
    const ActionDescriptorSuite* action = nullptr;
    SuiteError err = AcquireRegistrySuites(&registry, &action);
    if (err) {
        gReport.registryLoadStatus = err;
        return;
    }
    ActionDescriptor d = nullptr;
    err = registry->Get(TEST_REGISTRY_KEY, &d);
    if (!err && d) {
        gReport.registryFound = 1;
        double gain, offset;
        int32_t rows;
        if (!err) err = action->GetFloat(d, TEST_KEY_GAIN, &gain);
        if (!err) gParams->gain = gain;
        if (!err) err = action->GetFloat(d, TEST_KEY_OFFSET, &offset);
        if (!err) gParams->offset = offset;
        if (!err) err = action->GetInteger(d, TEST_KEY_ROWS, &rows);
        if (!err) gParams->rows = rows;
        action->Free(d);
    }
    gReport.registryLoadStatus = err;
    ReleaseRegistrySuites();
}

void StoreLastUsed() {
    const DescriptorRegistrySuite* registry = nullptr;
    const ActionDescriptorSuite* action = nullptr;
    SuiteError err = AcquireRegistrySuites(&registry, &action);
    if (err) {
        gReport.registryStoreStatus = err;
        return;
    }
    ActionDescriptor d = nullptr;
    err = action->Make(&d);
    if (!err) err = action->PutFloat(d, TEST_KEY_GAIN, gParams->gain);
    if (!err) err = action->PutFloat(d, TEST_KEY_OFFSET, gParams->offset);
    if (!err) err = action->PutInteger(d, TEST_KEY_ROWS, gParams->rows);
    if (!err) err = registry->Register(TEST_REGISTRY_KEY, d, gConfig.persistent ? 1 : 0);
    if (d) action->Free(d);
    gReport.registryStoreStatus = err;
    ReleaseRegistrySuites();
}

// Runs after LoadLastUsed, so a value in the script wins over the last-used one. The descriptor is
// consumed: it is disposed of even when no read token was opened.
void ReadScript() {
    DescriptorParameters* dp = gRecord->descriptorParameters;
    if (!gConfig.useScripting || !dp || !dp->readDescriptorProcs || !dp->descriptor) return;
    ReadDescriptorProcs* p = dp->readDescriptorProcs;
    DescriptorKey keys[] = {TEST_KEY_GAIN, TEST_KEY_OFFSET, TEST_KEY_ROWS, 0};
    ReadDescriptorToken token = p->openReadDescriptorProc(dp->descriptor, keys);
    gReport.gotReadToken = token != nullptr;
    if (token) {
        DescriptorKey key;
        DescriptorType type;
        int32_t flags;
        // The bound is tested before the call, so no key is fetched that would have no slot in the
        // 16-entry report arrays.
        while (gReport.keyCount < 16 && p->getKeyProc(token, &key, &type, &flags)) {
            const int i = gReport.keyCount++;
            gReport.keys[i] = key;
            gReport.types[i] = type;
            if (key == TEST_KEY_GAIN || key == TEST_KEY_OFFSET) {
                double v = 0;
                gReport.getStatus[i] = p->getFloatProc(token, &v);
                if (!gReport.getStatus[i]) (key == TEST_KEY_GAIN ? gParams->gain : gParams->offset) = v;
            } else if (key == TEST_KEY_ROWS) {
                int32_t v = 0;
                gReport.getStatus[i] = p->getIntegerProc(token, &v);
                if (!gReport.getStatus[i]) gParams->rows = v;
            }
        }
        gReport.closeStatus = p->closeReadDescriptorProc(token);
        for (int i = 0; i < 4; ++i) gReport.keyListAfter[i] = keys[i];
    }
    gRecord->handleProcs->disposeProc(dp->descriptor);
    // Cleared so that WriteScript does not dispose of the same handle again.
    dp->descriptor = nullptr;
}

void WriteScript() {
    DescriptorParameters* dp = gRecord->descriptorParameters;
    if (!gConfig.useScripting || !dp || !dp->writeDescriptorProcs) return;
    WriteDescriptorProcs* p = dp->writeDescriptorProcs;
    WriteDescriptorToken token = p->openWriteDescriptorProc();
    if (!token) return;
    p->putFloatProc(token, TEST_KEY_GAIN, &gParams->gain);
    p->putFloatProc(token, TEST_KEY_OFFSET, &gParams->offset);
    p->putIntegerProc(token, TEST_KEY_ROWS, gParams->rows);
    if (dp->descriptor) gRecord->handleProcs->disposeProc(dp->descriptor);
    HostHandle h = nullptr;
    gReport.closeWriteStatus = p->closeWriteDescriptorProc(token, &h);
    dp->descriptor = h;
    dp->recordInfo = kRecordDontDisplay;
}

// Memory held during the tiles of Start.
HostBufferId gBuffers[8];
HostHandle gExtraHandle = nullptr;

// Handles a partly filled set: empty slots are skipped, and released ones are nulled so a second
// call does nothing.
void ReleaseMemory() {
    for (HostBufferId& id : gBuffers) {
        if (!id) continue;
        gRecord->bufferProcs->unlockProc(id);
        gRecord->bufferProcs->freeProc(id);
        id = nullptr;
    }
    if (gExtraHandle) {
        gRecord->handleProcs->unlockProc(gExtraHandle);
        gRecord->handleProcs->disposeProc(gExtraHandle);
        gExtraHandle = nullptr;
    }
}

bool TakeMemory() {
    for (int i = 0; i < gConfig.bufferCount && i < 8; ++i) {
        gRecord->bufferProcs->allocateProc(gConfig.bufferBytes, &gBuffers[i]);
        void* p = gRecord->bufferProcs->lockProc(gBuffers[i], 1);
        if (!p) {
            ++gReport.lockFailures;
            gBuffers[i] = nullptr;  // a failed allocation left no buffer behind
            return false;
        }
        std::memset(p, 0, size_t(gConfig.bufferBytes));
    }
    if (gConfig.handleBytes > 0) {
        gExtraHandle = gRecord->handleProcs->newProc(gConfig.handleBytes);
        if (!gExtraHandle || !gRecord->handleProcs->lockProc(gExtraHandle, 1)) {
            ++gReport.lockFailures;
            // Disposed of here because ReleaseMemory would first unlock it, and this handle was
            // never locked.
            if (gExtraHandle) gRecord->handleProcs->disposeProc(gExtraHandle);
            gExtraHandle = nullptr;
            return false;
        }
    }
    return true;
}

// Settles the values before any tile: the block's own, then last-used, then script, each
// overriding the one before. It then either works through the tiles here with advanceState or,
// with tilesInContinue, only requests the first one.
void HandleStart() {
    if (!LockBlocks()) return;
    gReport.tiles = 0;
    gReport.prefillMismatches = 0;
    if (gConfig.useRegistry) LoadLastUsed();
    ReadScript();
    ++gParams->runs;
    ++gState->runs;
    gReport.runs = gParams->runs;
    gReport.dataRuns = gState->runs;
    gReport.gainUsed = gParams->gain;
    gReport.offsetUsed = gParams->offset;
    gReport.rowsUsed = gParams->rows;

    const Rect32 b = FilterBounds();
    const int32_t rows = TileRows();
    if (gConfig.tilesInContinue) {
        gState->nextRow = b.top;
        const int32_t bottom = b.top + rows < b.bottom ? b.top + rows : b.bottom;
        SetTileRects(b.top, bottom);
        return;
    }
    if (!TakeMemory()) {
        ReleaseMemory();
        *gResult = kResultOutOfMemory;
        return;
    }
    // Rounds up to count a short last tile: 100 rows in tiles of 32 give (100 + 31) / 32 = 4, the
    // last covering rows 96 to 99.
    const int32_t total = rows > 0 ? (b.bottom - b.top + rows - 1) / rows : 0;
    int32_t done = 0;
    for (int32_t top = b.top; top < b.bottom; top += rows) {
        const int32_t bottom = top + rows < b.bottom ? top + rows : b.bottom;
        SetTileRects(top, bottom);
        // The host fills inData and outData for the rectangles just set, so this must sit between
        // SetTileRects and ProcessDeliveredTile.
        const int16_t err = gRecord->advanceState();
        if (err) {
            *gResult = err;
            // Leaves the loop rather than the function, so that ReleaseMemory still runs.
            break;
        }
        ProcessDeliveredTile(top, bottom);
        if (gConfig.reportProgress) gRecord->progressProc(++done, total);
        if (gConfig.checkAbort && gRecord->abortProc()) {
            *gResult = kResultUserCancelled;
            break;
        }
    }
    ReleaseMemory();
}

// Processes the tile requested earlier, then requests the next. With rows 0 to 100 and tiles of
// 32, Start asks for 0-32, three calls process a tile and ask for 32-64, 64-96 and 96-100, and the
// fourth processes 96-100 and empties the rectangles.
void HandleContinue() {
    if (!LockBlocks()) return;
    const Rect32 empty{0, 0, 0, 0};
    if (gConfig.neverFinish) return;
    if (!gConfig.tilesInContinue) {
        SetRects(empty, empty);
        return;
    }
    const Rect32 b = FilterBounds();
    const int32_t rows = TileRows();
    const int32_t top = gState->nextRow;
    // Must repeat the sum used when the tile was requested, or the sample count would not fit the
    // delivered buffers.
    const int32_t bottom = top + rows < b.bottom ? top + rows : b.bottom;
    ProcessDeliveredTile(top, bottom);
    gState->nextRow = bottom;
    if (bottom >= b.bottom) {
        SetRects(empty, empty);
    } else {
        const int32_t next = bottom + rows < b.bottom ? bottom + rows : b.bottom;
        SetTileRects(bottom, next);
    }
}

}  // namespace

extern "C" TM_EXPORT void TestModuleConfigure(const TestModuleConfig* config) {
    gConfig = *config;
    gReport = TestModuleReport{};
}

extern "C" TM_EXPORT void TestModuleGetReport(TestModuleReport* report) {
    *report = gReport;
}

extern "C" TM_EXPORT void TM_CALLBACK PluginMain(int16_t selector, void* record, intptr_t* data,
                                                 int16_t* result) {
    if (selector >= 0 && selector <= 5) ++gReport.calls[selector];
    // The hook runs before the globals are set and also sees About. A nonzero result, even one
    // already there on entry, ends the phase here.
    if (gConfig.phaseHook) {
        gConfig.phaseHook(selector, record, result);
        if (*result) return;
    }
    if (selector == kSelectorAbout) return;
    gRecord = static_cast<FilterRecord*>(record);
    gData = data;
    gResult = result;
    if (gRecord->bigDocumentData) gRecord->bigDocumentData->PluginUsing32BitCoordinates = gConfig.use32Bit;
    switch (selector) {
        case kSelectorParameters:
            CreateBlocks();
            break;
        case kSelectorPrepare:
            // Blocks left by an earlier Parameters phase are used unchanged; if either is missing,
            // CreateBlocks fills the parameters from gConfig.
            if (gRecord->parameters && *gData)
                LockBlocks();
            else
                CreateBlocks();
            break;
        case kSelectorStart:
            HandleStart();
            break;
        case kSelectorContinue:
            HandleContinue();
            break;
        case kSelectorFinish:
            if (LockBlocks()) {
                WriteScript();
                if (gConfig.useRegistry) StoreLastUsed();
            }
            break;
        default:
            break;
    }
    UnlockBlocks();
}
