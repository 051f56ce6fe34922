// The download cache against the loopback HTTPS stand-in and real files:
// reuse, replacement, leftovers, refusals before any request, cancellation;
// on a loop-mounted ext4 drive, local-catalog files where they lie and
// emptying the cache.
#include "desktop/catalog/download_cache.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "desktop/base/utf16.h"
#include "desktop/catalog/tests/transfer_fixture.h"
#include "desktop/testing/capture.h"
#ifndef _WIN32
#include "device/core/tests/test_again.h"
#endif

namespace velmora::catalog::client::test {
namespace {

namespace fs = std::filesystem;
using velmora::testing::pattern_bytes;
using velmora::testing::read_file;
using velmora::testing::write_file;

bool logged(const velmora::testing::LogCapture& log, std::string_view message) {
  const auto lines = log.lines();
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(message) != std::string::npos; });
}

class DownloadCache : public TransferTest {
 protected:
  static constexpr std::uint64_t size = 3000;
  // Members are initialised in the order they are declared, so bytes has to stand before sha, and
  // other before other_sha; the digests are taken from them.
  const std::string bytes = pattern_bytes(size);
  const std::string sha = sha256_hex(bytes);
  // Another package's good copy, which no download of this one may disturb.
  const std::string other = "other package bytes";
  const std::string other_sha = sha256_hex(other);
};

