#include "desktop/shell/logging.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <csignal>
#include <atomic>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/base/blocking_pool.h"
#include "desktop/base/utf16.h"
#include "desktop/commands/dispatch.h"
#include "desktop/commands/tests/call.h"
#include "desktop/testing/capture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

struct TempFolder {
  fs::path path;
  TempFolder() {
    static std::atomic<int> made{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path = fs::temp_directory_path() / ("velmora-log-" + std::to_string(stamp) + "-" + std::to_string(++made));
    fs::create_directories(path);
  }
  ~TempFolder() {
    logging::set_sink(nullptr);
    fs::remove_all(path);
  }
};

std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(shell::path_utf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

void touch(const fs::path& file) { std::ofstream(file) << "x\n"; }

const auto kDay = sys_days(2026y / December / 20);

// The fake wall clock of these tests.
system_clock::time_point fake_now = time_point_cast<system_clock::duration>(kDay + 12h);
system_clock::time_point fake_clock() { return fake_now; }

struct FakeWallClock {
  explicit FakeWallClock(system_clock::duration since_midnight) {
    fake_now = time_point_cast<system_clock::duration>(kDay) + since_midnight;
    logging::set_wall_clock(fake_clock);
  }
  ~FakeWallClock() { logging::set_wall_clock(nullptr); }
};

TEST(LogFilter, DirectivesDecidePerTargetAndLevel) {
  struct Case {
    const char* variable;
    logging::Level level;
    const char* target;
    bool written;
  };
  const Case table[] = {
      {nullptr, logging::Level::Info, "a", true},
      {nullptr, logging::Level::Debug, "a", false},
      {"debug", logging::Level::Debug, "a", true},
      {"debug", logging::Level::Trace, "a", false},
      {"vorndesk_core::package=debug", logging::Level::Debug, "vorndesk_core::package", true},
      {"vorndesk_core::package=debug", logging::Level::Debug, "vorndesk_core::package::install", true},
      {"vorndesk_core::package=debug", logging::Level::Debug, "vorndesk_core::packages", false},
      {"vorndesk_core::package=debug", logging::Level::Debug, "vorndesk_core", false},
      {"info,vorndesk_core::package=debug", logging::Level::Debug, "velmora_desktop::main", false},
      {"info,vorndesk_core::package=debug", logging::Level::Info, "velmora_desktop::main", true},
      {"bogus", logging::Level::Info, "a", true},
      {"bogus", logging::Level::Debug, "a", false},
      {"a=loud", logging::Level::Info, "a", true},
      {"", logging::Level::Error, "a", false},
      {",,debug,", logging::Level::Debug, "a", true},
      {"warn", logging::Level::Info, "a", false},
      {"off", logging::Level::Error, "a", false},
      {"debug,a=off", logging::Level::Error, "a::b", false},
  };
  for (const auto& c : table) {
    EXPECT_EQ(logging::Filter::from_variable(c.variable).enabled(c.level, c.target), c.written)
        << (c.variable ? c.variable : "(unset)") << " " << c.target;
  }
}

TEST(LogRetention, EightFilesLoseTheTwoOldestAndOtherFilesStay) {
  TempFolder t;
  for (int i = 1; i <= 8; ++i) {
    touch(t.path / ("velmora.2026-12-0" + std::to_string(i) + ".log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  touch(t.path / "notes.txt");
  logging::prune_logs(t.path);
  auto names = names_in(t.path);
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "notes.txt");
  EXPECT_EQ(names[1], "velmora.2026-12-03.log");

  TempFolder six;
  for (int i = 1; i <= 6; ++i) touch(six.path / ("velmora.2026-11-0" + std::to_string(i) + ".log"));
  logging::prune_logs(six.path);
  EXPECT_EQ(names_in(six.path).size(), 6u);
}

TEST(LogFile, FirstLineAppendsAcrossRunsAndRollsOverAtUtcMidnight) {
  TempFolder t;
  fs::path folder = t.path / "a" / "logs";
  // Seven older files: each start and the change of day prune down to six.
  fs::create_directories(folder);
  for (int i = 1; i <= 7; ++i) {
    touch(folder / ("velmora.2026-11-0" + std::to_string(i) + ".log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  FakeWallClock clock(23h + 59min);
  ASSERT_TRUE(logging::init_with_filter(folder, nullptr));
  ASSERT_TRUE(logging::init_with_filter(folder, nullptr));
  auto today = folder / "velmora.2026-12-20.log";
  auto lines = read_lines(today);
  ASSERT_EQ(lines.size(), 2u);
  std::regex first(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora_desktop::logging: Velmora for PC started version="0\.1\.1" os=.+$)");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("os=" + logging::os_text()));

  EXPECT_FALSE(fs::exists(folder / "velmora.2026-11-02.log"));
  EXPECT_EQ(names_in(folder).size(), 6u);
  touch(folder / "velmora.2026-11-08.log");
  fake_now = time_point_cast<system_clock::duration>(kDay + 24h + 1s);
  logging::warn("t", "late");
  EXPECT_EQ(read_lines(today).size(), 2u);
  EXPECT_EQ(read_lines(folder / "velmora.2026-12-21.log"), (std::vector<std::string>{
                                                               "2026-12-21T00:00:01.000000Z  WARN t: late"}));
  EXPECT_FALSE(fs::exists(folder / "velmora.2026-11-03.log"));
  EXPECT_EQ(names_in(folder).size(), 7u);
}

TEST(LogFile, AFolderThatIsAFileIsRefused) {
  TempFolder t;
  touch(t.path / "file");
  auto result = logging::init_with_filter(t.path / "file" / "app" / "logs", nullptr);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("cannot create the log folder " + shell::path_utf8(t.path / "file" / "app" / "logs") + ": "))
      << result.error();
}

TEST(LogFile, EmptyFilterWritesNothing) {
  TempFolder t;
  FakeWallClock clock(1h);
  ASSERT_TRUE(logging::init_with_filter(t.path, ""));
  EXPECT_TRUE(read_lines(t.path / "velmora.2026-12-20.log").empty());
}

TEST(LogPanic, APanicOnAnotherThreadWritesOneLineThenCallsTheOldHook) {
  TempFolder t;
  std::vector<std::string> seen;
  logging::set_panic_hook([&](const logging::PanicInfo& info) { seen.push_back(info.text); });
  FakeWallClock clock(2h);
  ASSERT_TRUE(logging::init_with_filter(t.path, nullptr));
  auto where = std::source_location::current();
  std::thread([&] { logging::report_panic({"boom", where}); }).join();
  // The line break of the description is escaped nowhere: the message holds it.
  std::ifstream in(t.path / "velmora.2026-12-20.log");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::string expected = fmt::format("ERROR velmora_desktop::logging: panic: panicked at {}:{}:{}:\nboom at=\"{}:{}\"\n",
                                     where.file_name(), where.line(), where.column(), where.file_name(), where.line());
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(seen, (std::vector<std::string>{"boom"}));
  logging::set_panic_hook(nullptr);
}

// Sends what this process writes to its standard error stream into a file
// for the life of the object.
struct StderrToFile {
  fs::path file;
  int saved = -1;
  explicit StderrToFile(fs::path f) : file(std::move(f)) {
    std::fflush(stderr);
    saved = dup(2);
#ifdef _WIN32
    int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
  }
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(LogPanic, PanicsAndThrowsOnThePoolAreLoggedThenPrintedThenAnswered) {
  struct Case {
    const char* command;
    const char* message;
    const char* where;  // the file the location names
  };
  const Case table[] = {
      {"test_panic", "boom", "test_commands\\.cpp"},
      // A thrown body has no panic location of its own: the pool's catch site stands in.
      {"test_throw", "bang", "dispatch\\.cpp"},
  };
  TempFolder t;
  logging::set_panic_hook(nullptr);
  FakeWallClock clock(3h);
  ASSERT_TRUE(logging::init_with_filter(t.path / "logs", nullptr));
  testing::CapturingApp app;
  commands::enable_test_commands(true);
  for (const auto& c : table) {
    std::string err;
    {
      StderrToFile redirect(t.path / "stderr");
      EXPECT_EQ(testing::call(app, c.command, {{"message", c.message}}),
                testing::failed(nlohmann::json{{"code", "io"}, {"message", fmt::format("internal error: {}", c.message)}}
                                    .dump()));
    }
    std::string log = read_all(t.path / "logs" / "velmora.2026-12-20.log");
    std::regex line(fmt::format(R"(\n2026-12-20T03:00:00\.000000Z ERROR velmora_desktop::logging: panic: panicked at [^\n]*{0}:\d+:\d+:\n{1} at="[^"]*{0}:\d+"\n)",
                                c.where, c.message));
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    std::regex printed(fmt::format(R"(^thread panicked at [^\n]*{}:\d+:\d+:\n{}\n$)", c.where, c.message));
    std::string printed_text = read_all(t.path / "stderr");
    EXPECT_TRUE(std::regex_match(printed_text, printed)) << printed_text;
  }
  commands::enable_test_commands(false);

  // A job handed to the pool without an answer to give is reported the same
  // way, and its thread serves on.
  {
    StderrToFile redirect(t.path / "stderr");
    std::promise<void> next;
    shell::BlockingPool::shared().submit([] { throw std::runtime_error("raw job"); });
    shell::BlockingPool::shared().submit([&] { next.set_value(); });
    next.get_future().wait();
    // The throwing job may still be reporting on another thread.
    for (int i = 0; i < 2000 && read_all(t.path / "logs" / "velmora.2026-12-20.log").find("raw job") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_NE(read_all(t.path / "logs" / "velmora.2026-12-20.log").find("blocking_pool.cpp:"), std::string::npos);
  EXPECT_THROW(logging::panic("here"), logging::Panicked);
  logging::set_panic_hook(nullptr);
}

TEST(LogPanicDeathTest, AnExceptionNothingCatchesIsLoggedBeforeTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder t;
  // The child runs this test anew with a folder of its own; the variable, set
  // once by the parent (a set one is kept), names the parent's.
#ifdef _WIN32
  if (!std::getenv("VELMORA_TEST_DEATH_LOG")) _putenv_s("VELMORA_TEST_DEATH_LOG", t.path.string().c_str());
  // abort() ends a Windows process with code 3.
  const auto ended = ::testing::ExitedWithCode(3);
#else
  setenv("VELMORA_TEST_DEATH_LOG", t.path.c_str(), 0);
  const auto ended = ::testing::KilledBySignal(SIGABRT);
#endif
  EXPECT_EXIT(
      {
        logging::set_panic_hook(nullptr);
        FakeWallClock clock(4h);
        if (!logging::init_with_filter(std::getenv("VELMORA_TEST_DEATH_LOG"), nullptr)) std::_Exit(4);
        std::thread([] { throw std::runtime_error("late"); }).join();
      },
#ifdef _WIN32
      // GoogleTest's own simple expressions on Windows have no bracket classes.
      ended, "thread panicked at .*:\\s+late");
#else
      ended, "thread panicked at [^\n]*:\n+late");
#endif
#ifdef _WIN32
  _putenv_s("VELMORA_TEST_DEATH_LOG", "");
#else
  unsetenv("VELMORA_TEST_DEATH_LOG");
#endif
  std::string log = read_all(t.path / "velmora.2026-12-20.log");
  EXPECT_NE(log.find(" ERROR velmora_desktop::logging: panic: panicked at "), std::string::npos) << log;
  EXPECT_NE(log.find(":\nlate at=\""), std::string::npos) << log;
}

}  // namespace
}  // namespace velmora
