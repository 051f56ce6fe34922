// installed.json, the drive checks and the numbered backups, on real
// folders.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/packages/install.h"
#include "desktop/packages/tests/install_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::package::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

// One text to search, so a test need not know which log line holds a message, and one text to
// print when the search fails.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(InstallRecord, DamagedContentReadsAsEmptyAndIsReplacedWhole) {
  // The text is record_limit + 8 bytes and would be valid JSON if read whole. Cutting it at the
  // limit is what damages it.
  const std::string cut_object = "{\"x\":\"" + std::string(record_limit, 'a') + "\"}";
  struct Case {
    const char* what;
    std::string content;
  };
  // An array and null are valid JSON but not an object, so they count as damage too. In each row
  // nothing of the old content may survive the update.
  for (const auto& c : std::vector<Case>{{"cut past the limit", cut_object},
                                        {"empty", ""},
                                        {"an array", "[]"},
                                        {"null", "null"},
                                        {"not UTF-8", "{\"a\":\"\xff\"}"},
                                        {"not JSON", "{"}}) {
    TempFolder drive;
    write_file(drive / ".velmora/installed.json", c.content);
    EXPECT_TRUE(read_install_record(drive.path()).empty()) << c.what;
    update_install_record(drive / ".velmora", "F - VST - G", nlohmann::json{{"version", "1"}});
    EXPECT_EQ(read_file(drive / ".velmora/installed.json"), "{\n  \"F - VST - G\": {\n    \"version\": \"1\"\n  }\n}")
        << c.what;
  }
}

TEST(InstallRecord, WritesSortedIndentedAndKeepsOtherValues) {
  TempFolder drive;
  write_file(drive / ".velmora/installed.json", R"({"z":{"b":1,"a":[2,{"d":0,"c":0}]},"m":"odd","a":{"id":"q"}})");
  // nullopt removes the member; a JSON value would set it.
  update_install_record(drive / ".velmora", "a", std::nullopt);
  // Keys are sorted at every depth, so "d" and "c" change places inside the array, while the
  // array's own order stays. The text under "m" is no proper record, yet it is kept, since an
  // update may touch only its own member.
  EXPECT_EQ(read_file(drive / ".velmora/installed.json"),
            "{\n  \"m\": \"odd\",\n  \"z\": {\n    \"a\": [\n      2,\n      {\n        \"c\": 0,\n        \"d\": 0\n"
            "      }\n    ],\n    \"b\": 1\n  }\n}");
  const auto records = read_install_record(drive.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at("m"), "odd");
  // Removing a member that is not there still writes; a drive without a
  // record gets an empty object.
  TempFolder bare;
  // Not even the state folder exists here, so the update has to make it first.
  update_install_record(bare / ".velmora", "nothing", std::nullopt);
  EXPECT_EQ(read_file(bare / ".velmora/installed.json"), "{}");
}

