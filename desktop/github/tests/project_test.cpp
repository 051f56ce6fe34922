// Project facts: which folders are projects, what plugin.json gives, the
// sources and the derived names.
#include "desktop/github/project.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// A project needs a regular plugin.json and at least one regular file directly in src whose name
// ends in .cpp, in either case. A file called just ".cpp" counts, although std::filesystem sees no
// extension in that name. The contents do not matter here: "{}" is enough, even though
// read_plugin_json would refuse it for having no name.
TEST(ProjectFacts, WhatCountsAsAProject) {
  // The function fills an empty folder for its case. The last flag marks the cases that need a
  // symbolic link and is false unless given.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    bool project;
    bool file_link = false;
  } cases[] = {
      {"plugin.json and src/Main.cpp", [](const fs::path& p) { write_file(p / "plugin.json", "{}"); write_file(p / "src/Main.cpp", ""); }, true},
      {"upper-case suffix", [](const fs::path& p) { write_file(p / "plugin.json", "{}"); write_file(p / "src/Main.CPP", ""); }, true},
      {"a file named .cpp", [](const fs::path& p) { write_file(p / "plugin.json", "{}"); write_file(p / "src/.cpp", ""); }, true},
      {"no plugin.json", [](const fs::path& p) { write_file(p / "src/a.cpp", ""); }, false},
      {"plugin.json is a folder", [](const fs::path& p) { fs::create_directories(p / "plugin.json"); write_file(p / "src/a.cpp", ""); }, false},
      {"plugin.json is a link", [](const fs::path& p) { write_file(p / "real.json", "{}"); fs::create_symlink(p / "real.json", p / "plugin.json"); write_file(p / "src/a.cpp", ""); }, false, true},
      {"only a folder named x.cpp", [](const fs::path& p) { write_file(p / "plugin.json", "{}"); fs::create_directories(p / "src/x.cpp"); }, false},
      {"a.cpp.txt and sub/b.cpp", [](const fs::path& p) { write_file(p / "plugin.json", "{}"); write_file(p / "src/a.cpp.txt", ""); write_file(p / "src/sub/b.cpp", ""); }, false},
      {"a linked source", [](const fs::path& p) { write_file(p / "plugin.json", "{}"); write_file(p / "a.cpp", ""); fs::create_directories(p / "src"); fs::create_symlink(p / "a.cpp", p / "src/a.cpp"); }, false, true},
      {"src is a file", [](const fs::path& p) { write_file(p / "plugin.json", "{}"); write_file(p / "src", ""); }, false},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (c.file_link) continue;  // mingw's std::filesystem makes no links
#endif
    // A new folder for each case, so no file of an earlier one can turn a later one into a
    // project.
    TempFolder folder;
    c.make(folder.path());
    EXPECT_EQ(is_project(folder.path()), c.project) << c.what;
  }
}

