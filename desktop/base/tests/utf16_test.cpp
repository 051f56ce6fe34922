#include "desktop/base/utf16.h"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

TEST(Utf16, RoundTripsAndReplacesIllFormedInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;
  };
  const Case cases[] = {
      {"", u"", ""},
      {"plain", u"plain", "plain"},
      {"Caf\xC3\xA9 \xE2\x82\xAC", u"Caf\u00E9 \u20AC", "Caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xF0\x9F\x8E\xB9", u"\U0001F3B9", "\xF0\x9F\x8E\xB9"},
      // A lone continuation byte, an overlong slash, a cut sequence and an encoded surrogate.
      {"a\x80" "b", u"a\uFFFDb", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", u"\uFFFD", "\xEF\xBF\xBD"},
      {"x\xE2\x82", u"x\uFFFD", "x\xEF\xBF\xBD"},
      {"\xED\xA0\x80", u"\uFFFD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8_from_utf16(c.utf16), c.back) << c.utf8;
  }
  // An unpaired surrogate from the system side is shown, not dropped.
  EXPECT_EQ(utf8_from_utf16(std::u16string(1, u'\xD800') + u"z"), "\xEF\xBF\xBDz");
}

TEST(Utf16, PathsKeepTheirUtf8Names) {
  const std::string name = "Presets \xC3\xA9t\xC3\xA9/\xE2\x99\xAA.fxp";
  const auto path = utf8_path(name);
  EXPECT_EQ(path_utf8(path), name);
  EXPECT_EQ(path_utf8(path.filename()), "\xE2\x99\xAA.fxp");
  EXPECT_EQ(path.u8string(), std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

}  // namespace
}  // namespace velmora::shell
