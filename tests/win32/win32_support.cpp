/*
 * Gives the Windows tests their tools: starting and watching programs, finding and driving their
 * windows and dialogs, capturing pixels to PNG, and handling files and resources. Paths and text
 * are UTF-8 in std::string and become wide strings just before most system calls. A process
 * started here has its output collected by a reader thread into a text guarded by a lock, so a
 * test can look for words while the program still runs. Wait and the destructor join that thread.
 * After Wait, the text can be read without the lock.
 */
#include "tests/win32/win32_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "text/utf8.h"

using utf8::FromWide;
using utf8::ToWide;

// Makes a Unix path usable under Wine, whose drive Z: by default shows the Unix root: "/tmp/a.png"
// becomes "Z:\tmp\a.png". A path without a leading slash only has its slashes turned.
std::string WindowsPath(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

namespace {

LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcA(window, message, wParam, lParam);
}

// The reflected CRC-32 that PNG requires, one bit at a time. Inverting on entry and on exit means
// an earlier result can be passed as `crc` to continue over more data.
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Highest byte first, as PNG fields and the zlib checksum need: 0x01020304 is appended as 01 02 03
// 04.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Appends one PNG chunk. The length counts the data alone, while the CRC covers type and data, so
// `start` is taken after the length has been written.
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutU32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutU32(out, Crc32(out.data() + start, out.size() - start));
}

}  // namespace

std::string OutputFolder() {
    return WindowsPath(TM_TEST_OUTPUT_DIR);
}

HMODULE LoadToneMappingModule() {
    // Loaded on the first call and kept for the life of the process, so all callers share one
    // handle. A failed load is kept too, and every later call reports it again.
    static HMODULE module = LoadLibraryA(WindowsPath(TM_MODULE_FILE).c_str());
    EXPECT_NE(nullptr, module) << "cannot load " << TM_MODULE_FILE << ", error " << GetLastError();
    return module;
}

// Returns a copy of the resource, or an empty vector if it is missing. Note that FindResourceA
// takes the name before the type, the reverse of the order here.
std::vector<uint8_t> ModuleResource(HMODULE module, LPCSTR type, LPCSTR name) {
    HRSRC info = FindResourceA(module, name, type);
    if (info == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, info);
    const uint8_t* bytes = loaded ? static_cast<const uint8_t*>(LockResource(loaded)) : nullptr;
    if (bytes == nullptr) return {};
    return std::vector<uint8_t>(bytes, bytes + SizeofResource(module, info));
}

// `left` and `top` are the screen position wanted for the client area, not for the frame. Returns
// null if the class or the window cannot be made.
HWND CreateOwnerWindow(int left, int top, int clientWidth, int clientHeight) {
    // A class name can be registered only once in a process, so the atom is kept for later calls.
    static ATOM atom = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = OwnerProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
        wc.lpszClassName = "TMTestOwner";
        return RegisterClassA(&wc);
    }();
    if (atom == 0) return nullptr;
    const DWORD style = WS_OVERLAPPEDWINDOW;
    RECT frame = {left, top, left + clientWidth, top + clientHeight};
    AdjustWindowRect(&frame, style, FALSE);
    HWND window =
        CreateWindowA("TMTestOwner", "Host", style, frame.left, frame.top, frame.right - frame.left,
                      frame.bottom - frame.top, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window != nullptr) {
        ShowWindow(window, SW_SHOWNORMAL);
        UpdateWindow(window);
        // A window manager may have moved it; put the client area where asked.
        RECT client;
        GetClientRect(window, &client);
        // Converts the rectangle as two points from client to screen coordinates, so it can be
        // compared with the position asked for.
        MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2);
        RECT now;
        GetWindowRect(window, &now);
        // Moves the frame by the client area's error: with `left` 100, the frame at 100 and the
        // client area at 108, the frame goes to 92.
        SetWindowPos(window, nullptr, now.left + (left - client.left), now.top + (top - client.top), 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
    }
    return window;
}

