// The contained child process on Windows, with a helper program as the
// child and the job object the system gives.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/base/utf16.h"
#include "desktop/github/process/run_in_job.hpp"
#include "desktop/github/tests/fake_fixture.h"

namespace velmora::github::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder with a name outside ASCII, removed with all it holds.
class Folder {
 public:
  // The process id separates test programs running at once, and the serial separates folders
  // within one. The letters outside ASCII make each path given to the child depend on a right
  // conversion to UTF-16.
  Folder() {
    static std::atomic<unsigned> serial{0};
    path_ = fs::temp_directory_path() /
            shell::utf8_path("velmora-job-\u00e9\u65e5-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(serial.fetch_add(1)));
    fs::create_directories(path_);
  }
  ~Folder() {
    // A destructor must not throw, so a folder that cannot be removed is left without an error.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The helper program is built beside this test program.
fs::path job_helper() {
  wchar_t self[MAX_PATH];
  // The returned size does not count the closing zero, so the string is built from exactly that
  // many characters.
  DWORD size = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, size)).parent_path() / L"desk_job_helper.exe";
}

// Holds what a request points to and collects its lines. The request keeps pointers to stop_token
// and watch, and its callback keeps this, so a JobRun must outlive its run and not be moved
// meanwhile.
struct JobRun {
  Folder folder;
  std::stop_source stop;
  std::stop_token stop_token = stop.get_token();
  build::OutputWatch watch;
  std::vector<std::string> lines;
  // Called with each line after it is stored, which lets a test act in the middle of a run. Empty
  // means nothing more happens.
  std::function<void(std::string_view)> also;

