/*
 * Checks the file helpers against real files in temporary folders: hashing, size and kind tests,
 * listing, walking, copying, capped text reading and random name parts. Each test builds its own
 * small tree, calls a helper and compares the result or the system error it gives. Hashes are
 * compared with the sha256sum program as well as with known digests, and random inputs come from
 * fixed seeds so that a failure repeats. A recurring theme is how links, missing paths and names
 * that are not UTF-8 are treated, which differs between helpers. One test needs root, because it
 * drops to another user to meet unreadable entries.
 */
#include "desktop/packages/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/as_nobody.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Each byte is the low byte of one draw, so a given seed and size give the same content on each
// run.
std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// sha256sum's digest of the file, the independent oracle.
std::string sha256sum(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // The line starts with the 64 hex digits and the file name follows. A failure gives an empty
  // string, which equals no digest and so fails the comparison.
  return got ? std::string(line, 64) : "";
}

TEST(Sha256File, EmptyFileAndAgreementWithSha256sum) {
  TempFolder dir;
  write_file(dir / "empty", "");
  const auto empty = files::sha256_file(dir / "empty");
  ASSERT_TRUE(empty);
  // This is the well-known SHA-256 of no input at all.
  EXPECT_EQ(hex_string(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::mt19937_64 rng(20240611);
  // SHA-256 pads with at least nine bytes to a multiple of 64: 55 bytes still fit one block, 56
  // spill into a second. The other sizes sit on and beside the block edge and 256 KiB, where
  // reading in pieces could lose or repeat a byte.
  std::vector<std::size_t> sizes{1, 55, 56, 63, 64, 65, 262143, 262144, 262145, 524288, 3 * 1024 * 1024};
  // The + 1 makes the range 0 to 3 MiB inclusive.
  for (int i = 0; i < 6; ++i) sizes.push_back(rng() % (3 * 1024 * 1024 + 1));
  for (std::size_t size : sizes) {
    const fs::path file = dir / ("f" + std::to_string(size));
    write_file(file, random_bytes(rng, size));
    const auto digest = files::sha256_file(file);
    ASSERT_TRUE(digest) << size;
    EXPECT_EQ(hex_string(*digest), sha256sum(file)) << size;
  }
}

TEST(Sha256File, FolderAndMissingPathGiveTheSystemError) {
  TempFolder dir;
  const auto folder = files::sha256_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
  const auto missing = files::sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(HexString, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex_string({}), "");
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(hex_string(bytes), "00ab0ff0");
}

TEST(IsPlainFile, SizesFoldersAndLinks) {
  TempFolder dir;
  write_file(dir / "ten", "0123456789");
  write_file(dir / "empty", "");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    std::uint64_t size;
    std::string name;
    bool plain;
  };
  // A size of 0 accepts a file of any length, so "ten" passes with 0 and with 10 but not with 9 or
  // 11. Links are followed to the file they name; a dangling one has nothing to follow and fails
  // like a missing path.
  const std::vector<Case> cases{
      {0, "ten", true},   {0, "empty", true},   {10, "ten", true},      {9, "ten", false},
      {11, "ten", false}, {1, "empty", false},  {0, "folder", false},   {0, "missing", false},
      {0, "link", true},  {10, "link", true},   {0, "dangling", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files::is_plain_file(c.size, dir / c.name), c.plain) << c.name << " " << c.size;
}

// digest_matches takes the result of sha256_file as it is, error included, so callers need no
// check of their own before comparing.
TEST(DigestMatches, LowerCaseOnlyAndNeverForAFailure) {
  TempFolder dir;
  write_file(dir / "f", "abc");
  const auto digest = files::sha256_file(dir / "f");
  // The published SHA-256 test value for "abc".
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_TRUE(files::digest_matches(digest, lower));
  EXPECT_FALSE(files::digest_matches(digest, upper));
  // A prefix of the right digest is no match: all 64 digits have to be there.
  EXPECT_FALSE(files::digest_matches(digest, lower.substr(0, 63)));
  EXPECT_FALSE(files::digest_matches(files::sha256_file(dir / "missing"), lower));
}

TEST(ListDir, EntriesOfEveryKindAndNoneForAMissingFolder) {
  TempFolder dir;
  // A missing folder, like a path that is a file, gives an empty list and no error. A caller who
  // must tell these from an empty folder needs another check.
  EXPECT_TRUE(files::list_dir(dir / "missing").empty());
  EXPECT_TRUE(files::list_dir(dir.path()).empty());
  write_file(dir / "file", "x");
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "gone", dir / "dangling");
  write_file(dir / ".hidden", "");
  write_file(dir / "caf\xC3\xA9", "");
  write_file(dir / "bad\xFFname", "");  // not UTF-8: left out
  // Sorted here so that the comparison does not depend on the order in which the folder yields its
  // entries.
  auto names = files::list_dir(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "caf\xC3\xA9", "dangling", "file", "sub"}));
  EXPECT_TRUE(files::list_dir(dir / "file").empty());
}

