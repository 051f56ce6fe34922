// The whole road of github_build: the fixture project served as GitHub
// serves a tarball, built with the stand-in toolchain for both ARM kinds,
// checked and zipped; a second build reuses the compiler and gives the same
// bytes.
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/commands/tests/build_e2e/build_fixture.h"
#include "desktop/github/tests/readelf_facts.h"

namespace velmora::commands::testing {
namespace {

// The (phase, percent) pairs of the events, in order.
std::vector<std::pair<std::string, int>> percents(const std::vector<velmora::testing::SentEvent>& events) {
  // Events that carry only a log line have no percent and are left out.
  std::vector<std::pair<std::string, int>> out;
  for (const auto& event : events) {
    auto payload = nlohmann::json::parse(event.payload);
    if (payload.contains("percent")) out.emplace_back(payload["phase"], payload["percent"]);
  }
  return out;
}

// Walks whole once and moves on in part at each match, so gaps in whole are fine but order counts.
// One item of whole serves one item of part: {a, a} is not found in {a, b}. An empty part is
// always found.
bool is_subsequence(const std::vector<std::pair<std::string, int>>& part,
                    const std::vector<std::pair<std::string, int>>& whole) {
  std::size_t at = 0;
  for (const auto& item : whole)
    if (at < part.size() && part[at] == item) ++at;
  return at == part.size();
}

TEST_F(BuildCommand, BuildsTheFixtureProjectEndToEnd) {
  serve_repository("main", tarball(fixture_files()));
  auto answer = build("https://github.test/o/r", "main");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The ordered type keeps the keys as they were sent, so the comparison below checks their order
  // too. The plain json type would sort them into log, package, path.
  auto result = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "package", "log"}));
  const fs::path package = cache_->path() / "github/builds/o-r/test-synth-1.2.0-mpc.zip";
  EXPECT_EQ(result["path"], package.string());
  EXPECT_EQ(result["package"]["arch"].dump(), R"({"arm32":true,"arm64":true})");
  EXPECT_EQ(result["package"]["warnings"].dump(), "[]");
  EXPECT_EQ(result["package"]["warningCodes"].dump(), "[]");
  EXPECT_EQ(result["package"]["folder"], "Olvo - VST - Test Synth");
  const std::string log = result["log"];
  for (const char* line : {"Downloading o/r at main\n", "Project: /\n", "Building Test Synth by Olvo\n",
                           "  [arm32] compiling 1 source file -> Olvo - VST - Test Synth/VST/test-synth-arm32.so\n",
                           "  version.xml: version 1.2.0.0, uiversion 0.1.0.0\n", "  validation passed\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find(cache_->path().string()), std::string::npos) << "the log shows no local folder:\n" << log;

  // Percents follow the driver's table (events close together may be merged away, never reordered).
  const auto sent = percents(build_events());
  // The pair (toolchain, 100) stands twice because is_subsequence uses up one table entry for each
  // event; with a single entry, a build that sends it twice would fail.
  const std::vector<std::pair<std::string, int>> table = {
      {"unpack", 0},         {"unpack", 100},        {"toolchain", 0},         {"toolchain", 80},
      {"toolchain", 100},    {"toolchain", 100},     {"compile_arm32", 0},     {"compile_arm32", 45},
      {"compile_arm32", 100}, {"compile_arm64", 0},  {"compile_arm64", 45},    {"compile_arm64", 100},
      {"package", 100},      {"check", 60},          {"check", 100}};
  // The table has no download entries, so these percents are taken out before the comparison.
  std::vector<std::pair<std::string, int>> after_download;
  for (const auto& p : sent)
    if (p.first != "download") after_download.push_back(p);
  // The download's ticks run up to 80 and its last one may be 80 itself,
  // just before "Unpacking Zig" sends its own 80.
  std::vector<std::pair<std::string, int>> without_progress;
  // Drops the toolchain ticks between the fixed steps. For 0, 35, 80, 80, 100 the 35 goes, and so
  // does the first 80, because the same pair follows it; 0, 80 and 100 stay and match the table. A
  // single 80 is kept as the fixed step.
  for (std::size_t i = 0; i < after_download.size(); ++i) {
    const auto& p = after_download[i];
    const bool tick = p.first == "toolchain" && p.second > 0 && p.second <= 80 &&
                      (p.second < 80 || (i + 1 < after_download.size() && after_download[i + 1] == p));
    if (!tick) without_progress.push_back(p);
  }
  // What was sent is the part and the table is the whole, so a step may be missing here but none
  // may be unknown or out of order. The loop below names the steps that must not be missing.
  EXPECT_TRUE(is_subsequence(without_progress, table)) << ::testing::PrintToString(sent);
  for (const auto& must : std::vector<std::pair<std::string, int>>{{"unpack", 100}, {"toolchain", 100},
                                                                    {"compile_arm32", 100}, {"compile_arm64", 100},
                                                                    {"package", 100}, {"check", 100}})
    EXPECT_NE(std::ranges::find(sent, must), sent.end()) << must.first;
  EXPECT_EQ(work_folders(), std::vector<std::string>{});

  // What the zip holds, read by readelf and Python's zipfile.
  TempFolder unpacked;
  // The paths go to Python as arguments and not inside its program text, so they only need the
  // shell's quotes. A result of 0 means the command ran and succeeded; without the unpacked files
  // the checks below would mean nothing.
  ASSERT_EQ(std::system(("python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                         package.string() + "' '" + unpacked.path().string() + "'")
                            .c_str()),
            0);
  const fs::path plugin = unpacked / "Olvo - VST - Test Synth";
  struct Library {
    std::string file, elf_class, machine;
  } libraries[] = {{"VST/test-synth-arm32.so", "ELF32", "ARM"}, {"VST/test-synth-arm64.so", "ELF64", "AArch64"}};
  for (const Library& library : libraries) {
    // One readelf call gives both the header, for class and machine, and the dynamic symbols, so
    // expect_plugin_library can judge the library from a single text.
    const std::string facts = run_output("readelf -h --dyn-syms '" + (plugin / library.file).string() + "'");
    github::testing::expect_plugin_library(facts, library.elf_class, library.machine);
  }
  EXPECT_EQ(read_bytes(plugin / "version.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<plugincontent version=\"1.0\">\n"
            "    <version>1.2.0.0</version>\n    <uiversion>0.1.0.0</uiversion>\n</plugincontent>\n");
  EXPECT_TRUE(fs::is_regular_file(plugin / "Plugin Skins/TUI.json"));
  EXPECT_TRUE(fs::is_regular_file(plugin / "Content/README.txt"));

  // Again: the compiler is installed already, and the zip is the same to the byte.
  const std::string first = read_bytes(package);
  // The new state and app start with no recorded events, so build_events below sees the second
  // build only. The cache folder stays, and with it the installed compiler. The first zip was read
  // beforehand because the second build writes to the same path.
  use_client({});
  auto again = build("https://github.test/o/r", "main");
  ASSERT_TRUE(again.ok) << again.json;
  for (const auto& event : build_events()) {
    auto payload = nlohmann::json::parse(event.payload);
    // Percent events of the toolchain phase are still allowed; only a log line in that phase would
    // show that the compiler is being installed again.
    EXPECT_FALSE(payload["phase"] == "toolchain" && payload.contains("line")) << event.payload;
  }
  EXPECT_EQ(read_bytes(package), first);
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
}

TEST_F(BuildCommand, TheArm64LibraryLoadsInTheHostStandIn) {
  // run_output gives an empty string when the shell finds no qemu-aarch64, so a machine without
  // the emulator or the ARM host program skips this test and does not fail it.
  if (!fs::exists(MPCHOST_ARM64) || run_output("command -v qemu-aarch64").empty())
    GTEST_SKIP() << "no 64-bit ARM host stand-in (build the arm64 preset) or no qemu-aarch64";
  serve_repository("main", tarball(fixture_files()));
  auto answer = build("https://github.test/o/r", "main");
  ASSERT_TRUE(answer.ok) << answer.json;
  TempFolder unpacked;
  const std::string package = nlohmann::json::parse(answer.json)["path"];
  ASSERT_EQ(std::system(("python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                         package + "' '" + unpacked.path().string() + "'")
                            .c_str()),
            0);
  const fs::path library = unpacked / "Olvo - VST - Test Synth/VST/test-synth-arm64.so";
  // run_output returns only the text of a command and drops its exit status, so the shell appends
  // the status as a last line. The error output is merged in so that a failed load explains itself
  // in the test's message.
  const std::string said =
      run_output("qemu-aarch64 -L / '" MPCHOST_ARM64 "' '" + library.string() + "' info 2>&1; echo exit=$?");
  EXPECT_NE(said.find("exit=0"), std::string::npos) << said;
}

TEST_F(BuildCommand, BuildWarningsReachThePackageWithTheirTypes) {
  Files files = fixture_files();
  // Two tab entries here against one tab in the project's TUI.json give entries 2 and tabs 1 in
  // the warning. The mismatch does not fail the build.
  files["skins/Q-Links.json"] =
      R"({"version": 4, "Screen Mode Q-Links": {"map": [{"Tab": 1, "Q-Links": {"1": 0}}, {"Tab": 2, "Q-Links": {}}]}})";
  serve_repository("warned", tarball(files));
  auto answer = build("https://github.test/o/r", "warned");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto result = nlohmann::ordered_json::parse(answer.json);
  // The codes belong to the package object; the answer itself must not repeat them at its top
  // level.
  EXPECT_FALSE(result.contains("warningCodes"));
  EXPECT_EQ(result["package"]["warningCodes"].dump(),
            R"([{"code":"qlinks_tab_count","params":{"entries":2,"tabs":1}}])");
  EXPECT_EQ(result["package"]["warnings"].dump(), R"(["Q-Links.json has 2 tab entries but TUI.json has 1 tabs"])");
}

TEST_F(BuildCommand, TreeLinkBuildsTheFolderBelowTheBranch) {
  Files files = fixture_files(PLUGIN_PROJECT, "plugins/synth/");
  // merge moves over only names that are not there yet; the two prefixes differ, so nothing is
  // left behind. The archive now holds two projects, which would be refused without a folder in
  // the link.
  files.merge(fixture_files(PLUGIN_PROJECT, "plugins/other/"));
  serve_repository("feature/x", tarball(files));
  // The branch name has a slash itself, so feature/x/plugins/synth could be split in several
  // places. With the ref given as feature/x, the folder is the rest, plugins/synth.
  auto answer = build("https://github.test/o/r/tree/feature/x/plugins/synth", "feature/x");
  ASSERT_TRUE(answer.ok) << answer.json;
  const std::string log = nlohmann::json::parse(answer.json)["log"];
  EXPECT_NE(log.find("Project: plugins/synth\n"), std::string::npos) << log;
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
}

TEST_F(BuildCommand, ALinkerThatRejectsTheVersionScriptLinksWithoutIt) {
  // The copy below needs an installed compiler, also when this test runs first or alone.
  ensure_toolchain();
  // A copy of the installed compiler whose linker refuses any version script.
  TempFolder other;
  // The cache is shared by the whole suite, so the linker is broken in a copy and the other tests
  // keep a working one. Symbolic links are copied as links and not followed.
  fs::copy(cache_->path() / "toolchain", other / "toolchain", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path zig = github::toolchain::version_dir(other / "toolchain") / "zig";
  std::string script = read_bytes(zig);
  script.insert(script.find("n=$#"),
                "for a in \"$@\"; do case \"$a\" in *version-script*) "
                "echo 'ld.lld: error: cannot parse the version script' >&2; exit 1 ;; esac; done\n");
  velmora::testing::write_file(zig, script);
  fs::permissions(zig, fs::perms(0755));
  // The data folder of this state is the copy's parent, so the build picks up the changed compiler
  // there. The SDK folder and the GitHub client are shared with the fixture's state, so the same
  // fake host answers.
  auto state = std::make_shared<AppState>(other / "logs", other.path());
  state->resources = state_->resources;
  state->github = state_->github;
  velmora::testing::CapturingApp app;
  app.manage(state);

  serve_repository("main", tarball(fixture_files()));
  // Started by hand because build() would go to the fixture's app and its unchanged compiler.
  auto answer = velmora::testing::start_call(app, "github_build", {{"url", "https://github.test/o/r"}, {"ref", "main"}})
                    .get(std::chrono::seconds(600));
  ASSERT_TRUE(answer.ok) << answer.json;
  auto result = nlohmann::json::parse(answer.json);
  // Both kinds are built but only arm32, the first, is named: the warning is given once for the
  // whole build.
  EXPECT_EQ(result["package"]["warningCodes"].dump(), R"([{"code":"version_script_dropped","params":{"arch":"arm32"}}])");
  const std::string log = result["log"];
  const std::string warning =
      "WARNING: the linker rejected the version script (tools/exports.map); retrying without it\n";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  // The first and the last place found are the same, so the warning stands in the log exactly
  // once.
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << log;
  EXPECT_NE(log.find("  [arm64] ok ("), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora::commands::testing
