// The compiler archive's install: zip and xz kinds, their limits, and
// putting the new version folder in place.
#include "desktop/github/toolchain/install.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::github::toolchain {
namespace {

namespace fs = std::filesystem;

// Runs the archive maker; its standard output.
std::string make_archive(const fs::path& out, const std::string& kind, const std::string& count = "") {
  // MAKE_ZIG_ARCHIVE is a string literal joined in by the compiler. The quotes hold a path with
  // spaces together, and an empty count adds no argument.
  std::string command = "python3 " MAKE_ZIG_ARCHIVE " '" + out.string() + "' " + kind + " " + count;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string said;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  // Zero means the maker exited normally and without an error, so a broken archive is noticed here
  // and not in the install.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return said;
}

// One install in a folder of its own. The staging folder lies beside the archive, under zig, and
// the members are declared in the order in which they build on each other.
struct Install {
  velmora::testing::TempFolder folder;
  fs::path zig = folder / "zig";
  fs::path staging = zig / ".staging-000000000001";
  fs::path version = version_dir(folder.path());
  std::stop_source stop;
  // Only the zig folder exists at first, so a staging or version folder found later came from the
  // install or from the test itself.
  Install() { fs::create_directories(zig); }
  // The budget limits the unpacked tar. The default is the real limit, and a test may pass a
  // smaller one.
  Result<void> run(const fs::path& archive, std::string_view name, std::uint64_t budget = tar_budget_bytes) {
    return install(archive, staging, version, name, stop.get_token(), budget);
  }
};

TEST(ToolchainInstall, ZipEntriesAndRefusals) {
  {
    Install t;
    // The file ends in ".zip" and the name passed to the install ends in ".ZIP", so the kind is
    // found whatever the case of the letters.
    fs::path archive = t.zig / "zig.zip";
    make_archive(archive, "zip-kinds");
    // Must exist before the run, or the line it looks for would be missed.
    velmora::testing::LogCapture log;
    ASSERT_TRUE(t.run(archive, "zig-x86_64-windows-0.17.1.ZIP"));
    // The link (mode 0o120777) and the special file are skipped, not written.
    std::vector<std::string> unpacked;
    for (const auto& line : log.lines())
      if (line.find("Zig unpacked") != std::string::npos) unpacked.push_back(line);
    ASSERT_EQ(unpacked.size(), 1u);
    // The two files are the ones the version folder is expected to hold below. The two skipped
    // entries are the link and the special file.
    EXPECT_NE(unpacked[0].find("files=2 bytes=4022 skipped=2"), std::string::npos) << unpacked[0];
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(*files::walk_files(t.version), (std::vector<std::string>{"lib/std.txt", "zig"}));
    EXPECT_FALSE(fs::exists(t.staging));
  }
  struct Case {
    // 60001 entries are one more than allowed. The second row gives zip data a ".tar.xz" name,
    // which shows that the name, not the content, decides how an archive is read.
    std::string kind, count, name, want;
  } cases[] = {
      {"zip-many", "60001", "zig.zip", R"(bad_package: the archive has more than 60000 entries -)"},
      {"zip-kinds", "", "zig-x86_64-linux-0.17.1.tar.xz",
       R"(toolchain: the Zig archive is damaged: not xz data {"phase":"unpack"})"},
  };
  for (const Case& c : cases) {
    Install t;
    fs::path archive = t.zig / "archive";
    make_archive(archive, c.kind, c.count);
    auto done = t.run(archive, c.name);
    ASSERT_FALSE(done) << c.kind;
    EXPECT_EQ(testing::verdict(done.error()), c.want);
    EXPECT_FALSE(fs::exists(t.staging)) << "nothing is written";
    EXPECT_FALSE(fs::exists(archive)) << "the archive is deleted whatever happened";
    // The xz kind unpacks to a tar file first. Its name is the archive's with the last extension
    // replaced, and it must not stay behind after a failure.
    EXPECT_FALSE(fs::exists(t.zig / "archive.tmp-tar"));
  }
}

TEST(ToolchainInstall, XzBudgetAndCancel) {
  velmora::testing::TempFolder fixtures;
  fs::path made = fixtures / "zig.tar.xz";
  // The maker prints the size of the tar inside, which the cases use as the exact edge of the
  // budget.
  std::uint64_t tar_size = std::stoull(make_archive(made, "tar-xz"));
  struct Case {
    // A budget equal to the tar's size is enough, and one byte less is refused.
    std::uint64_t budget;
    bool cancel;
    std::string want;  // empty: installs
  } cases[] = {
      {tar_size, false, ""},
      {tar_size - 1, false,
       R"(toolchain: the Zig archive is damaged: the archive unpacks to more than allowed {"phase":"unpack"})"},
      {tar_size, true, R"(io: cancelled {"cancelled":true})"},
  };
  for (const Case& c : cases) {
    Install t;
    fs::path archive = t.zig / "zig-x86_64-linux-0.17.1.tar.xz";
    // Copied for each case, because the install deletes its archive and the fixture is used again.
    fs::copy_file(made, archive);
    // Requested before the run, so the install must notice a stop that was already there and put
    // no version folder in place.
    if (c.cancel) t.stop.request_stop();
    auto done = t.run(archive, archive.filename().string(), c.budget);
    // Only ".xz" is replaced, which gives ".tar.tmp-tar". The file must be gone after success,
    // refusal and cancel alike.
    EXPECT_FALSE(fs::exists(t.zig / "zig-x86_64-linux-0.17.1.tar.tmp-tar")) << c.budget;
    if (c.want.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(*files::walk_files(t.version), (std::vector<std::string>{"lib/std.txt", "zig"}));
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(testing::verdict(done.error()), c.want);
    EXPECT_FALSE(fs::exists(t.version));
  }
}

TEST(ToolchainInstall, ReplacingTheVersionFolder) {
  velmora::testing::TempFolder fixtures;
  fs::path made = fixtures / "zig.tar.xz";
  make_archive(made, "tar-xz");
  // An old version folder is replaced completely.
  {
    Install t;
    // This file is not in the archive, so it would still be listed below if the new version were
    // merged into the old folder.
    velmora::testing::write_file(t.version / "old" / "file", "old");
    fs::copy_file(made, t.zig / "a.tar.xz");
    ASSERT_TRUE(t.run(t.zig / "a.tar.xz", "a.tar.xz"));
    EXPECT_EQ(*files::walk_files(t.version), (std::vector<std::string>{"lib/std.txt", "zig"}));
  }
  // A link in its place is removed as a link: what it points at stays.
  {
    Install t;
    velmora::testing::write_file(fixtures / "elsewhere" / "keep", "keep");
    // The version path is now a link to a folder outside. Deleting through it would remove "keep".
    fs::create_directory_symlink(fixtures / "elsewhere", t.version);
    fs::copy_file(made, t.zig / "a.tar.xz");
    ASSERT_TRUE(t.run(t.zig / "a.tar.xz", "a.tar.xz"));
    EXPECT_FALSE(fs::is_symlink(t.version));
    EXPECT_EQ(*files::walk_files(fixtures / "elsewhere"), std::vector<std::string>{"keep"});
  }
  // A file that cannot be deleted stops the install and keeps the staging folder.
  {
    Install t;
    fs::path locked = t.version / "lib" / "locked";
    velmora::testing::write_file(locked, "x");
    velmora::testing::write_file(t.version / "a-other", "x");
    // The immutable mark stops even root from deleting the file. Setting it needs rights and a
    // file system that supports it, so the test is skipped where it fails.
    if (std::system(("chattr +i '" + locked.string() + "' 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "chattr +i is refused on this file system: no undeletable file";
    fs::copy_file(made, t.zig / "a.tar.xz");
    auto done = t.run(t.zig / "a.tar.xz", "a.tar.xz");
    // Taken off before the first assertion: a failed ASSERT leaves the test at once, and the
    // temporary folder could then not be removed.
    std::system(("chattr -i '" + locked.string() + "'").c_str());
    ASSERT_FALSE(done);
    EXPECT_EQ(testing::verdict(done.error()),
              "io: cannot replace " + t.version.string() + ": Operation not permitted -");
    EXPECT_TRUE(fs::exists(locked));
    // The unpacked compiler is still in staging, so the failure came when replacing the old folder
    // and not while unpacking.
    EXPECT_TRUE(fs::exists(t.staging / "zig"));
  }
}

// Free space equal to the need is enough. The message counts in units of 1048576 bytes, so
// 104857600 reads as 100 MB, while the parameters keep the exact bytes.
TEST(ToolchainInstall, DiskFree) {
  EXPECT_TRUE(check_disk_free("/t", 100, 100));
  auto refused = check_disk_free("/t", 104857600, 1048576);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::verdict(refused.error()),
            R"(no_space: not enough space on /t: needs 100 MB, 1 MB free {"drive":"/t","free":1048576,"needed":104857600,"where":"computer"})");
}

}  // namespace
}  // namespace velmora::github::toolchain
