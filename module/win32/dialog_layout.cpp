// The dialog on the screen it opens on: a preview no larger than the monitor's work area has room for, the
// dialog kept inside that area as it grows, OK and Cancel at its right edge, fonts that follow the DPI.
#include <algorithm>

#include "module/host_services.h"
#include "module/preview_run.h"
#include "module/win32/main_dialog.h"

namespace {

// Measured when the dialog opens: the room for the preview (pixels) and the distance of OK's and Cancel's
// left edges from the client area's right edge.
SIZE gPreviewRoom = {};
int gOkFromRight = 0;
int gCancelFromRight = 0;

// The work area of the monitor the dialog is on; the primary monitor's as the system parameter gives it (the
// same on Windows; some systems update only that one when a taskbar reserves its room).
RECT WorkArea(HWND window) {
    MONITORINFO info = {};
    info.cbSize = sizeof info;
    RECT area = {};
    const bool known = GetMonitorInfoA(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info) != 0;
    if (known && (info.dwFlags & MONITORINFOF_PRIMARY) == 0) return info.rcWork;
    if (SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0)) return area;
    return info.rcWork;
}

RECT ClientRectOfItem(HWND window, int id) {
    RECT r = {};
    GetWindowRect(GetDlgItem(window, id), &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int ClientWidth(HWND window) {
    RECT client = {};
    GetClientRect(window, &client);
    return client.right;
}

bool PreviewFits(const FilterState& s) {
    return s.previewWidth <= gPreviewRoom.cx && s.previewHeight <= gPreviewRoom.cy;
}

}  // namespace

void RecordLayout(HWND window) {
    RECT dialog = {}, area = {};
    GetWindowRect(window, &dialog);
    GetWindowRect(GetDlgItem(window, kIdPreviewArea), &area);
    const RECT work = WorkArea(window);
    // ResizeForPreview leaves 10 pixels beyond the preview's right and bottom edges, and the marker's height
    // under it.
    const RECT marker = ClientRectOfItem(window, kIdPreviewMarker);
    gPreviewRoom.cx = std::max<LONG>(1, (work.right - work.left) - (area.left - dialog.left) - 10);
    gPreviewRoom.cy = std::max<LONG>(
        1, (work.bottom - work.top) - (area.top - dialog.top) - 10 - (marker.bottom - marker.top));
    gOkFromRight = ClientWidth(window) - ClientRectOfItem(window, kIdOk).left;
    gCancelFromRight = ClientWidth(window) - ClientRectOfItem(window, kIdCancel).left;
}

void SelectFittingPreviewSize(HWND window, int32_t size) {
    CallContext& c = *DialogCall(window);
    SelectPreviewSize(c, size);
    const FilterState& s = *c.state;
    if (PreviewFits(s)) return;
    // The largest longer side whose picture fits. The thumbnail cache of `size` keeps pictures of this one
    // size for the dialog's life (the room is measured once); a side of 512 or 768 reached here takes that
    // size's cache, whose pictures have the same size.
    const double scale =
        std::min(double(gPreviewRoom.cx) / s.previewWidth, double(gPreviewRoom.cy) / s.previewHeight);
    int32_t side = std::max<int32_t>(1, int32_t(std::max(s.previewWidth, s.previewHeight) * scale));
    for (SelectPreviewSize(c, side); !PreviewFits(s) && side > 1;) SelectPreviewSize(c, --side);
}

void KeepInWorkArea(HWND window) {
    RECT r = {};
    GetWindowRect(window, &r);
    const RECT work = WorkArea(window);
    const int w = r.right - r.left, h = r.bottom - r.top;
    // Pulled back from the right and the bottom first, so that a dialog larger than the area keeps its
    // caption and left edge on the screen.
    const int x = std::max<int>(work.left, std::min<int>(r.left, work.right - w));
    const int y = std::max<int>(work.top, std::min<int>(r.top, work.bottom - h));
    if (x != r.left || y != r.top)
        SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void KeepButtonsAtTheRight(HWND window) {
    const int width = ClientWidth(window);
    for (const auto& [id, fromRight] :
         {std::pair{int(kIdOk), gOkFromRight}, std::pair{int(kIdCancel), gCancelFromRight}}) {
        const RECT r = ClientRectOfItem(window, id);
        SetWindowPos(GetDlgItem(window, id), nullptr, width - fromRight, r.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

int ScaledFontHeight(HWND window, int pixelsAt96Dpi) {
    HDC dc = GetDC(window);
    const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr) ReleaseDC(window, dc);
    return MulDiv(pixelsAt96Dpi, dpi > 0 ? dpi : 96, 96);
}
