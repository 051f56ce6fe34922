// Path texts with "/" as the only separator; no file-system access.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The text before the last "/"; "/" for /x; "" without any "/".
std::string parentPath(std::string_view path);
// The last part after trailing "/" are dropped; "" for "/".
std::string baseName(std::string_view path);
// a and b with exactly one "/" at the seam.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace vorn
