// Hover help: 21 controls write their explanation into the note (500) when the mouse moves over them, and
// the "?" button opens the help file.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "settings/settings_dialogs.h"
#include "ui/main_dialog.h"

namespace {

// Ties a control id to its note text and to the window procedure the control had before
// subclassing. A null previous means that there is no procedure to forward to.
struct HelpRecord {
    int id;
    const char* text;
    WNDPROC previous;
};

// In the order in which the controls are subclassed.
HelpRecord gHelp[] = {
    {100, "Luminosity controls the compression of the tonal range, which has for effect to adjust the global luminosity level.\nMoving the slider to the right boosts shadows. Moving it to the left gives a more natural look.", nullptr},
    {110, "Strength controls the level of contrast enhancements.\nA value of 100 gives the maximum increase in both local and global contrast enhancements.", nullptr},
    {130, "White Point sets the value for the maximum on the output image.\nMoving the slider to the right increases global contrast. Moving it to the left reduces highlight clipping. ", nullptr},
    {140, "Black Point sets the value for the minimum on the output image.\nMoving the slider to the right increases global contrast. Moving it to the left reduces shadow clipping. ", nullptr},
    {120, "Color Saturation controls the saturation of the RGB color channels.\nThe higher the saturation, the more intense the color. The value affects each color channel equally.", nullptr},
    {160, "Micro-contrast sets how much local details are accentuated.\n", nullptr},
    {170, "Micro-smoothing smoothes out local details enhancements.\nThis has for effect of reducing low magnitude noise and tends to give a cleaner look to the output image.", nullptr},
    {180, "Gamma ddjusts the mid-tone of the tone mapped image, brightening or darkening the image globally.\n", nullptr},
    {210, "Adjusts the color temperature of the ouptut image relative to the temperature of the HDR source image.", nullptr},
    {220, "Adjusts the color saturation of the highlights relative to the value set with the Color Saturation slider.", nullptr},
    {230, "Adjusts the color saturation of the shadows relative to the value set with the Color Saturation slider.", nullptr},
    {240, "Reduces the contrast enhancements in the highlights. \nThe value of the slider sets how much of the highlights range is affected.", nullptr},
    {250, "Reduces the contrast enhancements in the shadows. The value of the slider sets how much of the shadows range is affected. ", nullptr},
    {260, "Controls the clipping of the shadows. The value of the slider sets how much of the shadows range is clipped.", nullptr},
    {300, "Checking this option makes both ends (left and right sides) of an equirectagular image continous.\nOnly check this option for a 360 degree spherical image intended to be viewed in a panorama viewer.", nullptr},
    {3, "Revert to parameters set the last time you ran the Tone Mapping.", nullptr},
    {310, "Set the default Tone Mapping parameters.", nullptr},
    {320, "Load Tone Mapping settings from XMP file.", nullptr},
    {330, "Save Tone Mapping settings to XMP file.", nullptr},
    {350, "Switch between the tone mapped preview and the original image.", nullptr},
    {4, "Show the help for the Tone Mapping Plug-In.", nullptr},
};

// Returns a pointer into gHelp itself, not a copy, so HelpTextProc sees the previous procedure
// that SubclassHelpControls stored there.
HelpRecord* FindRecord(int id) {
    for (HelpRecord& record : gHelp)
        if (record.id == id) return &record;
    return nullptr;
}

}  // namespace

// Gives null for an id without a record. The text is a string literal, so the caller must not free
// it.
const char* HelpTextFor(int id) {
    const HelpRecord* record = FindRecord(id);
    return record != nullptr ? record->text : nullptr;
}

// Call this once for each new window, after its controls exist. A second call on the same window
// would store HelpTextProc as its own predecessor, and forwarding a message would then recurse
// without end. Since gHelp has one slot per id, it serves one window at a time.
void SubclassHelpControls(HWND window) {
    for (HelpRecord& record : gHelp) {
        // Cleared first, so that a control absent from this window does not keep the procedure of
        // an earlier one.
        record.previous = nullptr;
        HWND control = GetDlgItem(window, record.id);
        if (control == nullptr) continue;
        // SetWindowLongPtrA returns the procedure it replaces, or zero on failure, which leaves
        // previous null.
        record.previous = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrA(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HelpTextProc)));
    }
}

// Shared by the subclassed controls, so it finds its record through the control's id on each
// message. The note is looked up in the direct parent, which means that the controls and the note
// must be children of the same window.
LRESULT CALLBACK HelpTextProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND dialog = GetParent(control);
    const HelpRecord* record = FindRecord(GetDlgCtrlID(control));
    // Without a stored procedure there is nothing to chain to, so the message gets the system's
    // default handling.
    if (record == nullptr || record->previous == nullptr) return DefWindowProcA(control, message, wParam, lParam);
    if (message == WM_MOUSEMOVE) SetDlgItemTextA(dialog, kIdNote, record->text);
    // Mouse moves are passed on as well, otherwise the control would lose its own reaction to
    // them. The stored value may be a handle instead of a plain address, so it has to go through
    // CallWindowProcA and must not be called directly.
    return CallWindowProcA(record->previous, control, message, wParam, lParam);
}

std::wstring HelpFilePath() {
    // A missing, non-string, overlong or unterminated "Path" leaves the folder empty.
    wchar_t folder[kPathBufferSize] = L"";
    ReadRegistryString(kToneMappingRegistryKey, L"Path", folder);
    // An empty folder yields \Help.html, which Windows resolves against the root of the current
    // drive. OpenHelpFile then shows that path if it cannot be opened.
    return std::wstring(folder) + L"\\Help.html";
}

std::wstring HelpFileMessage(const std::wstring& path) {
    // Formed as a string, so that a path of any length fits.
    return L"Could not find Help file at: " + path +
           L"\n\nThis may happen if you have moved the Help file to another location after installation.\n\n"
           L"Please reinstall the Tone Mapping plugin to recover the Help file.";
}

// Hands the path to the shell, which opens it with the program registered for HTML files. The file
// is not checked beforehand; a failure shows up in the result.
void OpenHelpFile(HWND window) {
    const std::wstring path = HelpFilePath();
    const HINSTANCE shell = ShellExecuteW(window, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns a status disguised as a handle: values above 32 mean success, the rest
    // are error codes. Whatever the code, the user gets the same message with the path that was
    // tried.
    if (reinterpret_cast<INT_PTR>(shell) <= 32) MessageBoxW(window, HelpFileMessage(path).c_str(), L"Error", MB_OK);
}
