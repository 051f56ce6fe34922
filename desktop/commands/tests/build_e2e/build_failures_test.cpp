// How github_build refuses: its arguments and the SDK before any request,
// GitHub's refusals of the tarball, cancellation, and the driver's failures
// on small repositories. No failure leaves a work folder.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/commands/tests/build_e2e/build_fixture.h"

namespace velmora::commands::testing {
namespace {

using velmora::testing::RawConnection;

// The project files of the fixture with some replaced ("" removes one).
Files fixture_with(const Files& changes, const std::string& under = "") {
  // The names in changes are relative to the project and get the same prefix as the files: with
  // under "plugins/synth/", "plugin.json" replaces "plugins/synth/plugin.json". A name the fixture
  // does not have is added.
  Files files = fixture_files(PLUGIN_PROJECT, under);
  for (const auto& [name, data] : changes) {
    if (data.empty())
      files.erase(under + name);
    else
      files[under + name] = data;
  }
  return files;
}

std::string error_of(const velmora::testing::CallAnswer& answer) {
  // A non-fatal check, since a function that returns a value cannot use ASSERT. After an
  // unexpected success the caller still gets the JSON, and its comparison shows what came back.
  EXPECT_FALSE(answer.ok) << answer.json;
  return answer.json;
}

TEST_F(BuildCommand, ArgumentsAndTheSdkAreCheckedBeforeAnyRequest) {
  const std::string invalid_ref = R"j({"code":"invalid_input","message":"invalid branch, tag or commit"})j";
  // The refs are too long at 256 characters, empty, hold "..", hold an ASCII control character, or
  // hold U+0085, a control character that takes two bytes in UTF-8. The last row has a good ref
  // but a link without a repository name.
  struct Case {
    std::string url, ref, outcome;
  } cases[] = {
      {"https://github.test/o/r", std::string(256, 'a'), invalid_ref},
      {"https://github.test/o/r", "", invalid_ref},
      {"https://github.test/o/r", "a..b", invalid_ref},
      {"https://github.test/o/r", "a\tb", invalid_ref},
      {"https://github.test/o/r", "a\u0085b", invalid_ref},
      {"https://github.test/o", "main", "invalid_input"},
  };
  // The fake host serves the whole suite and may have counted requests of earlier tests, so the
  // count is compared with this one and not with zero.
  const std::size_t before = fake_->requests().size();
  for (const Case& c : cases) EXPECT_NE(error_of(build(c.url, c.ref)).find(c.outcome), std::string::npos) << c.ref;
  EXPECT_EQ(fake_->requests().size(), before);

  // A damaged SDK is reported after the link and the ref pass; a missing one at once.
  TempFolder resources;
  // The SDK is copied before it is changed, so the shipped files stay whole for the other tests.
  // The changed state_->resources needs no reset, because SetUp makes a new state for each test.
  fs::copy(SHIPPED_SDK, resources / "mpc-sdk", fs::copy_options::recursive);
  velmora::testing::write_file(resources / "mpc-sdk/framework/mpc_plugin.h", "// changed\n");
  state_->resources = resources.path();
  EXPECT_EQ(error_of(build("https://github.test/o/r", "a..b")), invalid_ref);
  const std::string damaged = error_of(build("https://github.test/o/r", "main"));
  // The text searched for ends at the opening bracket, so the detail that follows it is left open;
  // phase and code are still checked.
  EXPECT_NE(damaged.find(R"j("code":"toolchain","message":"the MPC SDK files of the app are damaged ()j"),
            std::string::npos) << damaged;
  EXPECT_NE(damaged.find(R"j("params":{"phase":"sdk"})j"), std::string::npos) << damaged;
  fs::remove_all(resources / "mpc-sdk");
  EXPECT_EQ(error_of(build("https://github.test/o/r", "main")),
            R"j({"code":"toolchain","message":"the MPC SDK is missing from this installation; reinstall the app","params":{"phase":"sdk"}})j");
  EXPECT_EQ(fake_->requests().size(), before);
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
  // A refused call must give back what it took: a task left running or a count left above zero
  // would outlast the command that failed.
  EXPECT_EQ(state_->running_tasks(), 0u);
  EXPECT_EQ(github_active_work, 0u);
}

// A program built without the compiler's published checksum cannot build
// at all: it says so before it asks GitHub for anything.
TEST_F(BuildCommand, WithoutTheCompilersChecksumNothingIsDownloaded) {
  // Static storage keeps the array alive after the test, whatever the setter holds on to.
  static const github::toolchain::ToolchainArchive unknown[] = {{github::toolchain::host_key(), archive_name, "", 0}};
  set_build_toolchain_for_tests({unknown});
  const std::size_t before = fake_->requests().size();
  const std::string got = error_of(build("https://github.test/o/r", "main"));
  // The suite sets its archive once and SetUp does not repeat it, so it is put back here, before
  // the answer is compared; later tests need it to install the compiler.
  set_build_toolchain_for_tests({archives_});
  EXPECT_EQ(got,
            R"j({"code":"toolchain","message":"this copy of Velmora cannot build from source: it does not know the compiler's published checksum","params":{"phase":"download","reason":"no_checksum"}})j");
  EXPECT_EQ(fake_->requests().size(), before);
  EXPECT_EQ(build_events().size(), 0u);
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
  EXPECT_EQ(state_->running_tasks(), 0u);
  EXPECT_EQ(github_active_work, 0u);
}

TEST_F(BuildCommand, GithubRefusalsOfTheTarball) {
  // The ref "gone" is not served at all, and the expected answer shows a plain 404 for it. Both
  // 403 and 429 count as the used-up limit and differ only in the status they pass on.
  fake_->serve(FakeNames::api, "/repos/o/r/tarball/limited", {403, {}, R"j({"message":"Forbidden"})j", std::nullopt});
  fake_->serve(FakeNames::api, "/repos/o/r/tarball/busy", {429, {}, "{}", std::nullopt});
  struct Case {
    std::string ref, outcome;
  } cases[] = {
      {"gone", R"j({"code":"github","message":"the branch, tag or commit does not exist, or the repository is private","params":{"status":404}})j"},
      {"limited", R"j({"code":"github","message":"GitHub's limit for requests without a login (60 per hour) is used up","params":{"rateLimited":true,"status":403}})j"},
      {"busy", R"j({"code":"github","message":"GitHub's limit for requests without a login (60 per hour) is used up","params":{"rateLimited":true,"status":429}})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(build("https://github.test/o/r", c.ref)), c.outcome) << c.ref;
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
}

TEST_F(BuildCommand, CancellingTheDownloadLeavesNoWorkFolder) {
  // The API host is now answered by the raw handler below, which can stop in the middle of a
  // response; a served answer would arrive whole.
  use_client({std::string(FakeNames::api)});
  // Set by the handler while this test polls it from another thread, so it has to be atomic.
  std::atomic<bool> stalled{false};
  fake_->set_raw_handler([&](RawConnection& connection) {
    if (connection.read_head().empty()) return;
    // Promises 100000 bytes and sends 3, so the client stays in the middle of the body until it is
    // cancelled or the connection ends.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
    // Set only after the bytes are written, so the cancel below meets a response that has already
    // begun.
    stalled = true;
    connection.hold();
  });
  auto pending = velmora::testing::start_call(*app_, "github_build", {{"url", "https://github.test/o/r"}, {"ref", "main"}});
  // Waits at most 2000 times 5 ms, about 10 seconds; the ASSERT after it stops the test if the
  // request never came.
  for (int i = 0; i < 2000 && !stalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(stalled);
  EXPECT_EQ(github_active_work, 1u);
  state_->cancel(TaskKind::GithubBuild);
  EXPECT_EQ(error_of(pending.get()), R"j({"code":"io","message":"cancelled","params":{"cancelled":true}})j");
  // Released only after the answer is in, so the cancel must have worked while the server still
  // held the connection open.
  fake_->release_held();
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
  EXPECT_EQ(github_active_work, 0u);
}

// Failures found before the compiler is needed, each on its own ref.
TEST_F(BuildCommand, ProjectLocationAndGuard) {
  const Files project = fixture_files();
  auto under = [&](const std::string& folder) { return fixture_files(PLUGIN_PROJECT, folder + "/"); };
  // Takes the first set by value and adds to the copy. insert keeps the first set's file when a
  // name is in both, but the folders used here do not overlap.
  auto both = [](Files a, const Files& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::string several =
      R"j({"code":"build","message":"this repository holds several plugin projects (a/x, b/y); paste the link of one folder (…/tree/<branch>/<folder>)","params":{"phase":"unpack"}})j";
  const std::string none =
      R"j({"code":"build","message":"no MPC plugin project in this repository (a folder with plugin.json and src/*.cpp)","params":{"phase":"unpack"}})j";
  // Projects in node_modules, .git, build and dist are not counted, and neither is one five
  // folders down. The unsafe case is refused for its absolute include, while nojson gets through
  // unpacking and fails in the package phase. Only the last case needs its own link, which names a
  // folder the archive does not have.
  struct Case {
    std::string ref;
    Files files;
    std::string outcome;
    std::string url = "https://github.test/o/r";
  } cases[] = {
      {"several", both(under("a/x"), under("b/y")), several},
      {"hidden", both(both(under("node_modules/p"), under(".git/p")), both(under("build/p"), under("dist/p"))), none},
      {"deep", under("a/b/c/d/e"), none},
      {"unsafe", fixture_with({{"src/test_synth.cpp", "#include \"/etc/passwd\"\nint x;\n"}}),
       R"j("params":{"phase":"unpack","refused":true})j"},
      {"nojson", fixture_with({{"plugin.json", "[1]"}}),
       R"j({"code":"build","message":"plugin.json must contain a JSON object","params":{"phase":"package"}})j"},
      {"feature/x", under("plugins/synth"),
       R"j({"code":"build","message":"plugins/other is not an MPC plugin project (it needs plugin.json and src/*.cpp)","params":{"phase":"unpack"}})j",
       "https://github.test/o/r/tree/feature/x/plugins/other"},
  };
  // An archive the unpacker refuses is a build failure of the unpack phase.
  serve_repository("garbage", "this is not a gzip tarball");
  // The words of the unpacker's message are left open; only the code at the start and the phase at
  // the end are fixed.
  const std::string refused = error_of(build("https://github.test/o/r", "garbage"));
  EXPECT_TRUE(refused.starts_with(R"j({"code":"build",)j")) << refused;
  EXPECT_TRUE(refused.ends_with(R"j("params":{"phase":"unpack"}})j")) << refused;
  for (const Case& c : cases) {
    serve_repository(c.ref, tarball(c.files));
    std::string got = error_of(build(c.url, c.ref));
    // A search and not a comparison, because the unsafe case gives only the end of its answer; the
    // other cases give the whole JSON.
    EXPECT_NE(got.find(c.outcome), std::string::npos) << c.ref << ": " << got;
  }
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
}

// Failures once the compiler runs (the suite's toolchain is installed by
// then or by the first of these).
TEST_F(BuildCommand, CompileReviewAndCheckFailures) {
  // The function is named after the file, so the sources can be linked together without two
  // definitions of one name.
  auto source = [](const std::string& name) {
    return "int " + name + "_value(int x) { return x + 1; }\n";
  };
  // The fixture's only source moves to src/a.cpp, and b, c, d and e join it, which makes the 5
  // source files the log must name. Only c.cpp is refused, so the error has to point at one file
  // among good ones.
  Files five = fixture_with({{"src/test_synth.cpp", ""}});
  five["src/a.cpp"] = read_bytes(fs::path(PLUGIN_PROJECT) / "src/test_synth.cpp");
  for (const char* name : {"b", "d", "e"}) five[std::string("src/") + name + ".cpp"] = source(name);
  // Passes the source guard; the review of the emitted code refuses it.
  five["src/c.cpp"] = "void c_poke(int v) { asm volatile(\"nop; $0 r1\" : : \"r\"(v)); }\n";

  // Removes the two keys as whole lines, so the JSON stays valid. The text must match plugin.json
  // to the space: if it is not found, erase throws.
  std::string no_files = read_bytes(fs::path(PLUGIN_PROJECT) / "plugin.json");
  for (const char* key : {"  \"file32\": \"VST/test-synth-arm32.so\",\n", "  \"file64\": \"VST/test-synth-arm64.so\",\n"})
    no_files.erase(no_files.find(key), std::string_view(key).size());
  std::string two_errors = read_bytes(fs::path(PLUGIN_PROJECT) / "plugin.json");
  // The 6 characters replaced are the four letters and their quotes; the new value has three
  // letters.
  two_errors.replace(two_errors.find("\"TsYn\""), 6, "\"abc\"");
  two_errors.erase(two_errors.find("  \"kind\": \"instrument\",\n"), 25);

  // Expected log texts are searched for one by one, so their order is not checked. The nofiles
  // case shows two stages: the build falls back to default library names with a warning, compiles,
  // and is then refused by the check for the same missing keys.
  struct Case {
    std::string ref;
    Files files;
    std::string outcome;
    std::vector<std::string> in_log;
    std::vector<std::string> not_in_log;
  } cases[] = {
      {"review", five,
       R"j({"code":"build","message":"c.cpp: it uses inline assembly that builds a name from an operand, which can read files or load libraries during the build; the app does not build this project","params":{"phase":"compile_arm32","refused":true}})j",
       {"  [arm32] compiling 5 source files -> ", "ERROR: c.cpp: it uses inline assembly"},
       {"[arm32] ok"}},
      {"broken", fixture_with({{"src/test_synth.cpp", "int broken = ;\n"}}),
       R"j("params":{"exitCode":"1","phase":"compile_arm32"}})j",
       {"error: "},
       {"[arm32] ok"}},
      {"nofiles", fixture_with({{"plugin.json", no_files}}),
       R"j({"code":"build","message":"plugin.json is missing required keys: file32, file64","params":{"errors":1,"phase":"check"}})j",
       {R"j(WARNING: plugin.json has no "file32"; using "VST/test-synth-arm32.so" (add it to plugin.json so the MPC finds the library))j",
        R"j(WARNING: plugin.json has no "file64"; using "VST/test-synth-arm64.so" (add it to plugin.json so the MPC finds the library))j",
        "ERROR: plugin.json is missing required keys: file32, file64"},
       {}},
      {"twoerrors", fixture_with({{"plugin.json", two_errors}}), R"j("params":{"errors":2,"phase":"check"}})j", {}, {}},
  };
  for (const Case& c : cases) {
    // A new app for each case, so build_events returns the lines of this build and not those of
    // the cases before it.
    use_client({});
    serve_repository(c.ref, tarball(c.files));
    const std::string got = error_of(build("https://github.test/o/r", c.ref));
    EXPECT_NE(got.find(c.outcome), std::string::npos) << c.ref << ": " << got;
    // A failed answer carries only code, message and params, so the log is put together from the
    // progress events that have a line.
    std::string log;
    for (const auto& event : build_events()) {
      auto payload = nlohmann::json::parse(event.payload);
      if (payload.contains("line")) log += payload["line"].get<std::string>() + "\n";
    }
    for (const std::string& line : c.in_log) EXPECT_NE(log.find(line), std::string::npos) << c.ref << ": " << line << "\n" << log;
    for (const std::string& line : c.not_in_log) EXPECT_EQ(log.find(line), std::string::npos) << c.ref << ": " << line;
  }
  EXPECT_EQ(work_folders(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::commands::testing