namespace {
// Stops at the first visible window of class #32770, the system's dialog class. Returning FALSE
// ends the enumeration and so keeps that window as the result.
BOOL CALLBACK TakeVisibleDialog(HWND window, LPARAM param) {
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::string(name) == "#32770" && IsWindowVisible(window)) {
        *reinterpret_cast<HWND*>(param) = window;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

HWND FindThreadDialog(DWORD threadId) {
    HWND found = nullptr;
    EnumThreadWindows(threadId, TakeVisibleDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

bool SaveWindowPng(HWND window, const std::string& path) {
    RECT r, frame;
    // A window larger than the screen is captured as far as the screen shows it.
    const RECT screen = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    // IntersectRect fails on an empty intersection, so a window wholly outside the screen gives
    // false and no file.
    if (!GetWindowRect(window, &frame) || !IntersectRect(&r, &frame, &screen)) return false;
    // The pixels come from the screen, so whatever lies over the window is captured with it.
    const Capture shown = CaptureScreen(r);
    return !shown.rgb.empty() && WritePng(path, shown.width, shown.height, shown.rgb);
}

bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    // Rows must be packed without padding: 128 x 100 pixels need exactly 38400 bytes.
    if (rgb.size() != rowBytes * height) return false;

    // Image data: each row after filter byte 0, in stored (uncompressed) deflate blocks of a zlib stream.
    std::vector<uint8_t> raw;
    raw.reserve((rowBytes + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + y * rowBytes, rgb.begin() + (y + 1) * rowBytes);
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    for (size_t at = 0; at < raw.size();) {
        // A stored block has a 16-bit length, so 70000 bytes are split into blocks of 65535 and
        // 4465.
        size_t n = std::min<size_t>(65535, raw.size() - at);
        // The first byte marks the last block; then come the length and its complement, low byte
        // first. For 4465 (0x1171) these are 71 11 8E EE.
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n & 0xFF));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n & 0xFF));
        z.push_back(static_cast<uint8_t>((~n >> 8) & 0xFF));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
    }
    // Adler-32 of the uncompressed bytes, filter bytes included, which ends the zlib stream. The
    // modulus keeps both sums within 16 bits, so they can be joined into one word.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    PutU32(z, b << 16 | a);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutU32(header, static_cast<uint32_t>(width));
    PutU32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter choice, no interlace
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", z);
    Chunk(png, "IEND", {});

    std::FILE* f = std::fopen(WindowsPath(path).c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // The file is closed even after a short write, and a failing close counts as failure because
    // buffered bytes may be written only then.
    return std::fclose(f) == 0 && ok;
}

namespace {
// Copies an area of `source` into a bitmap whose memory can be read directly, then packs it as
// RGB. If the bitmap cannot be made, the result has an empty `rgb`, which SaveWindowPng tests for.
Capture CaptureFrom(HDC source, int left, int top, int width, int height) {
    Capture c;
    c.width = std::max(0, width), c.height = std::max(0, height);
    HDC memory = CreateCompatibleDC(source);
    BITMAPINFO bmi = {};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = c.width;
    bmi.bmiHeader.biHeight = -c.height;  // top row first
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(source, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) {
        DeleteDC(memory);
        return Capture{};
    }
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, c.width, c.height, source, left, top, SRCCOPY);
    // GDI may queue drawing calls, so the copy must be finished before `bits` is read.
    GdiFlush();
    c.rgb.resize(static_cast<size_t>(c.width) * c.height * 3);
    const uint8_t* bgra = static_cast<const uint8_t*>(bits);
    // Each pixel is stored blue, green, red, unused; index 2 - k reverses the colours and drops
    // the fourth byte. Rows of 32-bit pixels have no padding, so one running index covers the
    // picture.
    for (size_t i = 0; i < static_cast<size_t>(c.width) * c.height; ++i)
        for (int k = 0; k < 3; ++k) c.rgb[3 * i + k] = bgra[4 * i + 2 - k];
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    return c;
}
}  // namespace

Capture CaptureClient(HWND window) {
    RECT client;
    GetClientRect(window, &client);
    HDC dc = GetDC(window);
    Capture c = CaptureFrom(dc, 0, 0, client.right, client.bottom);
    ReleaseDC(window, dc);
    return c;
}

