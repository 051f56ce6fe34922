// SHA-512 of a short text held in memory (signature checks hash a manifest
// and a few keys, never a stream).
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The 64 raw digest bytes.
std::string sha512(std::string_view text);

}  // namespace vorn
