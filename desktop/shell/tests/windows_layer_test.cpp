// The commands' and the window's Windows layer against the real system
// calls (under wine in the cross build): the log in a non-ASCII folder, the
// settings pages, the explorer's start, the installer's start and the
// browser window in its job object, with a stand-in program in place of
// Edge, the installer and the explorer.
#include <winsock2.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "desktop/base/paths.h"
#include "desktop/base/test_hooks.h"
#include "desktop/base/tests/windows_test_support.h"
#include "desktop/base/windows_process.h"
#include "desktop/commands/system_pages.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"
#include "desktop/shell/edge_door_windows.h"
#include "desktop/shell/logging.h"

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

// Both programs are of the graphical subsystem (no console window) and
// carry their application manifest; a caller's pipe still gets their lines.
TEST(WindowsProgram, GraphicalSubsystemManifestAndLinesToAPipe) {
  for (const char* path : {VELMORA_DESKTOP_PROGRAM, VELMORA_TEST_PAGE_PROGRAM}) {
    SCOPED_TRACE(path);
    const fs::path program = built(path);
    std::ifstream in(program, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(bytes.size(), 0x400u);
    const auto u16 = [&](std::size_t at) {
      return static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at))) |
             static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at + 1))) << 8;
    };
    ASSERT_EQ(bytes.substr(0, 2), "MZ");
    const std::size_t pe = u16(0x3C) | static_cast<std::size_t>(u16(0x3E)) << 16;
    ASSERT_EQ(bytes.substr(pe, 4), std::string("PE\0\0", 4));
    const std::size_t optional = pe + 4 + 20;
    EXPECT_EQ(u16(optional), 0x20Bu);   // PE32+
    EXPECT_EQ(u16(optional + 68), 2u);  // IMAGE_SUBSYSTEM_WINDOWS_GUI
    for (const char* setting : {"longPathAware", "Microsoft.Windows.Common-Controls", "PerMonitorV2"})
      EXPECT_NE(bytes.find(setting), std::string::npos) << setting;
    // Native Wi-Fi is loaded when asked, never imported: the program starts
    // on editions without it.
    std::string lowered = bytes;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lowered.find("wlanapi.dll"), std::string::npos);

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 0));
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = shell::command_line(program, {L"--version"});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    PROCESS_INFORMATION process{};
    const bool started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(write);
    ASSERT_TRUE(started);
    std::string out;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(read);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_TRUE(out.starts_with("velmora-desktop 0.1.1")) << out;
  }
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

  bool start() { return start_test_page(process); }
  static bool start_test_page(PROCESS_INFORMATION& process) {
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

// The log lines the app has written so far, all days.
std::string logged(const App& app) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(app.t.path / L"local", ec))
    if (entry.is_regular_file() && entry.path().extension() == L".log")
      for (const auto& line : lines_of(entry.path())) all += line + "\n";
  return all;
}

// Without Edge the page opens in the default browser, here a stand-in that
// ends at once as a browser handing the page to its running self does.
struct WithoutEdge : App {
  Variable no_edge{L"VELMORA_TEST_BROWSER", (t.path / L"no-edge.exe").native()};
  Variable default_browser{L"VELMORA_TEST_DEFAULT_BROWSER", kStandIn.native()};
};

TEST(WindowsDoor, WithoutEdgeASecondStartOpensTheRunningCopysPage) {
  WithoutEdge app;
  Variable idle(L"VELMORA_TEST_IDLE_SECONDS", L"600");
  ASSERT_TRUE(app.start());
  const auto first = record_of(app.t.path / L"record", std::chrono::seconds(60));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(std::regex_match(first[1], std::regex("http://127\\.0\\.0\\.1:[0-9]+/#k=[0-9a-f]{64}"))) << first[1];

  // The second start, with the first one's folders.
  PROCESS_INFORMATION second{};
  ASSERT_TRUE(App::start_test_page(second));
  const DWORD waited = WaitForSingleObject(second.hProcess, 60000);
  DWORD code = 99;
  GetExitCodeProcess(second.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(second.hProcess, 1);
  CloseHandle(second.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);
  // The second stand-in may still be writing when the second start has ended.
  std::vector<std::string> both;
  for (int i = 0; i < 1000 && both.size() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    both = record_of(app.t.path / L"record");
  }
  ASSERT_EQ(both.size(), 6u);
  EXPECT_EQ(both[4], first[1]);
  // The first copy still runs.
  EXPECT_EQ(WaitForSingleObject(app.process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(WindowsDoor, WithoutEdgeTheAppEndsWhenNoPageIsOpen) {
  WithoutEdge app;
  Variable idle(L"VELMORA_TEST_IDLE_SECONDS", L"2");
  ASSERT_TRUE(app.start());
  ASSERT_EQ(WaitForSingleObject(app.process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(app.process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  const std::string log = logged(app);
  EXPECT_NE(log.find("no page has been open for a while; the app ends"), std::string::npos) << log;
}

// A page that holds its event stream keeps the app running past the limit;
// once it lets go, the app ends by itself.
TEST(WindowsDoor, WithoutEdgeAPageHoldingItsStreamKeepsTheApp) {
  WithoutEdge app;
  Variable idle(L"VELMORA_TEST_IDLE_SECONDS", L"6");
  ASSERT_TRUE(app.start());
  const auto first = record_of(app.t.path / L"record", std::chrono::seconds(30));
  ASSERT_EQ(first.size(), 3u);
  std::smatch address;
  ASSERT_TRUE(std::regex_match(first[1], address, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/#k=([0-9a-f]{64})")));
  const std::string port = address[1];
  const std::string key = address[2];

  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET page = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(page, INVALID_SOCKET);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(page, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string request =
      "GET /__shell/events?k=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  ASSERT_EQ(send(page, request.data(), static_cast<int>(request.size()), 0), static_cast<int>(request.size()));
  std::string answer;
  char buffer[1024];
  while (answer.find("hello") == std::string::npos) {
    const int got = recv(page, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(WaitForSingleObject(app.process.hProcess, 9000), static_cast<DWORD>(WAIT_TIMEOUT));
  closesocket(page);
  WSACleanup();
  // The door notices the gone page at its next keep-alive at the latest.
  EXPECT_EQ(WaitForSingleObject(app.process.hProcess, 35000), WAIT_OBJECT_0);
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
