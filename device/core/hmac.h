// HMAC-SHA256 over texts. Keys are the bytes of the text as given: a key
// written as 64 hex digits is 64 key bytes, never decoded first.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace vorn
