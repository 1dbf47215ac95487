// The preview picture and its histogram, the Show Original switch and the preview-size buttons.
#include <algorithm>
#include <cmath>

#include "display/display_pixels.h"
#include "interface/filter_record.h"
#include "module/host_services.h"
#include "module/preview_run.h"
#include "module/preview_session.h"
#include "module/win32/main_dialog.h"

namespace {

// The dialog's size when it opened: the smallest size ResizeForPreview gives it.
int gOpeningWidth = 0;
int gOpeningHeight = 0;

// Every control that changes a setting or the preview, off while the original is shown.
constexpr int kParameterControls[] = {100,
                                      110,
                                      120,
                                      130,
                                      140,
                                      160,
                                      170,
                                      180,
                                      210,
                                      220,
                                      230,
                                      240,
                                      250,
                                      260,
                                      kIdLightSmoothingFirst,
                                      kIdLightSmoothingFirst + 1,
                                      kIdLightSmoothingFirst + 2,
                                      kIdLightSmoothingFirst + 3,
                                      kIdLightSmoothingFirst + 4,
                                      kIdPrevious,
                                      kIdDefault,
                                      kIdLoad,
                                      kIdSave,
                                      kIdSizeSmall,
                                      kIdSizeMedium,
                                      kIdSizeLarge};

RECT ClientRectOf(HWND window, int id) {
    RECT r = {};
    GetWindowRect(GetDlgItem(window, id), &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

void DrawHistogram(HDC dc, const RECT& area, const int32_t* counts) {
    // Starting at 1 keeps the division for yScale defined when every bin is empty.
    int32_t maxCount = 1;
    for (int i = 0; i < 256; ++i) maxCount = std::max(maxCount, counts[i]);
    const int x0 = area.left, y1 = area.bottom, x1 = area.right, y0 = area.top;
    // The 256 bins are spread over the width less one pixel: 257 pixels give a step of 1.0, while
    // 129 give 0.5, so bins 0 and 1 share a column and the taller line shows.
    const float xScale = static_cast<float>((x1 - x0 - 1) / 256.0);
    const float yScale = static_cast<float>(double(y1 - y0 - 1) / maxCount);
    MoveToEx(dc, x0, y1, nullptr);
    LineTo(dc, x1, y1);
    for (int i = 0; i < 256; ++i) {
        const int xi = x0 + static_cast<int>(i * double(xScale));
        MoveToEx(dc, xi, y1, nullptr);
        LineTo(dc, xi, y1 - static_cast<int>(counts[i] * double(yScale)));
    }
}

}  // namespace

// Has to run before the first ResizeForPreview: until then both sizes are 0 and set no lower
// limit, while a later call would record an already enlarged dialog as the minimum.
void RecordOpeningSize(HWND window) {
    RECT r = {};
    GetWindowRect(window, &r);
    gOpeningWidth = r.right - r.left;
    gOpeningHeight = r.bottom - r.top;
}

// PaintPreview describes a buffer with one byte per sample, so the 16- and 32-bit modes are named
// as their 8-bit counterparts; a mode not listed passes through unchanged.
int32_t DisplayModeFor(int32_t mode) {
    switch (mode) {
        case kModeGray16:
            return kModeGrayscale;
        case kModeRGB48:
            return kModeRGB;
        case kModeLab48:
            return kModeLab;
        case kModeCMYK64:
            return kModeCMYK;
        case kModeDeepMultichannel:
            return kModeMultichannel;
        case kModeDuotone16:
            return kModeDuotone;
        case kModeRGB96:
            return kModeRGB;
        case kModeGray32:
            return kModeGrayscale;
        default:
            return mode;
    }
}

namespace {

void InvalidatePreview(HWND window) {
    CallContext& c = *DialogCall(window);
    // The picture's rectangle: the placeholder, extended to the preview where that is larger. The
    // picture covers it whole, so no erasing.
    RECT picture = {};
    GetWindowRect(GetDlgItem(window, kIdPreviewArea), &picture);
    if (picture.right - picture.left < c.state->previewWidth)
        picture.right = picture.left + c.state->previewWidth;
    if (picture.bottom - picture.top < c.state->previewHeight)
        picture.bottom = picture.top + c.state->previewHeight;
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&picture), 2);
    InvalidateRect(window, &picture, FALSE);

    // The histogram's lines are drawn on the erased background.
    const RECT histogram = ClientRectOf(window, kIdHistogramArea);
    InvalidateRect(window, &histogram, TRUE);
}

void SetMarker(HWND window, const char* text) {
    SetDlgItemTextA(window, kIdPreviewMarker, text);
}

// A picture is on screen: drawn, named under the preview, and an approximate one is followed by the exact
// one once the values rest.
void PictureShown(HWND window, PreviewSession::Picture picture) {
    InvalidatePreview(window);
    SetMarker(window, PreviewMarkerText(picture));
    // Stops the countdown left by an earlier picture, so that an exact picture or the original is
    // not followed by another request; an approximate one starts a fresh full delay.
    KillTimer(window, kExactPreviewTimer);
    if (picture == PreviewSession::Picture::kApproximate)
        SetTimer(window, kExactPreviewTimer, kExactPreviewDelayMs, nullptr);
}

}  // namespace