Capture CaptureScreen(const RECT& area) {
    HDC screen = GetDC(nullptr);
    Capture c = CaptureFrom(screen, area.left, area.top, area.right - area.left, area.bottom - area.top);
    ReleaseDC(nullptr, screen);
    return c;
}

// The order matters: ending the process closes its end of the pipe, which lets the reader finish.
// Only after the join may the handle it reads from be closed.
Process::~Process() {
    if (handle != nullptr) {
        if (WaitForSingleObject(handle, 0) == WAIT_TIMEOUT) TerminateProcess(handle, 99);
        CloseHandle(handle);
    }
    if (reader.joinable()) reader.join();
    if (output != nullptr) CloseHandle(output);
}

// Returns the exit code, or -1 after killing a process that outlasts the time. Joining the reader
// means `text` holds all it collected.
int Process::Wait(DWORD milliseconds) {
    if (WaitForSingleObject(handle, milliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(handle, 99);
        WaitForSingleObject(handle, 5000);
        if (reader.joinable()) reader.join();
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    if (reader.joinable()) reader.join();
    return static_cast<int>(code);
}

std::string Process::Output() {
    std::lock_guard<std::mutex> hold(lock);
    return text;
}

bool Process::WaitOutput(const std::string& wanted, DWORD milliseconds) {
    for (DWORD waited = 0; waited <= milliseconds; waited += 20) {
        if (Output().find(wanted) != std::string::npos) return true;
        // Waiting on the process instead of sleeping paces the polling and also notices an early
        // end, after which the output is searched one last time.
        if (WaitForSingleObject(handle, 20) == WAIT_OBJECT_0)
            return Output().find(wanted) != std::string::npos;
    }
    return false;
}

namespace {
// TRUE marks the event as handled, so the default handler, which would end this process, is not
// run.
BOOL WINAPI IgnoreConsoleEvent(DWORD) {
    return TRUE;
}
}  // namespace

// A process can have only one console, so this one drops its own before joining that of `id`, and
// is left without a console afterwards.
bool SendConsoleEvent(DWORD id, DWORD event) {
    SetConsoleCtrlHandler(IgnoreConsoleEvent, TRUE);
    FreeConsole();
    if (!AttachConsole(id)) return false;
    // Group 0 addresses every process on the console, this one included, which is why the ignoring
    // handler is installed first.
    const BOOL sent = GenerateConsoleCtrlEvent(event, 0);
    // Kept across FreeConsole, which may change it, because the caller reports GetLastError when
    // the event was refused.
    const DWORD error = GetLastError();
    FreeConsole();
    SetLastError(error);
    return sent != 0;
}

bool StartProcess(const std::string& commandLine, Process& p, DWORD creationFlags,
                  const std::string& folder) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&p.output, &write, &inherit, 0)) return false;
    // The child needs only the write end, so the read end is withheld from inheritance.
    SetHandleInformation(p.output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring line = ToWide(commandLine);
    const std::wstring wideFolder = ToWide(folder);
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into the command line, so it gets the string's own writable buffer.
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, creationFlags, nullptr,
                                        folder.empty() ? nullptr : wideFolder.c_str(), &startup, &info);
    // If this copy of the write end stayed open, the reader would never see the end of the pipe
    // and joining it would hang.
    CloseHandle(write);
    if (!started) return false;
    CloseHandle(info.hThread);
    p.handle = info.hProcess;
    p.id = info.dwProcessId;
    // Reading all the time keeps the child from blocking on a full pipe. The thread holds a
    // reference to `p`, so the Process must stay where it is until the reader is joined.
    p.reader = std::thread([&p] {
        char chunk[4096];
        DWORD n = 0;
        while (ReadFile(p.output, chunk, sizeof chunk, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> hold(p.lock);
            p.text.append(chunk, n);
        }
    });
    return true;
}

