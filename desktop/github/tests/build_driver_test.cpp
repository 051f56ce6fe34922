// The driver's own rules: where the project search looks, and version.xml.
#include "desktop/github/build_driver.h"
#include "desktop/github/compile_arch.h"

#include <gtest/gtest.h>

#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Checks four parts of the build driver against real temporary folders: the project search,
// version.xml, the choice of a library's path, and a compile run whose compiler is a shell script.
// Most tests walk a table and turn a success or an error into one string, so a single column can
// state either outcome. make_project writes the two files that the search looks for, and a row
// then calls the driver and compares. Rows get a fresh folder or log where leftovers of the row
// before could change the result.
void make_project(const fs::path& folder) {
  write_file(folder / "plugin.json", "{}");
  write_file(folder / "src/main.cpp", "");
}

// The search goes four folders deep: a/b/c/d is found, a/b/c/d/e is not. A project hides those
// below it, so a/x wins over a/x/inner and the root over a/x. Folders such as node_modules or
// build are skipped by the search, yet a link that names node_modules/p still reaches it. An empty
// link means a search, like no link.
TEST(FindProject, SearchRulesAndLinkFolders) {
  struct Case {
    std::vector<std::string> projects;
    std::optional<std::string> link;
    std::string outcome;  // the relative path, or the error verdict
  } cases[] = {
      {{""}, std::nullopt, "/"},
      {{"", "a/x"}, std::nullopt, "/"},
      {{"a/b/c/d"}, std::nullopt, "a/b/c/d"},
      {{"a/b/c/d/e"}, std::nullopt, "build: no MPC plugin project in this repository (a folder with plugin.json and src/*.cpp) {\"phase\":\"unpack\"}"},
      {{"a/x", "a/x/inner"}, std::nullopt, "a/x"},
      {{"node_modules/p", ".git/p", "build/p", "dist/p", "target/p", "keep/p"}, std::nullopt, "keep/p"},
      {{"node_modules/p"}, "node_modules/p", "node_modules/p"},
      {{"a/x"}, "", "a/x"},
      {{"a/x"}, "a//x/", "a/x"},
      {{"f", "e", "d", "c", "b", "a"}, std::nullopt,
       "build: this repository holds several plugin projects (a, b, c, d, e); paste the link of one folder "
       "(\u2026/tree/<branch>/<folder>) {\"phase\":\"unpack\"}"},
      {{"a/x"}, "b", "build: b is not an MPC plugin project (it needs plugin.json and src/*.cpp) {\"phase\":\"unpack\"}"},
      {{"a/x"}, "a/../x", "invalid_input: invalid folder in the link: a/../x -"},
      {{"a/x"}, "a/\tx", "invalid_input: invalid folder in the link: a/x -"},
  };
  // The row with six projects creates them from f to a, so its message proves that the names are
  // sorted and that the list ends after five: a to e are shown and f is left out.
  for (const Case& c : cases) {
    TempFolder root;
    // An empty name puts the project in the root folder itself.
    for (const std::string& project : c.projects) make_project(project.empty() ? root.path() : root / project);
    auto found = find_project(root.path(), c.link);
    // A project in the root has an empty relative path, written here as "/" so that the table
    // shows it plainly.
    std::string got = found ? (found->relative.empty() ? "/" : found->relative) : testing::verdict(found.error());
    EXPECT_EQ(got, c.outcome) << c.link.value_or("(search)");
    // The folder has to match the tidied relative path: the link a//x/ must give root/a/x.
    if (found) {
      EXPECT_EQ(found->folder, found->relative.empty() ? root.path() : root / found->relative);
    }
  }
}

// The project lies outside the repository and can be reached only through the link, so finding it
// would mean that the link was followed.
TEST(FindProject, LinksAreNotFollowed) {
  TempFolder root;
  make_project(root / "elsewhere/p");
  fs::create_directories(root / "repo");
  // Without the link the repository would simply be empty and both checks below would pass for the
  // wrong reason, so a failure here ends the test.
  ASSERT_TRUE(velmora::testing::make_folder_link(root / "elsewhere", root / "repo/linked"));
  // Zero entries means that the link itself is not listed either.
  EXPECT_EQ(folder_listing(root / "repo", "").size(), 0u);
  EXPECT_FALSE(find_project(root / "repo", std::nullopt));
}

