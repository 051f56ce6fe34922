// github_inspect and github_fetch_release through the dispatcher, against
// the fake GitHub: the answers as the page reads them, progress, the
// running-work count and cancellation.
#include "desktop/commands/github_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/commands/github_work.h"
#include "desktop/commands/tests/call.h"
#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/package_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using github::testing::FakeNames;
using github::testing::url_on;
using nlohmann::json;
using velmora::testing::call;
using velmora::testing::failed;
using velmora::testing::RawConnection;
using velmora::testing::start_call;

// Fixture that puts a GithubClient for the fake GitHub into the AppState the dispatcher works on.
// Tests drive the commands through app and look at state directly, which works because both refer
// to the same AppState object.
class GithubCommands : public github::testing::FakeGithubTest {
 protected:
  void SetUp() override {
    state->github = std::make_shared<const github::GithubClient>(client());
    app.manage(state);
  }
  // Release v1 of o/r with one asset, its bytes behind a redirect to the release host.
  void publish(const std::string& name, std::uint64_t size) {
    // The size given here is just what the release claims. A test that expects a finished download
    // must pass the length of the body it serves.
    const json release = {{"tag_name", "v1"},
                          {"assets",
                           {{{"name", name},
                             {"size", size},
                             {"browser_download_url", url_on(FakeNames::web, "/o/r/releases/download/v1/" + name)}}}}};
    fake.serve(FakeNames::api, "/repos/o/r/releases/tags/v1", {200, {}, release.dump(), {}});
    // Nothing is served at the redirect's target yet: a test has to serve /f/<name> on the release
    // host itself, or answer there with a raw handler.
    fake.redirect(FakeNames::web, "/o/r/releases/download/v1/" + name, url_on(FakeNames::release, "/f/" + name));
  }
  // Waits for the command to end, so a download that is meant to stall has to go through
  // start_call instead.
  velmora::testing::CallAnswer fetch(const std::string& asset) {
    return call(app, "github_fetch_release", {{"url", "https://github.test/o/r"}, {"tag", "v1"}, {"asset", asset}});
  }

  // Declared first because data, app and state are built from it. Members are destroyed in reverse
  // order, so the folder also outlives them.
  velmora::testing::TempFolder dir;
  fs::path data = dir / "data";
  velmora::testing::CapturingApp app{{data, dir / "config", dir / "logs"}};
  std::shared_ptr<AppState> state = std::make_shared<AppState>(dir / "logs", data);
};

TEST_F(GithubCommands, InspectAnswersTheInspectionOrItsError) {
  // The three answers depend on each other: default_branch "dev" from the first is what puts "dev"
  // into the tree request of the third. The releases answer is an object instead of a list and
  // must come out as no releases, and the absent description as null.
  fake.serve(FakeNames::api, "/repos/o/r", {200, {}, R"({"name":"r","default_branch":"dev"})", {}});
  fake.serve(FakeNames::api, "/repos/o/r/releases?per_page=30", {200, {}, "{}", {}});
  fake.serve(FakeNames::api, "/repos/o/r/git/trees/dev?recursive=1", {200, {}, R"({"tree":[]})", {}});
  EXPECT_EQ(call(app, "github_inspect", {{"url", "https://github.test/o/r"}}),
            velmora::testing::ok(R"({"owner":"o","repo":"r","description":null,"defaultBranch":"dev","releases":[],)"
                                 R"("source":{"buildable":false,"reason":"no_project","ref":"dev","path":""}})"));
  // A page below the repository is refused as input, although o/r itself is served.
  const auto refused = call(app, "github_inspect", {{"url", "https://github.test/o/r/issues"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json)["code"], "invalid_input");
  EXPECT_EQ(call(app, "github_inspect"), velmora::testing::failed_text("command github_inspect missing required key url"));
  // It neither registers a task nor counts as running work.
  EXPECT_EQ(state->running_tasks(), 0u);
}

TEST_F(GithubCommands, FetchSavesTheReleaseFileAndChecksItAsAnUpload) {
  // A package without its plugin folder: the device takes it over the
  // network, an install by cable would not.
  velmora::testing::ZipBytes flat;
  flat.file("plugin.json", velmora::testing::plugin_json());
  flat.file("lib/x32.so", velmora::testing::elf("arm32.so"));
  flat.file("lib/x64.so", velmora::testing::elf("arm64.so"));
  // Kept in one string because the same bytes set the announced size, are served, and are compared
  // with the saved file.
  const std::string bytes = flat.bytes();
  publish("Synth.zip", bytes.size());
  fake.serve(FakeNames::release, "/f/Synth.zip", {200, {}, bytes, {}});
  const auto answer = fetch("Synth.zip");
  ASSERT_TRUE(answer.ok) << answer.json;
  // ordered_json keeps the keys as they were sent. Plain json would sort them, giving "package"
  // before "path", and the order check below would fail.
  const auto shown = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "package"}));
  // Owner, repository, tag and asset name each become one level below the downloads folder.
  const fs::path saved = data / "github" / "downloads" / "o" / "r" / "v1" / "Synth.zip";
  EXPECT_EQ(shown["path"], shell::path_utf8(saved));
  EXPECT_EQ(velmora::testing::read_file(saved), bytes);
  // No entry path in this zip carries a folder, so the name cannot have been read from one.
  EXPECT_EQ(shown["package"]["folder"], "Maker - VST - Synth");
  EXPECT_EQ(shown["package"]["arch"].dump(), R"({"arm32":true,"arm64":true})");
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  // Only the last event is pinned: done and total both equal the full size. How many events come
  // before it is left open.
  EXPECT_EQ(events.back(), (velmora::testing::SentEvent{"download-progress", R"({"done":)" + std::to_string(bytes.size()) +
                                                                                 R"(,"total":)" +
                                                                                 std::to_string(bytes.size()) + "}"}));
  // The task count belongs to this state, but github_active_work is global to the program: a count
  // left behind would reach later tests and make their cache_clear answer busy.
  EXPECT_EQ(state->running_tasks(), 0u);
  EXPECT_EQ(github_active_work.load(), 0u);

  // An asset name of 256 letters is refused as input, and the check after it shows that this early
  // way out leaves the work count at zero as well.
  EXPECT_EQ(fetch(std::string(256, 'a')),
            failed(R"({"code":"invalid_input","message":"missing or invalid release tag or asset name"})"));
  EXPECT_EQ(github_active_work.load(), 0u);
}

