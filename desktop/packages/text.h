// Text helpers the package code shares: UTF-8 checks and the trim of
// Unicode blanks. std::isspace is locale-bound and byte-wise, so it is never
// used for these.
#pragma once

#include <string>
#include <string_view>

#include "desktop/base/utf8.h"  // append_utf8

namespace velmora {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The code points with the Unicode White_Space property: U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool is_unicode_blank(char32_t c);

// The text without Unicode blanks at either end. Bytes that are not UTF-8
// are kept as they are.
std::string_view trim_unicode_blanks(std::string_view text);

// The text without the given ASCII bytes at either end (by default the six
// ASCII white-space characters).
std::string_view trim_ascii(std::string_view text, std::string_view blanks = " \t\r\n\v\f");

// The code points of the text; each byte that starts no well-formed
// sequence becomes U+FFFD.
std::u32string utf8_code_points(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace velmora
