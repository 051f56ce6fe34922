/*
 * Lower-cases text, classifies single code points and converts domains to ASCII, with ICU doing
 * the Unicode work. The three public functions are independent of each other. The one piece of
 * lasting state is the IDNA handle in domain_to_ascii, opened on the first call and kept until the
 * process ends.
 */
#include "desktop/packages/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

#include "desktop/base/utf16.h"

namespace velmora::unicode_text {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string lower(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Through UTF-16 so that ill-formed bytes become U+FFFD as everywhere else.
  const std::u16string units = shell::utf16_from_utf8(text);
  icu::UnicodeString unicode(units.data(), static_cast<std::int32_t>(units.size()));
  // The root locale keeps the result the same for each user: Turkish rules would turn "I" into a
  // dotless "ı".
  unicode.toLower(icu::Locale::getRoot());
  unicode.toUTF8String(out);
  return out;
}

bool is_unprintable(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR || type == U_UNASSIGNED;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The initialiser runs once, so a failed open stays null and later calls return none without
  // trying again.
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  // ICU takes 32-bit lengths; no real host comes near this.
  if (!idna || domain.size() > 65536) return std::nullopt;
  // ICU reports these in info.errors while status stays a success, so "a..b" with its empty label
  // passes the masked test below.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                  static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length it needs, so the second attempt fits; the extra
      // byte leaves room for its terminator.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace velmora::unicode_text