// Unlike damaged content, a failed read says nothing about what the file holds. Writing then would
// drop the records of the other plugins, so the update is given up and logged.
TEST(InstallRecord, AFileThatCannotBeReadIsLeftAlone) {
  velmora::testing::InstallSeams seams;
  velmora::testing::LogCapture log;
  TempFolder drive;
  const std::string before = R"({"Other - VST - P":{"version":"2"}})";
  write_file(drive / ".velmora/installed.json", before);
  // The injector is asked by call name; an empty error code lets a call go ahead, so the read of
  // the record is the one step that fails.
  testing::set_fault_injector([](std::string_view call, const fs::path&) {
    return call == "read_record" ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  update_install_record(drive / ".velmora", "F - VST - G", nlohmann::json{{"version", "1"}});
  EXPECT_EQ(read_file(drive / ".velmora/installed.json"), before);
  const std::string lines = joined_lines(log.lines());
  EXPECT_NE(lines.find("could not update Velmora's install record path=\"" + velmora::testing::logged_path(drive / ".velmora/installed.json") +
                       "\" error=\"Input/output error\""),
            std::string::npos)
      << lines;
}

TEST(InstallRecord, StateFolderThatCannotBeMadeIsLogged) {
  velmora::testing::LogCapture log;
  TempFolder drive;
  // A plain file under the folder's name makes creating the folder fail, and it must come through
  // unharmed.
  write_file(drive / ".velmora", "a file");
  update_install_record(drive / ".velmora", "F - VST - G", nlohmann::json::object());
  EXPECT_EQ(read_file(drive / ".velmora"), "a file");
  EXPECT_NE(joined_lines(log.lines()).find("could not create Velmora's state folder"), std::string::npos);
}

TEST(InstallRecord, TimesInRfc3339) {
  using namespace std::chrono;
  // A whole second, so that each row below adds just the fraction it tests.
  const auto base = sys_days(year(2025) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(rfc3339_utc(base + milliseconds(500)), "2025-01-02T03:04:05.5Z");
  EXPECT_EQ(rfc3339_utc(base), "2025-01-02T03:04:05Z");
  // 120 ns are .000000120 s in nine digits. Trailing zeros are dropped, which leaves eight; with
  // no fraction the point goes as well.
  EXPECT_EQ(rfc3339_utc(base + nanoseconds(120)), "2025-01-02T03:04:05.00000012Z");
}

TEST(FolderNames, TheNameTest) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::string two_byte;
  // 255 letters of two bytes are 510 bytes. The name passes, so the limit of 255 counts characters
  // and not bytes.
  for (int i = 0; i < 255; ++i) two_byte += "\xC3\xA9";
  // "\xC2\x85" is U+0085, a control character that takes two bytes in UTF-8, so testing single
  // bytes below 0x20 would miss it. The literal is split there because the "b" would otherwise be
  // read as part of the hex escape. Both ".." and ".hidden" fall to the leading dot.
  for (const auto& c : std::vector<Case>{{"Maker - VST - Synth", true},
                                        {"", false},
                                        {".hidden", false},
                                        {"a/b", false},
                                        {"a\\b", false},
                                        {"a:b", false},
                                        {"a\tb", false},
                                        {"a\xC2\x85" "b", false},
                                        {"a?b", false},
                                        {"a\"b", false},
                                        {std::string(256, 'x'), false},
                                        {std::string(255, 'x'), true},
                                        {two_byte, true},
                                        {"..", false}}) {
    const auto checked = check_folder_name(c.name);
    EXPECT_EQ(checked.has_value(), c.ok) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "\"" + c.name + "\" is not a plugin folder name");
    }
  }
}

TEST(DriveLayout, PlacesThatAreNoPlainFolderAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* refused;  // the place named, below the root; "" passes
  };
  const std::string folder = "A - VST - X";
  // The rows cover each place an install uses: the state folder, the plugins folder, the plugin's
  // own folder, backups and staging. A place that does not exist yet is fine; one taken by a link
  // or a file is refused.
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, ""},
      {"all plain", [&](const fs::path& r) {
         fs::create_directories(r / "VST2 Plugins" / folder);
         fs::create_directories(r / ".velmora/backup" / folder);
         fs::create_directories(r / ".velmora/desktop-staging");
       }, ""},
      {"state folder a file", [](const fs::path& r) { write_file(r / ".velmora", "x"); }, ".velmora"},
      {"plugins folder a link", [](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         EXPECT_TRUE(velmora::testing::make_folder_link(r / "elsewhere", r / "VST2 Plugins"));
       }, "VST2 Plugins"},
      {"plugin folder a link", [&](const fs::path& r) {
         fs::create_directories(r / "VST2 Plugins");
         // A folder of the test's own: the shared temporary folder changes
         // under parallel tests, and wine's tree walk sees through the link.
         fs::create_directories(r / "elsewhere");
         EXPECT_TRUE(velmora::testing::make_folder_link(r / "elsewhere", r / "VST2 Plugins" / folder));
       }, "VST2 Plugins/A - VST - X"},
      {"backups a file", [](const fs::path& r) { write_file(r / ".velmora/backup", ""); }, ".velmora/backup"},
      {"staging a link", [](const fs::path& r) {
         fs::create_directories(r / ".velmora");
#ifdef _WIN32
         fs::create_directories(r / "elsewhere");
         EXPECT_TRUE(velmora::testing::make_folder_link(r / "elsewhere", r / ".velmora/desktop-staging"));
#else
         // The target does not exist. A check that followed the link would take the place for
         // free, so the link itself has to be looked at.
         fs::create_symlink("/nowhere", r / ".velmora/desktop-staging");
#endif
       }, ".velmora/desktop-staging"},
  };
  for (const auto& c : cases) {
    TempFolder drive;
    c.make(drive.path());
    // Taken before and compared after the check, because layout may only look: it must not create
    // the missing folders or change anything it refuses.
    const auto before = velmora::testing::tree(drive.path());
    const auto checked = layout(drive.path(), folder);
    EXPECT_EQ(velmora::testing::tree(drive.path()), before) << c.what;
    if (std::string_view(c.refused).empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().message, (drive / c.refused).string() +
                                           " is a link, a junction or a file, not a plain folder: nothing is written "
                                           "through it")
        << c.what;
    // Compared as text, which works because this JSON type keeps its keys sorted, so the order in
    // which they were set does not matter.
    EXPECT_EQ(checked.error().params->dump(),
              nlohmann::json({{"drive", drive.path().string()}, {"reason", "not_a_folder"}}).dump());
  }
}

