// The main dialog: TMProc and the pieces of it that live in the other files of this folder (preview display,
// help texts, controls). Everything runs on the host's thread inside ShowMainDialog's modal loop.
#pragma once

#include <windows.h>

#include <cstdint>
#include <iterator>
#include <string>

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
void UpdatePreview(HWND window);
void PaintPreview(HWND window);
int32_t DisplayModeFor(int32_t mode);
void EnableParameterControls(HWND window, bool enable);
void ResizeForPreview(HWND window);
void RecordOpeningSize(HWND window);
void ToggleShowOriginal(HWND window);
// A setting was stored: recomputes the preview; while the original is shown, the tone-mapped picture kept for
// Show Preview is marked out of date (a property of the dialog window), so that it is computed anew.
void SettingChanged(HWND window);
inline constexpr char kToneMappedStale[] = "ToneMappedStale";
void ChangePreviewSize(HWND window);

// Help texts (help_texts.cpp).
const char* HelpTextFor(int id);  // null for a control without help
void SubclassHelpControls(HWND window);
LRESULT CALLBACK HelpTextProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam);

// The "?" button: the help file in the folder of the registry's "Path" value.
std::wstring HelpFilePath();
std::wstring HelpFileMessage(const std::wstring& path);
void OpenHelpFile(HWND window);
