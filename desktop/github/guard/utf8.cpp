/*
 * Decodes UTF-8 strictly, one character at a time. The read position lives in the caller and is
 * carried forward by next; valid and cleaned are loops over it that run to the end of the text,
 * the first stopping early at a bad sequence and the second writing U+FFFD in its place.
 */
#include "desktop/github/guard/utf8.h"

namespace velmora::guard::utf8 {

char32_t next(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // This byte is read without a bounds check, so callers must pass at < text.size().
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    ++at;
    return replacement;
  }
  std::size_t i = at + 1;
  for (std::size_t k = 1; k < length; ++k, ++i) {
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      // The offending byte is not consumed: E2 82 41 reads as U+FFFD and then as 'A'.
      at = i;
      return replacement;
    }
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  at = i;
  return value;
}

bool valid(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    // A U+FFFD that really stands in the text is valid, so its own three bytes tell it from a
    // failed read.
    if (next(text, at) == replacement &&
        text.substr(start, at - start) != std::string_view("\xEF\xBF\xBD", 3)) {
      return false;
    }
  }
  return true;
}

std::string cleaned(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const char32_t c = next(text, at);
    if (c == replacement) {
      append_utf8(out, c);
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  return out;
}

}  // namespace velmora::guard::utf8
