// The daily question and the release step against a loopback stand-in for
// the maker's version page and release folder, with a date seam.
#include "desktop/commands/update.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/catalog/build_platform.h"
#include "desktop/catalog/update_check.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"
#include "desktop/tests/support/https_stand_in.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using ::velmora::testing::StandInAnswer;

// A version is three numbers with dots between them and nothing before or after. 123456 would fit
// the 32-bit part but is refused, so the accepted range is narrower than the type.
TEST(UpdateVersions, ParseAndCompare) {
  EXPECT_EQ(update::parse_version("1.10.0"), (std::array<std::uint32_t, 3>{1, 10, 0}));
  for (const char* no : {"0.1", "v0.2.0", "123456.0.0", "1..2", "1.2.3.", "1.2.3.4", "", "1.2.-3", " 1.2.3"}) {
    EXPECT_EQ(update::parse_version(no), std::nullopt) << no;
  }
  // The comparison is with the running version, 0.1.1 here, and goes by number: the 10 in 0.10.0
  // is greater than 1. The running version itself is not newer.
  EXPECT_EQ(update::newer_version("0.10.0"), "0.10.0");
  EXPECT_EQ(update::newer_version("0.1.2"), "0.1.2");
  for (const char* no : {"0.1.1", "0.1.01", "0.0.9", "123456.0.0"}) EXPECT_EQ(update::newer_version(no), std::nullopt) << no;
}