  // Blocks until the run is over. The environment is fixed to one pair, which the environment test
  // looks for.
  Result<RunOutput> run(std::vector<std::string> args, std::chrono::nanoseconds limit = 300s) {
    RunRequest request{limit,          job_helper(), std::move(args), folder.path(), {{"ONLY", "this"}},
                       &stop_token,    "compile_arm64",              &watch,
                       [this](std::string_view line) {
                         lines.emplace_back(line);
                         if (also) also(line);
                       }};
    return run_in_job(request);
  }
  fs::path pids() const { return folder.path() / "pids"; }
};

// Killing a job is not waited for: allow the system a moment to end them.
bool gone(DWORD pid) {
  // Waiting needs the SYNCHRONIZE right alone. A pid that cannot be opened counts as gone.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  // The wait returns as soon as the process ends, and after 10 seconds the process counts as left
  // over.
  bool ended = ::WaitForSingleObject(process, 10'000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

// Tries 2000 times with 5 ms between, so for at least ten seconds. An empty result means too few
// pids came, and the callers' size checks then fail.
std::vector<DWORD> read_pids(const fs::path& file, std::size_t count) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::ifstream in(file);
    std::vector<DWORD> pids;
    for (DWORD pid; in >> pid;) pids.push_back(pid);
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST(RunInJobWindows, LinesArgumentsAndExitCodes) {
  // A Windows process gets one command line that it splits itself, so quoting decides what
  // arrives. Spaces, the empty argument, inner quotes, and backslashes before a quote or at the
  // end are where quoting goes wrong most easily.
  const std::vector<std::string> awkward = {"plain", "two words", "", "quote\"inside", "back\\slash", "trail\\",
                                            "both \\\"x\\\\", "tab\there", "\u00e9\u00fc \u65e5\u672c"};
  std::vector<std::string> echoed;
  // The brackets make the empty argument visible as "[]" and show where each argument starts and
  // ends.
  for (const auto& arg : awkward) echoed.push_back("[" + arg + "]");
  std::vector<std::string> args_call{"args"};
  args_call.insert(args_call.end(), awkward.begin(), awkward.end());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    // Exit codes are 32 bits without a sign, while this field is an int. 3221225477 is 0xC0000005
    // and is expected as -1073741819, the same bits with a sign.
    std::optional<int> exit;
  } cases[] = {
      {{"lines"}, {"crlf", "lf", "lone\rcr", "last"}, 0},
      {{"long"}, {std::string(2000, '0') + "\u2026", std::string(1998, '0') + "\u2026"}, 0},
      {{"exit", "0"}, {}, 0},
      {{"exit", "7"}, {}, 7},
      {{"exit", "3221225477"}, {}, static_cast<int>(0xC0000005u)},
      {args_call, echoed, 0},
      {{"cwd"}, {"<folder>"}, 0},
  };
  for (const Case& c : cases) {
    JobRun r;
    auto out = r.run(c.args);
    ASSERT_TRUE(out) << out.error().message;
    // The folder is compared as a file system object, not as text, because one folder can be
    // spelled in several ways.
    for (auto& line : r.lines)
      if (fs::equivalent(shell::utf8_path(line), r.folder.path())) line = "<folder>";
    EXPECT_EQ(r.lines, c.lines) << c.args[0];
    std::string kept;
    for (const auto& line : c.lines) kept += line + "\n";
    // The "cwd" row is left out because its kept output has the real folder, not the placeholder.
    if (c.args[0] != "cwd") {
      EXPECT_EQ(out->output, kept) << c.args[0];
    }
    EXPECT_EQ(out->exit_code, c.exit) << c.args[0];
  }
}

// Sets a variable in this process first, then proves the child did not inherit it. The check is by
// name, not on the whole list, because the system may add pairs of its own.
TEST(RunInJobWindows, TheEnvironmentIsOnlyTheRequestsPairs) {
  ::SetEnvironmentVariableW(L"VELMORA_NOT_PASSED", L"1");
  JobRun r;
  auto out = r.run({"env"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(std::ranges::find(r.lines, "ONLY=this"), r.lines.end());
  for (const auto& line : r.lines) {
    // The system may add its own (wine does: its folders, SystemRoot).
    EXPECT_FALSE(line.starts_with("VELMORA_NOT_PASSED=")) << line;
    EXPECT_FALSE(line.starts_with("PATH=") || line.starts_with("Path=")) << line;
  }
}

TEST(RunInJobWindows, InvalidUtf8EndsOnlyThatStream) {
  JobRun r;
  auto out = r.run({"bad-stderr"});
  ASSERT_TRUE(out) << out.error().message;
  // The order between the two streams is not fixed, so the lines are sorted before comparing.
  std::ranges::sort(r.lines);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"e1", "o1", "o2"}));
}

// Both ways to stop a run must end the child and its grandchild. The pids are read after the run
// has returned, as the helper wrote them while it ran.
TEST(RunInJobWindows, StoppedRunsLeaveNoProcess) {
  struct Case {
    std::string what;
    std::chrono::nanoseconds limit;
    bool cancel;
    std::string want;
  } cases[] = {
      {"time limit", 1s, false,
       R"(build: the compiler took longer than 0 minutes and was stopped {"phase":"compile_arm64"})"},
      {"cancel", 300s, true, R"(io: cancelled {"cancelled":true})"},
  };
  for (const Case& c : cases) {
    JobRun r;
    // The child and the grandchild that holds its pipes are both running
    // once "started" arrives.
    if (c.cancel)
      r.also = [&](std::string_view line) {
        // The stop is requested from inside the line callback, so no second thread is needed and
        // the cancel cannot come before the tree exists.
        if (line == "started") r.stop.request_stop();
      };
    auto out = r.run({"tree", shell::path_utf8(r.pids())}, c.limit);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(testing::verdict(out.error()), c.want) << c.what;
    std::vector<DWORD> pids = read_pids(r.pids(), 2);
    // Without this check an empty list would let the loop below pass with nothing tested.
    ASSERT_EQ(pids.size(), 2u) << c.what;
    for (DWORD pid : pids) EXPECT_TRUE(gone(pid)) << c.what << " left " << pid;
  }
}

// The child exits with 0 by itself, so neither limit nor cancel plays a part: the end of the run
// alone must take the grandchild with it.
TEST(RunInJobWindows, GrandchildLeftAfterANormalExitIsKilled) {
  JobRun r;
  auto out = r.run({"grandchild", shell::path_utf8(r.pids())});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 0);
  std::vector<DWORD> pids = read_pids(r.pids(), 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(gone(pids[0])) << pids[0];
}

// The run inside a copy of this test program that dies mid-run: the system
// closes its job handle, and that ends the tree.
TEST(RunInJobWindows, DiesWhileRunning) {
  // The variable is both the switch and the path of the pid file. In an ordinary run of the tests
  // it is unset, and this test skips itself.
  const wchar_t* pids = ::_wgetenv(L"VELMORA_JOB_DIES");
  if (pids == nullptr) GTEST_SKIP() << "only inside AppDeathEndsTheTree";
  JobRun r;
  r.also = [](std::string_view line) {
    // ExitProcess leaves without unwinding the stack, so no destructor of this run gets to clean
    // up. What ends the tree is the system closing the handles.
    if (line == "started") ::ExitProcess(9);
  };
  r.run({"tree", shell::narrow(pids)});
}

// Starts this same program again with one test selected, lets it die in mid-run, and then checks
// the tree it had started.
TEST(RunInJobWindows, AppDeathEndsTheTree) {
  Folder folder;
  // The folder belongs to this process, so the pid file survives the death of the copy. The copy
  // learns the path through the inherited environment, which is why the variable is set before the
  // start and removed after it.
  const fs::path pids = folder.path() / "pids";
  ::SetEnvironmentVariableW(L"VELMORA_JOB_DIES", pids.c_str());
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The quotes keep a path with spaces as one argument. CreateProcessW may write into the command
  // line, so it needs a string that can be changed.
  std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_filter=RunInJobWindows.DiesWhileRunning";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &started));
  ::SetEnvironmentVariableW(L"VELMORA_JOB_DIES", nullptr);
  ASSERT_EQ(::WaitForSingleObject(started.hProcess, 60'000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(started.hProcess, &code);
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  // The code 9 proves the copy died in its callback. A skipped test would have ended with 0 and
  // shown nothing.
  EXPECT_EQ(code, 9u);
  std::vector<DWORD> tree = read_pids(pids, 2);
  ASSERT_EQ(tree.size(), 2u);
  for (DWORD pid : tree) EXPECT_TRUE(gone(pid)) << "left " << pid;
}

TEST(RunInJobWindows, OutputLimitStopsTheRun) {
  JobRun r;
  fs::create_directory(r.folder.path() / "ir");
  // One watched folder, then the limit for a single file and the limit for the total. The helper
  // writes its file into that folder.
  r.watch = {{r.folder.path() / "ir"}, build::compile_max_file_bytes, build::compile_max_total_bytes};
  auto out = r.run({"big-file", shell::path_utf8(r.folder.path() / "ir" / "0.ll")});
  ASSERT_FALSE(out);
  EXPECT_EQ(testing::verdict(out.error()),
            R"(build: the compiler output is unreasonably large (a file of more than 512 MB) {"phase":"compile_arm64"})");
}

TEST(RunInJobWindows, StartFailures) {
  JobRun r;
  const fs::path missing = r.folder.path() / "no-such-program.exe";
  // No line callback and no watched folders are given, since the program is never started.
  RunRequest request{1s, missing, {}, r.folder.path(), {}, &r.stop_token, "toolchain", &r.watch, {}};
  auto out = run_in_job(request);
  ASSERT_FALSE(out);
  const std::string verdict = testing::verdict(out.error());
  // The system's message depends on its language, so only the text around it is compared.
  const std::string start = "toolchain: cannot start " + shell::path_utf8(missing) + ": ";
  EXPECT_TRUE(verdict.starts_with(start)) << verdict;
  EXPECT_TRUE(verdict.ends_with(R"( {"phase":"run"})")) << verdict;
  // The ending with its leading space is 16 characters long, so a greater size means at least one
  // character of the system's message stands between.
  EXPECT_GT(verdict.size(), start.size() + 16) << "the system's own words follow: " << verdict;
}

}  // namespace
}  // namespace velmora::github::process