TEST(VersionXml, VersionsAndTheUiLine) {
  struct Case {
    std::string version, four;
    std::string warning;  // warning_codes() of the log
  } cases[] = {
      {"1.2", "1.2.0.0", "[]"},
      {"1.2.0", "1.2.0.0", "[]"},
      {"2.0-beta.7", "2.0.7.0", "[]"},
      {"a1", "0.0.0.0", "[]"},
      {"1.2.3.4", "1.2.3.4", "[]"},
      {"1.2.3.4.5", "1.2.3.4",
       R"([{"code":"version_truncated","params":{"used":"1.2.3.4","version":"1.2.3.4.5"}}])"},
      {"True", "0.0.0.0", "[]"},
  };
  for (const Case& c : cases) {
    // A new log for each row, since warnings add up in a log and would show in the next row's
    // list.
    BuildLog log({}, {});
    EXPECT_EQ(version_xml_version(c.version, log), c.four) << c.version;
    EXPECT_EQ(log.warning_codes().dump(), c.warning) << c.version;
  }
  BuildLog log({}, {});
  version_xml_version("1.2.3.4.5", log);
  EXPECT_EQ(log.text(),
            "WARNING: plugin.json version '1.2.3.4.5' has more than 4 components; using the first 4 in version.xml\n");

  TempFolder staging;
  ASSERT_TRUE(write_version_xml(staging.path(), "1.2", false, log));
  EXPECT_EQ(velmora::testing::read_file(staging / "version.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<plugincontent version=\"1.0\">\n"
            "    <version>1.2.0.0</version>\n</plugincontent>\n");
  // Writes to the same folder again, so this also shows that an existing version.xml is replaced
  // and not extended.
  ASSERT_TRUE(write_version_xml(staging.path(), "1.2", true, log));
  EXPECT_EQ(velmora::testing::read_file(staging / "version.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<plugincontent version=\"1.0\">\n"
            "    <version>1.2.0.0</version>\n    <uiversion>0.1.0.0</uiversion>\n</plugincontent>\n");
  // The folder "missing" does not exist. It is not made on demand; the call returns an error.
  auto refused = write_version_xml(staging / "missing", "1", false, log);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("cannot write ")) << refused.error().message;
}

// An absent key and a blank text both lead to the default path, built from library_base and the
// CPU's name, with a warning. A given path must stay below the staging folder: a leading slash, a
// drive letter and ".." are refused, while a backslash is accepted and becomes a slash.
TEST(CompileArch, LibraryPathsAndParallelRuns) {
  struct Case {
    nlohmann::json file32;  // null: absent
    std::string outcome;    // path below the staging folder, or the error verdict
    std::string warnings = "[]";
  } cases[] = {
      {"lib/x.so", "lib/x.so"},
      {"lib\\x.so", "lib/x.so"},
      // The text is used untrimmed, and a name ending in a blank is not safe on Windows.
      {" VST/a.so ", R"(build: plugin.json "file32" must be a path inside the plugin folder {"phase":"package"})"},
      {nullptr, "VST/my-synth-arm32.so",
       R"([{"code":"default_library_path","params":{"key":"file32","path":"VST/my-synth-arm32.so"}}])"},
      {" \t ", "VST/my-synth-arm32.so",
       R"([{"code":"default_library_path","params":{"key":"file32","path":"VST/my-synth-arm32.so"}}])"},
      {"/x.so", R"(build: plugin.json "file32" must be a path inside the plugin folder {"phase":"package"})"},
      {"C:x.so", R"(build: plugin.json "file32" must be a path inside the plugin folder {"phase":"package"})"},
      {"../x.so", R"(build: plugin.json "file32" must be a path inside the plugin folder {"phase":"package"})"},
  };
  for (const Case& c : cases) {
    BuildPlan plan;
    plan.staging = "/work/out/P";
    plan.library_base = "my-synth";
    // A null row leaves the key out of plugin.json's facts instead of storing a JSON null.
    if (!c.file32.is_null()) plan.facts.object["file32"] = c.file32;
    BuildLog log({}, {});
    auto path = library_path(CpuKind::Arm32, plan, log);
    // fs::relative also works for paths that are not on disk, so the staging folder need not
    // exist.
    std::string got = path ? fs::relative(*path, plan.staging).generic_string() : testing::verdict(path.error());
    EXPECT_EQ(got, c.outcome) << c.file32.dump();
    EXPECT_EQ(log.warning_codes().dump(), c.warnings) << c.file32.dump();
  }
  // Up to four compiles run at once: 3 processors give 3 and 16 give 4. A count of 0, which the
  // standard library reports when it cannot tell, gives 2.
  struct Count {
    unsigned processors, runs;
  } counts[] = {{0, 2}, {1, 1}, {3, 3}, {4, 4}, {16, 4}};
  for (const Count& c : counts) EXPECT_EQ(parallel_compiles(c.processors), c.runs) << c.processors;
}

#ifndef _WIN32
// A compiler that reports success without its files, or fails without listing
// what it read, fails the build as the compiler's fault; only what the review
// finds in a list is a refusal.
TEST(CompileArch, CompilerFaultsAreNotRefusals) {
  // The body is shell code that runs once the script knows where the list belongs. The last row
  // writes no output either, so its refusal shows that the list is judged before a missing output
  // is reported.
  struct Case {
    std::string what, body, outcome;
  } cases[] = {
      {"writes nothing", "exit 0",
       R"(build: a.cpp: the compiler reported success but wrote no output {"phase":"compile_arm32"})"},
      {"writes only the list", "printf 'a.o: missing.h\\n' > \"$list\"; exit 0",
       R"(build: a.cpp: the compiler reported success but wrote no output {"phase":"compile_arm32"})"},
      {"fails and lists nothing", "exit 1",
       R"(build: a.cpp: the compiler failed (exit 1) before listing the files it read {"exitCode":"1","phase":"compile_arm32"})"},
      {"lists a file outside", "printf 'a.o: /etc/passwd\\n' > \"$list\"; exit 0",
       "build: a.cpp: it reads a file outside the repository and the SDK (/etc/passwd); the app does not build this "
       R"(project {"phase":"compile_arm32","refused":true})"},
  };
  for (const Case& c : cases) {
    TempFolder root;
    const fs::path work = root / "work";
    write_file(work / "src/src/a.cpp", "int a;\n");
    write_file(root / "sdk/framework/mpc_plugin.h", "");
    fs::create_directories(root / "zig/lib");
    // The script walks through its arguments and keeps the one after -MF as the list's path, then
    // runs the row's body. It ignores the rest, so it never compiles anything.
    write_file(root / "zig/zig",
               "#!/bin/sh\nlist=\nwhile [ $# -gt 0 ]; do\n  [ \"$1\" = -MF ] && list=$2\n  shift\ndone\n" + c.body + "\n");
    // Without the execute bit the script could not be started, and every row would fail for that
    // reason instead of its own.
    fs::permissions(root / "zig/zig", fs::perms(0755));
    BuildPlan plan;
    plan.work = work;
    plan.repository_root = plan.project = work / "src";
    plan.sources = {work / "src/src/a.cpp"};
    plan.library_base = "a";
    plan.staging = work / "out/A";
    plan.facts.object["file32"] = "VST/a.so";
    // exports.map is not created: each row is expected to fail at a.cpp, before a link could need
    // it.
    plan.sdk = {root / "sdk/framework", root / "sdk/tools/exports.map"};
    plan.toolchain = {root / "zig/zig", root / "zig", root / "zig/lib", root / "cache"};
    // fs::canonical throws for a path that does not exist, so the folders must be made before this
    // point. Resolved roots matter where the temporary folder is itself reached through a link.
    plan.toolchain_root = fs::canonical(root / "zig");
    plan.allowed_roots = {fs::canonical(work / "src"), fs::canonical(root / "sdk/framework")};
    std::vector<std::string> lines;
    BuildLog log([&](const BuildProgress& p) { if (p.line) lines.push_back(*p.line); }, {});
    auto compiled = compile_arch(CpuKind::Arm32, plan, log);
    ASSERT_FALSE(compiled) << c.what;
    EXPECT_EQ(testing::verdict(compiled.error()), c.outcome) << c.what;
    // The error is also the last line shown, with its message only and without the parameters that
    // the verdict adds.
    EXPECT_EQ(lines.back(), "ERROR: " + compiled.error().message) << c.what;
  }
}
#endif

}  // namespace
}  // namespace velmora::github::build
