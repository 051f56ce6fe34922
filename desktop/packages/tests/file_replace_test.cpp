// Whole-file replacement and the retried rename: real files for the names and
// the disk-full case (a small tmpfs in a private mount namespace), a rename
// seam on a simulated clock for the retries.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Restores the thread's rename and pause when a test ends.
struct SeamReset {
  // An empty function puts the real call back, for the random source too. Doing this in a
  // destructor covers a failed ASSERT_ that returns early; otherwise a lambda holding references
  // to dead locals would stay installed for the next test on this thread.
  ~SeamReset() {
    testing::set_thread_rename({});
    testing::set_thread_retry_sleep({});
    testing::set_thread_random_source({});
  }
};

TEST(AtomicTempPath, ReplacesTheExtensionOrAppendsOne) {
  struct Case {
    const char* path;
    const char* temp;
  };
  // Only the last extension goes: "catalog.v1.json" keeps ".v1". A name that is nothing but a
  // leading dot and text has no extension for std::filesystem, so ".hidden" gets the suffix
  // appended.
  for (const auto& c : std::vector<Case>{{"/a/settings.json", "/a/settings.tmp-0123456789ab"},
                                         {"/a/catalog.v1.json", "/a/catalog.v1.tmp-0123456789ab"},
                                         {"/a/state", "/a/state.tmp-0123456789ab"},
                                         {"/a/.hidden", "/a/.hidden.tmp-0123456789ab"}}) {
    EXPECT_EQ(files::atomic_temp_path(c.path, "0123456789ab"), fs::path(c.temp)) << c.path;
  }
}

TEST(WriteFileAtomic, GoesThroughASiblingThatIsGoneAfterwards) {
  SeamReset reset;
  TempFolder dir;
  write_file(dir / "settings.json", "old");
  std::vector<std::string> moved_from;
  // The seam stands at the one moment when both files exist, checks them and then does the real
  // rename, so the checks after the call see a finished replacement.
  testing::set_thread_rename([&](const fs::path& from, const fs::path& to) {
    moved_from.push_back(from.filename().string());
    EXPECT_EQ(read_file(from), "{\"new\": true}");
    EXPECT_EQ(read_file(to), "old");  // a reader still sees the old content
    std::error_code error;
    fs::rename(from, to, error);
    return error;
  });
  ASSERT_TRUE(files::write_file_atomic(dir / "settings.json", "{\"new\": true}"));
  ASSERT_EQ(moved_from.size(), 1u);
  // The twelve hex digits are the random part of the name; the sibling lies in the same folder, so
  // the rename stays on one file system.
  EXPECT_TRUE(std::regex_match(moved_from[0], std::regex("settings\\.tmp-[0-9a-f]{12}"))) << moved_from[0];
  EXPECT_EQ(read_file(dir / "settings.json"), "{\"new\": true}");
  EXPECT_EQ(files::list_dir(dir.path()), std::vector<std::string>{"settings.json"});

  // A new file, and an empty content, are written too.
  testing::set_thread_rename({});
  ASSERT_TRUE(files::write_file_atomic(dir / "fresh", ""));
  EXPECT_TRUE(fs::is_regular_file(dir / "fresh"));
  EXPECT_EQ(fs::file_size(dir / "fresh"), 0u);
}

// Every rename is refused here, so the call has to give up, report the refusal and clean up after
// itself.
TEST(WriteFileAtomic, AFailedMoveKeepsTheOldFileAndRemovesTheSibling) {
  SeamReset reset;
  TempFolder dir;
  write_file(dir / "state.json", "old");
  // permission_denied is a refusal that gets retried; an empty pause keeps the test from waiting
  // through the real ones.
  testing::set_thread_retry_sleep([](milliseconds) {});
  testing::set_thread_rename(
      [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::permission_denied); });
  const auto got = files::write_file_atomic(dir / "state.json", "new");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::errc::permission_denied);
  EXPECT_EQ(read_file(dir / "state.json"), "old");
  EXPECT_EQ(files::list_dir(dir.path()), std::vector<std::string>{"state.json"});

  // A missing folder fails on creating the sibling.
  EXPECT_EQ(files::write_file_atomic(dir / "no" / "such.json", "x").error(), std::errc::no_such_file_or_directory);
}

TEST(RenameWithRetry, ReplacesAnExistingTarget) {
  TempFolder dir;
  write_file(dir / "from", "new");
  write_file(dir / "to", "old");
  ASSERT_TRUE(files::rename_with_retry(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));
}