// Each row prepares the downloads folder, asks for the same package once, and then checks the
// outcome, the number of requests the server saw, the entries left in the folder and whether a
// reuse was logged. The request count is what tells a reused copy (0) from a fresh download (1),
// as both end in "ok".
TEST_F(DownloadCache, Cases) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& downloads, const std::string& sha)> before;
    std::uint64_t record_size = size;
    StandInAnswer answer = StandInAnswer::pattern(size);
    std::string expected = "ok";  // or the start of the error record
    std::size_t requests = 1;
    std::vector<std::string> left;  // the cache's entries afterwards, "S" standing for this package's digest
    bool reused = false;            // logged "package already downloaded" with one (size, size) report
  };
  const auto nothing = [](const fs::path&, const std::string&) {};
  const auto good_copy = [&](const fs::path& d, const std::string& s) { write_file(d / (s + ".zip"), bytes); };
  const auto changed_copy = [&](const fs::path& d, const std::string& s) {
    std::string changed = bytes;
    // Flipping one bit keeps the length at 3000, so nothing but the digest can show that the copy
    // is wrong.
    changed[1234] ^= 1;
    write_file(d / (s + ".zip"), changed);
  };
  const auto other_copy = [&](const fs::path& d, const std::string&) { write_file(d / (other_sha + ".zip"), other); };
  const std::vector<Case> cases = {
      {"first download", nothing, size, StandInAnswer::pattern(size), "ok", 1, {"S.zip"}},
      {"repeat", good_copy, size, StandInAnswer::pattern(size), "ok", 0, {"S.zip"}, true},
      {"no catalog size, any length of the right digest", good_copy, 0, StandInAnswer::pattern(size), "ok", 0,
       {"S.zip"}, true},
      {"changed bytes under the name", changed_copy, size, StandInAnswer::pattern(size), "ok", 1, {"S.zip"}},
      {"a shorter copy", [&](const fs::path& d, const std::string& s) { write_file(d / (s + ".zip"), bytes.substr(9)); },
       size, StandInAnswer::pattern(size), "ok", 1, {"S.zip"}},
#ifndef _WIN32  // wine makes no links to files
      {"a link under the name is not trusted",
       [&](const fs::path& d, const std::string& s) {
         // The link's target holds the right bytes, so the one expected request can come only from
         // the link itself being turned down. The target lies in the parent folder, where it does
         // not show up among the cache's entries.
         write_file(d.parent_path() / "elsewhere.zip", bytes);
         fs::create_symlink(d.parent_path() / "elsewhere.zip", d / (s + ".zip"));
       },
       size, StandInAnswer::pattern(size), "ok", 1, {"S.zip"}},
#endif
      {"leftovers of any package go",
       [&](const fs::path& d, const std::string& s) {
         other_copy(d, s);
         write_file(d / (s + ".zip.part-0123456789ab"), "half");
         write_file(d / (other_sha + ".zip.part-000000000000"), "half");
         write_file(d / "stray.part", "x");
       },
       size, StandInAnswer::pattern(size), "ok", 1, {"O.zip", "S.zip"}},
      {"a failure keeps another package's good copy", other_copy, size, StandInAnswer::pattern(size - 1),
       R"({"code":"checksum","message":"the download from pkg.test has 2999 bytes)", 1, {"O.zip"}},
      {"a folder under the final name",
       [&](const fs::path& d, const std::string& s) { fs::create_directories(d / (s + ".zip") / "inside"); }, size,
       StandInAnswer::pattern(size), R"({"code":"io","message":"cannot keep the download )", 1, {"S.zip", "S.zip.part-"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    c.before(downloads(), sha);
    server().clear_log();
    server().answer("/pkg", c.answer);
    velmora::testing::LogCapture log;
    ProgressLog progress;
    auto ctx = context();
    const PackageFile file{.url = "https://pkg.test/pkg", .sha256 = sha, .size = c.record_size};
    const Result<fs::path> got = download_package(*ctx, file, progress.recorder(), {});
    const std::string seen = outcome(got);
    EXPECT_TRUE(seen.starts_with(c.expected)) << seen;
    EXPECT_EQ(server().requests_for("/pkg"), c.requests);
    if (got) {
      EXPECT_EQ(*got, downloads() / (sha + ".zip"));
      // symlink_status does not follow links, so this fails if the result is still the link the
      // row put there, even though reading through it would give the right bytes.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*got)));
      EXPECT_EQ(read_file(*got), bytes);
    }
    std::vector<std::string> left;
    // Digests become S or O, and the varying end of a partial name is cut off: this package's
    // digest followed by ".zip.part-0123456789ab" turns into "S.zip.part-". The order was set by
    // cached() before this, so the expected lists follow that order and not the order of the
    // letters S and O.
    for (std::string name : cached()) {
      if (name.starts_with(sha)) name = "S" + name.substr(sha.size());
      if (name.starts_with(other_sha)) name = "O" + name.substr(other_sha.size());
      if (const std::size_t part = name.find(".part-"); part != std::string::npos) name.resize(part + 6);
      left.push_back(name);
    }
    EXPECT_EQ(left, c.left);
    if (std::ranges::find(c.left, "O.zip") != c.left.end()) {
      EXPECT_EQ(read_file(downloads() / (other_sha + ".zip")), other);
    }
    EXPECT_EQ(logged(log, "package already downloaded"), c.reused);
    if (c.reused) {
      // Both numbers come from the record, so the row without a catalog size expects (0, 0) here,
      // not 3000.
      EXPECT_EQ(progress.reports, std::vector<ProgressLog::Report>{ProgressLog::Report(c.record_size, c.record_size)});
    }
  }
}

// Refusals that need nothing but the record: the size limit, the scheme, and hosts that are
// loopback, private, link-local or localhost names. The connection count at the end is taken once
// for the whole table, so a row that did connect would fail the test there without being named.
TEST_F(DownloadCache, RefusedBeforeAnyRequest) {
  struct Case {
    std::string url;
    std::uint64_t record_size;
    std::string expected;
  };
  const auto points_inside = [](const std::string& url) {
    return R"({"code":"invalid_input","message":")" + url + R"( points into this computer or its network"})";
  };
  // 734003201 is 700 * 1024 * 1024 + 1, the first size over the limit; the other rows give a small
  // size, so it plays no part in them.
  const std::vector<Case> cases = {
      {"https://pkg.test/big.zip", 734003201,
       R"({"code":"bad_package","message":"the package is larger than 700 MB","params":{"reason":"too_large"}})"},
      {"https://127.0.0.1/p.zip", 1000, points_inside("https://127.0.0.1/p.zip")},
      {"https://10.1.2.3/p.zip", 1000, points_inside("https://10.1.2.3/p.zip")},
      {"https://192.168.1.20/p.zip", 1000, points_inside("https://192.168.1.20/p.zip")},
      {"https://169.254.0.9/p.zip", 1000, points_inside("https://169.254.0.9/p.zip")},
      {"https://[fc00::1]/p.zip", 1000, points_inside("https://[fc00::1]/p.zip")},
      {"https://a.localhost/p.zip", 1000, points_inside("https://a.localhost/p.zip")},
      {"http://pkg.test/p.zip", 1000, R"({"code":"invalid_input","message":"http://pkg.test/p.zip is not an https address"})"},
  };
  auto ctx = context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const PackageFile file{.url = c.url, .sha256 = sha, .size = c.record_size};
    EXPECT_EQ(outcome(download_package(*ctx, file, {}, {})), c.expected);
  }
  // Work that was cancelled before it began never starts.
  std::stop_source stopped;
  // The address and the size pass the checks above, so the cancelled record can come only from the
  // token, which has to be looked at before a connection is opened.
  stopped.request_stop();
  const FileCheck file{.url = "https://pkg.test/pkg", .sha256 = sha, .size = size};
  EXPECT_EQ(outcome(download_package(*ctx, file, {}, stopped.get_token())),
            R"({"code":"io","message":"cancelled","params":{"cancelled":true}})");
  EXPECT_EQ(server().connections(), 0u);
  EXPECT_FALSE(fs::exists(downloads() / (sha + ".zip")));
}