TEST(DriveLayout, TheDriveItself) {
  TempFolder drive;
  // The result holds a value when the drive is accepted and an error when it is refused, whatever
  // the name suggests.
  EXPECT_TRUE(drives::path_refusal(drive.path()));
  EXPECT_EQ(drives::path_refusal(drive / "gone").error().params->at("reason"), "not_a_folder");
  // The mere presence of this file in the root marks the drive, even when it is empty.
  write_file(drive / "softwareunlock", "");
  EXPECT_EQ(drives::path_refusal(drive.path()).error().params->at("reason"), "mpc_system_partition");
}

TEST(Backups, NumberTimeAndVersionPiece) {
  velmora::testing::InstallSeams seams;
  // The clock starts at 03:04:05.5 on 2025-01-02 and moves on one second per reading, so the time
  // in the name below comes from its first reading.
  testing::set_clock(velmora::testing::stepping_clock());
  struct Case {
    std::string version;
    std::string piece;
  };
  // Letters, digits, dots and hyphens stay; spaces, brackets and slashes go. If nothing is left
  // the piece is "unknown", and more than 32 characters are cut.
  for (const auto& c : std::vector<Case>{{"1.2.3 (beta)/x", "1.2.3betax"},
                                        {"", "unknown"},
                                        {"()", "unknown"},
                                        {std::string(40, '7'), std::string(32, '7')},
                                        {"v2-rc.1", "v2-rc.1"}}) {
    EXPECT_EQ(backup_version_piece(c.version), c.piece) << c.version;
  }
  TempFolder drive;
  const fs::path backups = drive / ".velmora/backup/A - VST - X";
  // Only six digits at the start count as a number. The highest is 7, so the next entry is 000008;
  // had "12345_x" counted, it would be 012346.
  for (const char* name : {"000002_20250101-000000_1.0", "000007_20250102-000000_1.1", "12345_x"})
    fs::create_directories(backups / name);
  write_file(backups / "notes.txt", "");
  write_file(drive / "old/plugin.json", "{}");
  const auto moved = move_to_backups(drive / ".velmora", "A - VST - X", drive / "old", "1.2.3 (beta)/x");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, backups / "000008_20250102-030405_1.2.3betax");
  EXPECT_EQ(read_file(*moved / "plugin.json"), "{}");
  EXPECT_FALSE(fs::exists(drive / "old"));

  const auto gone = move_to_backups(drive / ".velmora", "A - VST - X", drive / "missing", "1");
  ASSERT_FALSE(gone);
  // Just the start is compared, since the rest is the system's own text.
  EXPECT_EQ(gone.error().message.rfind("could not move the old version aside: ", 0), 0u) << gone.error().message;

  // 999999 is the last number that fits six digits. The next move is refused instead of wrapping
  // around or widening the number, which would break the order by name.
  fs::create_directories(backups / "999999_20250101-000000_9");
  fs::create_directories(drive / "again");
  const auto refused = move_to_backups(drive / ".velmora", "A - VST - X", drive / "again", "1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "too many backups of A - VST - X");
  // A refusal leaves the old version where it was, so nothing is lost.
  EXPECT_TRUE(fs::exists(drive / "again"));

}

