/*
 * Checks how the list of catalog sources is read from its file, validated, written back and served
 * to the page. Loading is lenient: a file that cannot be used gives the default list, and a bad
 * entry is dropped. Validation is strict and refuses the whole list at its first bad entry. Saving
 * takes the validated list, so the save test runs validation first and then loads the file again
 * to compare. The last test sends both commands through the dispatcher.
 */
#include "desktop/commands/catalog_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/tests/call.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using nlohmann::json;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Takes the address from the build's macro, so the expected text follows the build. The default
// entry is switched off.
const std::string default_answer = std::string(R"([{"name":"Open MPC","type":"openmpc","url":")") +
                                   VELMORA_OPENMPC_CATALOG_URL + R"(","enabled":false}])";

// Loads the file and writes the list as the page gets it, so the cases below also check key order
// and the filled-in "enabled".
std::string loaded(const std::filesystem::path& path) {
  return ordered_json_text(catalog_sources_json(load_catalog_sources(path)));
}

TEST(LoadCatalogSources, TheFileOrElseTheDefaultList) {
  TempFolder dir;
  const auto path = dir / "catalog-sources.json";
  // Nothing has been written yet: a missing file gives the default list.
  EXPECT_EQ(loaded(path), default_answer);

  std::string twelve = "[";
  for (int i = 0; i < 12; ++i)
    twelve +=
        std::string(i ? "," : "") + R"({"name":"S)" + std::to_string(i) + R"(","type":"vorn","url":"https://e.com"})";
  twelve += "]";
  // The entry is 50 bytes long, so this is 65586 bytes of valid JSON. Cut to 65536 bytes it still
  // loads, which puts the limit just there: that size is accepted and a longer file gives the
  // default list.
  const std::string padded =
      std::string(R"([{"name":"A","type":"vorn","url":"https://e.com"}])") + std::string(65536, ' ');
  struct Case {
    std::string file;
    std::string answer;
  };
  // An empty list is a valid choice and is not replaced by the default. In the last case two
  // entries are dropped and the third is kept with its spaces trimmed, so a bad entry does not
  // cost the others.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {"not json", default_answer},
      {R"({"name":"A"})", default_answer},
      {padded, default_answer},
      {padded.substr(0, 65536), R"([{"name":"A","type":"vorn","url":"https://e.com","enabled":true}])"},
      {R"([{"name":"OLVOMPC Community","type":"openmpc","url":"https://e.com"},
          {"name":"B","type":"vorn"},
          {"name":" Mine ","type":"vorn","url":" https://e.com/c.json","enabled":false}])",
       R"([{"name":"Mine","type":"vorn","url":"https://e.com/c.json","enabled":false}])"},
  };
  for (const auto& c : cases) {
    write_file(path, c.file);
    EXPECT_EQ(loaded(path), c.answer) << c.file.substr(0, 80);
  }
  write_file(path, twelve);
  // Loading cuts twelve good entries to ten, where check_catalog_sources refuses a list of eleven.
  EXPECT_EQ(load_catalog_sources(path).size(), 10u);
}

// A valid entry unless the arguments spoil it, so each case fails for the one thing it changes.
json source(std::string_view name, std::string_view url = "https://example.com/c.json") {
  return json{{"name", name}, {"type", "vorn"}, {"url", url}};
}

