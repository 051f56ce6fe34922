/*
 * Checks three helpers of the catalog model against tables of inputs: which folder names
 * is_valid_folder_name accepts, which strings json_short_strings takes out of a JSON value, and
 * when json_string_or falls back. The tests share no state. A failing row prints its input, the
 * folder name or the JSON dump, so it can be found without a name of its own.
 */
#include "desktop/catalog/catalog_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora {
namespace {

using nlohmann::json;

TEST(FolderName, TheMpcsRules) {
  // The head is 14 bytes, so 113 letters after it give a name of 127 bytes, which is accepted, and
  // 114 give 128, which is refused.
  const std::string head = "Maker - VST - ";
  struct Case {
    std::string folder;
    bool valid;
  };
  std::vector<Case> cases = {
      {"Maker - VST - Synth", true},
      {"VST - Synth", false},  // the separator needs its leading " - "
      {" - VST - ", true},
      {"Maker -VST - Synth", false},
      {"", false},
      {".Maker - VST - Synth", false},
      {"Ma.ker - VST - Synth.", true},
      {head + std::string(127 - head.size(), 'n'), true},
      {head + std::string(128 - head.size(), 'n'), false},
      {"Maker - VST - Sy\xC3\xA9nth", true},
  };
  // One row for each refused character, placed in an otherwise valid name so that nothing else can
  // cause the refusal.
  for (char c : std::string_view("\"#@,;:<>*^|?\\/")) cases.push_back({"Maker - VST - S" + std::string(1, c), false});
  for (const auto& c : cases) EXPECT_EQ(is_valid_folder_name(c.folder), c.valid) << c.folder;
}

TEST(ShortStrings, KeepsTheFirstTwelveShortStrings) {
  // The limit counts bytes, not characters: "é" takes two, so with 38 letters it makes 40 and
  // stays, and with 39 it makes 41 and is dropped.
  const std::string forty(40, 'x');
  struct Case {
    json value;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {json::parse(R"(["a", 1, null, "b", ["c"], {"d": "e"}, true, ""])"), {"a", "b", ""}},
      {json::array({forty, forty + "y", "\xC3\xA9" + std::string(38, 'z'), "\xC3\xA9" + std::string(39, 'z')}),
       {forty, "\xC3\xA9" + std::string(38, 'z')}},
      {json::parse(R"(["1","2","3","4","5","6","7","8","9","10","11","12","13"])"),
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      // Left-out texts do not take a place among the twelve.
      {json::array({std::string(41, 'l'), 1, "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}),
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}},
      {json::parse(R"({"tags": ["a"]})"), {}},
      {json("a"), {}},
      {json(nullptr), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(json_short_strings(c.value), c.expected) << c.value.dump();
}

TEST(StringOr, OnlyAStringMemberCounts) {
  struct Case {
    json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {json::parse(R"({"k": "v"})"), "v"},
      {json::parse(R"({"k": ""})"), ""},
      {json::parse(R"({"k": 1})"), "fallback"},
      {json::parse(R"({"k": null})"), "fallback"},
      {json::parse(R"({"K": "v"})"), "fallback"},
      {json::parse(R"(["k", "v"])"), "fallback"},
      {json("k"), "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_or(c.value, "k", "fallback"), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace velmora
