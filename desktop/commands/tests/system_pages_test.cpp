// The log folder and settings pages, through a stand-in opener script that
// records its arguments and refuses or hangs on request.
#include "desktop/commands/system_pages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using ::velmora::testing::failed;
using ::velmora::testing::ok;

class SystemPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blank in "my logs" shows later on that the path reaches the opener as one argument.
    app_.manage(std::make_shared<AppState>(folder_ / "my logs", folder_ / "data"));
    // Records one line per call, exits 3 for the argument in REFUSE and
    // sleeps for the one in HANG.
    ::velmora::testing::write_file(opener_, "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" + (folder_ / "calls").string() +
                                     "\"\n[ \"$1\" = \"$REFUSE\" ] && exit 3\n[ \"$1\" = \"$HANG\" ] && exec sleep 30\n"
                                     "exit 0\n");
    ::chmod(opener_.c_str(), 0755);
    // The limit of one second is far below the script's sleep of 30 seconds, so a hanging opener
    // is cut off quickly.
    set_opener_for_tests(opener_, std::chrono::seconds(1));
    ::unsetenv("REFUSE");
    ::unsetenv("HANG");
  }
  // The opener and the posed platform are set through free functions and outlive the fixture, so
  // they are put back here; otherwise later tests in the same process would run with them.
  void TearDown() override {
    set_opener_for_tests(std::nullopt, std::nullopt);
    ::velmora::testing::set_build_platform("");
  }
  // Gives one line per run of the opener, as "number of arguments|first argument". Without a run
  // there is no file, and the result is empty.
  std::string calls() const {
    std::ifstream in(folder_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ::velmora::testing::TempFolder folder_;
  std::filesystem::path opener_ = folder_ / "opener";
  ::velmora::testing::LogCapture log_;
  ::velmora::testing::CapturingApp app_;
};

TEST_F(SystemPages, PagesAndTheirRefusals) {
  // `refuse` is the argument for which the script exits with 3, and `calls` is the exact list of
  // runs. The firewall page has two targets: when the first is refused the second is tried, and
  // its success is the answer. The network page has one, so its refusal is the answer. Pages
  // unknown or foreign to the platform must not start the opener at all.
  struct Case {
    const char* page;
    const char* refuse;
    bool posed_windows;
    ::velmora::testing::CallAnswer answer;
    const char* calls;
  } cases[] = {
      {"windows_network", "", false, ok(R"({"ok":true})"), "1|ms-settings:network-status\n"},
      {"windows_firewall", "", false, ok(R"({"ok":true})"), "1|windowsdefender://network/\n"},
      {"windows_firewall", "windowsdefender://network/", false, ok(R"({"ok":true})"),
       "1|windowsdefender://network/\n1|ms-settings:windowsdefender\n"},
      {"windows_network", "ms-settings:network-status", false, failed(""), "1|ms-settings:network-status\n"},
      {"macos_network", "", true,
       failed(R"({"code":"invalid_input","message":"the settings page \"macos_network\" does not exist on windows"})"),
       ""},
      {"macos_local_network", "", false,
       failed(R"({"code":"invalid_input","message":"the settings page \"macos_local_network\" does not exist on linux"})"),
       ""},
      {"Windows_Network", "", false,
       failed(R"({"code":"invalid_input","message":"unknown settings page \"Windows_Network\""})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " refusing " + c.refuse);
    // The script appends, so the runs of the case before would otherwise be counted again.
    std::filesystem::remove(folder_ / "calls");
    ::setenv("REFUSE", c.refuse, 1);
    ::velmora::testing::set_build_platform(c.posed_windows ? "windows-x86_64" : "linux-x86_64");
    log_.sink().clear();
    auto answer = ::velmora::testing::call(app_, "open_system_page", {{"page", c.page}});
    auto expected = c.answer;
    // The message holds the opener's path in the temporary folder, which is not known when the
    // table is written, so it is put together here.
    if (!expected.ok && expected.json.empty()) {
      expected.json = R"({"code":"io","message":"cannot open the system settings: )" + opener_.string() +
                      R"( exited with code 3"})";
    }
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(calls(), c.calls);
  }
  // The fallback's warning names the first target and why it failed.
  bool warned = false;
  ::setenv("REFUSE", "windowsdefender://network/", 1);
  // Drops what the cases above logged, so that the warning found below comes from this call.
  log_.sink().clear();
  ::velmora::testing::call(app_, "open_system_page", {{"page", "windows_firewall"}});
  for (const auto& line : log_.lines()) {
    if (line.find("cannot open a system settings page") != std::string::npos) {
      warned = true;
      EXPECT_NE(line.find("uri=\"windowsdefender://network/\""), std::string::npos) << line;
      EXPECT_NE(line.find("exited with code 3"), std::string::npos) << line;
      EXPECT_EQ(line.find(" WARN"), 0u) << line;
    }
  }
  // The checks in the loop run only for a matching line; without this one, a missing warning would
  // pass unseen.
  EXPECT_TRUE(warned);
}

TEST_F(SystemPages, LogFolderIsTheOneArgument) {
  // Any exit code counts as shown; the folder need not exist.
  ::setenv("REFUSE", (folder_ / "my logs").c_str(), 1);
  // The script exits with 3 for this folder and the answer is still ok, unlike for a settings
  // page.
  EXPECT_EQ(::velmora::testing::call(app_, "open_log_folder"), ok(R"({"ok":true})"));
  // The leading 1 is the argument count: a path split at its blank would give 2.
  EXPECT_EQ(calls(), "1|" + (folder_ / "my logs").string() + "\n");
}

TEST_F(SystemPages, OpenerFailures) {
  // One that outlives the limit is ended.
  ::setenv("HANG", (folder_ / "my logs").c_str(), 1);
  // The script uses exec for its sleep, so the sleep takes over the process that was started and
  // ending that one process is enough. The limit in the message is the one from SetUp.
  EXPECT_EQ(::velmora::testing::call(app_, "open_log_folder"),
            failed(R"({"code":"io","message":")" + opener_.string() + R"( did not finish within 1 s"})"));
  bool warned = false;
  // The comparison with 0 ties the text to the start of the line, which also checks the level.
  for (const auto& line : log_.lines()) warned |= line.find(" WARN velmora_desktop::commands: cannot open the log folder error=") == 0;
  EXPECT_TRUE(warned);
  // One that cannot start.
  set_opener_for_tests(folder_ / "missing", std::chrono::seconds(1));
  // A program that cannot be started gets a message of its own, with the system's reason in place
  // of an exit code.
  EXPECT_EQ(::velmora::testing::call(app_, "open_log_folder"),
            failed(R"({"code":"io","message":"cannot run )" + (folder_ / "missing").string() +
                   R"(: No such file or directory"})"));
}

}  // namespace
}  // namespace velmora::commands