// A target held by another program for `held`, on a simulated clock that the
// pause between attempts advances.
TEST(RenameWithRetry, RetriesOnlyRefusalsForAboutThreeSeconds) {
  // No real time passes and no file is touched: the pause moves the clock on, and the rename seam
  // reads that clock to decide whether the target is still held.
  SeamReset reset;
  struct Case {
    milliseconds held;
    std::errc refusal;
    bool ok;
    int attempts;
    int pauses;
  };
  using enum std::errc;
  // Attempts come at 0, 100, 200 ms and so on. Held for 1000 ms, the ten attempts from 0 to 900
  // fail and the eleventh succeeds after ten pauses. The last attempt is at 3000 ms: a hold of
  // 3000 has just ended, one of 3001 has not, and no pause follows that final failure. A missing
  // file or another device is no passing refusal, so one attempt settles it.
  for (const auto& c : std::vector<Case>{{milliseconds(0), permission_denied, true, 1, 0},
                                         {milliseconds(1000), permission_denied, true, 11, 10},
                                         {milliseconds(1000), operation_not_permitted, true, 11, 10},
                                         {milliseconds(1000), device_or_resource_busy, true, 11, 10},
                                         {milliseconds(3000), permission_denied, true, 31, 30},
                                         {milliseconds(3001), permission_denied, false, 31, 30},
                                         {milliseconds(5000), permission_denied, false, 31, 30},
                                         {milliseconds(5000), no_such_file_or_directory, false, 1, 0},
                                         {milliseconds(5000), cross_device_link, false, 1, 0}}) {
    // Clock and counters start anew in each row, and both seams are installed again below because
    // they hold references to these locals.
    milliseconds now{0};
    int attempts = 0, pauses = 0;
    testing::set_thread_retry_sleep([&](milliseconds pause) {
      EXPECT_EQ(pause, milliseconds(100));
      ++pauses;
      now += pause;
    });
    testing::set_thread_rename([&](const fs::path&, const fs::path&) {
      ++attempts;
      // The comparison is strict, so a target held for 1000 ms is free at exactly 1000.
      return now < c.held ? std::make_error_code(c.refusal) : std::error_code();
    });
    const auto got = files::rename_with_retry("from", "to");
    const std::string row = std::to_string(c.held.count()) + " " + std::make_error_code(c.refusal).message();
    EXPECT_EQ(got.has_value(), c.ok) << row;
    if (!got) {
      EXPECT_EQ(got.error(), c.refusal) << row;
    }
    EXPECT_EQ(attempts, c.attempts) << row;
    EXPECT_EQ(pauses, c.pauses) << row;
  }
}

// This goes through the real rename, which shows that the system's own error for a missing source
// is sorted among those not retried.
TEST(RenameWithRetry, AMissingSourceReturnsAtOnceWithoutPausing) {
  SeamReset reset;
  TempFolder dir;
  int pauses = 0;
  testing::set_thread_retry_sleep([&](milliseconds) { ++pauses; });
  EXPECT_EQ(files::rename_with_retry(dir / "missing", dir / "to").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(pauses, 0);
}

// A private mount namespace is Linuxs alone.
#ifndef _WIN32
// Runs in a child: a private mount namespace with a 64 KiB tmpfs on the
// folder. Exit codes: 0 passed, 77 no namespace or mount here, others name the
// failed check.
int disk_full_child(const fs::path& folder) {
  // The namespace belongs to the child alone, so the mount below does not show in the parent or
  // the rest of the system.
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  // A new namespace can still share mount events with the old one. Making the whole tree private
  // first stops the tmpfs from spreading back.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
  write_file(folder / "settings.json", "old content");
  if (read_file(folder / "settings.json") != "old content") return 77;
  // 1 MiB is sixteen times the size of the tmpfs, so writing the sibling runs out of space before
  // any rename could replace the old file.
  const auto got = files::write_file_atomic(folder / "settings.json", std::string(1 << 20, 'x'));
  if (got) return 1;
  if (got.error() != std::error_code(ENOSPC, std::system_category())) return 2;
  if (read_file(folder / "settings.json") != "old content") return 3;
  if (files::list_dir(folder) != std::vector<std::string>{"settings.json"}) return 4;
  return 0;
}

TEST(WriteFileAtomic, DiskFullKeepsTheOldContentAndNoSibling) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root (unshare -m and mount)";
  TempFolder dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves without running destructors or exit handlers, so the child neither deletes the
  // parent's temporary folder nor reports test results a second time.
  if (child == 0) ::_exit(disk_full_child(dir.path()));
  int status = 0;
  // The private namespace and its tmpfs end with the child, so once it is reaped the parent
  // removes an ordinary folder.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
}

#endif

}  // namespace
}  // namespace velmora
