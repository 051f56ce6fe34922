// The contained child process, with a helper program as the child.
#include "desktop/github/process/run_in_job.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a helper program through run_in_job and checks the lines it sends, the kept output, the
// exit code, the error text and which processes are left. JobRun holds what a request points to,
// so it has to stay alive and in place until its run returns. Tests that look for leftover
// processes hand the helper a pid file, read it with wait_for_pids and then poll each pid with
// gone. A stop comes from the time limit, the stop source or the output watch, and shows up as an
// error instead of a RunOutput.
struct JobRun {
  velmora::testing::TempFolder folder;
  std::stop_source stop;
  build::OutputWatch watch;
  std::vector<std::string> lines;

  // The default environment holds one pair, so the "env" case can list the child's whole
  // environment.
  Result<RunOutput> run(std::vector<std::string> args, std::chrono::nanoseconds limit = 300s,
                        build::Environment environment = {{"ONLY", "this"}}) {
    RunRequest request{limit,           JOB_HELPER, std::move(args), folder.path(), std::move(environment),
                       &stop_token,     "compile_arm64", &watch,
                       [this](std::string_view line) { lines.emplace_back(line); }};
    return run_in_job(request);
  }
  // Declared after stop because members are initialised in that order, and the token is taken from
  // it. The request takes the address of this member.
  std::stop_token stop_token = stop.get_token();
  fs::path pids() const { return folder / "pids"; }
};

bool ended(pid_t pid) {
  // A killed process may linger as a zombie of whoever adopted it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // No text means the /proc entry is gone, so the process has ended and was reaped.
  if (text.empty()) return true;
  // The program name stands in parentheses and may hold a ')' itself, so the last one is searched.
  // In "7 (sh) Z 1" it is at 5, and the state letter is at 5 + 2 = 7.
  std::size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// The group is killed when the call returns; the kernel ends its members
// right after, so allow it a moment.
bool gone(pid_t pid) {
  // 1000 tries with 5 ms between them give the kernel at least five seconds.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Reads the file from its start on each try. A file that does not exist yet gives no pids and
// counts as not ready.
std::vector<pid_t> wait_for_pids(const fs::path& file, std::size_t count) {
  for (;;) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(RunInJob, LinesAndOutput) {
  struct Case {
    // The row "lines" expects line endings to be cut off, while a lone "\r" stays inside its line.
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::optional<int> exit;
  } cases[] = {
      {{"lines"}, {"crlf", "lf", "lone\rcr", "last"}, 0},
      {{"long"}, {std::string(2000, '0') + "\u2026", std::string(1998, '0') + "\u2026"}, 0},
      {{"exit", "0"}, {}, 0},
      {{"exit", "7"}, {}, 7},
      {{"env"}, {"ONLY=this", "PWD=<folder>"}, 0},
  };
  for (const Case& c : cases) {
    JobRun r;
    auto out = r.run(c.args);
    ASSERT_TRUE(out) << out.error().message;
    // The folder's name differs from run to run, so it becomes a placeholder. The canonical form
    // is compared, with links resolved.
    for (auto& line : r.lines)
      if (line == "PWD=" + fs::canonical(r.folder.path()).string()) line = "PWD=<folder>";
    EXPECT_EQ(r.lines, c.lines) << c.args[0];
    std::string kept;
    for (const auto& line : c.lines) kept += line + "\n";
    // The "env" row is left out because its kept output still has the real folder where c.lines
    // has the placeholder.
    if (c.args[0] != "env") {
      EXPECT_EQ(out->output, kept) << c.args[0];
    }
    EXPECT_EQ(out->exit_code, c.exit) << c.args[0];
  }
}

TEST(RunInJob, InvalidUtf8EndsOnlyThatStream) {
  JobRun r;
  auto out = r.run({"bad-stderr"});
  ASSERT_TRUE(out) << out.error().message;
  // Lines of two streams arrive in no fixed order between them, so they are sorted before
  // comparing.
  std::sort(r.lines.begin(), r.lines.end());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"e1", "o1", "o2"}));
}

TEST(RunInJob, StoppedRunsLeaveNoProcess) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    // The limit of 1s reads as "0 minutes" in the error, since the text counts whole minutes.
    std::chrono::nanoseconds limit;
    bool cancel;
    std::string want;
  } cases[] = {
      {"time limit", {"tree"}, 1s, false,
       R"(build: the compiler took longer than 0 minutes and was stopped {"phase":"compile_arm64"})"},
      {"cancel", {"tree"}, 300s, true, R"(io: cancelled {"cancelled":true})"},
  };
  for (const Case& c : cases) {
    JobRun r;
    std::vector<std::string> args = c.args;
    args.push_back(r.pids().string());
    // The run blocks until the child is done, so it gets its own thread while this one reads pids
    // and cancels.
    auto running = std::async(std::launch::async, [&] { return r.run(args, c.limit); });
    // Both pids must be known before the cancel, or the stop could come before there is a tree to
    // kill.
    std::vector<pid_t> pids = wait_for_pids(r.pids(), 2);
    if (c.cancel) r.stop.request_stop();
    auto out = running.get();
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(testing::verdict(out.error()), c.want) << c.what;
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << c.what << " left " << pid;
  }
}

TEST(RunInJob, GrandchildLeftAfterANormalExitIsKilled) {
  JobRun r;
  auto out = r.run({"grandchild", r.pids().string()});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, 0);
  for (pid_t pid : wait_for_pids(r.pids(), 1)) EXPECT_TRUE(gone(pid)) << pid;
}

TEST(RunInJob, OutputLimitStopsTheRun) {
  JobRun r;
  fs::create_directory(r.folder / "ir");
  // The watch takes the folders to measure, then the limit for one file and the limit for the
  // total. The expected message names the limit for one file.
  r.watch = {{r.folder / "ir"}, build::compile_max_file_bytes, build::compile_max_total_bytes};
  auto out = r.run({"big-file", (r.folder / "ir" / "0.ll").string()});
  ASSERT_FALSE(out);
  EXPECT_EQ(testing::verdict(out.error()),
            R"(build: the compiler output is unreasonably large (a file of more than 512 MB) {"phase":"compile_arm64"})");
}

TEST(RunInJob, StartFailures) {
  JobRun r;
  // The error is expected to carry the phase "run", not the "toolchain" that this request gives as
  // its own.
  RunRequest request{1s, r.folder / "no-such-program", {}, r.folder.path(), {}, &r.stop_token, "toolchain", &r.watch, {}};
  auto out = run_in_job(request);
  ASSERT_FALSE(out);
  EXPECT_EQ(testing::verdict(out.error()),
            "toolchain: cannot start " + (r.folder / "no-such-program").string() +
                R"(: No such file or directory {"phase":"run"})");
}

// Minutes are rounded down: 90s gives 1 and 59s gives 0.
TEST(RunInJob, TimeLimitWording) {
  struct Case {
    std::chrono::seconds limit;
    std::string want;
  } cases[] = {{300s, "5"}, {60s, "1"}, {90s, "1"}, {59s, "0"}};
  for (const Case& c : cases)
    EXPECT_EQ(time_limit_text(c.limit), "the compiler took longer than " + c.want + " minutes and was stopped");
}

}  // namespace
}  // namespace velmora::github::process
