/*
 * Checks how settings are read from JSON, loaded from disk, and fetched and stored through the
 * settings_get and settings_set commands. One table of inputs goes through both readers, the one
 * for text and the one for an already parsed value, to pin down where they agree and where they
 * differ. The file test shows that a damaged file yields the defaults instead of an error. The
 * command tests share a temporary folder and a capturing app, so what one call writes is there for
 * the next; they show that reading accepts unknown languages and steps which storing refuses.
 */
#include "desktop/commands/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/tests/call.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using nlohmann::json;
using velmora::testing::call;
using velmora::testing::failed;
using velmora::testing::failed_text;
using velmora::testing::ok;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Sets the guide alone; the other settings keep their defaults, so a comparison also shows that
// the reader left them untouched.
Settings with_guide(std::string step, bool via_cable, bool demo, std::uint64_t at) {
  Settings s;
  s.guide = GuideProgress{std::move(step), via_cable, demo, at};
  return s;
}

// What a reader gave: the record, or a part of its refusal.
struct Outcome {
  std::optional<Settings> settings;
  // A part is enough, so that a case need not repeat the position or other details the reader adds
  // to its message.
  std::string refusal;
};
Outcome read(const Settings& s) { return {s, ""}; }
Outcome refused(std::string part) { return {std::nullopt, std::move(part)}; }

// Returns void because ASSERT needs it. A failed ASSERT leaves this function only, so the caller's
// loop goes on with its next case, and it keeps *got from being read when there is no record.
void expect(const Read<Settings>& got, const Outcome& want, const std::string& label) {
  if (want.settings) {
    ASSERT_TRUE(got) << label << ": " << got.error();
    EXPECT_EQ(*got, *want.settings) << label << " gave " << got->to_json();
  } else {
    ASSERT_FALSE(got) << label << " gave " << got->to_json();
    EXPECT_NE(got.error().find(want.refusal), std::string::npos) << label << ": " << got.error();
  }
}

