// UTF-8 reading for the guard: names, literals and paths come from files of
// unknown origin, so every invalid sequence reads as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/base/utf8.h"  // append_utf8

namespace velmora::guard::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

// Reads the character at `at` and moves `at` past it. An invalid sequence
// reads as U+FFFD and moves past its longest valid-looking start (at least
// one byte), the way the Unicode standard advises.
char32_t next(std::string_view text, std::size_t& at);

bool valid(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string cleaned(std::string_view text);

// C0 and C1 controls and DEL: U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace velmora::guard::utf8