TEST(WalkFiles, SortedRelativePathsWithoutEnteringLinks) {
  TempFolder dir;
  const fs::path root = dir / "tree";
  write_file(root / "b.txt", "b");
  write_file(root / "a" / "c.txt", "c");
  fs::create_directory_symlink(root / "a", root / "j");
  fs::create_symlink(root / "b.txt", root / "k");
  const auto walked = files::walk_files(root);
  ASSERT_TRUE(walked);
  // Neither "j" nor "k" appears: links are left out whether they lead to a folder or to a file.
  // The folder "a" shows only through the file in it.
  EXPECT_EQ(*walked, (std::vector<std::string>{"a/c.txt", "b.txt"}));

  fs::create_directory(dir / "empty");
  const auto empty = files::walk_files(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Unlike list_dir, the walk reports a missing root as an error.
  const auto missing = files::walk_files(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Root reads every entry's facts, so the walk runs as another user in a
// folder that user may list but not search.
TEST(WalkFiles, FactsThatCannotBeReadEndTheWalkButNotTheListing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  TempFolder dir;
  const fs::path root = dir / "tree";
  write_file(root / "a.txt", "a");
  write_file(root / "locked" / "b.txt", "b");
  const auto open = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), open);
  fs::permissions(root, open);
  // Read without execute on a folder lets others see the names in it but not look up the entries.
  // The two folders above need both, or the other user could not get this far.
  fs::permissions(root / "locked", fs::perms::owner_all | fs::perms::others_read);
  // The closure folds both outcomes into one string, which is what comes back from the run as the
  // other user.
  const std::string text = github::testing::as_nobody([&] {
    const auto walked = files::walk_files(root);
    std::string said = walked ? "walked" : walked.error().message();
    for (const auto& name : files::list_dir(root / "locked")) said += " " + name;
    return said;
  });
  EXPECT_EQ(text, "Permission denied b.txt");
}

TEST(WalkFiles, DeepTreesByteOrderAndSpecialFiles) {
  TempFolder dir;
  const fs::path root = dir / "tree";
  fs::path deep = root;
  std::string deep_relative;
  // 200 levels of "d" check that depth alone does not end the walk.
  for (int i = 0; i < 200; ++i) {
    deep /= "d";
    deep_relative += "d/";
  }
  write_file(deep / "leaf", "");
  write_file(root / "B", "");
  write_file(root / "a", "");
  write_file(root / "\xC3\xA9", "");
  write_file(root / "x" / "bad\xFFname", "");  // not UTF-8: left out
  // A named pipe is neither a folder nor a regular file, so it must be missing from the result.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const auto walked = files::walk_files(root);
  ASSERT_TRUE(walked);
  // Order is by byte value: "B" is 0x42, "a" 0x61, "d" 0x64 and the two-byte letter starts with
  // 0xC3. The folder "x" held just the unusable name and adds nothing.
  EXPECT_EQ(*walked, (std::vector<std::string>{"B", "a", deep_relative + "leaf", "\xC3\xA9"}));
}

TEST(CopyFile, CreatesParentsAndReplacesALongerFile) {
  TempFolder dir;
  write_file(dir / "source", "new bytes");
  const fs::path target = dir / "one" / "two" / "copy";
  ASSERT_TRUE(files::copy_file(dir / "source", target));
  EXPECT_EQ(read_file(target), "new bytes");

  write_file(dir / "longer", std::string(20000, 'x'));
  std::mt19937_64 rng(7);
  // 24593 bytes: three times 8192 and a remainder, so the copy does not end on a round boundary.
  const std::string big = random_bytes(rng, 8192 * 3 + 17);
  write_file(dir / "big", big);
  // Nine bytes replace 20000; a target that was not cut to length would keep a tail of x's.
  ASSERT_TRUE(files::copy_file(dir / "source", dir / "longer"));
  EXPECT_EQ(read_file(dir / "longer"), "new bytes");
  ASSERT_TRUE(files::copy_file(dir / "big", dir / "longer"));
  EXPECT_EQ(read_file(dir / "longer"), big);
}

TEST(CopyFile, RefusesToWriteThroughALinkOrOntoItsOwnSource) {
  TempFolder dir;
  write_file(dir / "source", "keep me");
  write_file(dir / "elsewhere", "untouched");
  fs::create_symlink(dir / "elsewhere", dir / "link");
  const auto through_link = files::copy_file(dir / "source", dir / "link");
  ASSERT_FALSE(through_link);
  // The link itself is refused with the system's code for unwanted links, and the file behind it
  // keeps its content.
  EXPECT_EQ(through_link.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");

  const auto onto_itself = files::copy_file(dir / "source", dir / "source");
  ASSERT_FALSE(onto_itself);
  EXPECT_EQ(onto_itself.error(), make_error_code(FileError::SameFile));
  // A hard link is another name for the same file. Emptying it as the target would destroy the
  // source, so comparing paths is not enough.
  fs::create_hard_link(dir / "source", dir / "hard");
  EXPECT_FALSE(files::copy_file(dir / "source", dir / "hard"));
  EXPECT_EQ(read_file(dir / "source"), "keep me");

  const auto missing = files::copy_file(dir / "missing", dir / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // The failure leaves no empty target behind.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(RandomU64, TwelveLowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    // Despite its name, random_u64 returns text: twelve hex digits, which hold 48 bits.
    const std::string part = files::random_u64();
    ASSERT_EQ(part.size(), 12u) << part;
    ASSERT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos) << part;
    seen.insert(part);
  }
  // Among 2000 draws of 48 bits even one repeat is very unlikely, so the margin of ten does not
  // make the test flaky yet still catches a poor source.
  EXPECT_GT(seen.size(), 1990u);
  EXPECT_EQ(files::random_name_part(255), "0000000000ff");
  // Only the low 48 bits count: the top four digits FFFF are dropped, which leaves the same text
  // as for 255, padded with zeros.
  EXPECT_EQ(files::random_name_part(0xFFFF0000000000FFull), "0000000000ff");
  EXPECT_EQ(files::random_name_part(0xFFFFFFFFFFFFFFFFull), "ffffffffffff");
}

TEST(RandomU64, TheSeamReplacesOnlyThisThreadsDraws) {
  testing::set_thread_random_source([] { return std::uint64_t{0xABCD0000000000FF}; });
  EXPECT_EQ(files::random_u64(), "0000000000ff");
  std::string other;
  // The other thread has no seam installed and draws from the real source. The join comes before
  // the read of its result.
  std::thread([&] { other = files::random_u64(); }).join();
  EXPECT_NE(other, "0000000000ff");
  testing::set_thread_random_source({});
  EXPECT_NE(files::random_u64(), files::random_u64());
}

TEST(ReadTextFileCapped, LimitUtf8AndSystemErrors) {
  TempFolder dir;
  write_file(dir / "text", "hello, world");
  struct Case {
    std::size_t limit;
    std::string text;
  };
  // The limit counts bytes. A longer text is cut without an error: 5 gives "hello" from twelve
  // bytes.
  for (const auto& c : std::vector<Case>{{0, ""}, {5, "hello"}, {12, "hello, world"}, {100, "hello, world"}}) {
    const auto got = read_text_file_capped(dir / "text", c.limit);
    ASSERT_TRUE(got) << c.limit;
    EXPECT_EQ(*got, c.text);
  }
  write_file(dir / "latin1", "caf\xE9");
  EXPECT_EQ(read_text_file_capped(dir / "latin1", 100).error(), std::make_error_code(std::errc::illegal_byte_sequence));
  // The stray byte is the fourth, so a limit of 3 stops before it; only what was read is checked
  // for UTF-8.
  EXPECT_EQ(*read_text_file_capped(dir / "latin1", 3), "caf");
  EXPECT_EQ(read_text_file_capped(dir / "missing", 10).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_text_file_capped(dir.path(), 10).error(), std::errc::is_a_directory);
}

// is_plain_dir looks at the link itself, where is_plain_file follows it.
TEST(IsPlainDir, FoldersButNotLinksToThem) {
  TempFolder dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  write_file(dir / "file", "");
  EXPECT_TRUE(is_plain_dir(dir / "real"));
  EXPECT_FALSE(is_plain_dir(dir / "link"));
  EXPECT_FALSE(is_plain_dir(dir / "file"));
  EXPECT_FALSE(is_plain_dir(dir / "missing"));
}

}  // namespace
}  // namespace velmora
