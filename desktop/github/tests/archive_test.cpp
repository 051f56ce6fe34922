// Source tarballs made by Python's tarfile, unpacked into a fresh folder
// inside a scratch folder that must hold nothing else afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/github/archive.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::github {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// Writes the tarball the layout describes (see make_tarball.py).
void make_tarball(const fs::path& out, const json& layout) {
  // The layout lies beside the tarball only while the script runs. It is removed again because the
  // table test lists the scratch folder and accepts nothing but the tarball and the output folder.
  const fs::path layout_path = out.string() + ".json";
  write_file(layout_path, layout.dump());
  // MAKE_TARBALL is a string literal set by the build, joined to its neighbours by the compiler.
  // The paths stand in single quotes, so they may hold blanks but not a single quote.
  const std::string command = "python3 '" MAKE_TARBALL "' '" + out.string() + "' '" + layout_path.string() + "'";
  // ASSERT leaves only this helper, not the calling test; a caller goes on after a failed script,
  // and the message shows the command to run by hand.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(layout_path);
}

// Leaves out the error's params, which the table test checks separately.
std::string verdict(const Error& error) { return std::string(error_code_name(error.code)) + ": " + error.message; }

// Maps each regular file's path, with forward slashes on every platform, to its content. Folders
// do not appear, so an empty folder in an archive makes no difference to the result.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
  return files;
}

json file(std::string name, std::string data = "") { return {{"name", name}, {"type", "file"}, {"data", data}}; }
json entry(std::string name, std::string type) {
  json e = {{"name", name}, {"type", type}};
  // The target lies outside the scratch folder, so a link that was unpacked would really lead out
  // of it.
  if (type == "symlink" || type == "hardlink") e["target"] = "/etc/passwd";
  return e;
}
// Names only a size, so the layout stays small even for files of a megabyte; the script fills in
// zero bytes, as the expected contents in the table show.
json zeros(std::string name, std::uint64_t size) { return {{"name", name}, {"type", "file"}, {"size", size}}; }

struct Case {
  std::string what;
  json layout;
  // "ok" or "<code>: <message>"
  std::string outcome = "ok";
  // Left empty, the contents are not compared. The notes below are compared in every "ok" case, so
  // an empty list there means that nothing may be skipped.
  std::map<std::string, std::string> files = {};
  std::vector<std::string> notes = {};
  archive::UnpackLimits limits = archive::source_limits;
};

// deep(2) gives "top/d/d/f". With 31 levels the path has 32 parts below the top folder, counting
// the file, and is still unpacked; with 32 levels it has 33 and is skipped as too deeply nested.
std::string deep(int levels) {
  std::string name = "top";
  for (int i = 0; i < levels; ++i) name += "/d";
  return name + "/f";
}

