#include "module/win32/about_box.h"

#include <algorithm>

#include "module/platform.h"
#include "module/win32/module_instance.h"
#include "resources/resource_ids.h"

void CenterDialog(HWND window) {
    HWND owner = GetParent(window);
    if (owner == nullptr) owner = GetDesktopWindow();
    RECT area;
    GetClientRect(owner, &area);
    MapWindowPoints(owner, nullptr, reinterpret_cast<POINT*>(&area), 2);

    int buttonWidth = GetSystemMetrics(SM_CXSIZE);
    if ((GetWindowLongA(window, GWL_STYLE) & WS_SYSMENU) == 0) buttonWidth -= buttonWidth / 3;

    RECT frame;
    GetWindowRect(window, &frame);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);

    int x = area.left + std::max(0, static_cast<int>(area.right - area.left) - width) / 2 - buttonWidth;
    if (x + width > screenWidth) x = std::max(0, screenWidth - width);
    int y = area.top + std::max(0, static_cast<int>(area.bottom - area.top) - height) / 3;
    if (y + height > screenHeight) y = std::max(0, screenHeight - height);
    SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

namespace {

void SetTitleFont(HWND window) {
    HFONT font = CreateFontA(14, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, 0, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Verdana");
    if (font != nullptr)
        SendDlgItemMessageA(window, TM_ABOUT_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

// The title font belongs to the box: released when the box goes, so that each About costs no GDI object.
void ReleaseTitleFont(HWND window) {
    HGDIOBJ font = reinterpret_cast<HGDIOBJ>(SendDlgItemMessageA(window, TM_ABOUT_TITLE, WM_GETFONT, 0, 0));
    HGDIOBJ dialogFont = reinterpret_cast<HGDIOBJ>(SendMessageA(window, WM_GETFONT, 0, 0));
    if (font != nullptr && font != dialogFont) {
        SendDlgItemMessageA(window, TM_ABOUT_TITLE, WM_SETFONT, reinterpret_cast<WPARAM>(dialogFont), FALSE);
        DeleteObject(font);
    }
}

}  // namespace

INT_PTR CALLBACK AboutBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG:
            CenterDialog(window);
            SetTitleFont(window);
            // The template's title ends in a blank for the version, which the project sets.
            SetDlgItemTextA(window, TM_ABOUT_TITLE, "Tone Mapping Plug-In " TM_PROJECT_VERSION);
            return TRUE;
        case WM_CHAR: {
            const unsigned character = static_cast<unsigned>(wParam) & 0xFF;
            if (character == 27 || character == 13) EndDialog(window, 0);
            return TRUE;
        }
        case WM_LBUTTONDOWN:
            EndDialog(window, 0);
            return TRUE;
        case WM_COMMAND:
            // The modal loop's dialog manager turns the Escape and Enter keys into Cancel and OK before they
            // become characters; without this the keys would not close the box.
            if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) {
                EndDialog(window, 0);
                return TRUE;
            }
            return FALSE;
        case WM_DESTROY:
            ReleaseTitleFont(window);
            return FALSE;
        default:
            return FALSE;
    }
}

void ShowAbout(void* parentWindow) {
    DialogBoxParamA(ModuleInstance(), MAKEINTRESOURCEA(TM_ABOUT_DIALOG), static_cast<HWND>(parentWindow),
                    AboutBoxProc, 0);
}
