#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>

#include "desktop/base/utf16.h"
#include "desktop/packages/unicode_text.h"

namespace velmora::unicode_text {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The format characters above the first plane, which the system's character
// types describe only as two surrogates (Unicode 15).
struct Range {
  char32_t first, last;
};
constexpr std::array<Range, 7> supplementary_format{{
    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},
    {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

}  // namespace

std::string lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const std::wstring wide = shell::wide(text);
  // The invariant table maps one unit to one unit, so the length stays.
  std::wstring out(wide.size(), L'\0');
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()),
                                     out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  if (length <= 0) return shell::narrow(wide);
  out.resize(static_cast<std::size_t>(length));
  return shell::narrow(out);
}

bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0x2028 || c == 0x2029) return true;  // the line and paragraph separators
  if ((c & 0xFFFE) == 0xFFFE) return true;      // the two non-characters ending every plane
  if (c >= 0x10000) {
    return std::any_of(supplementary_format.begin(), supplementary_format.end(),
                       [c](const Range& range) { return c >= range.first && c <= range.last; });
  }
  if (c >= 0xD800 && c <= 0xDFFF) return true;
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return false;
  // Format characters are controls in this table; unassigned ones are not defined.
  return (type & C1_CNTRL) != 0 || (type & C1_DEFINED) == 0;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.size() > 65536) return std::nullopt;
  const std::wstring wide = shell::wide(domain);
  // Joiners pass only in scripts with a virama, which no host this program
  // meets uses; the system's mapping would drop them silently.
  if (wide.find_first_of(L"\u200C\u200D") != std::wstring::npos) return std::nullopt;
  std::wstring out(wide.size() * 4 + 64, L'\0');
  const int length = ::IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), out.data(), static_cast<int>(out.size()));
  if (length <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // An "xn--" label must be Punycode that decodes.
  std::wstring back(out.size() * 4 + 64, L'\0');
  if (::IdnToUnicode(0, out.data(), static_cast<int>(out.size()), back.data(), static_cast<int>(back.size())) <= 0)
    return std::nullopt;
  return shell::narrow(out);
}

}  // namespace velmora::unicode_text