const char* PreviewMarkerText(PreviewSession::Picture picture) {
    switch (picture) {
        case PreviewSession::Picture::kExact:
            return "Exact preview";
        case PreviewSession::Picture::kApproximate:
            return "Approximate preview";
        case PreviewSession::Picture::kOriginal:
            return "Original image";
        default:
            return "";
    }
}

// Without a session, RunPreview computes the picture before returning; with `wait`, the session
// does so in RequestNow. Otherwise Request either reports true, and PreviewFinished collects the
// picture later, or false, and the session's current picture is shown at once. A host error
// already pending stops all of this.
void UpdatePreview(HWND window, bool wait) {
    CallContext& c = *DialogCall(window);
    if (c.host.CurrentResult() != 0) return;
    KillTimer(window, kExactPreviewTimer);
    if (c.preview == nullptr) {
        RunPreview(c);
        InvalidatePreview(window);
        return;
    }
    if (wait) {
        c.preview->RequestNow();
    } else if (c.preview->Request()) {
        return;  // the picture follows as a message; the old one stays until then
    }
    if (c.host.CurrentResult() == 0) PictureShown(window, c.preview->Shown());
}

// Take hands over the finished picture; kNone means there is nothing to show, so screen, marker
// and a running timer are left alone.
void PreviewFinished(HWND window) {
    CallContext& c = *DialogCall(window);
    if (c.preview == nullptr) return;
    const PreviewSession::Picture picture = c.preview->Take();
    if (picture != PreviewSession::Picture::kNone) PictureShown(window, picture);
}

void ExactPreviewDue(HWND window) {
    CallContext& c = *DialogCall(window);
    // A window timer repeats until killed; this makes it fire once per rest.
    KillTimer(window, kExactPreviewTimer);
    if (c.preview == nullptr) return;
    switch (c.preview->RequestExact()) {
        case PreviewSession::ExactStart::kShown:
            PictureShown(window, PreviewSession::Picture::kExact);
            break;
        case PreviewSession::ExactStart::kNoMemory:
            // The approximate picture stays, so only its words change. Going through PictureShown
            // would start the timer again and repeat the failed request after every delay.
            SetMarker(window, "Approximate preview (too little memory for the exact one)");
            break;
        default:
            break;
    }
}

// BeginPaint and EndPaint run even when there is nothing to draw yet, since they validate the
// update region; without them Windows would keep sending WM_PAINT.
void PaintPreview(HWND window) {
    CallContext& c = *DialogCall(window);
    const RECT area = ClientRectOf(window, kIdPreviewArea);
    const int x = area.left, y = area.top;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    if (dc != nullptr && c.state->displayBuffer != nullptr && c.state->histogramBuffer != nullptr) {
        const int32_t w = c.state->previewWidth, h = c.state->previewHeight;
        PSPixelMap map = {};
        map.version = 1;
        map.bounds = {y, x, y + h, x + w};
        map.imageMode = DisplayModeFor(c.record->imageMode);
        // The samples lie in separate planes: a 512 x 384 preview has rows 512 bytes apart,
        // samples 1 byte apart and planes 196608 bytes apart.
        map.rowBytes = w;
        map.colBytes = 1;
        map.planeBytes = w * h;
        map.baseAddr = c.state->displayBuffer;
        // The original of a 32-bit document holds display values already (preview_run's thumbnail), which a
        // host would encode a second time as linear bytes: drawn here as they are.
        const bool linear = c.record->depth == 32;
        const bool displayValues = linear && !c.parameters->showToneMapped;
        if (c.record->displayPixels != nullptr && !displayValues) {
            c.record->displayPixels(&map, &map.bounds, y, x, dc);
        } else {
            // A host without displayPixels: drawn here, a 32-bit document's linear bytes display-encoded as
            // hosts show such documents.
            display::DrawPixelMap(map, map.bounds, y, x, dc, linear && !displayValues);
        }
        DrawHistogram(dc, ClientRectOf(window, kIdHistogramArea), c.state->histogramBuffer);
    }
    EndPaint(window, &paint);
}

