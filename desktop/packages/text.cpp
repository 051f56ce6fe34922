/*
 * Decodes, validates and trims UTF-8 held as bytes. The public functions that work on code points
 * go through decode_at, which accepts a sequence only if it is well formed; decode_before steps
 * back to a lead byte and decodes forward again. Malformed bytes fail validation, stop a trim, and
 * become U+FFFD in conversion.
 */
#include "desktop/packages/text.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace velmora {
namespace {

struct Decoded {
  char32_t code;
  std::size_t length;
};

// The code point that starts at `at`, or none when the bytes there are not
// one well-formed UTF-8 sequence.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  // The index is not checked, so `at` must lie below text.size().
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only values past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // The lead alone does not rule out every bad value: E0 80 80 gives 0, below the minimum of
  // 0x800, and ED A0 80 gives the surrogate 0xD800.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

// The code point that ends just before `end`, if the bytes there form one.
std::optional<Decoded> decode_before(std::string_view text, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    const std::size_t start = end - length;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) continue;
    const auto decoded = decode_at(text, start);
    // The sequence must end exactly at `end`. In "a" followed by a stray 0x80, the step back finds
    // "a" with length 1 where 2 is needed, so there is none.
    if (decoded && decoded->length == length) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Catalogs and addresses are mostly ASCII: eight bytes at a time.
    std::uint64_t block;
    if (text.size() - at >= sizeof block) {
      std::memcpy(&block, text.data() + at, sizeof block);
      // ASCII bytes have a clear top bit, so one test passes all eight. Otherwise a single code
      // point is decoded and the block is tried again from there.
      if ((block & 0x8080808080808080ull) == 0) {
        at += sizeof block;
        continue;
      }
    }
    const auto decoded = decode_at(text, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

bool is_unicode_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view trim_unicode_blanks(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto decoded = decode_at(text, begin);
    if (!decoded || !is_unicode_blank(decoded->code)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Cutting off the part before begin keeps the backward step from reaching into blanks already
    // trimmed.
    const auto decoded = decode_before(text.substr(begin), end - begin);
    if (!decoded || !is_unicode_blank(decoded->code)) break;
    end -= decoded->length;
  }
  return text.substr(begin, end - begin);
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decode_at(text, at);
    out.push_back(decoded ? decoded->code : U'\uFFFD');
    // A malformed byte is skipped alone, so E2 82 41 gives two U+FFFD and then "A".
    at += decoded ? decoded->length : 1;
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (const char32_t code : utf8_code_points(text)) append_utf8(out, code);
  return out;
}

}  // namespace velmora