TEST_F(GithubCommands, AFetchHoldsOffCacheClearingUntilItIsCancelled) {
  // Replaces the client from SetUp with one made with the release host in its list. Swapping the
  // pointer inside state is enough, since app already shares that state.
  state->github = std::make_shared<const github::GithubClient>(client({std::string(FakeNames::release)}));
  publish("p.zip", 5000);
  // Three bytes from an earlier release, which must survive the refused clearing and are the
  // "freed":3 of the last one.
  velmora::testing::write_file(data / "github/downloads/o/r/v0/old.zip", "old");
  std::promise<void> stalled;
  // Setting a promise twice throws, so a second connection to the handler must not signal again.
  std::once_flag once;
  fake.set_raw_handler([&](RawConnection& connection) {
    if (connection.read_head().empty()) return;
    // Promises 5000 bytes and sends 3, so the fetch is under way but cannot finish by itself.
    connection.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nabc");
    std::call_once(once, [&] { stalled.set_value(); });
    // Closing the connection here would end the fetch with an error of its own before the cancel
    // is tried.
    connection.hold();
  });
  auto running =
      start_call(app, "github_fetch_release", {{"url", "https://github.test/o/r"}, {"tag", "v1"}, {"asset", "p.zip"}});
  ASSERT_TRUE(running.known);
  // The wait is bounded so that a fetch that never connects cannot hang the test here. EXPECT lets
  // the test go on to the cancel even then, while the handler's captured locals are still alive.
  EXPECT_EQ(stalled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(github_active_work.load(), 1u);
  EXPECT_EQ(call(app, "cache_clear"),
            failed(R"({"code":"io","message":"a download or build is running; try again when it has finished",)"
                   R"("params":{"busy":true}})"));
  EXPECT_TRUE(fs::exists(data / "github/downloads/o/r/v0/old.zip"));
  EXPECT_EQ(call(app, "cancel_task", {{"kind", "github_fetch"}}), velmora::testing::ok(R"({"ok":true,"cancelled":1})"));
  // Waits for the fetch to end, so the counts below are read after its cleanup. The server still
  // holds the connection at this point, so the cancel alone has to end the download.
  EXPECT_EQ(running.get(), failed(R"({"code":"io","message":"cancelled","params":{"cancelled":true}})"));
  fake.release_held();
  EXPECT_EQ(github_active_work.load(), 0u);
  EXPECT_EQ(state->running_tasks(), 0u);
  // 3 is the length of old.zip's "old". Had the cancelled fetch left its "abc" in a partial file,
  // 6 bytes would have been there to free.
  EXPECT_EQ(call(app, "cache_clear"), velmora::testing::ok(R"({"ok":true,"freed":3})"));
  EXPECT_FALSE(fs::exists(data / "github"));
}

}  // namespace
}  // namespace velmora::commands
