// Text inside the program is UTF-8; paths and system calls take their own
// encoding. These helpers cross that line in one place, so that a name such
// as "é" reaches Windows as one UTF-16 unit and never through the ANSI code
// page (a narrow std::filesystem::path on mingw reads it as "Ã©").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::shell {

// A path from UTF-8 text, and a path's UTF-8 text.
std::filesystem::path utf8_path(std::string_view text);
std::string path_utf8(const std::filesystem::path& path);

// UTF-8 to UTF-16 and back. Ill-formed input becomes U+FFFD, one per bad
// sequence, so a broken name is shown, never cut short.
std::u16string utf16_from_utf8(std::string_view text);
std::string utf8_from_utf16(std::u16string_view text);

#ifdef _WIN32
// The same for the wide strings of the Windows API (wchar_t is UTF-16 there).
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);
#endif

}  // namespace velmora::shell
