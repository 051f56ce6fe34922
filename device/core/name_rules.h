// Naming and path rules for plugin folders and for names that come from
// packages, backups and uploads.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Without the bytes " # @ , ; : < > * ^ | ? \ / (nothing is trimmed).
std::string stripNameChars(std::string_view text);
// "<Manufacturer> - VST - <Name>", or "VST - <Name>" without a manufacturer.
std::string pluginFolderName(std::string_view manufacturer, std::string_view name);
// True for a relative path that cannot leave its folder: not empty, no
// leading "/", no backslash or NUL, no drive letter, no ".." part.
bool isSafeRelativePath(std::string_view path);
// True when any byte is below 0x20 (NUL, tab, line feed among them).
bool hasControlBytes(std::string_view text);
// The ASCII control characters: the bytes below 0x20 and DEL (0x7F).
constexpr bool isAsciiControl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }
// True when any byte is an ASCII control character.
bool hasAsciiControls(std::string_view text);

}  // namespace vorn
