/*
 * Converts text between UTF-8 and UTF-16 and builds the path helpers on top. One direction decodes
 * code points and splits those above U+FFFF into surrogate pairs; the other joins the pairs and
 * encodes the result. On Windows paths pass through both conversions, elsewhere their bytes are
 * handed over as they are.
 */
#include "desktop/base/utf16.h"

#include "desktop/base/utf8.h"

namespace velmora::shell {

namespace {

constexpr char32_t replacement = 0xFFFD;

// One code point from text at i (advancing i); ill-formed sequences, overlong
// forms, surrogates and values past U+10FFFF give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return replacement;
  }
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is not consumed, so it starts the next character: E2 41
    // gives U+FFFD and then "A".
    if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return replacement;
    value = (value << 6) | (byte(i++) & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return replacement;
  return value;
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence gives more units than it has bytes; four bytes make
  // two units.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F600 less 0x10000 is 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
      // give DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // The length is tested before the next unit is read, so a high surrogate at the very end falls
    // to the branch for lone ones.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, replacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

#ifdef _WIN32
std::wstring wide(std::string_view text) {
  const std::u16string units = utf16_from_utf8(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
  const std::u16string units(text.begin(), text.end());
  return utf8_from_utf16(units);
}

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(wide(text)); }

std::string path_utf8(const std::filesystem::path& path) { return narrow(path.native()); }
#else
std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_utf8(const std::filesystem::path& path) { return path.native(); }
#endif

}  // namespace velmora::shell