// Folder names beyond ASCII (a user folder "Zoë", a drive "Bibliothèque Ω")
// for the cache, the trusted CA's file and a drive's local catalog: each
// reaches the system intact and comes back as the same UTF-8 in messages.
TEST_F(DownloadCache, NamesBeyondAscii) {
  velmora::testing::TempFolder home;
  const fs::path user = home.path() / shell::utf8_path("Zoë");
  const fs::path ca = user / shell::utf8_path("Zertifikat ü") / "ca.pem";
  fs::create_directories(ca.parent_path());
  fs::copy_file(server().ca_file(), ca);
  auto ctx = make_catalog_context(user / "cache");
  ctx->test_network.connect_to = server().connect_to();
  ctx->test_network.ca_file = ca;
  server().answer("/pkg", StandInAnswer::pattern(size));
  const PackageFile file{.url = "https://pkg.test/pkg", .sha256 = sha, .size = size};
  const Result<fs::path> got = download_package(*ctx, file, {}, {});
  ASSERT_EQ(outcome(got), "ok");
  EXPECT_EQ(shell::path_utf8(got->parent_path().parent_path().parent_path().filename()), "Zoë");
  EXPECT_EQ(read_file(*got), bytes);

  const fs::path missing = home.path() / shell::utf8_path("Bibliothèque Ω") / ".velmora" / "local-catalog" / "a.zip";
  // Just the folder is made, not a.zip, so reading fails and the message has to quote the path.
  fs::create_directories(missing.parent_path());
  const FileCheck local{.url = "", .sha256 = sha, .size = size, .local = &missing};
  const std::string seen = outcome(download_package(*ctx, local, {}, {}));
  EXPECT_TRUE(seen.starts_with(R"({"code":"io","message":"cannot read )")) << seen;
  EXPECT_NE(seen.find("Bibliothèque Ω"), std::string::npos) << seen;
}

TEST_F(DownloadCache, CancelledMidTransfer) {
  // The head and a first piece arrive, then the server says nothing more:
  // only the cancellation can end this before the 30 s read time-out.
  StandInAnswer stall = StandInAnswer::pattern(size);
  stall.stall_after = 100;
  server().answer("/stall", stall);
  velmora::testing::LogCapture log;
  std::promise<void> started;
  bool told = false;
  std::mutex mutex;
  const Progress progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    std::lock_guard lock(mutex);
    // Reports start at 0 before data arrives, hence done > 0. A promise can be set just once and a
    // second set_value would throw, so told lets the first such report through and holds back the
    // later ones.
    if (done > 0 && !std::exchange(told, true)) started.set_value();
  };
  auto ctx = context();
  std::stop_source stop;
  const PackageFile file{.url = "https://pkg.test/stall", .sha256 = sha, .size = size};
  // result is declared after all that the lambda captures. A future from std::async waits in its
  // destructor, so if the assertion below returns early, the download still ends before the
  // context, the stop source and the promise are destroyed.
  auto result = std::async(std::launch::async, [&] { return download_package(*ctx, file, progress, stop.get_token()); });
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  stop.request_stop();
  EXPECT_EQ(outcome(result.get()), R"({"code":"io","message":"cancelled","params":{"cancelled":true}})");
  EXPECT_TRUE(logged(log, "download cancelled"));
  EXPECT_EQ(cached(), std::vector<std::string>{});
}


