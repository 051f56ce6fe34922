/*
 * Runs formats::parse_source over single entries and formats::parse_sources over whole lists, and
 * holds both to exact results. The single-entry cases sit in tables that pair a JSON value with
 * the expected message, where an empty message stands for an accepted entry. The list cases
 * compare the names kept, in order, and then look at one record more closely. The messages are
 * compared word for word, so a new wording in the parser has to be made here as well.
 */
#include "desktop/catalog/sources.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::catalog {
namespace {

using nlohmann::json;

// The default address and type pass the checks, so a case that gives only a name is decided by
// that name alone.
json entry(std::string_view name, std::string_view url = "https://example.com/c.json", std::string_view type = "vorn") {
  return json{{"name", name}, {"type", type}, {"url", url}};
}

// Repeats a whole byte sequence, which the fill constructor of std::string cannot do for a
// character of several bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ParseSource, ChecksInOrderWithTheUsersWords) {
  // 20 bytes up to the slash and 480 letters make the longest address accepted; one more letter
  // must fail.
  const std::string long_url = "https://example.com/" + std::string(480, 'a');  // 500 bytes
  struct Case {
    json entry;
    std::string error;  // empty: passes
  };
  // The first case has an empty name and no address as well, so its message proves the order.
  // "\xC3\xA9" is one character of two bytes: 30 of them fill the 60 bytes exactly, 31 make 62 and
  // fail.
  const std::vector<Case> cases = {
      // The type is checked first and as it stands.
      {json{{"name", ""}, {"type", " vorn"}}, "unknown catalog type \" vorn\" (vorn or openmpc)"},
      {entry("Mine", "https://e.com", "Vorn"), "unknown catalog type \"Vorn\" (vorn or openmpc)"},
      {json{{"name", "Mine"}, {"type", 1}, {"url", "https://e.com"}}, "unknown catalog type \"\" (vorn or openmpc)"},
      {json::array(), "unknown catalog type \"\" (vorn or openmpc)"},
      {json(nullptr), "unknown catalog type \"\" (vorn or openmpc)"},
      // Names count bytes after the trim of Unicode blanks.
      {entry(std::string(60, 'n')), ""},
      {entry(std::string(61, 'n')), "a catalog name has 1 to 60 characters"},
      {entry(repeat("\xC3\xA9", 30)), ""},
      {entry(repeat("\xC3\xA9", 31)), "a catalog name has 1 to 60 characters"},
      {entry(" \t\xC2\x85\xE3\x80\x80 "), "a catalog name has 1 to 60 characters"},
      {json{{"name", 5}, {"type", "vorn"}, {"url", "https://e.com"}}, "a catalog name has 1 to 60 characters"},
      {entry(" \xE3\x80\x80" + std::string(60, 'n') + "\xC2\xA0"), ""},
      // Our own plugins' name, ASCII case folded.
      {entry("OLVO PLUGINS"), "\"OLVO PLUGINS\" is the name of our own plugins"},
      {entry(" olvo plugins "), "\"olvo plugins\" is the name of our own plugins"},
      {entry("Olvo Plugins 2"), ""},
      // Addresses: lower-case https, at most 500 bytes; the message names the source.
      {entry("Mine", "http://example.com/c.json"),
       "the address of \"Mine\" must start with https:// (at most 500 characters)"},
      {entry("Mine", "HTTPS://example.com/c.json"),
       "the address of \"Mine\" must start with https:// (at most 500 characters)"},
      {entry("Mine", "https:/"), "the address of \"Mine\" must start with https:// (at most 500 characters)"},
      {entry("Mine", ""), "the address of \"Mine\" must start with https:// (at most 500 characters)"},
      {entry("Mine", long_url), ""},
      {entry("Mine", long_url + "a"), "the address of \"Mine\" must start with https:// (at most 500 characters)"},
      {entry("Mine", " " + long_url + "\xE2\x80\xA8"), ""},
  };
  for (const auto& c : cases) {
    const auto got = formats::parse_source(c.entry);
    if (c.error.empty()) {
      // got.error() is evaluated only when the expectation fails, which is just when there is an
      // error to read.
      EXPECT_TRUE(got) << c.entry.dump() << ": " << got.error();
    } else {
      // Ends the test on an accepted entry, because error() must not be read from a result that
      // holds a record.
      ASSERT_FALSE(got) << c.entry.dump();
      EXPECT_EQ(got.error(), c.error) << c.entry.dump();
    }
  }
}

TEST(ParseSource, TrimsAndReadsTheKindAndTheEnabledFlag) {
  const auto mine = formats::parse_source(
      json::parse(R"({"name": "  Mine\u3000", "type": "vorn", "url": " https://example.com/c.json", "extra": 1})"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, (CatalogSource{"Mine", "https://example.com/c.json", SourceKind::Vorn, true}));

  struct Case {
    const char* enabled;
    bool expected;
  };
  // Only the JSON value false switches a source off; the text "false", 0 and null leave it on.
  for (const auto& c :
       std::vector<Case>{{"false", false}, {"true", true}, {"\"false\"", true}, {"0", true}, {"null", true}}) {
    const auto got = formats::parse_source(json::parse(
        std::string(R"({"name": "C", "type": "openmpc", "url": "https://e.com", "enabled": )") + c.enabled + "}"));
    ASSERT_TRUE(got) << c.enabled;
    EXPECT_EQ(got->kind, SourceKind::OpenMpc);
    EXPECT_EQ(got->enabled, c.expected) << c.enabled;
  }
}

std::vector<std::string> names(const std::vector<CatalogSource>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) out.push_back(s.name);
  return out;
}

TEST(ParseSources, KeepsTheFirstTenValidDistinctEntries) {
  std::vector<std::string> twelve_names;
  json twelve = json::array(), mixed = json::array();
  for (int i = 0; i < 12; ++i) {
    twelve_names.push_back("S" + std::to_string(i));
    twelve.push_back(entry(twelve_names.back()));
  }
  // Three refused entries stand before ten good ones: if they took up places in the limit, S7 to
  // S9 would be missing.
  for (int i = 0; i < 3; ++i) mixed.push_back(entry("Bad", "http://e.com"));
  for (int i = 0; i < 10; ++i) mixed.push_back(entry("S" + std::to_string(i)));
  const std::vector<std::string> first_ten(twelve_names.begin(), twelve_names.begin() + 10);

  // The second A differs in address and kind, so the checks at the end can tell which of the two
  // was kept.
  json repeated =
      json::array({entry("A", "https://a.example"), entry("A", "https://other.example", "openmpc"), entry("B")});
  struct Case {
    json value;
    std::vector<std::string> expected;
  };
  // The retired community name is compared after the trim and with its case, so the lower-case
  // spelling stays. Names differ by case too: "a" and "A" are two sources.
  const std::vector<Case> cases = {
      {json::object({{"name", "A"}}), {}},
      {json("text"), {}},
      {json(nullptr), {}},
      {json::array(), {}},
      {twelve, first_ten},
      {mixed, first_ten},
      {repeated, {"A", "B"}},
      {json::array({entry("OLVOMPC Community"), entry("olvompc community")}), {"olvompc community"}},
      {json::array({entry(" OLVOMPC Community "), entry("a"), entry("A")}), {"a", "A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(formats::parse_sources(c.value)), c.expected) << c.value.dump();

  const auto kept = formats::parse_sources(repeated);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].url, "https://a.example");
  EXPECT_EQ(kept[0].kind, SourceKind::Vorn);
}

}  // namespace
}  // namespace velmora::catalog