namespace {
// Carries the criteria into the enumeration callback and the window found back out of it.
struct WindowSearch {
    DWORD process;
    const char* className;
    HWND found;
};

BOOL CALLBACK CheckWindow(HWND window, LPARAM l) {
    auto* s = reinterpret_cast<WindowSearch*>(l);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    if (process == s->process && IsWindowVisible(window) && std::strcmp(name, s->className) == 0) {
        s->found = window;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

HWND FindProcessWindow(DWORD id, const char* className) {
    WindowSearch search = {id, className, nullptr};
    EnumWindows(CheckWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FindProcessDialog(DWORD id) {
    return FindProcessWindow(id, "#32770");
}

HWND WaitProcessDialog(DWORD id, int milliseconds) {
    HWND found = nullptr;
    for (int waited = 0; waited <= milliseconds && found == nullptr; waited += 20) {
        found = FindProcessDialog(id);
        if (found == nullptr) Sleep(20);
    }
    if (found != nullptr) Sleep(200);  // let it finish its own set-up
    return found;
}

// SendInput reaches whichever window has the keyboard, not a chosen one, so the window is brought
// to the front first and given up to about two seconds to get there.
void PressKey(HWND window, WORD key) {
    SetForegroundWindow(window);
    for (int i = 0; i < 100 && GetForegroundWindow() != window; ++i) Sleep(20);
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = key;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

std::string MessageBoxText(HWND box) {
    wchar_t text[2048] = {};
    GetDlgItemTextW(box, 0xFFFF, text, 2048);
    return FromWide(text);
}

// Posts the message a click would cause, which needs no focus and does not block while the dialog
// handles it. Then waits up to about four seconds for the window to go.
void CloseOwnedWindow(HWND box, int button) {
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
    for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(20);
}

namespace {
// The file-name box of the explorer-style dialog, or of the older one.
HWND FileNameBox(HWND fileDialog) {
    // The ids are tried in this order and the first control that exists is used.
    for (int id : {0x47c, 0x480})
        if (HWND box = GetDlgItem(fileDialog, id)) return box;
    return nullptr;
}
}  // namespace

void ChooseFile(HWND fileDialog, const std::string& path) {
    // Messages rather than SetWindowText/GetWindowText, which do not reach controls of other processes.
    const std::wstring name = ToWide(path);
    if (HWND box = FileNameBox(fileDialog))
        SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
    CloseOwnedWindow(fileDialog, IDOK);
}

std::string FileDialogName(HWND fileDialog) {
    wchar_t text[MAX_PATH] = {};
    if (HWND box = FileNameBox(fileDialog))
        SendMessageW(box, WM_GETTEXT, MAX_PATH, reinterpret_cast<LPARAM>(text));
    return FromWide(text);
}

std::string WindowText(HWND window) {
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, 1024);
    return FromWide(text);
}

// True for folders as well as files.
bool FileExists(const std::string& path) {
    return GetFileAttributesW(ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder that already exists counts as success. Parents are not created, so callers make each
// level in turn.
bool MakeFolder(const std::string& path) {
    return CreateDirectoryW(ToWide(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool CopyFileTo(const std::string& from, const std::string& to) {
    return CopyFileW(ToWide(from).c_str(), ToWide(to).c_str(), FALSE) != 0;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string ReadFileBytes(const std::string& path) {
    std::string bytes;
    HANDLE file =
        CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char chunk[65536];
    DWORD n = 0;
    while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0) bytes.append(chunk, n);
    CloseHandle(file);
    return bytes;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found = {};
    HANDLE search = FindFirstFileW(ToWide(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(FromWide(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // Sorted by UTF-8 bytes, so a test can compare the list with its own sorted strings whatever
    // order the file system gives.
    std::sort(names.begin(), names.end());
    return names;
}

// Subfolders and read-only files stay, since DeleteFileW refuses them; a caller has to deal with
// those itself.
void RemoveFolderContents(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder)) DeleteFileW(ToWide(folder + "\\" + name).c_str());
}

std::string VersionText(const std::string& path, const char* name) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(ToWide(path).c_str(), &handle);
    if (size == 0) return {};
    std::vector<char> block(size);
    if (!GetFileVersionInfoW(ToWide(path).c_str(), 0, size, block.data())) return {};
    char* value = nullptr;
    UINT length = 0;
    // Looks only in the string table for US English (0409) in Unicode (04B0, code page 1200); a
    // file without that table gives an empty string.
    const std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || !value)
        return {};
    // `value` points into `block`, so the text is copied into the returned string before the block
    // is freed.
    return value;
}
