// The main dialog: set-up, page arrangement, sliders, buttons and closing.
#include "module/win32/main_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "module/defaults.h"
#include "module/host_services.h"
#include "module/platform.h"
#include "module/preview_run.h"
#include "module/preview_session.h"
#include "module/scripting.h"
#include "module/win32/dialog_values.h"
#include "module/win32/module_instance.h"
#include "module/win32/settings_dialogs.h"
#include "resources/resource_ids.h"

namespace {

// The order in which RefreshDialogControls brings the sliders in line: by id, those always shown and those
// of the first page before Light Smoothing, the other pages' after it.
constexpr bool RefreshedBefore(const SliderInfo& s) {
    return s.page <= 0;
}
constexpr auto kRefreshOrder = [] {
    std::array<const SliderInfo*, kSliderCount> order{};
    for (size_t i = 0; i < order.size(); ++i) order[i] = &kSliders[i];
    auto earlier = [](const SliderInfo* a, const SliderInfo* b) {
        if (RefreshedBefore(*a) != RefreshedBefore(*b)) return RefreshedBefore(*a);
        return a->id < b->id;
    };
    for (size_t i = 1; i < order.size(); ++i)
        for (size_t j = i; j > 0 && earlier(order[j], order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    return order;
}();

HFONT gFonts[3] = {};

void SetItemText(HWND window, int id, const std::string& text) {
    SetDlgItemTextA(window, id, text.c_str());
}

// The value text for a parameter value as the block holds it. The clip sliders show the raw value
// itself, which a slider position may not reach exactly.
std::string ParameterValueText(const SliderInfo& slider, int32_t value) {
    if (slider.clip) {
        char text[64];
        std::snprintf(text, sizeof text, "%2.3f", value * params::kClipUnitPerRaw);
        return text;
    }
    return SliderValueText(slider, PositionFromValue(slider, value));
}

void ShowSliderValue(HWND window, const SliderInfo& slider, bool setRange) {
    CallContext& c = *DialogCall(window);
    const int32_t value = c.parameters->*slider.field;
    SCROLLINFO info = {};
    info.cbSize = sizeof info;
    info.fMask = setRange ? (SIF_RANGE | SIF_POS) : SIF_POS;
    info.nMin = 0;
    info.nMax = slider.maximum;
    info.nPos = PositionFromValue(slider, value);
    SetScrollInfo(GetDlgItem(window, slider.id), SB_CTL, &info, TRUE);
    SetItemText(window, slider.id + 1, ParameterValueText(slider, value));
}

HWND Item(HWND window, int id) {
    return GetDlgItem(window, id);
}

RECT ScreenRect(HWND window, int id) {
    RECT r = {};
    GetWindowRect(Item(window, id), &r);
    return r;
}

void MoveTo(HWND window, int id, const RECT& reference) {
    POINT corner = {reference.left, reference.top};
    ScreenToClient(window, &corner);
    SetWindowPos(Item(window, id), nullptr, corner.x, corner.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Pages 1 to 3 are laid out below the dialog's visible part in the template; they are moved onto the rows
// of page 0.
void ArrangePages(HWND window) {
    RECT slider[kRowsPerPage], text[kRowsPerPage], label[kRowsPerPage];
    const auto& tone = kPageRows[0];
    for (int row = 0; row < kRowsPerPage; ++row) {
        slider[row] = ScreenRect(window, tone[row]);
        text[row] = ScreenRect(window, tone[row] + 1);
        label[row] = ScreenRect(window, tone[row] + 2);
    }
    const RECT colorText = ScreenRect(window, kPageRows[1][0] + 1);
    // One shift from the White Point and Color Temperature texts serves every moved value text.
    const LONG shift = (text[0].right - text[0].left) - (colorText.right - colorText.left);
    for (RECT& r : text) r.left += shift;

    for (int page = 1; page < kPageCount; ++page) {
        for (int row = 0; row < kRowsPerPage; ++row) {
            const int id = kPageRows[page][row];
            if (id == 0) continue;
            MoveTo(window, id, slider[row]);
            MoveTo(window, id + 1, text[row]);
            MoveTo(window, id + 2, label[row]);
        }
    }
}

// Heights in pixels at 96 DPI, scaled to the screen's, as the template's own font is.
void CreateFonts(HWND window) {
    const int heights[3] = {12, 16, 12};
    const int ids[3] = {kIdLightSmoothingWord, kIdHelp, kIdNote};
    for (int i = 0; i < 3; ++i) {
        gFonts[i] =
            CreateFontA(ScaledFontHeight(window, heights[i]), 0, 0, 0, 0, FALSE, FALSE, FALSE, 0,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Verdana");
        if (gFonts[i] != nullptr)
            SendDlgItemMessageA(window, ids[i], WM_SETFONT, reinterpret_cast<WPARAM>(gFonts[i]), TRUE);
    }
}

// The fonts belong to the dialog: released when it goes, so that each opening costs no GDI objects.
void ReleaseFonts() {
    for (HFONT& font : gFonts) {
        if (font != nullptr) DeleteObject(font);
        font = nullptr;
    }
}

BOOL InitDialog(HWND window) {
    CallContext& c = *DialogCall(window);
    // The dialog first stands where the screen has room for it.
    KeepInWorkArea(window);
    RecordOpeningSize(window);
    RecordLayout(window);
    SelectFittingPreviewSize(window, 512);
    AllocatePreviewBuffers(c);
    // The original-image cache is new at each opening: its thumbnails are built anew.
    c.parameters->originalStale512 = c.parameters->originalStale768 = c.parameters->originalStale1024 = true;

    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);
    // One version everywhere: the project's, as in the module's version resource and the About box.
    SetWindowTextA(window, "Tone Mapping " TM_PROJECT_VERSION);

    if (HWND tabs = Item(window, kIdTabs)) {
        const char* const names[4] = {"Tone", "Color", "Micro", "S/H"};
        for (int i = 0; i < 4; ++i) {
            TCITEMA item = {};
            item.mask = TCIF_TEXT;
            item.pszText = const_cast<char*>(names[i]);
            SendMessageA(tabs, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
        }
    }
    ArrangePages(window);
    SelectDialogTab(window, 0);

    // Ranges and positions first, then the Light Smoothing choice, then every value text.
    for (const SliderInfo& slider : kSliders) {
        SCROLLINFO info = {};
        info.cbSize = sizeof info;
        info.fMask = SIF_RANGE | SIF_POS;
        info.nMax = slider.maximum;
        info.nPos = PositionFromValue(slider, c.parameters->*slider.field);
        SetScrollInfo(Item(window, slider.id), SB_CTL, &info, TRUE);
    }
    ShowLightSmoothing(window);
    for (const SliderInfo& slider : kSliders)
        SetItemText(window, slider.id + 1, ParameterValueText(slider, c.parameters->*slider.field));

    CreateFonts(window);
    SetDlgItemTextA(window, kIdNote, " ");

    EnableWindow(Item(window, kIdWrap360), c.state->width > c.state->height);
    CheckDlgButton(window, kIdWrap360, c.parameters->wrap360 ? BST_CHECKED : BST_UNCHECKED);

    SubclassHelpControls(window);

    CheckDlgButton(window, kIdSizeSmall, BST_CHECKED);
    CheckDlgButton(window, kIdSizeMedium, BST_UNCHECKED);
    CheckDlgButton(window, kIdSizeLarge, BST_UNCHECKED);

    ReadLastUsedDir();
    if (c.preview != nullptr)
        c.preview->SetFinished([window] { PostMessageA(window, kMessagePreviewFinished, 0, 0); });
    UpdatePreview(window, true);
    PlacePreviewMarker(window);
    // The focus starts on Strength; FALSE keeps the dialog manager from moving it to the first tab stop.
    SetFocus(Item(window, params::FindByMember(&ToneMappingParameters::strength)->controlId));
    return FALSE;
}

void HandleScroll(HWND window, WPARAM wParam, LPARAM lParam) {
    CallContext& c = *DialogCall(window);
    HWND control = reinterpret_cast<HWND>(lParam);
    if (control == nullptr) return;
    const SliderInfo* slider = nullptr;
    for (const SliderInfo& candidate : kSliders) {
        if (Item(window, candidate.id) == control) {
            slider = &candidate;
            break;
        }
    }
    if (slider == nullptr) return;

    SCROLLINFO info = {};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    if (!GetScrollInfo(control, SB_CTL, &info)) return;
    const int p = info.nPos;
    const int max = info.nMax;
    if (p < 0 || p > max) return;

    const int code = LOWORD(wParam);
    // A trough click or Page Up/Down moves a tenth of the range.
    const int page = std::max(1, max / 10);
    int n = p;
    switch (code) {
        case SB_LINELEFT:
            n = p - 1;
            break;
        case SB_LINERIGHT:
            n = p + 1;
            break;
        case SB_PAGELEFT:
            n = p - page;
            break;
        case SB_PAGERIGHT:
            n = p + page;
            break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK:
            n = info.nTrackPos;
            break;
        case SB_LEFT:
            n = 0;
            break;
        case SB_RIGHT:
            n = max;
            break;
        default:
            return;  // the end of a scroll: the value was stored by the step before it
    }
    n = std::clamp(n, 0, max);

    SCROLLINFO position = {};
    position.cbSize = sizeof position;
    position.fMask = SIF_POS;
    position.nPos = n;
    SetScrollInfo(control, SB_CTL, &position, TRUE);
    SetItemText(window, slider->id + 1, SliderValueText(*slider, n));

    // Every step stores what the text shows; a drag only when the thumb is let go.
    if (code != SB_THUMBTRACK) {
        c.parameters->*slider->field = ValueFromPosition(*slider, n);
        SettingChanged(window);
    }
}

void TakeLightSmoothing(HWND window) {
    CallContext& c = *DialogCall(window);
    for (int value = -2; value <= 2; ++value) {
        if (IsDlgButtonChecked(window, kIdLightSmoothingFirst + value + 2) == BST_CHECKED) {
            SetDlgItemTextA(window, kIdLightSmoothingWord, LightSmoothingWord(value));
            c.parameters->lightSmoothing = value;
            break;
        }
    }
    SettingChanged(window);
}

void LoadFromFile(HWND window) {
    CallContext& c = *DialogCall(window);
    const CheckedSettingsFile r = LoadSettings(window, *c.parameters);
    if (r.result == 0) return;  // no file chosen
    if (r.result == -10) {
        MessageBoxA(window, "XMP file does not contain Tone Mapping settings.", "Error", MB_OK);
        return;
    }
    if (r.result < 0) {
        MessageBoxA(window, "Error found when loading XMP file.", "Error", MB_OK);
        return;
    }
    if (r.truncated) {
        MessageBoxA(
            window,
            "The settings file is cut off before its end (truncated or damaged).\n\nNothing was loaded.",
            "Error", MB_OK);
        return;
    }
    // The settings format makes what a file lacks 0: say which, and let the user decide.
    if (!r.missing.empty()) {
        std::string names;
        for (const std::string& n : r.missing) names += (names.empty() ? "" : ", ") + n;
        const std::string text =
            "The settings file does not hold these settings: " + names +
            ".\n\nLoad it anyway? The settings it lacks become 0 (Gamma 1.00, Light Smoothing Very High).";
        if (MessageBoxA(window, text.c_str(), "Load Settings", MB_YESNO | MB_ICONWARNING) != IDYES) return;
    }
    SetAdjustable(*c.parameters, GetAdjustable(r.loaded));
    RefreshDialogControls(window);
    SettingChanged(window);
}

void SaveToFile(HWND window) {
    CallContext& c = *DialogCall(window);
    std::wstring file;
    if (SaveSettings(window, *c.parameters, file) >= 0) return;
    const std::wstring text = L"The settings could not be saved to " + file +
                              L".\n\nCheck that the folder exists and that you may write to it, and that the "
                              L"disk is not full.";
    MessageBoxW(window, text.c_str(), L"Error", MB_OK);
}

INT_PTR HandleCommand(HWND window, WPARAM wParam) {
    CallContext& c = *DialogCall(window);
    const int id = LOWORD(wParam);
    const int code = HIWORD(wParam);
    if (id == kIdShowOriginal) {
        ToggleShowOriginal(window);
        return FALSE;
    }
    if (code != BN_CLICKED) return FALSE;
    switch (id) {
        case kIdOk:
        case kIdCancel:
            // The worker uses the preview buffers: it stops first.
            KillTimer(window, kExactPreviewTimer);
            if (c.preview != nullptr) c.preview->Stop();
            ReleasePreviewBuffers(c);
            EndDialog(window, id);
            return TRUE;
        case kIdSizeSmall:
        case kIdSizeMedium:
        case kIdSizeLarge:
            ChangePreviewSize(window);
            return FALSE;
        case kIdPrevious:
            LoadLastParameters(c);
            RefreshDialogControls(window);
            SettingChanged(window);
            return FALSE;
        case kIdHelp:
            OpenHelpFile(window);
            return TRUE;
        case kIdWrap360:
            c.parameters->wrap360 = !c.parameters->wrap360;
            CheckDlgButton(window, kIdWrap360, c.parameters->wrap360 ? BST_CHECKED : BST_UNCHECKED);
            // The preview ignores the margins, the whole result does not: an exact picture on screen is of
            // the other setting now, so the approximate one stands in until the exact one follows.
            SettingChanged(window);
            return FALSE;
        case kIdDefault:
            ApplyDialogDefaults(c);
            RefreshDialogControls(window);
            SettingChanged(window);
            return FALSE;
        case kIdLoad:
            LoadFromFile(window);
            return FALSE;
        case kIdSave:
            SaveToFile(window);
            return FALSE;
        default:
            if (id >= kIdLightSmoothingFirst && id < kIdLightSmoothingFirst + 5) TakeLightSmoothing(window);
            return FALSE;
    }
}

}  // namespace

void SelectDialogTab(HWND window, int page) {
    if (page < 0) return;
    for (int p = 0; p < kPageCount; ++p) {
        const bool shown = p == page;
        for (int row = 0; row < kRowsPerPage; ++row) {
            const int id = kPageRows[p][row];
            if (id == 0) continue;
            for (int k = 0; k < 3; ++k) {
                HWND control = Item(window, id + k);
                EnableWindow(control, shown);
                ShowWindow(control, shown ? SW_SHOW : SW_HIDE);
            }
        }
    }
}

void ShowLightSmoothing(HWND window) {
    CallContext& c = *DialogCall(window);
    const int32_t value = c.parameters->lightSmoothing;
    const char* word = LightSmoothingWord(value);
    for (int v = -2; v <= 2; ++v)
        CheckDlgButton(window, kIdLightSmoothingFirst + v + 2,
                       word != nullptr && v == value ? BST_CHECKED : BST_UNCHECKED);
    if (word != nullptr) SetDlgItemTextA(window, kIdLightSmoothingWord, word);
}

void RefreshDialogControls(HWND window) {
    CallContext& c = *DialogCall(window);
    size_t next = 0;
    while (next < kRefreshOrder.size() && RefreshedBefore(*kRefreshOrder[next]))
        ShowSliderValue(window, *kRefreshOrder[next++], false);
    ShowLightSmoothing(window);
    while (next < kRefreshOrder.size()) ShowSliderValue(window, *kRefreshOrder[next++], false);
    CheckDlgButton(window, kIdWrap360, c.parameters->wrap360 ? BST_CHECKED : BST_UNCHECKED);
}

void ApplyDialogDefaults(CallContext& c) {
    // The module's defaults, except that the button asks for a little micro-smoothing; the dialog's
    // preview flags stay as they are.
    ToneMappingParameters defaults{};
    SetParameterDefaults(defaults, c.state->depthKind);
    defaults.microSmoothing = 2;
    SetAdjustable(*c.parameters, GetAdjustable(defaults));
    c.parameters->wrap360 = false;
}

CallContext* DialogCall(HWND dialog) {
    return reinterpret_cast<CallContext*>(GetWindowLongPtrA(dialog, DWLP_USER));
}

extern "C" INT_PTR CALLBACK TMProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            // The call's context travels with the dialog window for as long as the modal dialog runs.
            SetWindowLongPtrA(window, DWLP_USER, lParam);
            return InitDialog(window);
        case WM_NOTIFY: {
            const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header != nullptr && header->code == static_cast<UINT>(TCN_SELCHANGE))
                SelectDialogTab(window,
                                static_cast<int>(SendDlgItemMessageA(window, kIdTabs, TCM_GETCURSEL, 0, 0)));
            return FALSE;
        }
        case WM_PAINT:
            if (DialogCall(window) != nullptr && DialogCall(window)->host.CurrentResult() == 0 &&
                GetUpdateRect(window, nullptr, FALSE))
                PaintPreview(window);
            return FALSE;
        case WM_COMMAND:
            return HandleCommand(window, wParam);
        case WM_HSCROLL:
            HandleScroll(window, wParam, lParam);
            return FALSE;
        case kMessagePreviewFinished:
            if (DialogCall(window) != nullptr) PreviewFinished(window);
            return TRUE;
        case WM_TIMER:
            if (wParam == kExactPreviewTimer && DialogCall(window) != nullptr) ExactPreviewDue(window);
            return TRUE;
        case WM_DESTROY:
            KillTimer(window, kExactPreviewTimer);
            ReleaseFonts();
            RemovePropA(window, kToneMappedStale);
            return FALSE;
        default:
            return FALSE;
    }
}

bool ShowMainDialog(CallContext& c) {
    // The tab control's class must exist before the template's controls are created, whatever the host
    // has loaded already.
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_TAB_CLASSES};
    InitCommonControlsEx(&controls);
    HWND owner = nullptr;
    if (c.record != nullptr && c.record->platformData != nullptr)
        owner = static_cast<HWND>(c.record->platformData->parentWindow);
    // The previews' worker lives as long as the dialog; its thread is joined before this returns.
    PreviewSession session(c);
    c.preview = &session;
    const INT_PTR ended =
        DialogBoxParamA(ModuleInstance(), TM_MAIN_DIALOG, owner, TMProc, reinterpret_cast<LPARAM>(&c));
    // OK hands the whole result over to the filter run when it was made with the values OK confirms.
    session.Close(ended == kIdOk);
    c.preview = nullptr;
    // A dialog that ended any other way than by OK or Cancel still gives its buffers back.
    ReleasePreviewBuffers(c);
    c.host.ClearResult();
    return ended == kIdOk;
}