TEST(ProjectFacts, ReadsPluginJson) {
  // The version may be any JSON value and is turned into text: true becomes True, null becomes
  // None and a list keeps its JSON form. The name and manufacturer must be strings. "Synth " keeps
  // its trailing space, but a name of nothing but spaces is refused as if it were missing.
  struct Case {
    std::string json;
    std::string outcome;  // "name|manufacturer|version" or the error verdict
    std::size_t warnings = 0;
  } cases[] = {
      {R"({"name":"Synth ","manufacturer":"Me","version":"1.2.0"})", "Synth |Me|1.2.0"},
      {R"({"name":"S","manufacturer":"M","version":2})", "S|M|2"},
      {R"({"name":"S","manufacturer":"M","version":1.5})", "S|M|1.5"},
      {R"({"name":"S","manufacturer":"M","version":true})", "S|M|True"},
      {R"({"name":"S","manufacturer":"M","version":null})", "S|M|None"},
      {R"({"name":"S","manufacturer":"M","version":[1,2]})", "S|M|[1,2]"},
      {R"({"name":"S","manufacturer":"M"})", "S|M|1.0.0", 1},
      {R"([1])", R"(build: plugin.json must contain a JSON object {"phase":"package"})"},
      {R"({"name":"   ","manufacturer":"M"})", R"(build: plugin.json is missing the required string "name" {"phase":"package"})"},
      {R"({"name":"S","manufacturer":7})", R"(build: plugin.json is missing the required string "manufacturer" {"phase":"package"})"},
      {"{", "invalid"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    write_file(folder / "plugin.json", c.json);
    // A new log per case, so the warnings counted below belong to this plugin.json alone.
    BuildLog log({}, {});
    auto facts = read_plugin_json(folder.path(), log);
    // Handled apart because the parser's own words follow the colon, and the test fixes just the
    // part before them.
    if (c.outcome == "invalid") {
      ASSERT_FALSE(facts);
      EXPECT_TRUE(facts.error().message.starts_with("plugin.json is not valid JSON: ")) << facts.error().message;
      continue;
    }
    std::string got = facts ? facts->name + "|" + facts->manufacturer + "|" + facts->version
                            : testing::verdict(facts.error());
    EXPECT_EQ(got, c.outcome) << c.json;
    if (facts) {
      // The text is kept exactly as it stood in the file and not written anew from the parsed
      // object.
      EXPECT_EQ(facts->raw, c.json);
    }
    ASSERT_EQ(log.warnings().size(), c.warnings) << c.json;
    // The one case with a warning has no version key; a null version gives none. The warning must
    // show up in the list, as a code with its params, and as a line of the log text.
    if (c.warnings) {
      EXPECT_EQ(log.warning_codes().dump(), R"([{"code":"missing_version","params":{"assumed":"1.0.0"}}])");
      EXPECT_EQ(log.text(), "WARNING: plugin.json has no \"version\"; assuming \"1.0.0\"\n");
    }
  }
}

TEST(ProjectFacts, PluginJsonSizeLimit) {
  TempFolder folder;
  std::string body = R"({"name":"S","manufacturer":"M","version":"1"})";
  // Trailing spaces are valid JSON white space, so the file grows to exactly the limit and still
  // parses.
  std::string padded = body + std::string(plugin_json_limit - body.size(), ' ');
  write_file(folder / "plugin.json", padded);
  BuildLog log({}, {});
  EXPECT_TRUE(read_plugin_json(folder.path(), log));
  // One byte over the limit. The JSON is as valid as before, so the size alone is the reason for
  // the refusal.
  write_file(folder / "plugin.json", padded + " ");
  auto over = read_plugin_json(folder.path(), log);
  ASSERT_FALSE(over);
  EXPECT_EQ(testing::verdict(over.error()),
            R"(build: cannot read plugin.json: larger than 1048576 bytes {"phase":"package"})");
  // The file has to go first, because a folder of the same name cannot be created beside it.
  fs::remove(folder / "plugin.json");
  fs::create_directories(folder / "plugin.json");
  EXPECT_EQ(read_plugin_json(folder.path(), log).error().message, "cannot read plugin.json: not a regular file");
}

TEST(ProjectFacts, SourcesAreSortedAndSubFoldersIgnored) {
  TempFolder folder;
  // The order matters where names ignore case: A.CPP is written first and a.cpp then lands in the
  // same file, which keeps the name A.CPP.
  for (const char* name : {"src/b.cpp", "src/A.CPP", "src/a.cpp", "src/x.h", "src/sub/c.cpp"})
    write_file(folder / name, "");
  auto sources = project_layout(folder.path());
  ASSERT_TRUE(sources);
  std::vector<std::string> names;
  for (const auto& path : *sources) names.push_back(path.filename().string());
#ifdef _WIN32
  // Names that differ only in case are one file here.
  EXPECT_EQ(names, (std::vector<std::string>{"A.CPP", "b.cpp"}));
#else
  // Sorted by bytes, so upper-case A.CPP comes before a.cpp. The header and the file in src/sub
  // are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"A.CPP", "a.cpp", "b.cpp"}));
#endif

  // The same folder is used for two refusals: first there is no src at all, then writing
  // readme.txt creates src but gives it no source file.
  TempFolder empty;
  EXPECT_EQ(testing::verdict(project_layout(empty.path()).error()),
            R"(build: the project has no src/ folder (expected src/<Name>.cpp) {"phase":"package"})");
  write_file(empty / "src/readme.txt", "");
  EXPECT_EQ(testing::verdict(project_layout(empty.path()).error()),
            R"(build: no .cpp files in the project's src/ folder {"phase":"package"})");
}

TEST(ProjectFacts, DerivedNames) {
  // The two names treat the same character differently: "C:D" loses its colon in the folder name
  // and gives CD, but gets a dash in the library name and gives c-d. The library name replaces one
  // character by one dash, so the two-byte ü gives a single dash and two spaces give two.
  struct Case {
    std::string manufacturer, name, folder, base;
  } cases[] = {
      {"A/B", "C:D", "AB - VST - CD", "c-d"},
      {"Olvo", "Test Synth", "Olvo - VST - Test Synth", "test-synth"},
      {"M\"#@,;<>*^|?\\", "Tape Echo!", "M - VST - Tape Echo!", "tape-echo-"},
      {"Zoë", "Grüne  Welle", "Zoë - VST - Grüne  Welle", "gr-ne--welle"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plugin_folder_name(c.manufacturer, c.name), c.folder);
    EXPECT_EQ(library_base_name(c.name), c.base) << c.name;
  }
}

TEST(ProjectFacts, PackagePathCreatesItsFolder) {
  TempFolder folder;
  // None of the three nested folders exists yet. The call must create them all and return the path
  // of the package inside.
  auto path = package_path(folder / "github/builds/o-r", "x-1.0.0-mpc.zip");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder / "github/builds/o-r/x-1.0.0-mpc.zip");
  EXPECT_TRUE(fs::is_directory(folder / "github/builds/o-r"));
  // A regular file stands where a parent folder is needed, so creating the folder has to fail, and
  // the error is reported as Io.
  write_file(folder / "file", "");
  auto refused = package_path(folder / "file/sub", "x.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Io);
  EXPECT_TRUE(refused.error().message.starts_with("cannot create ")) << refused.error().message;
}

}  // namespace
}  // namespace velmora::github::build