TEST(Backups, PruneKeepsTheThreeNewest) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> left;
  };
  // Of five entries the numbers 3 to 5 stay; exactly three are left as they are. "notes.txt" does
  // not have the form of a backup, so it is neither counted among the three nor deleted.
  const std::vector<Case> cases = {
      {{"000001_a_1", "000002_a_2", "000003_a_3", "000004_a_4", "000005_a_5", "notes.txt"},
       {"000003_a_3", "000004_a_4", "000005_a_5", "notes.txt"}},
      {{"000010_a_1", "000011_a_2", "000012_a_3"}, {"000010_a_1", "000011_a_2", "000012_a_3"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    TempFolder drive;
    const fs::path folder = drive / "F";
    fs::create_directories(folder);
    for (const auto& name : c.entries) write_file(folder / name / "plugin.json", name);
    // A link inside an old entry goes itself; its target stays.
    write_file(drive / "outside/keep.txt", "keep");
    // Wine cannot delete a link to a folder again: there the entries hold none.
    if (!c.entries.empty() && !velmora::testing::under_wine()) {
      // The link goes into the first entry, the oldest one. With five entries that one is pruned,
      // and a delete that followed the link would take keep.txt with it.
      EXPECT_TRUE(velmora::testing::make_folder_link(drive / "outside", folder / c.entries[0] / "link"));
    }
    prune_backups(folder);
    std::vector<std::string> left = files::list_dir(folder);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    // A backup folder with nothing left in it is removed itself. list_dir gives an empty list for
    // it then, so the comparison above still holds.
    EXPECT_EQ(fs::exists(folder), !c.left.empty());
    EXPECT_EQ(read_file(drive / "outside/keep.txt"), "keep");
  }
}

TEST(Backups, FindBackup) {
  // No backup is created on this drive: find_backup judges the path by its form alone, and whether
  // the entry exists is left to check_target_folder.
  TempFolder drive;
  const std::string root = drive.path().string();
  const std::string base = root + "/.velmora/backup/";
  struct Case {
    std::string path;
    bool found;
  };
  // The accepted form is exactly one folder and one entry below .velmora/backup on this drive. The
  // entry has three pieces joined by "_", so "000003_20251231" has one too few and "2_0" makes one
  // too many. The folder must pass the folder name test, which "a:b" does not, and a path with
  // ".." is refused even where it would lead back to the backups.
  for (const auto& c : std::vector<Case>{{base + "F - VST - G/000003_20251231-235959_2.0", true},
                                        {root + "/.velmora/other/F - VST - G/000003_20251231-235959_2.0", false},
                                        {base + "F - VST - G/000003_20251231-235959_2.0/more", false},
                                        {base + "F - VST - G/3_x_y", false},
                                        {base + "F - VST - G/000003_20251231", false},
                                        {base + "F - VST - G/000003_20251231-235959_2_0", false},
                                        {base + "a:b/000003_20251231-235959_2.0", false},
                                        {base + "../backup/F - VST - G/000003_x_2", false},
                                        {base + "000003_20251231-235959_2.0", false},
                                        {"/elsewhere/.velmora/backup/F/000003_x_y", false}}) {
    const auto found = find_backup(drive.path(), c.path);
    EXPECT_EQ(found.has_value(), c.found) << c.path;
    if (!found) {
      EXPECT_EQ(found.error().message, c.path + " is not a backup on " + root);
      EXPECT_EQ(found.error().code, ErrorCode::InvalidInput);
    } else {
      // The path is also taken apart into folder and entry, so a caller need not split it again.
      EXPECT_EQ(found->folder, "F - VST - G");
      EXPECT_EQ(found->entry, "000003_20251231-235959_2.0");
      EXPECT_EQ(found->path, fs::path(c.path));
    }
  }
}

// The same path is tried in three states: missing, a link to a real folder, and a folder. Only the
// last is accepted.
TEST(Backups, CheckTargetFolder) {
  TempFolder drive;
  const fs::path entry = drive / ".velmora/backup/F/000001_x_1";
  auto checked = check_target_folder(drive.path(), "F", entry);
  EXPECT_EQ(checked.error().message, "the backup " + entry.string() + " is not there (any more)");
  fs::create_directories(drive / "real");
  // Just the parent is made, since the link has to take the entry's own name.
  fs::create_directories(entry.parent_path());
  EXPECT_TRUE(velmora::testing::make_folder_link(drive / "real", entry));
  checked = check_target_folder(drive.path(), "F", entry);
  EXPECT_EQ(checked.error().params->at("reason"), "not_a_folder");
  if (velmora::testing::under_wine()) return;  // the link cannot go again there
  // This removes the link and not the folder it leads to, which frees the name for a real folder.
  fs::remove(entry);
  fs::create_directories(entry);
  EXPECT_TRUE(check_target_folder(drive.path(), "F", entry));
}

}  // namespace
}  // namespace velmora::package::install
