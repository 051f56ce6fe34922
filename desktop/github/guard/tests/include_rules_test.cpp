/*
 * Checks how an include path as written in a source becomes a list of places relative to the
 * repository root, or a refusal, without creating any file. The helper check flattens either
 * outcome of include_path_check into one string, so a table row can state it. The remaining tests
 * cover the pieces such a check rests on: finding device names, shortening text for display and
 * splitting a path below a root.
 */
#include "desktop/github/guard/include_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::guard {
namespace {

// Candidates as "a/b.h | c/b.h" (the root as "."), or the refusal.
std::string check(std::string_view path, bool angle, const Components& folder, const Components& project) {
  auto result = include_path_check(path, angle, folder, project);
  if (auto* refusal = std::get_if<IncludeRefusal>(&result)) return refusal->message;
  std::string out;
  // The order of the candidates is kept, so the expected text also fixes that the including file's
  // folder comes before the project.
  for (const Components& candidate : std::get<std::vector<Components>>(result)) {
    if (!out.empty()) out += " | ";
    std::string joined;
    for (const std::string& c : candidate) joined += (joined.empty() ? "" : "/") + c;
    out += joined.empty() ? "." : joined;
  }
  return out;
}

// folder is the including file's folder in parts from the root, empty for a file in the root
// itself. With angle set that folder is not searched and only the project remains.
struct IncludeCase {
  std::string path;
  bool angle;
  Components folder;
  std::string expected;
};

// One candidate that leaves the repository refuses the whole include: "../x.h" from the root is
// refused although proj/src/../x.h would be inside. From src the same path gives x.h and proj/x.h.
// A trailing slash is dropped, but an empty part in the middle is an error.
TEST(GuardIncludeRules, Table) {
  const Components project = {"proj", "src"};
  // The colon is the last character and is cut from the message, which shows 120 characters, so
  // the row proves that the rule looks at the whole path.
  const std::string long_name(129, 'n');  // 130 characters with the colon
  // A device name is matched on the text before the first dot, with trailing blanks dropped and
  // case ignored. COM and LPT take exactly one digit, superscript three included, so COM10 and
  // superscript four pass. The limit of 400 characters applies to the path as written, not to the
  // joined candidate. Where a path has both a backslash and a control character, the control
  // character is reported.
  const IncludeCase cases[] = {
      {"a/./b.h", false, {"src"}, "src/a/b.h | proj/src/a/b.h"},
      {"a/./b.h", true, {"src"}, "proj/src/a/b.h"},
      {"a//b.h", false, {"src"}, "the include \"a//b.h\" has an empty folder name (\"//\")"},
      {"sub/../x.h", false, {"src"}, "src/x.h | proj/src/x.h"},
      {"x.h/", false, {"src"}, "src/x.h | proj/src/x.h"},
      {"../x.h", false, {}, "the include \"../x.h\" leaves the repository"},
      {"../x.h", false, {"src"}, "x.h | proj/x.h"},
      {"../../x.h", true, {"src"}, "x.h"},
      {"../../../x.h", true, {"src"}, "the include \"../../../x.h\" leaves the repository"},
      {"", false, {}, "an empty include path"},
      {"C:/x.h", false, {}, "the include \"C:/x.h\" names a drive or a stream (\":\")"},
      {"x.h:stream", false, {}, "the include \"x.h:stream\" names a drive or a stream (\":\")"},
      {"C:\\x.h", false, {}, "the include \"C:\\x.h\" uses a backslash (use / in include paths)"},
      {"/usr/include/x.h", true, {}, "the include \"/usr/include/x.h\" is an absolute path"},
      {"con.h", false, {}, "the include \"con.h\" names the device con.h"},
      {"a/Con.txt", false, {}, "the include \"a/Con.txt\" names the device Con.txt"},
      {"aux", false, {}, "the include \"aux\" names the device aux"},
      {"Con .h", false, {}, "the include \"Con .h\" names the device Con .h"},
      {"CONOUT$.h", false, {}, "the include \"CONOUT$.h\" names the device CONOUT$.h"},
      {"clock$", false, {}, "the include \"clock$\" names the device clock$"},
      {"com1.h", false, {}, "the include \"com1.h\" names the device com1.h"},
      {"COM0.h", false, {}, "the include \"COM0.h\" names the device COM0.h"},
      {"x/LPT\u00B3.txt", false, {}, "the include \"x/LPT\u00B3.txt\" names the device LPT\u00B3.txt"},
      {"COM10.h", false, {}, "COM10.h | proj/src/COM10.h"},
      {"console.h", false, {}, "console.h | proj/src/console.h"},
      {"nul1.h", false, {}, "nul1.h | proj/src/nul1.h"},
      {"LPT\u2074.h", false, {}, "LPT\u2074.h | proj/src/LPT\u2074.h"},
      {std::string(400, 'a'), true, {}, "proj/src/" + std::string(400, 'a')},
      {std::string(401, 'a'), true, {}, "an include path that is too long"},
      {"a\tb.h", false, {}, "the include \"a?b.h\" has control characters"},
      {"a\xC2\x85" "b.h", false, {}, "the include \"a?b.h\" has control characters"},
      {"\x7F", false, {}, "the include \"?\" has control characters"},
      {"a\\b\t", false, {}, "the include \"a\\b?\" has control characters"},
      {long_name + ":", false, {}, "the include \"" + std::string(120, 'n') + "\u2026\" names a drive or a stream (\":\")"},
  };
  for (const IncludeCase& c : cases) {
    EXPECT_EQ(check(c.path, c.angle, c.folder, project), c.expected) << c.path;
  }
}

TEST(GuardIncludeRules, DeviceComponent) {
  // The whole part is returned as written, with its extensions; when several parts are devices, as
  // in the last line, the first one is returned.
  EXPECT_EQ(device_component("a/nul.tar.gz/b"), "nul.tar.gz");
  EXPECT_EQ(device_component("prn. .x"), "prn. .x");
  EXPECT_EQ(device_component("a/b.h"), std::nullopt);
  EXPECT_EQ(device_component("lpt9/com\u00B9"), "lpt9");
}

TEST(GuardIncludeRules, DisplayText) {
  EXPECT_EQ(display_text(std::string(120, 'x')), std::string(120, 'x'));
  EXPECT_EQ(display_text(std::string(121, 'x')), std::string(120, 'x') + "\u2026");
  // Characters, not bytes, are counted.
  const std::string e120 = [] {
    // Each of these letters takes two bytes in UTF-8, so the text has 240 bytes and still fits the
    // limit of 120.
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\u00E9";
    return s;
  }();
  EXPECT_EQ(display_text(e120), e120);
  EXPECT_EQ(display_text("a\tb\nc\x1B"), "a?b?c?");
  // A byte that is not UTF-8 becomes the replacement character, while control characters become a
  // question mark.
  EXPECT_EQ(display_text("bad\xFF"), "bad\uFFFD");
}

TEST(GuardIncludeRules, RelativeComponents) {
  using std::filesystem::path;
  EXPECT_EQ(relative_components("/r/repo/a/b.cpp", "/r/repo"), (Components{"a", "b.cpp"}));
  EXPECT_EQ(relative_components("/r/repo/a/", "/r/repo/"), (Components{"a"}));
  EXPECT_EQ(relative_components("/r/repo", "/r/repo"), Components{});
  // Whole parts are compared. A plain prefix test on the strings would accept /r/repository as
  // lying below /r/repo.
  EXPECT_EQ(relative_components("/r/repository/a", "/r/repo"), std::nullopt);
  EXPECT_EQ(relative_components("/r/a", "/r/repo"), std::nullopt);
  // "." and ".." after the root are refused and not resolved, even where the result would stay
  // inside.
  EXPECT_EQ(relative_components("/r/repo/../x", "/r/repo"), std::nullopt);
  EXPECT_EQ(relative_components("/r/repo/./x", "/r/repo"), std::nullopt);
#ifndef _WIN32
  // Only Linux names can be bytes that are not UTF-8.
  EXPECT_EQ(relative_components("/r/repo/bad\xFF", "/r/repo"), std::nullopt);
#endif
  EXPECT_EQ(relative_components("r/repo/x", "/r/repo"), std::nullopt);
}

}  // namespace
}  // namespace velmora::guard