TEST(UnpackSource, TableOfArchives) {
  constexpr std::uint64_t mib = 1 << 20;
  // Small limits so that the edges are cheap to reach: 100 entries, 2 MiB in all and 1 MiB for one
  // file.
  const archive::UnpackLimits small{100, 2 * mib, mib, 32, 400};
  // Skipped entries leave a note and do not fail the archive, but they still count towards the
  // entry limit. A skipped link does not reserve its name, so "top/link/x" can follow as a plain
  // file. Of names equal but for case, also beyond ASCII, the first wins; a folder listed twice is
  // no clash. Control characters are dropped from notes, hence "tabhere". For the total, 1 MiB
  // plus 1 MiB - 1 leaves room for one more byte, while two full files leave none.
  const std::vector<Case> cases = {
      {"GitHub's own layout",
       {{"global", "4f1c0e5b8d2a7c6e9f0a1b2c3d4e5f6a7b8c9d0e"},
        {"entries",
         {entry("o-r-abc1234/", "dir"), file("o-r-abc1234/README.md", "hi"), entry("o-r-abc1234/src/", "dir"),
          file("o-r-abc1234/src/main.cpp", "int main() {}"), entry("o-r-abc1234/empty/", "dir")}}},
       "ok",
       {{"README.md", "hi"}, {"src/main.cpp", "int main() {}"}}},
      {"a second top folder",
       {{"entries", {file("top/a", "1"), file("other/b", "2")}}},
       "bad_package: the source archive does not have one top folder"},
      {"a second top folder that is only a link or a refused name is skipped",
       {{"entries", {file("top/a", "1"), entry("other/link", "symlink"), file("other/a:b")}}},
       "ok",
       {{"a", "1"}},
       {"skipped other/link: symbolic link entries are never unpacked", "skipped other/a:b: unsafe or unsupported name"}},
      {"names that differ in case only",
       {{"entries",
         {file("top/src/Main.cpp", "first"), file("top/src/main.cpp", "second"), entry("top/src", "dir"),
          entry("top/SRC", "dir"), file("top/\u00C4.txt", "a"), file("top/\u00E4.txt", "b")}}},
       "ok",
       {{"src/Main.cpp", "first"}, {"\u00C4.txt", "a"}},
       {"skipped top/src/main.cpp: another entry has the same name (ignoring case)",
        "skipped top/\u00E4.txt: another entry has the same name (ignoring case)"}},
      {"links and special files are never unpacked",
       {{"entries",
         {entry("top/", "dir"), entry("top/link", "symlink"), entry("top/hard", "hardlink"),
          entry("top/pipe", "fifo"), entry("top/tty", "char"), file("top/link/x", "plain")}}},
       "ok",
       {{"link/x", "plain"}},
       {"skipped top/link: symbolic link entries are never unpacked",
        "skipped top/hard: hard link entries are never unpacked",
        "skipped top/pipe: special file entries are never unpacked",
        "skipped top/tty: special file entries are never unpacked"}},
      {"names that could leave the folder or that Windows refuses",
       {{"entries",
         {file("top/ok", "1"), file("top/../evil"), file("top/a/../../evil"), file("top/con.txt"),
          file("top/x\\y"), file("top/trail."), file("top/tab\there")}}},
       "ok",
       {{"ok", "1"}},
       {"skipped top/../evil: unsafe or unsupported name", "skipped top/a/../../evil: unsafe or unsupported name",
        "skipped top/con.txt: unsafe or unsupported name", "skipped top/x\\y: unsafe or unsupported name",
        "skipped top/trail.: unsafe or unsupported name", "skipped top/tabhere: unsafe or unsupported name"}},
      {"depth: 32 folders below the top pass, 33 do not",
       {{"entries", {file(deep(31), "ok"), file(deep(32), "deep")}}},
       "ok",
       {{deep(31).substr(4), "ok"}},
       {"skipped " + deep(32) + ": too deeply nested"}},
      {"the 50001st entry fails even when the others were skipped",
       {{"repeat", {{"name", "top/l{}"}, {"type", "symlink"}, {"target", "x"}, {"count", 50001}}}},
       "bad_package: the archive has more than 50000 entries"},
      {"as many entries as allowed pass",
       {{"repeat", {{"name", "top/d{}/"}, {"type", "dir"}, {"count", 100}}}},
       "ok",
       {},
       {},
       small},
      {"one more fails",
       {{"repeat", {{"name", "top/d{}/"}, {"type", "dir"}, {"count", 101}}}},
       "bad_package: the archive has more than 100 entries",
       {},
       {},
       small},
      {"a file over its own allowance",
       {{"entries", {zeros("top/a", mib), zeros("top/b", mib + 1)}}},
       "bad_package: b is too large (more than 1 MB per file or 2 MB in all)",
       {},
       {},
       small},
      {"the total: one byte short of it is written",
       {{"entries", {zeros("top/a", mib), zeros("top/b", mib - 1), zeros("top/c", 1)}}},
       "ok",
       {{"a", std::string(mib, '\0')}, {"b", std::string(mib - 1, '\0')}, {"c", std::string(1, '\0')}},
       {},
       small},
      {"the total reached: one byte more fails",
       {{"entries", {zeros("top/a", mib), zeros("top/b", mib), zeros("top/c", 1)}}},
       "bad_package: c is too large (more than 1 MB per file or 2 MB in all)",
       {},
       {},
       small},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scratch folder for each case, so the search for stray files below sees only what this
    // case wrote.
    TempFolder scratch;
    const fs::path tarball = scratch / "source.tar.gz";
    make_tarball(tarball, c.layout);
    const fs::path destination = scratch / "out";
    auto result = archive::unpack_tarball(tarball, destination, c.limits, {});
    if (c.outcome == "ok") {
      ASSERT_TRUE(result) << verdict(result.error());
      if (!c.files.empty()) {
        EXPECT_EQ(files_below(destination), c.files);
      }
      EXPECT_EQ(result->notes, c.notes);
      // Ties the reported count to what is on disk, also for cases that list no expected files.
      EXPECT_EQ(result->files_written, files_below(destination).size());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(verdict(result.error()), c.outcome);
      EXPECT_FALSE(result.error().params);
    }
    // Runs after failures too: a refused archive may leave a partly filled "out" folder but
    // nothing beside it. The iterator does not follow folder links, so a link would be reported
    // here and not walked through.
    for (const auto& found : fs::recursive_directory_iterator(scratch.path())) {
      const auto relative = fs::relative(found.path(), scratch.path()).generic_string();
      EXPECT_TRUE(relative == "source.tar.gz" || relative == "out" || relative.starts_with("out/")) << relative;
      EXPECT_FALSE(found.is_symlink()) << relative;
    }
  }
}

