/*
 * Checks the path rules mostly through tables of inputs and expected answers. The first two tests
 * judge single paths, then feed two lists through a cursor that yields just the entries fit to be
 * user data. The last two build plugin folder names from manufacturer and name, recognise such
 * names again, and step through a list with a shared iterator. Cursor and iterator both keep their
 * position between calls, so the order of those calls is part of what is checked.
 */
#include "desktop/packages/path_rules.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace package::manifest;

TEST(PathRules, SafeRelativeAndUserDataPaths) {
  struct Case {
    std::string path;
    bool safe;
    bool user_data;
  };
  // Every row that is not safe is not user data either. The reverse fails: "a..b" is safe, since
  // ".." is not a whole component there, yet user data refuses ".." anywhere in the text. A "~"
  // rules a path out only in its first component, so "x~/y" fails and "y/~x" passes.
  const std::vector<Case> cases{
      {"presets", true, true},
      {"presets/a.pst", true, true},
      {"presets/", true, true},
      {"a/./b", true, true},
      {"a//b", true, true},
      {"", false, false},
      {"/a", false, false},
      {"a\\b", false, false},
      {"C:x", false, false},
      {"a/../b", false, false},
      {"..", false, false},
      {"a/..", false, false},
      {std::string("a\0b", 3), false, false},
      {":", true, true},  // one byte: no drive prefix
      {"a:", false, false},
      {"PLUGIN.JSON", true, false},
      {"plugin.json.", true, false},
      {"plugin.json . .", true, false},
      {"Plugin Skins/x", true, false},
      {"plugin skins", true, false},
      {"VST/x", true, false},
      {"vst.", true, false},
      {"Version.xml", true, false},
      {"plugin-meta.xml/x", true, false},
      {"Plugin S\xE2\x84\xAAins/x", true, false},  // KELVIN SIGN lower-cases to k
      {"vsts", true, true},
      {"a..b", true, false},
      {"presets/a..b", true, false},
      {"~x/y", true, false},
      {"x~/y", true, false},
      {"y/~x", true, true},
      {".", true, false},
      {"./presets", true, false},
      {"...", true, false},
      {"presets/.", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << ::testing::PrintToString(c.path);
    EXPECT_EQ(is_user_data_path(c.path), c.user_data) << ::testing::PrintToString(c.path);
  }
}

TEST(PathRules, UserDataEntriesDropTrailingSlashes) {
  EXPECT_EQ(user_data_entry("presets/"), "presets");
  EXPECT_EQ(user_data_entry("presets///"), "presets");
  EXPECT_EQ(user_data_entry("presets/a.pst"), "presets/a.pst");
  EXPECT_EQ(user_data_entry("/"), std::nullopt);
  EXPECT_EQ(user_data_entry("VST/"), std::nullopt);

  const std::vector<std::string> incoming{"presets/", "VST", "samples"};
  const std::vector<std::string> installed{"samples", "a/../b", "user/"};
  // The cursor walks the first list, then the second. "VST" and "a/../b" are skipped, and
  // "samples" comes out twice because duplicates across the lists are kept.
  UserDataCursor cursor{{incoming, installed}};
  std::vector<std::string> got;
  while (auto path = next_user_data_path(cursor)) got.push_back(*path);
  EXPECT_EQ(got, (std::vector<std::string>{"presets", "samples", "samples", "user"}));
  EXPECT_EQ(next_user_data_path(cursor), std::nullopt);
}

TEST(PathRules, PluginFolderNames) {
  EXPECT_EQ(plugin_folder_name("A:c#", "S?"), "Ac - VST - S");
  // An empty manufacturer takes its separator along, so the name begins at "VST - ".
  EXPECT_EQ(plugin_folder_name("", "S"), "VST - S");
  EXPECT_EQ(plugin_folder_name("\"#@,;:<>*^|?\\/", "Name"), "VST - Name");
  // Only forbidden characters are removed. Blanks stay, which leaves two spaces before the dash.
  EXPECT_EQ(plugin_folder_name(" Olvo ", "Quellis/2"), " Olvo  - VST - Quellis2");
  EXPECT_EQ(folder_name_forbidden_chars.size(), 14u);

  struct Case {
    std::string path;
    std::string last;
    bool plugin_folder;
  };
  // Only the last component counts, and a trailing slash makes that component empty, so the third
  // row is no plugin folder.
  const std::vector<Case> cases{
      {"x/VST - S", "VST - S", true},
      {"Olvo - VST - Quellis", "Olvo - VST - Quellis", true},
      {"Olvo - VST - Quellis/", "", false},
      {"Olvo - VST - Quellis/plugin.json", "plugin.json", false},
      {"a/b/VST - ", "VST - ", true},
      {"VST-S", "VST-S", false},
      {"x VST - S", "x VST - S", false},
      {"", "", false},
      {std::string(vorn_folder_name), std::string(vorn_folder_name), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_path_component(c.path), c.last) << c.path;
    EXPECT_EQ(is_plugin_folder_name(c.path), c.plugin_folder) << c.path;
  }
}

TEST(PathRules, NextPluginFolderAndFolderOrRoot) {
  const std::vector<std::string> items{"", "notes", "A - VST - B", "zip/VST - C", "", "x"};
  auto it = items.begin();
  EXPECT_EQ(next_plugin_folder(it, items.end()), "A - VST - B");
  EXPECT_EQ(next_plugin_folder(it, items.end()), "zip/VST - C");
  EXPECT_EQ(next_plugin_folder(it, items.end()), std::nullopt);
  // The iterator was passed by reference and has run to the end, so it must be reset. This walk
  // also stops at empty strings, but still skips "notes" and "x".
  it = items.begin();
  std::vector<std::string> got;
  while (auto next = next_folder_or_root(it, items.end())) got.push_back(*next);
  EXPECT_EQ(got, (std::vector<std::string>{"", "A - VST - B", "zip/VST - C", ""}));
}

}  // namespace
}  // namespace velmora
