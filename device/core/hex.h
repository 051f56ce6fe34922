// Checks and decoding for the lower-case hex texts in which keys, digests,
// nonces and signatures travel, and a comparison for secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

// Exactly n characters, each one of "0123456789abcdef" (upper case is refused).
bool isHex(std::string_view text, std::size_t n);
// 64 hex digits into 32 bytes, first pair first; nothing written on failure.
bool decodeHex32(std::string_view text, std::uint8_t out[32]);
// False at once on different lengths (those are never secret); otherwise
// looks at every byte, so the time does not tell where a difference is.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace vorn
