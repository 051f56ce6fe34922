/*
 * Checks how plugin manifests are read: from JSON text, from an mpc-plugin.json merged on top, and
 * from a folder on disk. The larger tests walk a table of small inputs, wrap them in a minimal
 * valid object where one is needed, and compare the result. Successful parses go through one
 * helper and refusals through another, which also pins the error code and its parameters. The disk
 * tests write real files into a temporary folder and change them step by step, so the order of
 * those steps matters.
 */
#include "desktop/packages/manifest.h"

#include <gtest/gtest.h>

#include "desktop/packages/tests/temp_folder.h"

namespace velmora::package::manifest {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// A plugin.json with a name and a manufacturer, then `members`.
std::string plugin_json(const std::string& members) {
  // The closing brace is added last, so extra members are plain JSON text. With no members the
  // object is exactly 40 characters long, which the error columns expected in the Failures test
  // rely on.
  return R"({"name":"Quellis","manufacturer":"Olvo")" + (members.empty() ? "" : "," + members) + "}";
}

// A failed parse is recorded together with its text, then an empty manifest is returned, so the
// caller's remaining comparisons and table rows still run.
PluginManifest parsed(const std::string& text) {
  auto manifest = parse_plugin_json(text);
  EXPECT_TRUE(manifest) << text << ": " << (manifest ? "" : manifest.error().message);
  return manifest ? *manifest : PluginManifest{};
}

std::string failure(std::string_view text) {
  const auto manifest = parse_plugin_json(text);
  // A text that parses yields a word matching none of the expected messages, so the caller's
  // comparison fails.
  if (manifest) return "parsed";
  EXPECT_EQ(manifest.error().code, ErrorCode::BadPackage);
  EXPECT_EQ(manifest.error().params, (nlohmann::json{{"reason", "bad_manifest"}}));
  return manifest.error().message;
}

TEST(ParsePluginJson, Kinds) {
  struct Case {
    std::string members;
    std::string kind;
  };
  // A boolean isInstrument decides, whatever the member order and whatever kind says; as a string
  // it is ignored and kind counts. A kind keeps its letter case, and one that is not a string
  // falls back to instrument.
  const std::vector<Case> cases{
      {"", "instrument"},
      {R"("kind":"effect")", "effect"},
      {R"("kind":"Effect")", "Effect"},
      {R"("kind":7)", "instrument"},
      {R"("isInstrument":false,"kind":"instrument")", "effect"},
      {R"("kind":"effect","isInstrument":true)", "instrument"},
      {R"("isInstrument":"false","kind":"midi")", "midi"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(plugin_json(c.members)).kind, c.kind) << c.members;
}

TEST(ParsePluginJson, Uids) {
  struct Case {
    std::string uid;
    std::optional<std::uint32_t> value;
  };
  // A string is tried as hexadecimal after 0x or 0X, with one to eight digits, so "0x-1" is
  // refused although it has four characters. Four ASCII characters that are not all digits form a
  // code, first character highest: "ABCD" gives 0x41, 0x42, 0x43, 0x44. Other strings must be
  // decimal and fit 32 bits, so "1234" is the number 1234. A JSON number must be a non-negative
  // integer without fraction or exponent; even -0 is refused, because the JSON library stores it
  // as a signed integer.
  const std::vector<Case> cases{
      {R"("0x41424344")", 0x41424344},
      {R"("ABCD")", 0x41424344},
      {R"("0X1f")", 0x1F},
      {R"("0xFFFFFFFF")", 0xFFFFFFFF},
      {R"("1234")", 1234},
      {R"("+123")", 0x2B313233},  // four characters, not all digits: a code
      {R"("+12")", 12},
      {R"("0000000001")", 1},
      {R"("4294967295")", 0xFFFFFFFF},
      {R"("4294967296")", std::nullopt},
      {R"("0x123456789")", std::nullopt},
      {R"("0x")", std::nullopt},
      {R"("0xg")", std::nullopt},
      {R"("0x-1")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("-5")", std::nullopt},
      {R"("-123")", 0x2D313233},
      {R"("12345678901")", std::nullopt},
      {R"("abc")", std::nullopt},
      {R"("ABCDE")", std::nullopt},
      {R"("é12")", std::nullopt},
      {R"("")", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"7", 7},
      {"0", 0},
      {"4294967295", 0xFFFFFFFF},
      {"4294967296", std::nullopt},
      {"7.0", std::nullopt},
      {"7e0", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto manifest = parsed(plugin_json(R"("uid":)" + c.uid));
    EXPECT_EQ(manifest.uid_valid, c.value.has_value()) << c.uid;
    // An unusable uid reads as 0, which is also a valid uid, so uid_valid is what tells the two
    // apart.
    EXPECT_EQ(manifest.uid, c.value.value_or(0)) << c.uid;
  }
}

TEST(JsonValueText, VersionsOfEveryType) {
  struct Case {
    std::string json;
    std::string text;
  };
  // Numbers pass through a double and are written with up to 17 significant digits, which is why
  // 0.1 shows its rounding and 9007199254740993, just above 2^53, comes back ending in 2. 1e16 has
  // 17 digits and stays plain, while 1e17 needs 18 and gets an exponent; on the small side the
  // exponent starts below 0.0001. Negative zero loses its sign. Strings are kept untrimmed, and
  // null, arrays and objects give an empty text.
  const std::vector<Case> cases{
      {"1.5", "1.5"},
      {"2", "2"},
      {"-3", "-3"},
      {"0.1", "0.10000000000000001"},
      {"123.456", "123.456"},
      {"-0.0", "0"},
      {"9006999999999999", "9006999999999999"},
      {"9007000000000000", "9007000000000000"},
      {"9007199254740993", "9007199254740992"},
      {"9007000000000000.5", "9007000000000000"},
      {"1000000000000000.5", "1000000000000000.5"},
      {"1e16", "10000000000000000"},
      {"1.5e16", "15000000000000000"},
      {"1e17", "1e+17"},
      {"1e20", "1e+20"},
      {"-1e20", "-1e+20"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1.0000000000000001e-05"},
      {"2.5e-7", "2.4999999999999999e-07"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "4.9406564584124654e-324"},
      {"true", "true"},
      {"false", "false"},
      {"null", ""},
      {"[1]", ""},
      {"{}", ""},
      {R"("1.0-beta")", "1.0-beta"},
      {R"(" 1.0 ")", " 1.0 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_value_text(nlohmann::json::parse(c.json)), c.text) << c.json;
    // The same row goes through the whole parser too, so the version field must follow the same
    // rules as the direct conversion.
    EXPECT_EQ(parsed(plugin_json(R"("version":)" + c.json)).version, c.text) << c.json;
  }
  EXPECT_EQ(parsed(plugin_json("")).version, "");
}

TEST(JsonStringField, OnlyStringMembersOfObjects) {
  const auto record = nlohmann::json::parse(R"({"version":"1.2","id":7,"n":null})");
  EXPECT_EQ(json_string_field(record, "version"), "1.2");
  EXPECT_EQ(json_string_field(record, "id"), "");
  EXPECT_EQ(json_string_field(record, "n"), "");
  EXPECT_EQ(json_string_field(record, "missing"), "");
  // An array that contains the word is not an object with that member, and a null document has no
  // members either; both give an empty string instead of throwing.
  EXPECT_EQ(json_string_field(nlohmann::json::parse(R"(["version"])"), "version"), "");
  EXPECT_EQ(json_string_field(nlohmann::json(), "version"), "");
}

TEST(ParsePluginJson, FieldsNamesAndUserData) {
  // Names are trimmed of Unicode blanks as well, here U+3000 and U+00A0. From userData, entries
  // with a parent step, a backslash or a drive prefix, empty ones and non-strings are dropped,
  // while the others keep their order.
  const auto m = parsed(
      R"({"name":" Quellis\u3000","manufacturer":"\u00a0Olvo Plugins\t","id":"olvo-quellis","file":"q.so",)"
      R"("file32":"VST/arm32/q.so","file64":"VST/arm64/q.so","numOutputs":4.5,)"
      R"("userData":["presets","a/../b","a\\b",7,"C:x","samples/kits",""]})");
  EXPECT_EQ(m.name, "Quellis");
  EXPECT_EQ(m.manufacturer, "Olvo Plugins");
  EXPECT_EQ(m.id, "olvo-quellis");
  EXPECT_EQ(m.file, "q.so");
  EXPECT_EQ(m.file32, "VST/arm32/q.so");
  EXPECT_EQ(m.file64, "VST/arm64/q.so");
  EXPECT_EQ(m.num_outputs, 4.5);
  EXPECT_EQ(m.user_data, (std::vector<std::string>{"presets", "samples/kits"}));

  // A member of the wrong type counts as absent: text fields stay empty and numOutputs falls back
  // to 2, even for the string "4".
  const auto defaults = parsed(plugin_json(R"("id":5,"file":true,"numOutputs":"4","userData":"presets")"));
  EXPECT_EQ(defaults.id, "");
  EXPECT_EQ(defaults.file, "");
  EXPECT_EQ(defaults.num_outputs, 2);
  EXPECT_TRUE(defaults.user_data.empty());
  // Numbers that make no sense as a count are still passed on unchanged, so a later check can
  // refuse them; the default is for values that are not numbers.
  EXPECT_EQ(parsed(plugin_json(R"("numOutputs":-1)")).num_outputs, -1);
  EXPECT_EQ(parsed(plugin_json(R"("numOutputs":0)")).num_outputs, 0);
}

TEST(ParsePluginJson, Failures) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The name is checked before the manufacturer, so the first row, with both blank, reports the
  // name. Columns count from 1: after the 40-character object and a blank, the stray x stands in
  // column 42. A byte order mark is refused here at column 1. Messages are compared by their
  // start, since the rest is the JSON library's own wording.
  const std::vector<Case> cases{
      {R"({"name":"  \t","manufacturer":""})", "plugin.json has no name"},
      {R"({"name":"\u3000"})", "plugin.json has no name"},
      {R"({"name":7,"manufacturer":"Olvo"})", "plugin.json has no name"},
      {R"({"name":"Quellis"})", "plugin.json has no manufacturer"},
      {R"({"name":"Quellis","manufacturer":" "})", "plugin.json has no manufacturer"},
      {"[]", "plugin.json is not a JSON object"},
      {R"("text")", "plugin.json is not a JSON object"},
      {"", "plugin.json is not valid JSON: parse error at line 1, column 1: "},
      {"{", "plugin.json is not valid JSON: parse error at line 1, column 2: "},
      {plugin_json("") + " x", "plugin.json is not valid JSON: parse error at line 1, column 42: "},
      {plugin_json("") + "\n{}", "plugin.json is not valid JSON: parse error at line 2, column 1: "},
      {"\xEF\xBB\xBF" + plugin_json(""), "plugin.json is not valid JSON: parse error at line 1, column 1: "},
      {plugin_json(R"("version":1e400)"), "plugin.json is not valid JSON: number overflow"},
      {R"({"name":"caf)" "\xE9" R"(","manufacturer":"Olvo"})", "plugin.json is not valid JSON: parse error"},
  };
  for (const auto& c : cases) {
    const std::string message = failure(c.text);
    EXPECT_TRUE(message.starts_with(c.message)) << ::testing::PrintToString(c.text) << " gave " << message;
  }
  // Trailing JSON blanks are fine; a vertical tab is not one of them.
  EXPECT_TRUE(parse_plugin_json(plugin_json("") + " \t\r\n"));
  EXPECT_FALSE(parse_plugin_json(plugin_json("") + "\v"));
}

TEST(ParsePluginJson, DeepNestingAndHugeNumbersAreReadWithoutHarm) {
  // The closed brackets are valid JSON, so the refusal must come from the root not being an
  // object. Reading or freeing them with one call level per bracket could exhaust the stack.
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(failure(deep), "plugin.json is not a JSON object");
  EXPECT_EQ(parsed(plugin_json(R"("extra":)" + deep)).name, "Quellis");
  EXPECT_TRUE(failure(std::string(depth, '[')).starts_with("plugin.json is not valid JSON: parse error at line 1"));
  const std::string huge = failure(plugin_json(R"("version":1)" + std::string(depth, '0') + "e400"));
  EXPECT_TRUE(huge.starts_with("plugin.json is not valid JSON: number overflow")) << huge.substr(0, 100);
  // The number alone has over 100000 characters, so this bound shows that the message does not
  // quote it in full.
  EXPECT_LT(huge.size(), 500u);
}

TEST(ParsePluginJson, FaultTextsStayShortAndUtf8) {
  const std::string long_string = R"({"name":")" + std::string(100000, 'a') + "\xFF";
  const std::string message = failure(long_string);
  EXPECT_LT(message.size(), 400u) << message;
  EXPECT_NE(message.find("line 1"), std::string::npos) << message;
  EXPECT_EQ(nlohmann::json(message).dump().find("\\uFFFD"), std::string::npos);
  // dump() throws on invalid UTF-8 by default, so the message must not carry the raw 0xFF byte or
  // half a character.
  EXPECT_NO_THROW((void)nlohmann::json(message).dump());
}

TEST(MergeMpcPluginJson, FillsAnEmptyIdAndAppendsUserData) {
  PluginManifest m = parsed(plugin_json(R"("userData":["presets"])"));
  // Here a leading byte order mark is accepted, unlike in plugin.json, and the list is read from
  // user_data, not userData. The path filter applies to these entries as well.
  merge_mpc_plugin_json(m, "\xEF\xBB\xBF" R"({"id":"from-mpc","user_data":["kits","../x",3],"userData":["no"]})");
  EXPECT_EQ(m.id, "from-mpc");
  EXPECT_EQ(m.user_data, (std::vector<std::string>{"presets", "kits"}));
  // The id is set by now, so another one must not replace it.
  merge_mpc_plugin_json(m, R"({"id":"other"})");
  EXPECT_EQ(m.id, "from-mpc");

  const PluginManifest before = m;
  // Text that does not parse, is not an object or has members of the wrong type leaves the
  // manifest as it was.
  for (std::string_view text : {"", "{", "[]", R"({"id":5,"user_data":"kits"})", "\xEF\xBB\xBF\xEF\xBB\xBF{}"}) {
    merge_mpc_plugin_json(m, text);
    EXPECT_EQ(m, before) << ::testing::PrintToString(std::string(text));
  }
}

TEST(ReadPluginJson, FromAFolderOnDisk) {
  TempFolder dir;
  const fs::path plugin = dir / "Olvo - VST - Quellis";
  EXPECT_EQ(read_plugin_json(plugin).error(), "no plugin.json");

  write_file(plugin / "plugin.json", plugin_json(R"("version":"1.0","userData":["presets"])"));
  auto m = read_plugin_json(plugin);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.0");
  EXPECT_EQ(m->id, "");

  write_file(plugin / "mpc-plugin.json", R"({"id":"olvo-quellis","user_data":["kits"]})");
  m = read_plugin_json(plugin);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "olvo-quellis");
  EXPECT_EQ(m->user_data, (std::vector<std::string>{"presets", "kits"}));

  // A broken mpc-plugin.json is no error: the plugin still reads, just without the id that file
  // supplied a step earlier.
  write_file(plugin / "mpc-plugin.json", "not json");
  m = read_plugin_json(plugin);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "");

  write_file(plugin / "plugin.json", "\xEF\xBB\xBF" + plugin_json(""));
  EXPECT_TRUE(read_plugin_json(plugin).error().starts_with("plugin.json is not valid JSON: "));
  write_file(plugin / "plugin.json", R"({"name":""})");
  EXPECT_EQ(read_plugin_json(plugin).error(), "plugin.json has no name");
  // Invalid UTF-8 on disk is reported as a missing file, whereas the parser given the same kind of
  // text directly reports a parse error.
  write_file(plugin / "plugin.json", "{\"name\":\"caf\xE9\"}");
  EXPECT_EQ(read_plugin_json(plugin).error(), "no plugin.json");
  // The file has to go first, because a folder cannot be created under a name a file holds.
  fs::remove(plugin / "plugin.json");
  fs::create_directory(plugin / "plugin.json");
  EXPECT_EQ(read_plugin_json(plugin).error(), "no plugin.json");
}

TEST(ReadPluginJson, CutAtOneMebibyte) {
  TempFolder dir;
  const auto of_size = [](std::size_t size) {
    // Drops the closing brace, opens a pad string and fills it so the text has exactly the wanted
    // size; the 2 stands for the closing quote and brace.
    const std::string head = plugin_json("").substr(0, plugin_json("").size() - 1) + R"(,"pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  write_file(dir / "exact" / "plugin.json", of_size(1048576));
  EXPECT_TRUE(read_plugin_json(dir / "exact"));
  // One byte more and the final brace is cut off, so the result is a JSON error and not a message
  // about size.
  write_file(dir / "over" / "plugin.json", of_size(1048577));
  const auto over = read_plugin_json(dir / "over");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("plugin.json is not valid JSON: ")) << over.error();
}

TEST(AttributeValue, FirstExactName) {
  // Names are matched by exact letter case and the first of two equal names wins; an absent name
  // gives an empty string.
  const std::vector<std::pair<std::string, std::string>> attributes{{"name", "A"}, {"Name", "B"}, {"name", "C"}};
  EXPECT_EQ(attribute_value(attributes, "name"), "A");
  EXPECT_EQ(attribute_value(attributes, "Name"), "B");
  EXPECT_EQ(attribute_value(attributes, "NAME"), "");
}

}  // namespace
}  // namespace velmora::package::manifest
