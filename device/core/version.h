// The order of version texts: which catalog or release version is newer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Trimmed, one leading "v" or "V" dropped, split at ".", "-" and "+";
// empty parts become "0".
std::vector<std::string> splitVersion(std::string_view text);
// -1, 0 or 1. Numbers compare by value and rank above text parts, so
// 1.0-beta < 1.0; text parts compare byte for byte.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace vorn
