// Byte-string text helpers used across the device plugin. Nothing here
// decodes UTF-8; every comparison is byte for byte and case folding is ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// printf into a text; never cuts the result. A formatting error gives "".
[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...);

// Without leading and trailing bytes 0 to 32.
std::string trim(std::string_view text);
std::string toLower(std::string text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// Always one part more than the text has separators; empty parts count.
std::vector<std::string> split(std::string_view text, char separator);
// Replacements never overlap and are not searched again.
std::string replaceAll(std::string text, std::string_view search, std::string_view replacement);
// "1023 B", "1.5 KB", ... up to TB in steps of 1024.
std::string formatSize(std::uint64_t bytes);
std::string toHex(const void* bytes, std::size_t length);

}  // namespace vorn
