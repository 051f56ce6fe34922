// The file layer where Windows and Linux differ underneath: names beyond
// ASCII, read-only files, a target another program holds, and links (reparse
// points on Windows) that are never followed.
#include "desktop/packages/fd.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/base/utf16.h"
#include "desktop/packages/files.h"
#include "desktop/packages/tests/temp_folder.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Covers UTF-8 characters of two, three and four bytes, through each call that takes a name or
// gives one back.
TEST(FileLayer, NamesBeyondAsciiRoundTrip) {
  TempFolder dir;
  const std::string folder = "Plugins \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB9";  // été 日本 🎹
  const std::string file = "R\xC3\xA9glages.json";
  // Converted explicitly, because on Windows a path built from a narrow string is read in the
  // active code page rather than as UTF-8.
  const fs::path path = dir / folder / shell::utf8_path(file);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(files::write_file_atomic(path, "{\"a\": 1}"));
  EXPECT_EQ(files::list_dir(dir.path()), std::vector<std::string>{folder});
  EXPECT_EQ(files::list_dir(dir / folder), std::vector<std::string>{file});
  // Walked names are relative to the start folder and joined with '/' on both systems.
  EXPECT_EQ(*files::walk_files(dir.path()), std::vector<std::string>{folder + "/" + file});
  EXPECT_EQ(read_text_file_capped(path, 100).value_or(""), "{\"a\": 1}");
  // 8 is the length in bytes of the text written above.
  EXPECT_TRUE(files::is_plain_file(8, path));
  EXPECT_TRUE(is_plain_dir(dir / folder));
  EXPECT_EQ(shell::path_utf8(path.filename()), file);
#ifdef _WIN32
  // The system holds the name as UTF-16, one unit per character here.
  EXPECT_EQ(path.parent_path().filename().native(), L"Plugins \u00E9t\u00E9 \u65E5\u672C \U0001F3B9");
#endif
  const fs::path copy = dir / (folder + "/copie \xC3\xA9");
  ASSERT_TRUE(files::copy_file(path, copy));
  EXPECT_EQ(read_file(copy), "{\"a\": 1}");
}

// Deep plugin folders pass the old 260-character limit of Windows paths.
TEST(FileLayer, PathsPastTwoHundredSixtyCharacters) {
  TempFolder dir;
  fs::path deep = dir.path();
  // Six levels of 60 characters with their separators make 366, and "/plugin.json" adds 12, so 378
  // lie below the temporary folder, whose own path supplies the rest of the 400 asserted next.
  for (int level = 0; level < 6; ++level) deep /= shell::utf8_path(std::string(60, static_cast<char>('a' + level)));
  const fs::path file = deep / "plugin.json";
  ASSERT_GT(file.native().size(), 400u);
  // create_folders and remove_tree return an error code, so false means success.
  ASSERT_FALSE(files::create_folders(deep));
  EXPECT_FALSE(files::create_folders(deep));  // there already
  ASSERT_TRUE(files::write_file_atomic(file, "{}"));
  EXPECT_EQ(read_text_file_capped(file, 10).value_or(""), "{}");
  EXPECT_EQ(files::walk_files(dir.path())->size(), 1u);
  ASSERT_TRUE(files::copy_file(file, deep / "copy.json"));
  EXPECT_EQ(files::kind_of(deep / "copy.json"), files::Kind::File);
  // This is the top of the chain, so removal has to work through every level below it by long
  // paths.
  EXPECT_FALSE(files::remove_tree(dir / "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(files::list_dir(dir.path()).empty());
}

TEST(FileLayer, ReadOnlyFilesAreReplacedAndRemovedAsOnLinux) {
  TempFolder dir;
  write_file(dir / "settings.json", "old");
  write_file(dir / "tree" / "locked.txt", "keep?");
  // Takes away all write bits, which Windows keeps as the read-only attribute. On Linux replacing
  // or deleting a file depends on its folder's permissions, so the calls below succeed there
  // anyway; Windows has to be made to match.
  for (const auto& locked : {dir / "settings.json", dir / "tree" / "locked.txt"})
    fs::permissions(locked, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  ASSERT_TRUE(files::write_file_atomic(dir / "settings.json", "new"));
  EXPECT_EQ(read_file(dir / "settings.json"), "new");
  EXPECT_EQ(files::list_dir(dir.path()).size(), 2u);  // no sibling left
  EXPECT_FALSE(files::remove_tree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

TEST(FileLayer, RenameReplacesAnExistingFileAndWaitsForAHeldOne) {
  TempFolder dir;
  write_file(dir / "from", "new");
  write_file(dir / "to", "old");
  ASSERT_TRUE(files::rename_with_retry(dir / "from", dir / "to"));
  EXPECT_EQ(read_file(dir / "to"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));
#ifdef _WIN32
  // Another program has the target open without sharing it: the rename is
  // refused until it lets go, and then it goes through.
  write_file(dir / "from", "newer");
  // A share mode of 0 denies every other open, including the one a rename needs, until the handle
  // is closed.
  HANDLE held = ::CreateFileW((dir / "to").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The handle is still held throughout this call, so it has to come back with the refusal instead
  // of waiting. Either error is accepted.
  const auto refused = files::rename_replacing(dir / "from", dir / "to");
  EXPECT_TRUE(refused == std::errc::permission_denied || refused == std::errc::device_or_resource_busy)
      << refused.message();
  // Started only after the refusal was seen; the retrying rename must therefore keep trying for
  // longer than 300 milliseconds.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(held);
  });
  const auto moved = files::rename_with_retry(dir / "from", dir / "to");
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  release.join();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(read_file(dir / "to"), "newer");
#endif
}

TEST(FileLayer, LinksToFoldersAreNeverFollowed) {
  TempFolder dir;
  write_file(dir / "outside" / "user.preset", "mine");
  fs::create_directories(dir / "tree");
  // Creating links can need a privilege or a file system that is not there, so the test is skipped
  // rather than failed.
  if (!testing::make_folder_link(dir / "outside", dir / "tree" / "link"))
    GTEST_SKIP() << "this system makes no link to a folder here";
  const fs::path link = dir / "tree" / "link";
  EXPECT_EQ(files::kind_of(link), files::Kind::Link);
  // Following on request must reach the folder, which shows that the link works and that the
  // results around it come from not following.
  EXPECT_EQ(files::path_facts(link, files::Follow::Yes)->kind, files::Kind::Folder);
  EXPECT_FALSE(is_plain_dir(link));
  const auto entries = files::read_dir(dir / "tree");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].kind, files::Kind::Link);
  // The link is listed by read_dir but not entered here, so user.preset must not turn up as a file
  // of this tree.
  EXPECT_TRUE(files::walk_files(dir / "tree")->empty());
  const auto opened = files::open_file(link, files::Access::WriteKeep);
  ASSERT_FALSE(opened);
  // The error Linux gives for opening a link with O_NOFOLLOW; Windows must report the same one.
  EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels) << opened.error().message();
  // Removing the tree removes the link and keeps what it names.
  const auto removed = files::remove_tree(dir / "tree");
  // Under Wine the outcome of the removal is left open, but the outside file must survive there as
  // well.
  if (!testing::under_wine()) {
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(fs::exists(dir / "tree"));
  }
  EXPECT_EQ(read_file(dir / "outside" / "user.preset"), "mine");
}

}  // namespace
}  // namespace velmora
