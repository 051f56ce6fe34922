/*
 * Checks the text helpers on exact code points and raw bytes. A small encoder turns code points
 * into UTF-8, so the blank test can try each one both as a number and as text to be trimmed. The
 * trim must remove Unicode blanks at both ends and leave everything else alone, broken bytes
 * included. A separate table settles which byte strings count as well-formed UTF-8.
 */
#include "desktop/packages/text.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The code point as UTF-8.
std::string utf8(char32_t c) {
  std::string out;
  // The ranges choose the length: U+0085 becomes C2 85, U+3000 becomes E3 80 80, and U+1F600
  // becomes F0 9F 98 80. Surrogates and values above U+10FFFF are not rejected, so callers pass
  // valid code points only.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

TEST(UnicodeBlanks, ExactlyTheWhiteSpaceCodePoints) {
  const std::vector<char32_t> blanks{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                     0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                     0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Look-alikes that are not White_Space.
  const std::vector<char32_t> others{0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x7F, 0x84, 0x86, 0x9F, 0xAD, 0x180E,
                                     0x200B, 0x200C, 0x200D, 0x2060, 0x2027, 0x202A, 0x205E, 0x3001, 0xFEFF, 0x1F600};
  for (char32_t c : blanks) {
    EXPECT_TRUE(is_unicode_blank(c)) << std::hex << static_cast<std::uint32_t>(c);
    // One blank in front and two behind show that the trim repeats, while the space between the
    // letters has to stay.
    EXPECT_EQ(trim_unicode_blanks(utf8(c) + "a b" + utf8(c) + utf8(c)), "a b") << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : others) {
    EXPECT_FALSE(is_unicode_blank(c)) << std::hex << static_cast<std::uint32_t>(c);
    const std::string kept = utf8(c) + "a" + utf8(c);
    // The outer spaces go, then the look-alike stops the trim on both sides. U+0000 is among them,
    // so a NUL must not end the text.
    EXPECT_EQ(trim_unicode_blanks(" " + kept + " "), kept) << std::hex << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(trim_unicode_blanks(""), "");
  EXPECT_EQ(trim_unicode_blanks(" \xE3\x80\x80 "), "");
  // A stray continuation byte or a cut sequence ends the trim, never the text.
  EXPECT_EQ(trim_unicode_blanks(" \x80 "), "\x80");
  // These are the first two bytes of U+3000, and a blank that was cut short is not a blank.
  EXPECT_EQ(trim_unicode_blanks("a\xE3\x80"), "a\xE3\x80");
  // A lone A0 byte is not U+00A0, which is C2 A0 in UTF-8, so it stays.
  EXPECT_EQ(trim_unicode_blanks("\xA0x"), "\xA0x");
}

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases{
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xC3", false},                 // cut
      {"\x80", false},                 // lone continuation
      {"caf\xE9", false},              // Latin-1
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  // The bytes are printed in escaped form, as some rows hold NUL or invalid UTF-8 that would
  // garble the message.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace velmora