// Text that is cut off, is not an object or has a day of the wrong type gives an empty memory and
// no error, while unknown keys are ignored. A damaged file therefore cannot block the daily
// question.
TEST(UpdateMemory, ReadAndWrite) {
  const struct {
    std::string text;
    update::Memory memory;
  } cases[] = {
      {R"({"day":"2026-03-31","latest":"0.1.2","counted":"2026-03-31"})", {"2026-03-31", "0.1.2", "2026-03-31"}},
      {R"({"day":"","latest":null,"counted":"2026-03-31","other":1})", {"", std::nullopt, "2026-03-31"}},
      {R"({"counted":"x"})", {"", std::nullopt, "x"}},
      {R"({"day":3})", {}},
      {R"([1])", {}},
      {R"({"day":"2026)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(update::read_memory(c.text), c.memory) << c.text;
  // A missing version is written as null rather than left out, and the keys keep this order; the
  // tests below compare the file as text.
  EXPECT_EQ(update::memory_text({"2026-03-31", std::nullopt, "2026-03-31"}),
            R"({"day":"2026-03-31","latest":null,"counted":"2026-03-31"})");
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.failure();
    auto state = std::make_shared<AppState>(folder_ / "logs", folder_ / "data");
    state->catalog = catalog::client::make_catalog_context(folder_ / "data");
    state->catalog->test_network = {server_.connect_to(), server_.ca_file()};
    app_.manage(state);
    state_ = state;
    ::velmora::testing::set_build_platform("windows-x86_64");
  }
  void TearDown() override {
    ::velmora::testing::set_build_platform("");
    update::testing::set_today(std::nullopt);
  }
  // The day's call: the version page's query (empty: not asked) and the answer.
  std::string ask(const std::string& day) {
    // Setting the day and clearing the request log come before the call, so the query returned
    // belongs to this call alone.
    update::testing::set_today(day);
    server_.clear_log();
    const auto answer = ::velmora::testing::call(app_, "update_check");
    // The command answers null here whether or not the question succeeded: a failed question is
    // only logged, and no newer release is on offer.
    EXPECT_EQ(answer, ::velmora::testing::ok("null"));
    std::string query;
    for (const auto& r : server_.requests()) {
      if (r.path == "/velmora/version.php") {
        // The target is path plus query, so cutting off the path leaves the text from the question
        // mark on.
        query = r.target.substr(r.path.size());
        EXPECT_EQ(r.header("user-agent"), "VelmoraDesktop");
      }
    }
    return query;
  }
  // A missing file reads as an empty string, the same as an empty one; a test that cares about the
  // difference has to ask for the file itself.
  std::string memory() const {
    std::ifstream in(folder_ / "config" / "update-check.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool logged(const std::string& part) const {
    for (const auto& line : log_.lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  ::velmora::testing::TempFolder folder_;
  ::velmora::testing::HttpsStandIn server_{{"olvoplugins.com"}};
  ::velmora::testing::LogCapture log_;
  ::velmora::testing::CapturingApp app_{shell::Folders{folder_ / "data", folder_ / "config", folder_ / "logs"}};
  std::shared_ptr<AppState> state_;
};

TEST_F(UpdateCheck, DailyMarks) {
  server_.answer("/velmora/version.php", StandInAnswer::bytes(R"({"latest":"0.1.2","news":1})"));
  // No memory file yet, hence "ever". The second call on the same day finds its day in the file
  // and sends nothing. On 2026-04-01 the month differs from the counted 2026-03, hence "month"; on
  // 2026-04-02 it is the same, hence "day".
  EXPECT_EQ(ask("2026-03-31"), "?platform=windows-x86_64&current=0.1.1&first=ever");
  EXPECT_EQ(memory(), R"({"day":"2026-03-31","latest":"0.1.2","counted":"2026-03-31"})");
  EXPECT_EQ(ask("2026-03-31"), "");
  EXPECT_EQ(ask("2026-04-01"), "?platform=windows-x86_64&current=0.1.1&first=month");
  EXPECT_EQ(ask("2026-04-02"), "?platform=windows-x86_64&current=0.1.1&first=day");
  // The release list is read on every call; without one nothing is offered.
  EXPECT_TRUE(logged("no answer about new releases"));
  ::velmora::testing::set_build_platform("linux-x86_64");
  EXPECT_EQ(ask("2026-04-03"), "?platform=linux-x86_64&current=0.1.1&first=day");
}

// mark_kept tells whether the server may have counted the question. A reply with an unusable body
// leaves the new counted day in the file, while an unexpected status brings the file back to what
// it was.
TEST_F(UpdateCheck, FailedAnswers) {
  const struct {
    const char* what;
    StandInAnswer answer;
    const char* message;
    bool mark_kept;
  } cases[] = {
      {"short version", StandInAnswer::bytes(R"({"latest":"0.1"})"), "update check failed: the answer names no version", true},
      {"v prefix", StandInAnswer::bytes(R"({"latest":"v0.2.0"})"), "update check failed: the answer names no version", true},
      {"too long", StandInAnswer::bytes(R"({"latest":"0.1.2"})" + std::string(4097 - 18, ' ')),
       "update check failed: the answer is too long", true},
      {"redirect", StandInAnswer::redirect("https://olvoplugins.com/elsewhere", 301),
       "update check failed: unexpected status", false},
  };
  fs::create_directories(folder_ / "config");
  const std::string before = R"({"day":"2026-03-30","latest":"0.1.1","counted":"2026-03-30"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::velmora::testing::write_file(folder_ / "config" / "update-check.json", before);
    server_.answer("/velmora/version.php", c.answer);
    // Otherwise a message from an earlier row could satisfy the check below; the first three rows
    // share the same beginning.
    log_.sink().clear();
    EXPECT_EQ(ask("2026-03-31"), "?platform=windows-x86_64&current=0.1.1&first=day");
    EXPECT_TRUE(logged("the daily question was not answered error=\"" + std::string(c.message)));
    // With the mark kept, counted moves to the 31st while day stays on the 30th: the question is
    // asked again that day, but without a second mark.
    EXPECT_EQ(memory(), c.mark_kept ? R"({"day":"2026-03-30","latest":"0.1.1","counted":"2026-03-31"})" : before);
  }
  // 4096 bytes are read.
  server_.answer("/velmora/version.php", StandInAnswer::bytes(R"({"latest":"0.1.2"})" + std::string(4096 - 18, ' ')));
  // The JSON is 18 characters long, so the padding makes 4096 bytes here and 4097 in the row that
  // is refused.
  ask("2026-04-01");
  EXPECT_EQ(memory(), R"({"day":"2026-04-01","latest":"0.1.2","counted":"2026-04-01"})");
}

TEST_F(UpdateCheck, NoConnectionTakesTheFirstMarkBack) {
  // Nothing listens on this port, so the question cannot have reached a server.
  state_->catalog->test_network.connect_to = "::127.0.0.1:" + std::to_string(::velmora::testing::HttpsStandIn::closed_port());
  EXPECT_EQ(ask("2026-03-31"), "");
  EXPECT_TRUE(logged("update check failed: no connection"));
  // There was no memory before, so taking the mark back means removing the file. If an empty
  // memory stayed behind, the next call would send "month" in place of "ever". The lock file may
  // stay, as its existence means nothing.
  EXPECT_FALSE(fs::exists(folder_ / "config" / "update-check.json"));
  EXPECT_TRUE(fs::exists(folder_ / "config" / "update-check.lock"));
  state_->catalog->test_network.connect_to = server_.connect_to();
  server_.answer("/velmora/version.php", StandInAnswer::bytes(R"({"latest":"0.1.2"})"));
  EXPECT_EQ(ask("2026-03-31"), "?platform=windows-x86_64&current=0.1.1&first=ever");
}

// The whole-file lock another process would hold, through a second open
// file of our own: both systems' locks belong to the open file.
class HeldLock {
 public:
  // On Windows the share flags let the code under test open the same file, so that it waits at the
  // lock and does not fail at the open.
  explicit HeldLock(const fs::path& path) {
#ifdef _WIN32
    handle_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    held_ = handle_ != INVALID_HANDLE_VALUE &&
            ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
#else
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
#endif
  }
  ~HeldLock() {
    release();
#ifdef _WIN32
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  bool held() const { return held_; }
  // held_ is cleared first, so the destructor's call after an explicit release does nothing. On
  // Windows the unlocked range has to be the very range that was locked.
  bool release() {
    if (!held_) return false;
    held_ = false;
#ifdef _WIN32
    OVERLAPPED whole{};
    return ::UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &whole);
#else
    return ::flock(fd_, LOCK_UN) == 0;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int fd_ = -1;
#endif
  bool held_ = false;
};

TEST_F(UpdateCheck, ASecondProcessWaitsForTheLockThenAsksNothing) {
  server_.answer("/velmora/version.php", StandInAnswer::bytes(R"({"latest":"0.1.2"})"));
  fs::create_directories(folder_ / "config");
  // Another process holds the lock.
  HeldLock other(folder_ / "config" / "update-check.lock");
  ASSERT_TRUE(other.held());
  update::testing::set_today("2026-03-31");
  server_.clear_log();
  // Atomic because this thread reads it while the call still runs. The answer itself is a plain
  // value and is read only after join.
  std::atomic<bool> done{false};
  ::velmora::testing::CallAnswer answer;
  std::thread call([&] {
    answer = ::velmora::testing::call(app_, "update_check");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that can still be joined,
  // which ends the whole program.
  EXPECT_FALSE(done.load()) << "the call did not wait for the lock";
  // Meanwhile the other process asked today and kept the answer.
  std::ofstream(folder_ / "config" / "update-check.json")
      << R"({"day":"2026-03-31","latest":"0.1.2","counted":"2026-03-31"})";
  // The file has to be complete before the lock goes, since the waiting call reads it as soon as
  // it gets the lock. The temporary stream above is closed at the end of its statement.
  EXPECT_TRUE(other.release());
  call.join();
  EXPECT_EQ(answer, ::velmora::testing::ok("null"));
  // Only the version page matters here: the call may still ask for other things after it has found
  // today's answer.
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/velmora/version.php") << "asked again";
  EXPECT_EQ(memory(), R"({"day":"2026-03-31","latest":"0.1.2","counted":"2026-03-31"})");
}

}  // namespace
}  // namespace velmora::commands