TEST(CheckCatalogSources, RefusesTheFirstBadEntry) {
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(json(nullptr));  // counted before any entry is read
  struct Case {
    json sources;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::object(), "the catalog sources must be a list"},
      {json(nullptr), "the catalog sources must be a list"},
      {eleven, "at most 10 catalog sources"},
      {json::array({source("A"), 5}), "a catalog source must be an object"},
      {json::array({json::array()}), "a catalog source must be an object"},
      {json::array({source("A", "http://e.com")}),
       "the address of \"A\" must start with https:// (at most 500 characters)"},
      {json::array({source("Olvo plugins")}), "\"Olvo plugins\" is the name of our own plugins"},
      {json::array({source("A", "https://")}), "the address of \"A\" is not valid: empty host"},
      {json::array({source("A", "https://e.com:99999/")}), "the address of \"A\" is not valid: invalid port number"},
      {json::array({source("A", "https://256.0.0.1/c.json")}), "the address of \"A\" is not valid: invalid IPv4 address"},
      {json::array({source("A", "https://e<x.com/")}), "the address of \"A\" is not valid: invalid domain character"},
      {json::array({source("A", "https://user@e.com/c.json")}), "the address of \"A\" may not hold a password"},
      {json::array({source("A", "https://user:pw@e.com/c.json")}), "the address of \"A\" may not hold a password"},
      {json::array({source("A"), source(" A ")}), "two catalog sources are called \"A\""},
  };
  for (const auto& c : cases) {
    const auto got = check_catalog_sources(c.sources);
    ASSERT_FALSE(got) << c.sources.dump();
    EXPECT_EQ(got.error(), Error(ErrorCode::InvalidInput, c.message)) << c.sources.dump();
  }
  // Names that differ only in case may stand side by side, unlike the reserved name, and an @ with
  // nothing before it does not count as a user or password.
  EXPECT_TRUE(check_catalog_sources(json::array({source("A"), source("a"), source("B", "https://@e.com/")})));
}

TEST(SaveCatalogSources, WritesTheIndentedFileAndLogs) {
  velmora::testing::LogCapture log;
  TempFolder dir;
  // The settings folder does not exist yet; saving has to make it.
  const auto path = dir / "settings" / "catalog-sources.json";
  // Keys out of order, spaces around the values, a missing "enabled" and an unknown key: the
  // checked list holds none of these any more.
  const auto checked = check_catalog_sources(json::parse(R"([
      {"url": " https://e.com/a.json ", "enabled": false, "type": "vorn", "name": " A "},
      {"name": "a", "type": "openmpc", "url": "https://e.com/b.json", "extra": 1}])"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(ordered_json_text(catalog_sources_json(*checked)),
            R"([{"name":"A","type":"vorn","url":"https://e.com/a.json","enabled":false},)"
            R"({"name":"a","type":"openmpc","url":"https://e.com/b.json","enabled":true}])");
  ASSERT_TRUE(save_catalog_sources(path, *checked));
  EXPECT_EQ(read_file(path),
            "[\n  {\n    \"name\": \"A\",\n    \"type\": \"vorn\",\n    \"url\": \"https://e.com/a.json\",\n"
            "    \"enabled\": false\n  },\n  {\n    \"name\": \"a\",\n    \"type\": \"openmpc\",\n"
            "    \"url\": \"https://e.com/b.json\",\n    \"enabled\": true\n  }\n]");
  // The file is alone in its folder, so saving leaves no temporary file behind.
  EXPECT_EQ(files::list_dir(path.parent_path()), std::vector<std::string>{"catalog-sources.json"});
  EXPECT_EQ(load_catalog_sources(path), *checked);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("catalog sources saved"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("sources=2"), std::string::npos) << lines.back();
  // "sources" counts both entries, while "enabled" names only those switched on; "A" is off.
  EXPECT_NE(lines.back().find(R"(enabled=["a"])"), std::string::npos) << lines.back();

  // A folder that cannot be made: the old file stays as it was.
  write_file(dir / "blocker", "");
  const auto refused = save_catalog_sources(dir / "blocker" / "catalog-sources.json", *checked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Io);
  // Only the start is compared, since the rest of the message depends on the folder and the
  // system.
  EXPECT_TRUE(refused.error().message.starts_with("cannot create ")) << refused.error().message;
}

TEST(CatalogSourceCommands, AnswerThroughTheDispatcher) {
  velmora::testing::CapturingApp app;  // its settings folder does not exist
  EXPECT_EQ(velmora::testing::call(app, "catalog_sources_get"), velmora::testing::ok(default_answer));
  EXPECT_EQ(velmora::testing::call(app, "catalog_sources_set", {{"sources", json::object()}}),
            velmora::testing::failed(R"({"code":"invalid_input","message":"the catalog sources must be a list"})"));
}

}  // namespace
}  // namespace velmora::commands