TEST(SettingsReaders, TextAndValueReadTheSameRulesAndDifferOnlyWhereTheTextKnowsMore) {
  Settings german;
  german.language = "de";
  Settings last_b;
  last_b.last_host = "b";
  Settings array_form;
  array_form.last_host = "192.168.1.2";
  array_form.language = "pl";
  array_form.olvo_plugins_offered = true;
  array_form.restart_pending = true;
  // 200 nested arrays under a key the record does not have. The text reader gives up on the depth,
  // while the value reader skips the unknown key.
  const std::string deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The two outcomes are kept apart because the text knows things a parsed value has lost: a
  // repeated key leaves only its last value there, and a byte order mark is gone.
  struct Case {
    std::string text;
    Outcome from_text;
    Outcome from_value;
  };
  // A record may also be an array, with its fields by position: lastHost, language,
  // olvoPluginsOffered, guide, restartPending, and for the guide step, viaCable, demoInstalled,
  // at. Missing places at the end take the defaults, while a sixth or, in the guide, a fifth
  // element is refused. Changing the order of the fields would change what such arrays mean. For
  // `at`, 18446744073709551616 is one more than a u64 holds, and 1e3 is refused although it is a
  // whole number, because it is written as a floating one.
  const std::vector<Case> cases = {
      {R"({"guide":{"step":"install","viaCable":true}})", read(with_guide("install", true, false, 0)),
       read(with_guide("install", true, false, 0))},
      {R"({"guide":["install",true]})", read(with_guide("install", true, false, 0)),
       read(with_guide("install", true, false, 0))},
      {R"({"guide":{}})", read(with_guide("", false, false, 0)), read(with_guide("", false, false, 0))},
      {R"({"guide":null})", read({}), read({})},
      {"{}", read({}), read({})},
      {"[]", read({}), read({})},
      {R"(["192.168.1.2","pl",true,null,true])", read(array_form), read(array_form)},
      {R"({"guide":["install",true,false,1,2]})", refused("invalid length 5, expected fewer elements in array"),
       refused("invalid length 5, expected fewer elements in array")},
      {R"([null,null,false,null,false,1])", refused("invalid length 6"), refused("invalid length 6")},
      {R"({"lastHost":"a","lastHost":"b"})", refused("duplicate field `lastHost`"), read(last_b)},
      {R"({"lastHost":"b","lastHost":"b"})", refused("duplicate field `lastHost`"), read(last_b)},
      {R"({"guide":{"step":"a","step":"install"}})", refused("duplicate field `step`"),
       read(with_guide("install", false, false, 0))},
      {R"([null,null,false,{"at":1,"at":2}])", refused("duplicate field `at`"), read(with_guide("", false, false, 2))},
      // Objects that are no record may repeat keys: their values are skipped.
      {R"({"theme":{"lastHost":1,"lastHost":[2,{"a":3}]}})", read({}), read({})},
      {R"({"guide":{"step":"eject","at":1735000000000}})", read(with_guide("eject", false, false, 1735000000000)),
       read(with_guide("eject", false, false, 1735000000000))},
      {R"({"guide":{"at":-1}})", refused("invalid value: integer `-1`, expected u64"),
       refused("invalid value: integer `-1`, expected u64")},
      {R"({"guide":{"at":1.5}})", refused("invalid type: floating point"), refused("expected u64")},
      {R"({"guide":{"at":1e3}})", refused("invalid type: floating point"), refused("expected u64")},
      {R"({"guide":{"at":18446744073709551616}})", refused("expected u64"), refused("expected u64")},
      {R"({"guide":5})", refused("expected struct GuideProgress"), refused("expected struct GuideProgress")},
      {R"({"olvoPluginsOffered":"yes"})", refused(R"(invalid type: string "yes", expected a boolean)"),
       refused(R"(invalid type: string "yes", expected a boolean)")},
      {R"({"guide":{"step":5}})", refused("expected a string"), refused("expected a string")},
      {R"({"lastHost":null,"language":"de"})", read(german), read(german)},
      {"null", refused("invalid type: null, expected struct Settings"), refused("expected struct Settings")},
      {R"("de")", refused("expected struct Settings"), refused("expected struct Settings")},
      // The text's own faults; its JSON value alone is fine.
      {"\xEF\xBB\xBF{}", refused(""), read({})},
      {" \t\r\n{}\n ", read({}), read({})},
      {deep, refused("recursion limit"), read({})},
  };
  for (const auto& c : cases) {
    // The label is cut to 60 characters, mainly for the deeply nested text.
    expect(Settings::read_json(c.text), c.from_text, "text " + c.text.substr(0, 60));
    // With false as its last argument the parser throws nothing and returns a discarded value
    // instead. The ASSERT makes sure that from_value gets a real value; otherwise the case would
    // test the parser and not the reader.
    auto value = json::parse(c.text, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << c.text;
    expect(Settings::from_value(value), c.from_value, "value " + c.text.substr(0, 60));
  }
  // Content after the value, an unfinished object, no text at all and a trailing comma. These can
  // be seen in the text alone, as no parsed value comes out of them.
  for (const char* text : {"{} {}", "{}x", "{", "", "{\"a\":1,}"}) {
    EXPECT_FALSE(Settings::read_json(text)) << text;
  }
  // The guide's own readers, for the guide alone.
  EXPECT_EQ(GuideProgress::read_json("null").value(), std::nullopt);
  // Repeating a key is refused even when both values are equal, just as in the settings.
  EXPECT_FALSE(GuideProgress::read_json(R"({"viaCable":true,"viaCable":true})"));
  // One element fills the step; the other three places take their defaults.
  EXPECT_EQ(GuideProgress::from_value(json::parse(R"(["play"])")).value(), (GuideProgress{"play", false, false, 0}));
}

TEST(SettingsFile, DamagedFilesReadAsTheDefaults) {
  TempFolder dir;
  const auto path = dir / "settings.json";
  // The file does not exist yet at this point, and that gives the defaults as well.
  EXPECT_EQ(load_settings(path), Settings{});
  const std::string fitting = R"({"language":"fr"})";
  struct Case {
    std::string file;
    std::optional<std::string> language;
  };
  // The second case has a wrong type and the third a byte that is not valid UTF-8. The last two
  // are padded with blanks, which JSON allows, so only the size differs: 65536 bytes are still
  // read, 65537 are not.
  const std::vector<Case> cases = {
      {fitting, "fr"},
      {R"({"language": 5})", std::nullopt},
      {"{\"language\":\"fr\xff\"}", std::nullopt},
      {fitting + std::string(65536 - fitting.size(), ' '), "fr"},
      {fitting + std::string(65537 - fitting.size(), ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(path, c.file);
    EXPECT_EQ(load_settings(path).language, c.language) << c.file.substr(0, 40) << " (" << c.file.size() << " bytes)";
  }
}

class SettingsCommands : public ::testing::Test {
 protected:
  TempFolder dir;
  // Declared after dir and before app, since each is built from the one before. It lies two levels
  // deep, so storing has to create folders and not just a file.
  std::filesystem::path config = dir / "config" / "app";
  velmora::testing::CapturingApp app{shell::Folders{dir / "data", config, dir / "data" / "logs"}};
  velmora::testing::LogCapture log;

  // The record is wrapped under "settings", the argument name that the refusals quote.
  velmora::testing::CallAnswer set(json settings) { return call(app, "settings_set", {{"settings", settings}}); }
  std::string file() { return read_file(config / "settings.json"); }
};

TEST_F(SettingsCommands, GetAnswersTheFileOrTheDefaults) {
  // The language is written even when it is null; other fields that hold their default are left
  // out.
  EXPECT_EQ(call(app, "settings_get"), ok(R"({"language":null})"));
  write_file(config / "settings.json", R"({"language": 5})");
  EXPECT_EQ(call(app, "settings_get"), ok(R"({"language":null})"));
  // Reading checks no language and no step: the page words what it finds.
  write_file(config / "settings.json",
             R"({"theme":"dark","guide":{"step":"ready","at":7},"language":"xx","restartPending":true})");
  // The unknown "theme" is dropped and the guide is filled up with the defaults of its missing
  // fields.
  EXPECT_EQ(call(app, "settings_get"),
            ok(R"({"language":"xx","guide":{"step":"ready","viaCable":false,"demoInstalled":false,"at":7},)"
               R"("restartPending":true})"));
}

TEST_F(SettingsCommands, SetChecksThenWritesTheWholeFile) {
  // The answer is the record as stored, not as sent: the host loses its blanks, "theme" is
  // dropped, and olvoPluginsOffered is left out because false is its default.
  EXPECT_EQ(set({{"lastHost", " 192.168.1.20 "}, {"guide", {{"step", "install"}, {"viaCable", true}}},
                 {"restartPending", true}, {"olvoPluginsOffered", false}, {"theme", "dark"}}),
            ok(R"({"lastHost":"192.168.1.20","language":null,"guide":{"step":"install","viaCable":true,)"
               R"("demoInstalled":false,"at":0},"restartPending":true})"));
  const std::string saved =
      "{\n  \"lastHost\": \"192.168.1.20\",\n  \"language\": null,\n  \"guide\": {\n    \"step\": \"install\",\n"
      "    \"viaCable\": true,\n    \"demoInstalled\": false,\n    \"at\": 0\n  },\n  \"restartPending\": true\n}";
  // The file holds the same fields in the same order as the answer, indented by two blanks and
  // without a final line break.
  EXPECT_EQ(file(), saved);
  // A null language is logged as "system".
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             R"( INFO velmora_desktop::commands: settings saved language="system" last_host="192.168.1.20")"});

  // Each refusal leaves the file as it was.
  struct Case {
    json settings;
    velmora::testing::CallAnswer answer;
  };
  // There are two kinds of refusal. The first three fit the record but break a rule on the values
  // and give an object with a code; the other three do not fit the record and give plain text
  // naming the argument and the command. "EN" shows that languages are case-sensitive, and "ready"
  // is a step that settings_get passes on.
  const std::vector<Case> refusals = {
      {{{"lastHost", "8.8.8.8"}},
       failed(R"({"code":"invalid_input","message":"8.8.8.8 is not a local network address; Velmora is only reached on the LAN"})")},
      {{{"language", "EN"}}, failed(R"({"code":"invalid_input","message":"unknown language \"EN\""})")},
      {{{"guide", {{"step", "ready"}}}}, failed(R"({"code":"invalid_input","message":"unknown guide step \"ready\""})")},
      {{{"guide", {"install", true, false, 1, 2}}},
       failed_text("invalid args `settings` for command `settings_set`: invalid length 5, expected fewer elements in array")},
      {{{"restartPending", "yes"}},
       failed_text(R"(invalid args `settings` for command `settings_set`: invalid type: string "yes", expected a boolean)")},
      {nullptr,
       failed_text("invalid args `settings` for command `settings_set`: invalid type: null, expected struct Settings")},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(set(c.settings), c.answer) << c.settings.dump();
    // Compared after each refusal, so a call that wrote first and checked later would fail here.
    EXPECT_EQ(file(), saved);
  }

  // A host of blanks alone counts as none. The guide and restartPending stored before are gone
  // too: a call replaces the whole file and merges nothing, so a caller has to send each field it
  // wants to keep.
  EXPECT_EQ(set({{"lastHost", "   "}, {"language", "de"}}), ok(R"({"language":"de"})"));
  EXPECT_EQ(file(), "{\n  \"language\": \"de\"\n}");
  EXPECT_EQ(log.lines().back(), R"( INFO velmora_desktop::commands: settings saved language="de" last_host=none)");
}

TEST_F(SettingsCommands, SetWithoutAFolderToWriteIn) {
  // A plain file where the parent folder should be, so creating the folder below it must fail.
  write_file(dir / "config", "a file where the folder would be");
  auto answer = set(json::object());
  EXPECT_FALSE(answer.ok);
  // Only the start of the message is compared; after the colon comes the system's own wording.
  EXPECT_NE(answer.json.find(R"("message":"cannot create )" + velmora::testing::shown_path(config) + ": "), std::string::npos)
      << answer.json;
  // With no config folder known, even reading is an error. This differs from a missing file, which
  // gives the defaults.
  velmora::testing::CapturingApp nowhere{shell::Folders{}};
  EXPECT_EQ(call(nowhere, "settings_get"),
            failed(R"({"code":"io","message":"no settings folder: the folder is not known"})"));
}

}  // namespace
}  // namespace velmora::commands
