/*
 * Moves text between the UTF-8 used inside the programs and what the platform takes. On Windows
 * ToWide and FromWide carry the conversion, and the path, argument, environment and console
 * functions are built on them. The other branch passes the bytes through unchanged, so callers use
 * the shared functions the same way on both platforms. No function keeps state between calls.
 */
#include "text/utf8.h"

#include <algorithm>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <shellapi.h>
#endif

namespace utf8 {

#ifdef _WIN32

// The first call only measures and the second fills. The length is passed explicitly, so `text`
// needs no terminator and none is counted in the result. A failed measurement gives n = 0 and so
// an empty string.
std::wstring ToWide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::filesystem::path ToPath(std::string_view text) {
    return std::filesystem::path(ToWide(text));
}

std::string FromPath(const std::filesystem::path& path) {
    return FromWide(path.native());
}

void Print(std::FILE* stream, std::string_view text) {
    HANDLE console = nullptr;
    if (stream == stdout) console = GetStdHandle(STD_OUTPUT_HANDLE);
    if (stream == stderr) console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console != nullptr && console != INVALID_HANDLE_VALUE && GetConsoleMode(console, &mode)) {
        // The console call bypasses the stdio buffer, so without this flush earlier output would
        // appear after this text.
        std::fflush(stream);  // what the C runtime holds goes first
        const std::wstring wide = ToWide(text);
        DWORD written = 0;
        // Advances by what the console accepted, not by the chunk asked for; a zero count ends the
        // loop, which would otherwise never finish.
        for (size_t at = 0; at < wide.size(); at += written) {
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - at, 8192));
            if (!WriteConsoleW(console, wide.data() + at, chunk, &written, nullptr) || written == 0) break;
        }
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::vector<std::string> CommandLineArguments() {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return out;
    for (int i = 0; i < count; ++i) out.push_back(FromWide(wide[i]));
    // The array and its strings are one block owned by the caller, hence a single LocalFree after
    // copying.
    LocalFree(wide);
    return out;
}

std::string Environment(const char* name) {
    const std::wstring wideName = ToWide(name);
    // The size call counts the terminator and the reading call does not: "abc" gives n = 4, then
    // got = 3. If got >= n, the value grew between the calls and the buffer does not hold it.
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wideName.c_str(), value.data(), n);
    if (got == 0 || got >= n) return {};
    value.resize(got);
    return FromWide(value);
}

#else

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::filesystem::path ToPath(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string FromPath(const std::filesystem::path& path) {
    return path.native();
}

void Print(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

#endif

}  // namespace utf8
