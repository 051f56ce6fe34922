// The Windows layer against the real system calls (under wine in the cross
// build): the known folders, command lines, ShellExecuteExW, the explorer
// start, the installer's start and the browser window in its job object,
// with a stand-in program in place of Edge, the installer and the explorer.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/commands/system_pages.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"
#include "desktop/shell/edge_door_windows.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/paths.h"
#include "desktop/shell/test_hooks.h"
#include "desktop/shell/utf16.h"
#include "desktop/shell/windows_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using shell::KnownFolder;

// A built program's path as CMake gives it; a host path under wine is on Z:.
fs::path built(std::string_view path) {
  if (!path.starts_with("/")) return shell::utf8_path(path);
  std::string windows = "Z:" + std::string(path);
  for (char& c : windows) c = c == '/' ? '\\' : c;
  return shell::utf8_path(windows);
}

const fs::path kStandIn = built(VELMORA_STAND_IN);

// A fresh folder whose name is not ASCII, removed with what it holds.
struct Folder {
  fs::path path;
  Folder() {
    static int made = 0;
    path = fs::temp_directory_path() /
           (L"velmora-Zo\u00eb-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Sets a variable for this process and the programs it starts; empty unsets.
struct Variable {
  std::wstring name;
  Variable(std::wstring n, const std::wstring& value) : name(std::move(n)) { _wputenv_s(name.c_str(), value.c_str()); }
  ~Variable() { _wputenv_s(name.c_str(), L""); }
};

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The stand-in's record once it has written its last line.
std::vector<std::string> record_of(const fs::path& file, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = lines_of(file);
    if ((!lines.empty() && lines.back() == "end") || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(WindowsFolders, TheSystemsKnownFolders) {
  auto local = shell::system_known_folder(KnownFolder::LocalAppData);
  auto roaming = shell::system_known_folder(KnownFolder::RoamingAppData);
  ASSERT_TRUE(local) << local.error();
  ASSERT_TRUE(roaming) << roaming.error();
  EXPECT_TRUE(fs::path(*local).is_absolute());
  EXPECT_NE(*local, *roaming);
  const auto f = shell::folders_for("com.example.app");
  EXPECT_EQ(f.data, fs::path(*local) / L"com.example.app");
  EXPECT_EQ(f.log, fs::path(*local) / L"com.example.app" / L"logs");
  EXPECT_EQ(f.config, fs::path(*roaming) / L"com.example.app");
}

TEST(WindowsFolders, ANonAsciiUserFolderCrossesAsUtf16) {
  // A user folder as the system gives it: "é" and two CJK letters are one
  // UTF-16 unit each, never bytes of the ANSI code page.
  const std::wstring user = L"C:\\Users\\Zo\u00eb \u6771\u4eac";
  const auto f = shell::folders_from("com.example.app", [&](KnownFolder k) -> std::expected<std::wstring, std::string> {
    return user + (k == KnownFolder::LocalAppData ? L"\\AppData\\Local" : L"\\AppData\\Roaming");
  });
  EXPECT_EQ(f.data.native(), user + L"\\AppData\\Local\\com.example.app");
  EXPECT_EQ(shell::path_utf8(f.log), "C:\\Users\\Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac\\AppData\\Local\\com.example.app\\logs");
  EXPECT_EQ(f.config.native(), user + L"\\AppData\\Roaming\\com.example.app");
  // A folder the system cannot give stays empty, which the set-up refuses.
  const auto none = shell::folders_from("x", [](KnownFolder) -> std::expected<std::wstring, std::string> {
    return std::unexpected("no such folder");
  });
  EXPECT_TRUE(none.data.empty() && none.log.empty() && none.config.empty());

  // On disk: a test run's folder named through the wide environment takes
  // the day's log file.
  Folder t;
  ASSERT_TRUE(shell::enable_test_hooks());
  Variable local(L"VELMORA_TEST_LOCAL_APPDATA", t.path.native());
  const auto real = shell::folders_for("com.example.app");
  EXPECT_EQ(real.data, t.path / L"com.example.app");
  ASSERT_TRUE(logging::init_with_filter(real.log, "info"));
  logging::set_sink(nullptr);
  logging::set_panic_hook(nullptr);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(real.log)) names.push_back(shell::path_utf8(e.path().filename()));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("velmora.") && names[0].ends_with(".log")) << names[0];
  auto lines = lines_of(real.log / shell::utf8_path(names[0]));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Velmora for PC started"), std::string::npos) << lines[0];
}

TEST(WindowsStart, EachArgumentComesBackWhole) {
  // CommandLineToArgvW splits as the C runtime does: the independent reader.
  const std::vector<std::wstring> cases[] = {
      {L"plain"},
      {L""},
      {L"two words", L"tab\there"},
      {L"a\"quote", L"\"", L"\\\""},
      {L"C:\\path\\", L"C:\\with space\\", L"trailing\\\\"},
      {L"Zo\u00eb \u6771\u4eac", L"--app=http://127.0.0.1:1/#k=ab"},
  };
  for (const auto& args : cases) {
    const std::wstring line = shell::command_line(L"C:\\Program Files\\p.exe", args);
    int count = 0;
    wchar_t** split = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::wstring> back(split + 1, split + count);
    EXPECT_EQ(std::wstring(split[0]), L"C:\\Program Files\\p.exe");
    LocalFree(split);
    EXPECT_EQ(back, args) << shell::narrow(line);
  }
}

TEST(WindowsStart, ShellExecuteHandsOnOrSaysWhy) {
  Folder t;
  Variable record(L"VELMORA_STAND_IN_RECORD", (t.path / L"record").native());
  ASSERT_TRUE(shell::shell_execute(shell::path_utf8(kStandIn)));
  auto lines = record_of(t.path / L"record");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("pid "));
  // No handler: the system's own words come back, and the settings page
  // command wraps them.
  auto refused = shell::shell_execute("velmora-no-such-scheme:page");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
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
