// The base library's Windows layer against the real system calls (under
// wine in the cross build): the known folders and a non-ASCII user folder,
// command lines read back by the system, and ShellExecuteExW with a
// stand-in program; and a stop callback that outlives the race with its
// stopping thread.
#include <algorithm>
#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/base/tests/windows_test_support.h"

#include <shellapi.h>

#include "desktop/base/paths.h"
#include "desktop/base/test_hooks.h"
#include "desktop/base/windows_process.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using shell::KnownFolder;
using testing::built;
using testing::Folder;
using testing::lines_of;
using testing::record_of;
using testing::Variable;

const fs::path kStandIn = built(VELMORA_STAND_IN);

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

  // On disk: a test run's folder named through the wide environment.
  Folder t;
  ASSERT_TRUE(shell::enable_test_hooks());
  Variable local(L"VELMORA_TEST_LOCAL_APPDATA", t.path.native());
  const auto real = shell::folders_for("com.example.app");
  EXPECT_EQ(real.data, t.path / L"com.example.app");
  fs::create_directories(real.log);
  std::ofstream(real.log / L"velmora.test.log") << "x\n";
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((t.path / L"*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do names.push_back(found.cFileName);
  while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_NE(std::find(names.begin(), names.end(), L"com.example.app"), names.end());
  EXPECT_NE(t.path.native().find(L"Zo\u00eb"), std::wstring::npos);
  EXPECT_TRUE(fs::exists(real.log / L"velmora.test.log"));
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
  // No handler: the system's own words come back.
  auto refused = shell::shell_execute("velmora-no-such-scheme:page");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

// A task's cancel can race the end of its work: the work returns and drops
// its stop callback while the canceller is still running it. The drop waits
// for the callback, and must see it end (mingw's own semaphore wait could
// miss that wake-up and hang here within a few thousand rounds).
TEST(StopCallback, DroppedWhileItRunsOnTheStoppingThread) {
  for (int round = 0; round < 1500; ++round) {
    std::stop_source stop;
    std::atomic<bool> leaving = false;
    std::atomic<int> ran = 0;
    std::optional<std::jthread> stopper;
    {
      const std::stop_callback wake(stop.get_token(), [&] {
        // Still running when the owner drops it.
        while (!leaving.load()) std::this_thread::yield();
        ran.fetch_add(1);
      });
      stopper.emplace([&] { stop.request_stop(); });
      while (!stop.stop_requested()) std::this_thread::yield();
      leaving = true;
    }
    ASSERT_EQ(ran.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora
