// The commands' and the window's Windows layer against the real system
// calls (under wine in the cross build): the log in a non-ASCII folder, the
// settings pages, the explorer's start, the installer's start and the
// browser window in its job object, with a stand-in program in place of
// Edge, the installer and the explorer.
#include <regex>

#include <gtest/gtest.h>

#include "desktop/commands/system_pages.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"
#include "desktop/shell/edge_door_windows.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/paths.h"
#include "desktop/shell/test_hooks.h"
#include "desktop/shell/tests/windows_test_support.h"
#include "desktop/shell/windows_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::built;
using testing::Folder;
using testing::lines_of;
using testing::record_of;
using testing::Variable;

const fs::path kStandIn = built(VELMORA_STAND_IN);

TEST(WindowsLog, TheDaysFileInANonAsciiFolder) {
  Folder t;
  const fs::path folder = t.path / L"\u6771\u4eac" / L"logs";
  ASSERT_TRUE(logging::init_with_filter(folder, "info"));
  logging::set_sink(nullptr);
  logging::set_panic_hook(nullptr);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(shell::path_utf8(e.path().filename()));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("velmora.") && names[0].ends_with(".log")) << names[0];
  auto lines = lines_of(folder / shell::utf8_path(names[0]));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Velmora for PC started"), std::string::npos) << lines[0];
}

TEST(WindowsStart, TheSettingsPagesWrapTheSystemsWords) {
  auto refused = shell::shell_execute("velmora-no-such-scheme:page");
  ASSERT_FALSE(refused);
  auto page = commands::open_settings_target("velmora-no-such-scheme:page");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), refused.error());
}

TEST(WindowsStart, TheExplorerGetsOneArgumentAndATimeLimit) {
  Folder t;
  Variable record(L"VELMORA_STAND_IN_RECORD", (t.path / L"record").native());
  {
    Variable code(L"VELMORA_STAND_IN_EXIT", L"3");
    auto ran = commands::run_opener(kStandIn, "C:\\Users\\Zo\xc3\xab\\my logs");
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(*ran, 3);
    auto lines = record_of(t.path / L"record");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "C:\\Users\\Zo\xc3\xab\\my logs");
  }
  {
    Variable wait(L"VELMORA_STAND_IN_WAIT_MS", L"30000");
    commands::set_opener_for_tests(std::nullopt, std::chrono::seconds(1));
    auto ran = commands::run_opener(kStandIn, "x");
    commands::set_opener_for_tests(std::nullopt, std::nullopt);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, shell::path_utf8(kStandIn) + " did not finish within 1 s");
  }
  auto missing = commands::run_opener(t.path / L"none.exe", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("cannot run " + shell::path_utf8(t.path / L"none.exe") + ": "))
      << missing.error().message;

  struct Case {
    const wchar_t* root;
    const wchar_t* explorer;
  } cases[] = {
      {L"D:\\Win", L"D:\\Win\\explorer.exe"},
      {L"relative\\Win", L"C:\\Windows\\explorer.exe"},
      {L"", L"C:\\Windows\\explorer.exe"},
  };
  const std::wstring saved = _wgetenv(L"SystemRoot") ? _wgetenv(L"SystemRoot") : L"";
  for (const auto& c : cases) {
    _wputenv_s(L"SystemRoot", c.root);
    EXPECT_EQ(commands::default_opener().native(), c.explorer);
  }
  _wputenv_s(L"SystemRoot", saved.c_str());
}

