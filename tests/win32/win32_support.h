// Helpers of the Windows tests: the built module, windows to own dialogs, screenshots.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// Loads the built module file once per process; null (with a test failure) when it cannot be loaded.
HMODULE LoadToneMappingModule();

// A resource of the module as bytes; empty when it is missing.
std::vector<uint8_t> ModuleResource(HMODULE module, LPCSTR type, LPCSTR name);

// A plain top-level window with the given client rectangle on the screen, to own dialogs.
HWND CreateOwnerWindow(int left, int top, int clientWidth, int clientHeight);

// The first visible dialog window (class "#32770") of `threadId`, or null.
HWND FindThreadDialog(DWORD threadId);

// Captures `window` as it shows on the screen and writes it as an RGB PNG file; false on failure.
bool SaveWindowPng(HWND window, const std::string& path);

// Writes 8-bit RGB rows (width * 3 bytes each, top row first) as a PNG file.
bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

// The folder of the test's output files (the build folder of the tests).
std::string OutputFolder();