#ifndef _WIN32
// A fresh ext4 image loop-mounted in a private mount namespace: the test
// runs its own program again inside `unshare -m`, where the image's folder
// is a tmpfs, so nothing outlives the namespace.
class OnDrive : public ::testing::Test {
 protected:
  // Runs in both processes. The outer one just finds out whether a loop drive is possible and
  // skips if not; the one started inside the namespace makes the mounts. A machine without root or
  // loop devices therefore reports a skip with its reason, not a failure.
  void SetUp() override {
    using coretest::shell;
    using coretest::shellQuoted;
    if (!coretest::startedAgain()) {
      if (::geteuid() != 0) GTEST_SKIP() << "a loop drive needs root (mounts and loop devices)";
      if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control: no loop devices here";
      if (!coretest::haveCommand("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
      if (!shell("unshare -m true >/dev/null 2>&1")) GTEST_SKIP() << "unshare -m refused: no private mount namespace";
      return;
    }
    // Where mount points are shared, mounts made here would spread back to the parent namespace,
    // so this has to come before the first mount.
    if (!shell("mount --make-rprivate /")) SKIP_INSIDE("mounts could not be made private in the namespace");
    if (!shell("mount -t tmpfs -o size=64m tmpfs " + shellQuoted(images_.path()))) {
      SKIP_INSIDE("tmpfs could not be mounted in the namespace");
    }
    const std::string image = (images_ / "drive.img").string();
    drive_ = images_ / "MPC";
    fs::create_directory(drive_);
    // The file gets its full length first, since mkfs.ext4 takes the size of the file system from
    // it. -F lets it work on a plain file, and the || chain stops at the first step that fails.
    if (!shell("truncate -s 32M " + shellQuoted(image)) || !shell("mkfs.ext4 -q -m 0 -F " + shellQuoted(image)) ||
        !shell("mount -o loop " + shellQuoted(image) + " " + shellQuoted(drive_.string()))) {
      SKIP_INSIDE("the loop drive could not be made or mounted");
    }
  }

  // The drive is mounted inside the tmpfs, so it goes first. drive_ is still empty when SetUp
  // stopped before reaching it, and then there is no drive to unmount. -l detaches a mount even if
  // something still keeps it busy.
  void TearDown() override {
    if (!coretest::startedAgain()) return;
    if (!drive_.empty()) coretest::shell("umount -l " + coretest::shellQuoted(drive_.string()));
    coretest::shell("umount -l " + coretest::shellQuoted(images_.path().string()));
  }

  // Runs the rest of the test inside the namespace; true there.
  bool inside() {
    // A test body has to start with this and return on false. Outside, it starts the same test
    // again in the namespace and gives false, so the rest of the body runs there alone; inside, it
    // gives false if SetUp failed or skipped.
    if (coretest::startedAgain()) return !HasFatalFailure() && !IsSkipped();
    if (!IsSkipped()) coretest::runThisTestAgain("unshare -m", CATALOG_TESTS_EMULATOR, CATALOG_TESTS_PROGRAM);
    return false;
  }

  // The drive's content is in step with the cache's: both sit on the drive.
  std::shared_ptr<CatalogContext> context() { return make_catalog_context(drive_ / "cache"); }
  fs::path downloads() const { return drive_ / "cache" / "downloads"; }
  std::vector<std::string> cached() const {
    std::vector<std::string> names = files::list_dir(downloads());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmora::testing::TempFolder images_;
  fs::path drive_;
  const std::string bytes = pattern_bytes(3000);
  const std::string sha = sha256_hex(bytes);
};

// A record with a local path is checked in place: success gives back the very path that went in,
// no progress is reported and the downloads folder is not even created. Links are refused from the
// state folder downwards, while one above it is accepted.
TEST_F(OnDrive, LocalCatalogFilesAreCheckedWhereTheyLie) {
  if (!inside()) return;
  constexpr std::uint64_t size = 3000;
  // The MPC drive, and the folders beside it that other drives' links lead to.
  const fs::path drives = images_.path();
  const fs::path drive = drive_;
  const fs::path catalog = drive / ".velmora" / "local-catalog";
  write_file(catalog / "pkg.zip", bytes);
  fs::create_directories(drives / "real");

  struct Case {
    std::string name;
    std::function<fs::path()> arrange;  // gives the path the record names
    std::uint64_t record_size = size;
    std::string record_sha;  // empty: the right digest
    std::string expected;    // "ok" or the error record; "{p}" stands for the path, "{l}" for the link
    std::string link;        // the partial path that is a link
  };
  // Puts good bytes under real/ and gives the drive path beside it, where the caller then places a
  // link. Since the file behind the link is right, the link alone can cause the refusal.
  const auto link_drive = [&](const std::string& name, const fs::path& inside_real) {
    const fs::path other = drives / name;
    fs::create_directories(drives / "real" / name / inside_real);
    write_file(drives / "real" / name / inside_real / "pkg.zip", bytes);
    return other;
  };
  const std::string link_refused =
      R"({"code":"refused_drive","message":"{l} is a link: packages are never read through one","params":{"drive":"{l}","reason":"not_a_folder"}})";
  const std::vector<Case> cases = {
      {"a plain file", [&] { return catalog / "pkg.zip"; }, size, "", "ok"},
      {"no size in the record", [&] { return catalog / "pkg.zip"; }, 0, "", "ok"},
      {"a link above the state folder is not looked at",
       [&] {
         fs::create_directory_symlink(drive, drives / "via-link");
         return drives / "via-link" / ".velmora" / "local-catalog" / "pkg.zip";
       },
       size, "", "ok"},
      {"the state folder is a link",
       [&] {
         const fs::path d = link_drive("d1", "state/local-catalog");
         fs::create_directories(d);
         fs::create_directory_symlink(drives / "real" / "d1" / "state", d / ".velmora");
         return d / ".velmora" / "local-catalog" / "pkg.zip";
       },
       size, "", link_refused, "d1/.velmora"},
      {"the local catalog is a link",
       [&] {
         const fs::path d = link_drive("d2", "cat");
         fs::create_directories(d / ".velmora");
         fs::create_directory_symlink(drives / "real" / "d2" / "cat", d / ".velmora" / "local-catalog");
         return d / ".velmora" / "local-catalog" / "pkg.zip";
       },
       size, "", link_refused, "d2/.velmora/local-catalog"},
      {"the file is a link",
       [&] {
         fs::create_symlink(catalog / "pkg.zip", catalog / "link.zip");
         return catalog / "link.zip";
       },
       size, "", link_refused, "MPC/.velmora/local-catalog/link.zip"},
      {"right digest, wrong length", [&] { return catalog / "pkg.zip"; }, size + 1, "",
       R"({"code":"checksum","message":"{p} is not the file the catalog lists"})"},
      {"wrong digest", [&] { return catalog / "pkg.zip"; }, size, std::string(64, 'e'),
       R"({"code":"checksum","message":"checksum mismatch: the package is not the file the catalog lists"})"},
      {"a folder", [&] {
         // The record gives size 0 here, so the refusal comes from its being a folder and not from
         // a length that differs.
         fs::create_directories(catalog / "folder.zip");
         return catalog / "folder.zip";
       },
       0, "", R"({"code":"checksum","message":"{p} is not the file the catalog lists"})"},
      {"missing", [&] { return catalog / "gone.zip"; }, size, "",
       R"({"code":"io","message":"cannot read {p}: No such file or directory"})"},
  };
  auto ctx = context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.arrange();
    ProgressLog progress;
    const PackageFile file{.sha256 = c.record_sha.empty() ? sha : c.record_sha, .local = path, .size = c.record_size};
    const Result<fs::path> got = download_package(*ctx, file, progress.recorder(), {});
    std::string expected = c.expected;
    const auto fill = [&](const std::string& mark, const std::string& value) {
      // Replaces until the mark is gone, as {l} stands twice in the refusal. This ends because the
      // paths put in do not contain the mark.
      for (std::size_t at; (at = expected.find(mark)) != std::string::npos;) expected.replace(at, mark.size(), value);
    };
    fill("{p}", path.string());
    fill("{l}", (drives / c.link).string());
    EXPECT_EQ(outcome(got), expected);
    if (got) { EXPECT_EQ(*got, path); }  // the file itself: no copy is made
    EXPECT_TRUE(progress.reports.empty());
  }
  EXPECT_FALSE(fs::exists(downloads()));
}

#endif  // loop drives are Linux-only

// Of the existing files, just the one directly in the downloads folder may go; the one in a
// subfolder and the one on a drive must survive. The drive case matters because download_package
// gives back a local-catalog file itself, so a caller may pass such a path here.
TEST_F(DownloadCache, DeleteTakesOnlyFilesOfTheCache) {
  velmora::testing::TempFolder drive;
  auto ctx = context();
  const fs::path direct = downloads() / (sha + ".zip");
  const fs::path nested = downloads() / "sub" / "a.zip";
  const fs::path on_drive = drive / ".velmora" / "local-catalog" / "a.zip";
  for (const fs::path& p : {direct, nested, on_drive}) write_file(p, "x");
  delete_download(*ctx, direct);
  delete_download(*ctx, nested);
  delete_download(*ctx, on_drive);
  delete_download(*ctx, "a.zip");
  delete_download(*ctx, downloads() / "never-there.zip");  // fails quietly
  EXPECT_FALSE(fs::exists(direct));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(on_drive));
}

#ifndef _WIN32
// Sets or clears the file's immutable flag, which even root cannot delete
// through; false where the file system has no such flag.
bool set_immutable(const fs::path& path, bool on) {
  // Read-only is enough for the ioctls, and an immutable file could not be opened for writing when
  // the flag is to be cleared.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first and written back with the one bit changed, so the file's other
  // attributes stay.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Clearing is tried on a cache without downloads, on a mixed folder and with a file that cannot be
// removed. The freed count covers the plain files directly in the folder; a subfolder with its
// content and a link stay.
TEST_F(OnDrive, Clearing) {
  if (!inside()) return;
  auto ctx = context();
  {
    velmora::testing::LogCapture log;
    EXPECT_EQ(outcome(clear_downloads(*ctx)), "ok");
    // 99 takes the place of a failure, so an error cannot pass as 0 freed bytes.
    EXPECT_EQ(clear_downloads(*ctx).value_or(99), 0u);
    EXPECT_TRUE(logged(log, "package downloads cleared freed=0"));
  }
  velmora::testing::TempFolder outside;
  write_file(outside / "kept.zip", std::string(500, 'k'));
  // 10 + 20 bytes make the freed=30 below; the 40 bytes inside the subfolder and the 500 behind
  // the link must not be counted.
  write_file(downloads() / "a.zip", std::string(10, 'a'));
  write_file(downloads() / "b.zip.part-000000000000", std::string(20, 'b'));
  write_file(downloads() / "folder" / "inner.zip", std::string(40, 'c'));
  fs::create_symlink(outside / "kept.zip", downloads() / "link.zip");
  {
    velmora::testing::LogCapture log;
    EXPECT_EQ(outcome(clear_downloads(*ctx)), "ok");
    EXPECT_TRUE(logged(log, "package downloads cleared freed=30"));
  }
  EXPECT_EQ(cached(), (std::vector<std::string>{"folder", "link.zip"}));
  EXPECT_EQ(read_file(outside / "kept.zip"), std::string(500, 'k'));

  const fs::path stuck = downloads() / "stuck.zip";
  write_file(stuck, "s");
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "this file system has no immutable flag";
  const Result<std::uint64_t> failed = clear_downloads(*ctx);
  set_immutable(stuck, false);
  EXPECT_EQ(outcome(failed),
            R"({"code":"io","message":"cannot remove )" + stuck.string() + R"(: Operation not permitted"})");
}

#endif  // loop drives are Linux-only

}  // namespace
}  // namespace velmora::catalog::client::test