TEST(WindowsInstaller, OnlyTheCheckedFileStartsWithItsTwoArguments) {
  Folder t;
  Variable record(L"VELMORA_STAND_IN_RECORD", (t.path / L"record").native());
  const fs::path installer = t.path / L"update" / L"Velmora-9.9.9-Setup.exe";
  fs::create_directories(installer.parent_path());
  fs::copy_file(kStandIn, installer);
  auto digest = files::sha256_file(installer);
  ASSERT_TRUE(digest);

  auto changed = commands::run_app_installer(installer, std::string(64, '0'));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, ErrorCode::Checksum);
  EXPECT_EQ(changed.error().message, "the installer was changed after its download");

  ASSERT_TRUE(commands::run_app_installer(installer, hex_string(*digest)));
  auto lines = record_of(t.path / L"record");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "/P");
  EXPECT_EQ(lines[2], "/R");

  auto gone = commands::run_app_installer(t.path / L"none.exe", hex_string(*digest));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message.starts_with("cannot start " + shell::path_utf8(t.path / L"none.exe") + ": "))
      << gone.error().message;
}

TEST(WindowsDoor, EdgeShowsThePageAsAnAppWindowOfItsOwnProfile) {
  EXPECT_EQ(shell::edge_arguments("http://127.0.0.1:5/#k=ab", L"C:\\Users\\Zo\u00eb\\browser-window"),
            (std::vector<std::wstring>{L"--app=http://127.0.0.1:5/#k=ab",
                                       L"--user-data-dir=C:\\Users\\Zo\u00eb\\browser-window", L"--no-first-run",
                                       L"--no-default-browser-check", L"--new-window", L"--window-size=1180,780"}));
}

// The program with the stand-in as its browser, in folders of its own.
struct App {
  Folder t;
  Variable browser{L"VELMORA_TEST_BROWSER", kStandIn.native()};
  Variable local{L"VELMORA_TEST_LOCAL_APPDATA", (t.path / L"local").native()};
  Variable roaming{L"VELMORA_TEST_ROAMING_APPDATA", (t.path / L"roaming").native()};
  Variable tokens{L"VELMORA_TEST_TOKEN_STORE", L"memory"};
  Variable record{L"VELMORA_STAND_IN_RECORD", (t.path / L"record").native()};
  PROCESS_INFORMATION process{};

  bool start() {
    const fs::path program = built(VELMORA_TEST_PAGE_PROGRAM);
    std::wstring line = shell::command_line(program, {L"--test"});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
      return false;
    }
    CloseHandle(process.hThread);
    return true;
  }
  ~App() {
    if (process.hProcess) {
      TerminateProcess(process.hProcess, 1);
      WaitForSingleObject(process.hProcess, 10000);
      CloseHandle(process.hProcess);
    }
  }
};

TEST(WindowsDoor, ClosingTheBrowserWindowEndsTheApp) {
  App app;
  Variable wait(L"VELMORA_STAND_IN_WAIT_MS", L"500");
  ASSERT_TRUE(app.start());
  ASSERT_EQ(WaitForSingleObject(app.process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(app.process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  auto lines = record_of(app.t.path / L"record");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("--app=http://127\\.0\\.0\\.1:[0-9]+/#k=[0-9a-f]{64}"))) << lines[1];
  EXPECT_EQ(lines[2], "--user-data-dir=" + shell::path_utf8(app.t.path / L"local" / L"com.olvoplugins.velmora" /
                                                            L"browser-window"));
  EXPECT_EQ(lines[3], "--no-first-run");
}

TEST(WindowsDoor, TheBrowserEndsWithTheApp) {
  App app;
  Variable wait(L"VELMORA_STAND_IN_WAIT_MS", L"120000");
  ASSERT_TRUE(app.start());
  auto lines = record_of(app.t.path / L"record", std::chrono::seconds(60));
  ASSERT_FALSE(lines.empty());
  const DWORD pid = static_cast<DWORD>(std::stoul(lines[0].substr(4)));
  HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(browser, nullptr);
  // The app dies without a word: its job, closed with it, ends the browser.
  TerminateProcess(app.process.hProcess, 1);
  EXPECT_EQ(WaitForSingleObject(browser, 20000), WAIT_OBJECT_0);
  CloseHandle(browser);
}

}  // namespace
}  // namespace velmora
