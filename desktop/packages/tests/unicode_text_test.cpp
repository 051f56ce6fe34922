#include "desktop/packages/unicode_text.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/packages/files.h"

namespace velmora {
namespace {

// Each row gives ICU's answer; where the Windows build's system tables
// answer otherwise, the row names what they may give (wine's tables and
// Windows' own differ in places too).
template <class T>
struct Row {
  std::string text;
  T icu;
  std::vector<T> windows = {};
};

template <class T>
bool answers(const Row<T>& row, const T& got) {
#ifdef _WIN32
  if (!row.windows.empty()) return std::find(row.windows.begin(), row.windows.end(), got) != row.windows.end();
#endif
  return got == row.icu;
}

TEST(UnicodeText, LowerCaseInTheRootLocale) {
  const Row<std::string> cases[] = {
      {"Plugin A-Z 09", "plugin a-z 09"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"Stra\xC3\x9F" "E", "stra\xC3\x9F" "e"},                   // ß stays ß
      {"\xD0\x96\xD0\xA3\xD0\x9A", "\xD0\xB6\xD1\x83\xD0\xBA"},     // ЖУК
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                     // DESERET CAPITAL LONG I
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},                           // a bad byte is shown as U+FFFD
      // KELVIN SIGN: wine's table keeps it.
      {"\xE2\x84\xAA", "k", {"k", "\xE2\x84\xAA"}},
      // Full mappings: İ lower-cases to i and a combining dot above, a final
      // capital sigma to ς. The system's table maps one unit to one unit
      // (and wine's keeps İ).
      {"\xC4\xB0", "i\xCC\x87", {"i", "\xC4\xB0"}},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"}},
  };
  for (const auto& c : cases) {
    const std::string got = unicode_text::lower(c.text);
    EXPECT_TRUE(answers(c, got)) << c.text << " gives " << got;
  }
}

TEST(UnicodeText, UnprintableCharacters) {
  const std::pair<char32_t, bool> cases[] = {
      {U'a', false},    {U' ', false},    {0xE9, false},    {0x20AC, false},  {0xE000, false},   // private use shows
      {0x1F600, false}, {0x0, true},      {0x7F, true},     {0x85, true},     {0xAD, true},      // soft hyphen
      {0x200B, true},   {0x200E, true},   {0xFEFF, true},   {0x2028, true},   {0x2029, true},
      {0x0378, true},   {0xFFFF, true},   {0xE0001, true},  {0x10FFFD, false}, {0x1FFFE, true},
  };
  for (const auto& [c, unprintable] : cases)
    EXPECT_EQ(unicode_text::is_unprintable(c), unprintable) << std::hex << static_cast<std::uint32_t>(c);
  // Above the first plane the system's types say nothing of assignment:
  // there an unassigned code point shows as itself.
  const Row<bool> unassigned{"U+1000C", true, {false}};
  EXPECT_TRUE(answers(unassigned, unicode_text::is_unprintable(0x1000C)));
}

TEST(UnicodeText, DomainsToAscii) {
  const Row<std::string> cases[] = {
      {"m\xC3\xBCnchen.de", "xn--mnchen-3ya.de"},
      {"M\xC3\x9CNCHEN.DE", "xn--mnchen-3ya.de"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3.com", "abc.com"},    // full-width letters
      {"\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "xn--r8jz45g.xn--zckzah"},
      {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"-a-.example", "-a-.example"},                               // hyphen rules are off
      {"a\xE2\x80\x8D" "b.example", ""},                            // a joiner out of context
      {"xn--a.example", ""},                                        // not Punycode
      // Non-transitional: ß is kept. The system maps it to "ss".
      {"fa\xC3\x9F.de", "xn--fa-hia.de", {"fass.de"}},
      // A right-to-left label ending in a letter; the system has no bidi rule.
      {"\xD7\x90" "1a.example", "", {"xn--1a-uld.example"}},
  };
  for (const auto& c : cases) {
    const std::string got = unicode_text::domain_to_ascii(c.text).value_or("");
    EXPECT_TRUE(answers(c, got)) << c.text << " gives " << got;
  }
}

// Known digests, fed whole and in uneven pieces.
TEST(Sha256, KnownDigestsInAnyPieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [bytes, digest] : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65537}}) {
      Sha256 hash;
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        hash.update(bytes.data() + at, std::min(piece, bytes.size() - at));
      EXPECT_EQ(hex_string(hash.finish()), digest) << bytes.size() << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace velmora
