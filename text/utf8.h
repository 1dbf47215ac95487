// File names and messages are UTF-8 inside the programs and the module. Windows hands out and takes names
// as UTF-16 at its boundary; its narrow ("ANSI") calls, and std::filesystem::path built from a narrow
// string, use the code page of the system, which cannot hold most of the world's names. These conversions
// are the only way text crosses that boundary. Natively names are bytes and every conversion is the identity.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// A path from UTF-8 text, and back. Bytes that are not UTF-8 become U+FFFD on Windows.
std::filesystem::path ToPath(std::string_view text);
std::string FromPath(const std::filesystem::path& path);

// Writes UTF-8 text to stdout or stderr so that a person reads it: on a Windows console through the wide
// console call (every character shows, whatever the console's code page); elsewhere, also a file or pipe a
// Windows program writes to, as the UTF-8 bytes.
void Print(std::FILE* stream, std::string_view text);

#ifdef _WIN32
std::wstring ToWide(std::string_view text);
std::string FromWide(std::wstring_view text);

// The program's command line as Windows passed it (UTF-16), split into arguments by the system's rules,
// in UTF-8: element 0 is the program.
std::vector<std::string> CommandLineArguments();
#endif

// An environment variable (read with the wide call on Windows); empty when it is not set.
std::string Environment(const char* name);

}  // namespace utf8
