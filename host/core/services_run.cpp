// The callbacks of the filter record itself: tiles, progress, cancellation and the display of pixels.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "host/core/session_services.h"

namespace host_core {

// Tiles, progress, cancellation, display.
int16_t TM_CALLBACK Services::AdvanceState() {
    try {
        // Needs a run as well as a session, because the run delivers the tiles. The count goes up
        // before the delivery, so failed deliveries are included.
        if (!tSession || !tRun) return kResultBadParameters;
        ++tSession->stats_.advanceStateCalls;
        return tRun->DeliverTiles();
    } catch (...) {
        return kResultOutOfMemory;
    }
}

void TM_CALLBACK Services::Progress(int32_t done, int32_t total) {
    try {
        HostSession* s = S();
        if (!s) return;
        ++s->stats_.progressCalls;
        // Stored as the module gave them, with no range check, and before the hook runs, so they
        // are kept even if the hook throws.
        s->stats_.lastProgressDone = done;
        s->stats_.lastProgressTotal = total;
        if (s->progressHook_) s->progressHook_(done, total);
    } catch (...) {
    }
}

HostBoolean TM_CALLBACK Services::Abort() {
    try {
        HostSession* s = S();
        if (!s) return 0;
        ++s->stats_.abortCalls;
        // The flag is read first and the hook is asked only when the flag is not set. An exception
        // from the hook counts as "do not cancel".
        bool cancel = s->abortFlag_ && s->abortFlag_->load();
        if (!cancel && s->abortHook_) cancel = s->abortHook_();
        return cancel ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int16_t TM_CALLBACK Services::DisplayPixels(const PSPixelMap* source, const Rect32* srcRect, int32_t dstRow,
                                            int32_t dstCol, void* platformContext) {
    try {
        HostSession* s = S();
        if (!s) return kResultBadParameters;
        ++s->stats_.displayPixelsCalls;
        // Checked before looking for a hook, so bad arguments are reported even when nothing would
        // be drawn. With a hook, its result goes back to the module unchanged.
        if (!source || !srcRect || !source->baseAddr) {
            Invalid();
            return kResultBadParameters;
        }
        if (!s->displayHook_) return kResultOk;  // nothing to draw on natively
        return s->displayHook_(*source, *srcRect, dstRow, dstCol, platformContext);
    } catch (...) {
        return kResultBadParameters;
    }
}

}  // namespace host_core
