// app_update against a loopback release host: the installer is a script that
// records its arguments; the opener is a stand-in script too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "desktop/catalog/build_platform.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/system_pages.h"
#include "desktop/commands/tests/call.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"
#include "desktop/tests/support/https_stand_in.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using ::velmora::testing::failed;
using ::velmora::testing::ok;

// A file that does not exist yet reads as an empty string, because the failed open leaves nothing
// to iterate. The wait for the installer's record relies on this.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class AppUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.failure();
    state_ = std::make_shared<AppState>(folder_ / "logs", folder_ / "data");
    state_->catalog = catalog::client::make_catalog_context(folder_ / "data");
    // The catalog is pointed at the loopback server and given its certificate file, so the https
    // address in the offered release can be reached and verified.
    state_->catalog->test_network = {server_.connect_to(), server_.ca_file()};
    app_.manage(state_);
    // The script writes each argument on a line of its own, so two arguments /P and /R come out as
    // "/P\n/R\n". The shell creates the record file before printf fills it, which is why a waiting
    // test looks at its content and not at its existence.
    script_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (folder_ / "record").string() + "'\n";
    server_.answer("/setup", ::velmora::testing::StandInAnswer::bytes(script_));
    ::velmora::testing::write_file(folder_ / "opener", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (folder_ / "opened").string() + "'\n");
    ::chmod((folder_ / "opener").c_str(), 0755);
    set_opener_for_tests(folder_ / "opener", std::nullopt);
  }
  // Platform and opener are set through free functions and not on the fixture's objects, so they
  // must be put back here or they would reach the next test.
  void TearDown() override {
    ::velmora::testing::set_build_platform("");
    set_opener_for_tests(std::nullopt, std::nullopt);
  }
  // Replaces the whole release list with one entry. Size and hash come from script_, the same
  // bytes the server answers for /setup, so a download passes its checks.
  void offer(const std::string& platform) {
    releases::ReleaseEntry entry;
    entry.platform = platform;
    entry.version = "0.1.2";
    entry.file.url = "https://releases.test/setup";
    entry.file.size = script_.size();
    Sha256 hash;
    hash.update(script_.data(), script_.size());
    entry.file.sha256 = hex_string(hash.finish());
    state_->catalog->release_list.replace({entry});
  }

  ::velmora::testing::TempFolder folder_;
  ::velmora::testing::HttpsStandIn server_;
  ::velmora::testing::LogCapture log_;
  ::velmora::testing::CapturingApp app_{shell::Folders{folder_ / "data", folder_ / "config", folder_ / "logs"}};
  std::shared_ptr<AppState> state_;
  std::string script_;
};

TEST_F(AppUpdate, RefusalsBeforeAnyDownload) {
  // Nothing has been offered yet, and an empty release list counts as being up to date.
  EXPECT_EQ(::velmora::testing::call(app_, "app_update"),
            failed(R"({"code":"invalid_input","message":"this is the newest version"})"));
  offer("linux-x86_64");
  // The handle stays in scope until the test ends, so a build counts as running when app_update is
  // called.
  auto task = state_->start_task(TaskKind::GithubBuild);
  EXPECT_EQ(::velmora::testing::call(app_, "app_update"),
            failed(R"({"code":"busy","message":"another install is running; wait until it has finished"})"));
  EXPECT_EQ(server_.requests_for("/setup"), 0u);
}

TEST_F(AppUpdate, WindowsStartsTheInstallerAndExits) {
  ::velmora::testing::set_build_platform("windows-x86_64");
  offer("windows-x86_64");
  EXPECT_EQ(::velmora::testing::call(app_, "app_update"), ok(R"({"ok":true})"));
  // An exit code of 0 means the app was asked to quit; the Linux test below expects no code at
  // all.
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(fs::exists(folder_ / "data" / "update" / "Velmora-0.1.2-Setup.exe"));
  bool progress = false;
  for (const auto& e : app_.events()) progress |= e.event == "app-update-progress";
  EXPECT_TRUE(progress);
  // The installer runs on its own; wait for its record.
  for (int i = 0; i < 500 && read_all(folder_ / "record").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop waits at most 500 times 10 ms, about 5 seconds, and this comparison then fails on an
  // empty record.
  EXPECT_EQ(read_all(folder_ / "record"), "/P\n/R\n");
}

TEST_F(AppUpdate, LinuxShowsTheFolderAndStaysOpen) {
  offer("linux-x86_64");
  EXPECT_EQ(::velmora::testing::call(app_, "app_update"), ok(R"({"ok":true})"));
  EXPECT_EQ(app_.exit_code(), std::nullopt);
  // The opener gets one argument, the update folder and not the file in it. The record is read
  // without a wait, so the test counts on the opener having finished when the call answers.
  EXPECT_EQ(read_all(folder_ / "opened"), (folder_ / "data" / "update").string() + "\n");
}

TEST_F(AppUpdate, ASwappedInstallerIsNotStarted) {
  const fs::path installer = folder_ / "Velmora-0.1.2-Setup.exe";
  ::velmora::testing::write_file(installer, script_ + "# changed\n");
  ::chmod(installer.c_str(), 0755);
  // The hash is that of script_ without the added line, so it cannot match the file. The changed
  // file is still a runnable script, so a missing record shows that it was not started, not that
  // it failed to run.
  Sha256 hash;
  hash.update(script_.data(), script_.size());
  const auto started = run_app_installer(installer, hex_string(hash.finish()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), Error(ErrorCode::Checksum, "the installer was changed after its download"));
  EXPECT_FALSE(fs::exists(folder_ / "record"));
}

}  // namespace
}  // namespace velmora::commands