void EnableParameterControls(HWND window, bool enable) {
    // kIdShowOriginal is not in the list, so the user can switch back while the rest is off.
    for (int id : kParameterControls) EnableWindow(GetDlgItem(window, id), enable);
}

void SettingChanged(HWND window) {
    // The property serves as a flag: ToggleShowOriginal tests only whether it is null, so the
    // window handle merely supplies a non-null value.
    if (!DialogCall(window)->parameters->showToneMapped) SetPropA(window, kToneMappedStale, window);
    UpdatePreview(window);
}

// Flips showToneMapped first; the button text, the controls and the preview all follow the new
// value. If a setting changed while the original was up, RemovePropA returns the stored handle,
// restoreToneMapped becomes false and the picture is computed anew; removing the property also
// clears the flag for the next round.
void ToggleShowOriginal(HWND window) {
    CallContext& c = *DialogCall(window);
    c.parameters->showToneMapped = !c.parameters->showToneMapped;
    if (c.parameters->showToneMapped) {
        SetDlgItemTextA(window, kIdShowOriginal, "Show Original");
        // The picture of before comes back only when nothing changed meanwhile.
        c.parameters->restoreToneMapped = RemovePropA(window, kToneMappedStale) == nullptr;
    } else {
        SetDlgItemTextA(window, kIdShowOriginal, "Show Preview");
    }
    EnableParameterControls(window, c.parameters->showToneMapped);
    UpdatePreview(window);
}

// With neither Medium nor Large checked the size is 512. The dialog is resized last, because
// ResizeForPreview reads the preview's width and height from the state and needs those of the new
// size.
void ChangePreviewSize(HWND window) {
    int32_t size = 512;
    if (IsDlgButtonChecked(window, kIdSizeMedium) == BST_CHECKED)
        size = 768;
    else if (IsDlgButtonChecked(window, kIdSizeLarge) == BST_CHECKED)
        size = 1024;
    SelectFittingPreviewSize(window, size);
    // The display's picture does not fit the new size: the new one is waited for.
    UpdatePreview(window, true);
    ResizeForPreview(window);
}

void PlacePreviewMarker(HWND window) {
    CallContext& c = *DialogCall(window);
    const RECT area = ClientRectOf(window, kIdPreviewArea);
    SetWindowPos(GetDlgItem(window, kIdPreviewMarker), nullptr, area.left, area.top + c.state->previewHeight,
                 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void ResizeForPreview(HWND window) {
    CallContext& c = *DialogCall(window);
    RECT dialog = {}, area = {};
    GetWindowRect(window, &dialog);
    HWND placeholder = GetDlgItem(window, kIdPreviewArea);
    GetWindowRect(placeholder, &area);
    const int needW = (area.left - dialog.left) + c.state->previewWidth;
    // Room for the marker under the picture.
    const RECT marker = ClientRectOf(window, kIdPreviewMarker);
    const int needH = (area.top - dialog.top) + c.state->previewHeight + (marker.bottom - marker.top);
    // The limit is the opening size, not the current one, so the dialog also shrinks back after a
    // large preview. With an offset of 20 and a 768 pixel preview needW is 788: an opening width
    // of 700 gives 798, one of 800 stays 800.
    const int width = needW > gOpeningWidth ? needW + 10 : gOpeningWidth;
    const int height = needH > gOpeningHeight ? needH + 10 : gOpeningHeight;
    SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(placeholder, nullptr, 0, 0, c.state->previewWidth, c.state->previewHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    PlacePreviewMarker(window);
    // The dialog has its new size by now, which the buttons' distance from the right edge and the
    // fit in the work area depend on.
    KeepButtonsAtTheRight(window);
    KeepInWorkArea(window);
}
