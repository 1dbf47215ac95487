// Helpers of the Windows tests: the built module, windows to own dialogs, screenshots, other programs and
// the dialogs they open.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A path of the build machine (a Unix path under Wine) as a path of drive Z:, where Wine shows "/".
std::string WindowsPath(std::string path);

// Loads the built module file once per process; null (with a test failure) when it cannot be loaded.
HMODULE LoadToneMappingModule();

// A resource of the module as bytes; empty when it is missing.
std::vector<uint8_t> ModuleResource(HMODULE module, LPCSTR type, LPCSTR name);

// A plain top-level window with the given client rectangle on the screen, to own dialogs.
HWND CreateOwnerWindow(int left, int top, int clientWidth, int clientHeight);

// The first visible dialog window (class "#32770") of `threadId`, or null.
HWND FindThreadDialog(DWORD threadId);

// Captures `window` as it shows on the screen (the part on the screen) and writes it as an RGB PNG file;
// false on failure.
bool SaveWindowPng(HWND window, const std::string& path);

// Writes 8-bit RGB rows (width * 3 bytes each, top row first) as a PNG file.
bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

// The folder of the test's output files (the build folder of the tests).
std::string OutputFolder();

// A window's client area as it shows on the screen: RGB rows, top row first.
struct Capture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
    bool Dark(int x, int y) const {
        const uint8_t* p = At(x, y);
        return p[0] < 64 && p[1] < 64 && p[2] < 64;
    }
};
Capture CaptureClient(HWND window);
// Any part of the screen (windows of other processes too).
Capture CaptureScreen(const RECT& area);

// A program started by a test; stopped when it is still running at the end of its scope.
struct Process {
    HANDLE handle = nullptr;
    DWORD id = 0;
    HANDLE output = nullptr;  // read end of standard output and error
    std::string text;         // what it wrote (complete after Wait; while it runs, read Output())
    std::thread reader;
    std::mutex lock;  // guards `text` while the reader runs

    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();
    // Waits for the end; the exit code, or -1 when it had to be stopped.
    int Wait(DWORD milliseconds);
    // What it wrote so far.
    std::string Output();
    // Waits until its output holds `wanted`; false when it ends or `milliseconds` pass first.
    bool WaitOutput(const std::string& wanted, DWORD milliseconds);
};

// Starts `commandLine` (UTF-8, passed to the wide call); both output streams are collected while it runs. It
// inherits this process's environment; `creationFlags` go to the system, `folder` (when given) is its
// working folder.
bool StartProcess(const std::string& commandLine, Process& p, DWORD creationFlags = 0,
                  const std::string& folder = {});

// The first visible top-level window of class `className` of process `id`, or null; a dialog window
// (class "#32770") of it.
HWND FindProcessWindow(DWORD id, const char* className);
HWND FindProcessDialog(DWORD id);
// Waits up to `milliseconds` for one; null after the wait.
HWND WaitProcessDialog(DWORD id, int milliseconds = 10000);

// A key pressed and released through the system's input queue, with `window` in the foreground.
void PressKey(HWND window, WORD key);

// Texts are UTF-8 and go through the wide calls, so that any name reaches the other side.
// A message box's text (its static 0xFFFF) and a click on one of its buttons.
std::string MessageBoxText(HWND box);
void CloseOwnedWindow(HWND box, int button = IDOK);
// Puts `path` into a file dialog's file-name box and confirms it.
void ChooseFile(HWND fileDialog, const std::string& path);
// The text of a file dialog's file-name box.
std::string FileDialogName(HWND fileDialog);
// A window's title.
std::string WindowText(HWND window);

// Files and folders by UTF-8 names.
bool FileExists(const std::string& path);
// A text of a file's version resource ("FileVersion", "OriginalFilename"...); empty when it has none.
std::string VersionText(const std::string& path, const char* name);
bool MakeFolder(const std::string& path);  // true when it exists afterwards
bool CopyFileTo(const std::string& from, const std::string& to);
std::string ReadFileBytes(const std::string& path);                 // empty when unreadable
std::vector<std::string> FolderEntries(const std::string& folder);  // names, sorted
void RemoveFolderContents(const std::string& folder);               // its files

// Sends a console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT) to the processes of the console of process
// `id` (started with CREATE_NEW_CONSOLE), as a key press in that console does. This process ignores it. False
// with the system's error when the event could not be sent.
bool SendConsoleEvent(DWORD id, DWORD event);