TEST(UnpackSource, RefusalsBeforeAndDuring) {
  TempFolder scratch;
  const fs::path tarball = scratch / "source.tar.gz";
  make_tarball(tarball, {{"entries", {file("top/a", "1"), file("top/b", "2")}}});

  // The destination must not exist yet. Even an empty folder is refused, and it has to stay empty.
  fs::create_directories(scratch / "exists");
  auto existing = archive::unpack_source(tarball, scratch / "exists", {});
  ASSERT_FALSE(existing);
  EXPECT_EQ(verdict(existing.error()), "io: " + (scratch / "exists").string() + " already exists");
  EXPECT_TRUE(fs::is_empty(scratch / "exists"));

  auto missing = archive::unpack_source(scratch / "none.tar.gz", scratch / "a", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(verdict(missing.error()),
            "io: cannot open " + (scratch / "none.tar.gz").string() + ": No such file or directory");

  std::stop_source stop;
  // Stopped before the start, with an intact archive and a free destination, so the cancellation
  // is the only possible reason for the error.
  stop.request_stop();
  auto cancelled = archive::unpack_source(tarball, scratch / "b", stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), cancelled_error());

  const std::string whole = read_file(tarball);
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"not gzip at all", "plain text, not an archive"},
      {"cut in the middle", whole.substr(0, whole.size() / 2)},
  };
  for (const auto& [what, bytes] : broken) {
    SCOPED_TRACE(what);
    write_file(scratch / "broken.tar.gz", bytes);
    // The byte count gives each case its own folder, such as "d-26" for the plain text. A folder
    // used twice could be refused as already existing, which would hide the error under test.
    auto damaged = archive::unpack_source(scratch / "broken.tar.gz", scratch / ("d-" + std::to_string(bytes.size())), {});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().code, ErrorCode::BadPackage);
    EXPECT_TRUE(damaged.error().message.starts_with("the archive is damaged: ")) << damaged.error().message;
  }
}

TEST(UnpackSource, OnlyTheFirst200SkipsAreNotedButAllAreLogged) {
  // Has to exist before the unpacking starts, as it is there to collect the lines logged
  // meanwhile.
  velmora::testing::LogCapture log;
  TempFolder scratch;
  make_tarball(scratch / "s.tar.gz", {{"repeat", {{"name", "top/l{}"}, {"type", "symlink"}, {"target", "x"}, {"count", 250}}}});
  auto result = archive::unpack_source(scratch / "s.tar.gz", scratch / "out", {});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->notes.size(), 200u);
  // The links are numbered from 0, so the 200th note is about l199: the first skips are kept, not
  // the latest.
  EXPECT_EQ(result->notes.back(), "skipped top/l199: symbolic link entries are never unpacked");
  const auto lines = log.lines();
  std::size_t logged = 0;
  // starts_with gives a bool that adds 0 or 1. All 250 skips must be logged, although the notes
  // stop at 200.
  for (const auto& line : lines)
    logged += line.starts_with("DEBUG vorndesk_github::archive: archive entry skipped name=\"top/l");
  EXPECT_EQ(logged, 250u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG vorndesk_github::archive: archive entry skipped name=\"top/l249\" "
                      "why=\"symbolic link entries are never unpacked\""),
            lines.end());
}

TEST(SplitRelativePath, Table) {
  using Parts = std::optional<std::vector<std::string>>;
  // Empty parts and "." are dropped, but at least one part must remain, so "" and "./." fail.
  // Windows device names are refused in any case and with any extension, even with a blank before
  // the dot as in "nul .txt"; "console", "com0" and "COM10" only resemble them and pass. One part
  // may have 255 bytes but not 256. Trailing dots and blanks, quotes, colons, backslashes and
  // control characters, U+0085 included, are refused as well.
  const std::vector<std::pair<std::string, Parts>> cases = {
      {"a//b/./c", Parts({"a", "b", "c"})},
      {"console/com0/CLOCK$/COM10", Parts({"console", "com0", "CLOCK$", "COM10"})},
      {"x/" + std::string(255, 'n'), Parts({"x", std::string(255, 'n')})},
      {"x/" + std::string(256, 'n'), std::nullopt},
      {"a/../b", std::nullopt},
      {"/a", std::nullopt},
      {"a\\b", std::nullopt},
      {"a:b", std::nullopt},
      {"con", std::nullopt},
      {"x/Con.txt", std::nullopt},
      {"LPT1", std::nullopt},
      {"nul .txt", std::nullopt},
      {"COM9.x", std::nullopt},
      {"dot.", std::nullopt},
      {"blank ", std::nullopt},
      {"ctl\x7f", std::nullopt},
      {"c1\u0085", std::nullopt},
      {"q\"", std::nullopt},
      {"", std::nullopt},
      {"./.", std::nullopt},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(split_relative_path(text, 400), parts) << text;
  EXPECT_FALSE(split_relative_path(std::string(401, 'a'), 400));
  // The second argument limits the length of the whole path, and a path of exactly that length
  // still passes.
  EXPECT_TRUE(split_relative_path(std::string(255, 'a'), 255));
}

}  // namespace
}  // namespace velmora::github
