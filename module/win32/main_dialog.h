// The main dialog: TMProc and the pieces of it that live in the other files of this folder (preview display,
// help texts, controls). The dialog runs on the host's thread inside ShowMainDialog's modal loop; its
// previews are computed by the PreviewSession's worker and arrive as a message.
#pragma once

#include <windows.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "module/preview_session.h"
#include "params/settings_table.h"

struct CallContext;

// Control ids of the main dialog template.
enum : int {
    kIdOk = 1,
    kIdCancel = 2,
    kIdPrevious = 3,
    kIdHelp = 4,
    kIdPreviewArea = 5,
    // The settings' own controls are the table's.
    kIdLightSmoothingFirst = params::FindByMember(&ToneMappingParameters::lightSmoothing)->controlId,
    kIdLightSmoothingWord = kIdLightSmoothingFirst + int(std::size(params::kLightSmoothingChoices)),
    kIdSizeSmall = 201,
    kIdSizeMedium = 202,
    kIdSizeLarge = 203,
    kIdWrap360 = params::kSettings[params::IndexOfKey(params::FourChar("W360"))].controlId,
    kIdDefault = 310,
    kIdLoad = 320,
    kIdSave = 330,
    kIdShowOriginal = 350,
    kIdHistogramArea = 400,
    kIdNote = 500,
    kIdPreviewMarker = 510,
    kIdTabs = 700,
};

extern "C" INT_PTR CALLBACK TMProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The context of the call that runs the dialog (null before WM_INITDIALOG).
CallContext* DialogCall(HWND dialog);

void SelectDialogTab(HWND window, int page);
void ShowLightSmoothing(HWND window);
void RefreshDialogControls(HWND window);
void ApplyDialogDefaults(CallContext& c);

// Preview display (preview_display.cpp).
// A new preview for the current values; `wait` waits for its picture (the dialog's opening, a new size),
// else it follows as a message.
void UpdatePreview(HWND window, bool wait = false);
void PaintPreview(HWND window);
int32_t DisplayModeFor(int32_t mode);
void EnableParameterControls(HWND window, bool enable);
void ResizeForPreview(HWND window);
// The marker text goes right under the picture.
void PlacePreviewMarker(HWND window);
void RecordOpeningSize(HWND window);
void ToggleShowOriginal(HWND window);
// A setting was stored: recomputes the preview; while the original is shown, the tone-mapped picture kept for
// Show Preview is marked out of date (a property of the dialog window), so that it is computed anew.
void SettingChanged(HWND window);
inline constexpr char kToneMappedStale[] = "ToneMappedStale";
void ChangePreviewSize(HWND window);
// The background preview: its finished picture arrives as this message; the exact preview starts when the
// values have rested for the timer's delay.
inline constexpr UINT kMessagePreviewFinished = WM_APP + 1;
inline constexpr UINT_PTR kExactPreviewTimer = 1;
inline constexpr UINT kExactPreviewDelayMs = 400;
void PreviewFinished(HWND window);
void ExactPreviewDue(HWND window);
// The words under the preview that say which picture it shows.
const char* PreviewMarkerText(PreviewSession::Picture picture);

// Layout on the screen (dialog_layout.cpp). RecordLayout measures, once the dialog has opened, the room the
// monitor's work area leaves for the preview and where OK and Cancel stand.
void RecordLayout(HWND window);
// SelectPreviewSize for `size` (512, 768, 1024), shrunk until the picture fits that room.
void SelectFittingPreviewSize(HWND window, int32_t size);
void KeepInWorkArea(HWND window);
// OK and Cancel keep their distance from the right edge as the dialog widens.
void KeepButtonsAtTheRight(HWND window);
// A font height given in pixels at 96 DPI, for the dialog's screen.
int ScaledFontHeight(HWND window, int pixelsAt96Dpi);

// Help texts (help_texts.cpp).
const char* HelpTextFor(int id);  // null for a control without help
void SubclassHelpControls(HWND window);
LRESULT CALLBACK HelpTextProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam);

// The "?" button: the help file in the folder of the registry's "Path" value.
std::wstring HelpFilePath();
std::wstring HelpFileMessage(const std::wstring& path);
void OpenHelpFile(HWND window);
