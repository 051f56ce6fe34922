// The install onto a drive on real folders: first installs, updates with
// backups and user files, the same plugin under other names, refusals that
// leave the drive as it was, read-back failures with rollback, and a fault
// at each mutating call of an update in turn.
#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/base/utf16.h"
#include "desktop/drives/drive_list.h"
#include "desktop/packages/install.h"
#include "desktop/packages/tests/install_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::package::install {
namespace {

namespace fs = std::filesystem;
using velmora::testing::plugin_folder;
using velmora::testing::PluginPackage;
using velmora::testing::read_file;
using velmora::testing::TempFolder;
using velmora::testing::tree;
using velmora::testing::write_file;

#ifndef _WIN32
// Runs the command through a pipe and keeps its first output word. sha256sum prints the digest,
// spaces and then a name, so cutting at the first space or newline leaves the bare digest. If the
// pipe cannot be opened or nothing is printed, the result is an empty string and not an error,
// which is why FirstInstallOntoAnEmptyDrive checks for 64 characters.
std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    if (std::fgets(buffer, sizeof buffer, pipe)) out = buffer;
    ::pclose(pipe);
  }
  return out.substr(0, out.find_first_of(" \n"));
}

// sha256sum's digest of the file, or of the text.
std::string sha256sum_of_file(const fs::path& path) { return first_line_of("sha256sum '" + path.string() + "'"); }
// The text becomes printf's format inside single quotes, so it must hold no quote, percent sign or
// backslash. The texts used here, such as "notes of 1.1" and "changed", have none. No newline is
// added, so the digest covers exactly the given bytes.
std::string sha256sum_of_text(const std::string& text) { return first_line_of("printf '" + text + "' | sha256sum"); }
#else
// No sha256sum under wine: libsodium's own one-shot digest stands in.
std::string sha256sum_of_file(const fs::path& path) { return velmora::testing::digest_of(read_file(path)); }
std::string sha256sum_of_text(const std::string& text) { return velmora::testing::digest_of(text); }
#endif

// Ends each captured log line with a newline, so that a test can search the whole log with one
// find and print it when the search fails.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Gives each test its own drive folder and package folder, the captured log and a clock with known
// readings. The tests check the drive by comparing whole folder trees before and after, so a stray
// file left anywhere fails them as well as a wrong one.
class Install : public ::testing::Test {
 protected:
  // The expected names below follow from a clock that starts at 03:04:05.5 and gains a second per
  // reading. A first install reads it once, for installedAt (05); an update reads it twice, for
  // the backup's name (06) and then for installedAt (07), so the next update's backup is stamped
  // 08. An added or dropped reading shifts the later stamps.
  void SetUp() override { testing::set_clock(velmora::testing::stepping_clock()); }

  // Writes the package as a zip into packages_ and installs it onto drive_. Progress reports are
  // appended to reports_ and not cleared between runs, so after several installs front() belongs
  // to the first run and back() to the last.
  Result<InstallResult> run(const PluginPackage& package, InstallSource source = {"desktop", {}, {}, {}}) {
    const auto zip = package.write(packages_);
    return install(zip, drive_.path(), source, [this](const progress::InstallProgress& p) { reports_.push_back(p); });
  }
  fs::path plugin() const { return drive_ / "VST2 Plugins" / plugin_folder; }
  // Returns the record as raw text, so that comparisons also cover its layout and key order, which
  // a parsed record would hide.
  std::string record_text() const { return read_file(drive_ / ".velmora/installed.json"); }

  // Declared first, so it is built before the log capture and the folders and destroyed after
  // them.
  velmora::testing::InstallSeams seams_;
  velmora::testing::LogCapture log_;
  TempFolder drive_;
  TempFolder packages_;
  std::vector<progress::InstallProgress> reports_;
};

TEST_F(Install, FirstInstallOntoAnEmptyDrive) {
  const PluginPackage package;
  const auto result = run(package);
  ASSERT_TRUE(result) << result.error().message;
  // The exact dump also shows that a first install has no replacedVersion and no backup key; both
  // appear in the update test below.
  EXPECT_EQ(result->to_json().dump(), R"({"folder":"A - VST - X","version":"1.0","files":5})");
  EXPECT_EQ(tree(plugin()), velmora::testing::tree_of_zip(package));
  // The record holds the digest of the zip file as a whole, not of the files unpacked from it.
  const std::string sha = sha256sum_of_file(packages_ / "package-1.0.zip");
  // Stops here if no digest could be computed; otherwise an empty string would go into the
  // expected record and the mismatch would be harder to explain.
  ASSERT_EQ(sha.size(), 64u);
  EXPECT_EQ(record_text(), "{\n  \"A - VST - X\": {\n    \"id\": \"a.x\",\n    \"installedAt\": \"2025-01-02T03:04:05.5Z\",\n"
                           "    \"sha256\": \"" + sha + "\",\n    \"source\": \"desktop\",\n    \"version\": \"1.0\"\n  }\n}");
  // The staging folder must be gone after success, and the backup folder must not appear when
  // there was no old version to move.
  EXPECT_FALSE(fs::exists(drive_ / ".velmora/desktop-staging"));
  EXPECT_FALSE(fs::exists(drive_ / ".velmora/backup"));

  // The two phases each need a report at their start and one at their end, which makes four the
  // least.
  ASSERT_GE(reports_.size(), 4u);
  EXPECT_EQ(reports_.front().done, 0u);
  EXPECT_EQ(reports_.front().phase, progress::InstallPhase::Copy);
  // Both phases count against the same total, so each report is compared with the first one's.
  const std::uint64_t total = reports_.front().total;
  EXPECT_GT(total, 0u);
  // The loop accepts one climb from 0 to the total in Copy, then a second one in Verify. With a
  // total of 100, the reports 0, 60, 100 followed by 0, 100 pass; a count that falls within a
  // phase, or a return to Copy after Verify, fails.
  bool verifying = false;
  std::uint64_t last = 0;
  for (const auto& report : reports_) {
    EXPECT_EQ(report.total, total);
    // The first Verify report is the one place where the count may fall: the copy must have
    // reached the total just before, and reading back starts again from 0.
    if (report.phase == progress::InstallPhase::Verify && !verifying) {
      verifying = true;
      EXPECT_EQ(last, total);
      EXPECT_EQ(report.done, 0u);
    } else {
      EXPECT_GE(report.done, last);
      EXPECT_EQ(report.phase == progress::InstallPhase::Verify, verifying);
    }
    last = report.done;
  }
  // Without this check a run that reported the Copy phase alone would pass the loop.
  EXPECT_TRUE(verifying);
  EXPECT_EQ(reports_.back().done, total);
  const std::string lines = joined(log_.lines());
  EXPECT_NE(lines.find("package checked folder=\"A - VST - X\" version=\"1.0\" files=5 user_files=0 replaces=\"\""),
            std::string::npos)
      << lines;
}

// Four updates leave backups numbered 1 to 4, and the oldest is pruned. The numbers go on rising
// after pruning, so the fifth update makes 000005 and does not reuse 000001.
TEST_F(Install, UpdatesBackUpTheOldVersionAndKeepThree) {
  ASSERT_TRUE(run(PluginPackage{"1.0"}));
  const auto second = run(PluginPackage{"1.1"});
  ASSERT_TRUE(second) << second.error().message;
  const fs::path backups = drive_ / ".velmora/backup" / plugin_folder;
  // An ordered_json keeps the keys in the order written here, so the dump compares their order
  // too.
  EXPECT_EQ(second->to_json().dump(), nlohmann::ordered_json({{"folder", plugin_folder},
                                                              {"version", "1.1"},
                                                              {"files", 5},
                                                              {"replacedVersion", "1.0"},
                                                              {"backup", (backups / "000001_20250102-030406_1.0").string()}})
                                          .dump());
  EXPECT_EQ(read_file(backups / "000001_20250102-030406_1.0/data/notes.txt"), "notes of 1.0");
  EXPECT_EQ(read_file(plugin() / "data/notes.txt"), "notes of 1.1");
  // The last version holds a space, parentheses and a slash, characters that must not reach a
  // folder name as they are.
  for (const char* version : {"1.2", "1.3", "1.4 (beta)/x"}) ASSERT_TRUE(run(PluginPackage{version}));
  std::vector<std::string> left = files::list_dir(backups);
  // The listing's order is not relied on. The zero-padded numbers in front make a plain text sort
  // put the oldest backup first.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"000002_20250102-030408_1.1", "000003_20250102-030410_1.2",
                                            "000004_20250102-030412_1.3"}));
  // The record keeps the version exactly as the package gives it; just the backup's folder name is
  // reduced.
  EXPECT_EQ(read_install_record(drive_.path()).at(plugin_folder).at("version"), "1.4 (beta)/x");
  const auto sixth = run(PluginPackage{"1.5"});
  ASSERT_TRUE(sixth);
  // The name drops the space, parentheses and slash, so "1.4 (beta)/x" becomes "1.4betax". A slash
  // left in would have split the entry into two nested folders.
  EXPECT_EQ(*sixth->backup, (backups / "000005_20250102-030414_1.4betax").string());
}

// A drive folder and user files named beyond ASCII: the update keeps the
// user's files, and the backup is named as the system names it.
TEST_F(Install, NamesBeyondAsciiOnTheDriveAndInUserFiles) {
  // The names in this test use UTF-8 characters of two, three and four bytes. The four-byte one in
  // the preset's name takes two units in UTF-16, which a conversion working on single units would
  // break.
  const fs::path root = drive_ / "Carte \xC3\xA9t\xC3\xA9 \xE6\x97\xA5";
  fs::create_directories(root);
  // Calls install directly because the target here is a folder inside drive_, while run() installs
  // onto drive_ itself.
  const auto install_into = [&](const PluginPackage& package) {
    return install(package.write(packages_), root, {"desktop", {}, {}, {}}, [](const progress::InstallProgress&) {});
  };
  const nlohmann::json user_data = {"presets"};
  ASSERT_TRUE(install_into(PluginPackage{"1.0", {{"userData", user_data}}}));
  const fs::path plugin_at = root / shell::utf8_path("VST2 Plugins/" + plugin_folder);
  const fs::path preset = plugin_at / shell::utf8_path("presets/R\xC3\xA9glage \xF0\x9F\x8E\xB9.pst");
  // Written after the first install and part of neither package, so it can be in the new folder
  // only if the update carried it over.
  write_file(preset, "mine");
  const auto updated = install_into(PluginPackage{"1.1", {{"userData", user_data}}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(read_file(preset), "mine");
  EXPECT_EQ(read_file(plugin_at / "data" / "notes.txt"), "notes of 1.1");
  ASSERT_TRUE(updated->backup);
  // make_preferred turns the separators into the system's own, because the result reports the
  // backup path in that form.
  const std::string backups = shell::path_utf8((root / ".velmora/backup" / plugin_folder).make_preferred());
  EXPECT_TRUE(updated->backup->starts_with(backups)) << *updated->backup;
  EXPECT_EQ(read_file(shell::utf8_path(*updated->backup) / "data" / "notes.txt"), "notes of 1.0");
}

// A plugin folder named beyond ASCII keeps three backups like any other.
TEST_F(Install, BackupsOfAFolderBeyondAsciiArePruned) {
  // The manufacturer is set to the same non-ASCII name as in the folder, so that manifest and
  // folder agree. Five versions make four backups, and the expected names match those of the ASCII
  // test above.
  const std::string folder = "\xC3\x84rger - VST - X";
  for (const char* version : {"1.0", "1.1", "1.2", "1.3", "1.4"}) {
    const auto result = run(PluginPackage{version, {{"manufacturer", "\xC3\x84rger"}}, folder});
    ASSERT_TRUE(result) << version << ": " << result.error().message;
    EXPECT_EQ(result->folder, folder);
  }
  std::vector<std::string> left = files::list_dir(drive_ / ".velmora/backup" / shell::utf8_path(folder));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"000002_20250102-030408_1.1", "000003_20250102-030410_1.2",
                                            "000004_20250102-030412_1.3"}));
}

TEST_F(Install, UserFilesAreKeptAndNothingElseIsCarried) {
  // Only presets is an entry whose files are carried over. The others are a manifest name in
  // capitals, paths below "Plugin Skins" and "vst", a name with two dots, one with a leading
  // tilde, and two that lead through links; files stored under them must not reach the new
  // version.
  const nlohmann::json user_data = {"presets", "PLUGIN.JSON", "Plugin Skins/x", "vst/x", "a..b", "~x", "links/deep", "skins2"};
  PluginPackage old{"1.0", {{"userData", user_data}}};
  ASSERT_TRUE(run(old));
  write_file(plugin() / "presets/a.pst", "user a");
  write_file(plugin() / "presets/sub/b.pst", "user b");
  for (const char* path : {"PLUGIN.JSON", "Plugin Skins/x", "vst/x", "a..b", "~x"}) write_file(plugin() / path, "old");
  write_file(drive_ / "elsewhere/deep/secret", "not yours");
  // Both links lead to a folder outside the plugin: "links/deep" passes through one, and "skins2"
  // is itself one. Following either would copy elsewhere/deep/secret into the new version, and the
  // tree comparison would show it.
  EXPECT_TRUE(velmora::testing::make_folder_link(drive_ / "elsewhere", plugin() / "links"));
  EXPECT_TRUE(velmora::testing::make_folder_link(drive_ / "elsewhere", plugin() / "skins2"));

  // The new package ships its own presets/a.pst, so the user's copy and the packaged one compete
  // for the same path.
  PluginPackage next{"1.1", {{"userData", {"presets"}}}, plugin_folder, {{"presets/a.pst", "package a"}}};
  const auto result = run(next);
  ASSERT_TRUE(result) << result.error().message;
  auto expected = velmora::testing::tree_of_zip(next);
  // The user's file wins over the packaged one. In these trees "f:" stands before a file's content
  // and "d" marks a folder.
  expected["presets/a.pst"] = "f:user a";
  expected["presets/sub"] = "d";
  expected["presets/sub/b.pst"] = "f:user b";
  EXPECT_EQ(tree(plugin()), expected);
  // The two are a.pst and sub/b.pst; the folder sub is not counted.
  EXPECT_NE(joined(log_.lines()).find("user_files=2"), std::string::npos);
  // The kept file is the package's last and is not read back; the end is
  // reported all the same.
  EXPECT_EQ(reports_.back().phase, progress::InstallPhase::Verify);
  EXPECT_EQ(reports_.back().done, reports_.back().total);
}

// Each folder claims to hold the plugin in a different way. An equal id is enough, and a uid
// counts only when the old manifest has no id: C shares the uid but names another id and stays,
// while D has no id and is taken. The last two folders match by id and stay all the same because
// of their names.
TEST_F(Install, OtherFoldersOfTheSamePlugin) {
  struct Case {
    std::string folder;
    nlohmann::json manifest;  // over name X, maker A, version 0.9
    // True when the install must move the folder to the backups and drop its record.
    bool taken;
  };
  const std::vector<Case> cases = {
      {"B - VST - X", {{"id", "a.x"}}, true},
      {"C - VST - X", {{"id", "other"}}, false},                   // same uid, another id
      {"D - VST - X", {{"uid", "0x1234ABCD"}}, true},              // no id, both uids valid
      {"E - VST - X", {{"uid", nullptr}}, false},                  // no id, no uid
      {"OLVOMPC - VST - Velmora", {{"id", "a.x"}}, false},
      {".F - VST - X", {{"id", "a.x"}}, false},
  };
  for (const auto& c : cases) {
    nlohmann::json manifest = {{"name", "X"}, {"manufacturer", "A"}, {"version", "0.9"}, {"uid", "0x1234ABCD"}};
    for (const auto& [key, value] : c.manifest.items()) {
      // A null in a case removes the key from the base manifest, which is how E ends up with
      // neither id nor uid.
      if (value.is_null()) manifest.erase(key);
      else manifest[key] = value;
    }
    write_file(drive_ / "VST2 Plugins" / c.folder / "plugin.json", manifest.dump());
    // Gives each folder a record as well, so that the loop at the end can tell whether records go
    // and stay together with their folders.
    update_install_record(drive_ / ".velmora", c.folder, nlohmann::json{{"version", "0.9"}});
  }
  const auto result = run(PluginPackage{});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->replaced_folders, (std::vector<std::string>{"B - VST - X", "D - VST - X"}));
  // The last folder moved names the backup and the replaced version.
  EXPECT_EQ(*result->backup, (drive_ / ".velmora/backup/D - VST - X/000001_20250102-030406_0.9").string());
  // Two folders were moved, so the clock was read twice for backups: B got second 05 and D second
  // 06. Both entries can be number 000001 because each plugin folder counts its own backups.
  EXPECT_EQ(*result->replaced_version, "0.9");
  const auto records = read_install_record(drive_.path());
  // Checks both directions: a taken folder loses its place and its record and gains a backup, and
  // a kept one has lost nothing and gained no backup.
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(drive_ / "VST2 Plugins" / c.folder), !c.taken) << c.folder;
    EXPECT_EQ(records.contains(c.folder), !c.taken) << c.folder;
    EXPECT_EQ(fs::exists(drive_ / ".velmora/backup" / c.folder), c.taken) << c.folder;
  }
  EXPECT_NE(joined(log_.lines()).find("replaced an older folder of the same plugin (moved to the backups) old=\"B - VST - X\""),
            std::string::npos);
}

TEST_F(Install, RefusalsLeaveTheDriveAsItWas) {
  const PluginPackage package;
  // Adds up the unpacked sizes from the tree's entries. A file listed with its content counts its
  // length without the two-character prefix; one listed otherwise carries its size as a number
  // after two characters. Folders start with "d" and add nothing.
  std::uint64_t unpacked = 0;
  for (const auto& [path, bytes] : velmora::testing::tree_of_zip(package))
    if (bytes.starts_with("f")) unpacked += bytes.starts_with("f:") ? bytes.size() - 2 : std::stoull(bytes.substr(2));
  ASSERT_GT(unpacked, 1000u);
  // The space asked for is the unpacked size, a tenth more and 16 MiB on top: 5000 bytes unpacked
  // need 5000 + 500 + 16777216 = 16782716.
  const std::uint64_t needed = unpacked + unpacked / 10 + 16777216;
  const auto mb = [](std::uint64_t bytes) { return std::to_string(bytes / 1048576); };
  // Needed space is rounded up and free space down, so a shortage of one byte still shows two
  // different numbers. With 16782716 bytes needed and one less free, the message says 17 MB needed
  // and 16 MB free.
  const auto mb_up = [](std::uint64_t bytes) { return std::to_string((bytes + 1048575) / 1048576); };

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    PluginPackage package;
    InstallSource source;
    std::string verdict;  // "<code or reason>: <message>"; {root} stands for the drive
  };
  // Both packages carry 20000 bytes under an entry that declares another size: 19999, so unpacking
  // yields too much, and 20001, so it ends too early. Either mismatch must be found before the
  // installed folder is touched.
  PluginPackage longer, shorter;
  longer.raw.push_back({plugin_folder + "/data/big.bin", std::string(20000, 'b'), 8, 19999});
  shorter.raw.push_back({plugin_folder + "/data/big.bin", std::string(20000, 'b'), 0, 20001});
  // Puts an old version in place, so that these refusals have an installed plugin they could
  // damage.
  const auto installed_old = [](const fs::path& root) {
    write_file(root / "VST2 Plugins" / plugin_folder / "plugin.json", R"({"name":"X","manufacturer":"A","version":"0.5"})");
  };
  const std::vector<Case> cases = {
      {"another folder expected", installed_old, package, {"desktop", {}, "B - VST - X", {}},
       "wrong_folder: the package installs \"A - VST - X\", the catalog expects \"B - VST - X\""},
      {"state folder a file", [](const fs::path& r) { write_file(r / ".velmora", ""); }, package, {"desktop"},
       "not_a_folder: {root}/.velmora is a link, a junction or a file, not a plain folder: nothing is written through it"},
      {"plugin folder a link", [](const fs::path& r) {
         fs::create_directories(r / "VST2 Plugins");
         fs::create_directories(r / "real");
         EXPECT_TRUE(velmora::testing::make_folder_link(r / "real", r / "VST2 Plugins" / plugin_folder));
       }, package, {"desktop"},
       "not_a_folder: {root}/VST2 Plugins/A - VST - X is a link, a junction or a file, not a plain folder: nothing is "
       "written through it"},
      {"system partition", [](const fs::path& r) { write_file(r / "softwareunlock", ""); }, package, {"desktop"},
       "mpc_system_partition: {root} cannot take plugins: " + std::string(drives::refusal_text(drives::DriveRefusal::MpcSystemPartition))},
      {"one byte short", installed_old, package, {"desktop"},
       "no_space: not enough space on {root}: needs " + mb_up(needed) + " MB, " + mb(needed - 1) + " MB free"},
      {"entry larger", installed_old, longer, {"desktop"},
       "damaged: cannot unpack data/big.bin: the entry is larger than the zip says"},
      {"entry shorter", installed_old, shorter, {"desktop"}, "damaged: data/big.bin is shorter than the zip says"},
  };
  for (const auto& c : cases) {
    TempFolder drive;
    c.make(drive.path());
    // Taken after the case's own set-up, so the files that cause the refusal belong to the
    // expected state.
    const auto before = tree(drive.path());
    // The other cases get 2^40 free bytes, so that they cannot be refused for lack of space.
    testing::set_free_space([&](const fs::path&) -> std::expected<std::uint64_t, std::error_code> {
      return std::string_view(c.what) == "one byte short" ? needed - 1 : std::uint64_t(1) << 40;
    });
    const auto zip = c.package.write(packages_, std::string(c.what) + ".zip");
    const auto result = install(zip, drive.path(), c.source, [](const progress::InstallProgress&) {});
    ASSERT_FALSE(result) << c.what;
    const std::string expected = velmora::testing::with_path(c.verdict, "{root}", drive.path());
    const auto& params = result.error().params;
    // Takes the reason from the params if there is one and the name of the error code otherwise,
    // so that one verdict format serves both kinds of error.
    const std::string reason = params && params->contains("reason") ? params->at("reason").get<std::string>()
                                                                    : std::string(error_code_name(result.error().code));
    EXPECT_EQ(reason + ": " + result.error().message, expected) << c.what;
    EXPECT_EQ(tree(drive.path()), before) << c.what;
    if (std::string_view(c.what) == "one byte short") {
      EXPECT_EQ(params->at("needed"), needed);
      EXPECT_EQ(params->at("free"), needed - 1);
      // The other side of the limit: with exactly the needed bytes free, the same zip goes onto
      // the same drive, which also shows that the refusal left nothing in the way.
      testing::set_free_space([&](const fs::path&) -> std::expected<std::uint64_t, std::error_code> { return needed; });
      EXPECT_TRUE(install(zip, drive.path(), c.source, [](const progress::InstallProgress&) {})) << "exactly enough";
    }
  }
}

// A file changed on the drive between writing and reading back; here the
// bytes are changed through the file itself (the loop-drive test changes
// the device's blocks under the page cache).
TEST_F(Install, ReadBackFailureRollsBack) {
  ASSERT_TRUE(run(PluginPackage{"1.0"}));
  const auto before = tree(drive_.path());
  const std::string record = record_text();
  // Overwrites notes.txt once it has been written and before it is read back. The hook stays set,
  // so the second update below fails in the same way.
  testing::set_written_hook([](const fs::path& path) {
    if (path.filename() == "notes.txt") write_file(path, "changed");
  });
  const auto result = run(PluginPackage{"1.1"});
  ASSERT_FALSE(result);
  const std::string good = sha256sum_of_text("notes of 1.1");
  const std::string bad = sha256sum_of_text("changed");
  EXPECT_EQ(result.error().message, "verification failed: data/notes.txt reads back as " + bad + " instead of " + good +
                                        " (the old version was put back)");
  // The comparison covers the whole drive, so the staging folder and the backup entry made for
  // this update must be gone too.
  EXPECT_EQ(tree(drive_.path()), before);
  EXPECT_EQ(record_text(), record);

  // The rollback's own rename fails: the old version stays in its entry.
  velmora::testing::set_thread_rename([](const fs::path& from, const fs::path& to) {
    std::error_code error = std::make_error_code(std::errc::io_error);
    // A backup entry lies at backup/<plugin folder>/<entry>, so a source two levels below "backup"
    // means a move out of the backups, and just that one fails. The other renames are carried out,
    // and the call then replaces the preset error with its own result.
    if (from.parent_path().parent_path().filename() != "backup") fs::rename(from, to, error);
    return error;
  });
  const auto stuck = run(PluginPackage{"1.1"});
  ASSERT_FALSE(stuck);
  // The number is 000001 again because the first failed update moved its entry back. The stamp is
  // 07 because the first install took second 05 and that failed update took 06.
  const fs::path entry = drive_ / ".velmora/backup" / plugin_folder / "000001_20250102-030407_1.0";
  EXPECT_TRUE(stuck.error().message.ends_with(" (the old version could not be put back: Input/output error; it is kept in " +
                                              entry.string() + ")"))
      << stuck.error().message;
  EXPECT_EQ(read_file(entry / "data/notes.txt"), "notes of 1.0");
  // The failed new version must not stay in place of the old one; the drive has no plugin folder
  // until the kept entry is put back.
  EXPECT_FALSE(fs::exists(plugin()));
  EXPECT_FALSE(fs::exists(drive_ / ".velmora/desktop-staging"));
}

// What a fault at one kind of call reports: a drive that fails to take
// bytes is an io error naming the file, never a damaged package.
TEST_F(Install, FaultsNameTheirCallAndFile) {
  ASSERT_TRUE(run(PluginPackage{"1.0"}));
  struct Case {
    const char* call;
    const char* file;  // the one faulty file, below the staging plugin folder
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"write", "data/notes.txt", "io: cannot write {staged}/data/notes.txt: No space left on device"},
      {"open", "data/notes.txt", "io: cannot create {staged}/data/notes.txt: No space left on device"},
      {"fsync", "data/notes.txt", "io: cannot flush {staged}/data/notes.txt: No space left on device"},
      {"read_entry", "data/notes.txt", "damaged: cannot unpack data/notes.txt: No space left on device"},
      {"create_directories", "lib", "io: cannot create {staged}/lib: No space left on device"},
  };
  for (const auto& c : cases) {
    const auto before = tree(drive_.path());
    fs::path staged;
    // Fails just the call and file of the case and lets the rest through. The path is compared by
    // its end because the name of the folder inside the staging folder is not known beforehand.
    testing::set_fault_injector([&](std::string_view call, const fs::path& path) {
      const std::string tail = shell::path_utf8(shell::utf8_path("/" + plugin_folder + "/" + c.file).make_preferred());
      if (call != c.call || !shell::path_utf8(path).ends_with(tail)) return std::error_code();
      // Climbs from the faulty file to the staged plugin folder: one parent for the file itself
      // and one more for each slash in c.file. For data/notes.txt that is two steps, for lib one.
      staged = path.parent_path();
      for (std::string_view rest = c.file; rest.find('/') != std::string_view::npos; rest.remove_prefix(rest.find('/') + 1))
        staged = staged.parent_path();
      return std::make_error_code(std::errc::no_space_on_device);
    });
    const auto result = run(PluginPackage{"1.1"});
    // The injector refers to variables of this loop round, so it is removed before they go out of
    // scope.
    testing::set_fault_injector({});
    ASSERT_FALSE(result) << c.call;
    const std::string expected = velmora::testing::with_path(c.verdict, "{staged}", staged);
    const auto& params = result.error().params;
    const std::string reason = params ? params->at("reason").get<std::string>() : std::string(error_code_name(result.error().code));
    EXPECT_EQ(reason + ": " + result.error().message, expected) << c.call;
    EXPECT_EQ(tree(drive_.path()), before) << c.call;
  }
}

TEST_F(Install, LeftoversOfAnEarlierInstallGoFirst) {
  const fs::path staging = drive_ / ".velmora/desktop-staging";
  write_file(staging / "0123456789ab/A - VST - X/plugin.json", "{}");
  write_file(staging / "stray.txt", "x");
  write_file(drive_ / "outside/keep.txt", "keep");
  // Wine cannot delete a link to a folder again: there the staging keeps none.
  const bool linked = !velmora::testing::under_wine();
  // The link tells whether cleaning up deletes the link itself or follows it, which would take
  // outside/keep.txt along.
  if (linked) {
    EXPECT_TRUE(velmora::testing::make_folder_link(drive_ / "outside", staging / "linked"));
  }
  ASSERT_TRUE(run(PluginPackage{"1.0"}));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(read_file(drive_ / "outside/keep.txt"), "keep");
  const std::string lines = joined(log_.lines());
  // Each leftover directly below the staging folder has its own log line. Without the link,
  // "stray.txt" simply stands in the list twice.
  for (const char* name : {"0123456789ab", "stray.txt", linked ? "linked" : "stray.txt"})
    EXPECT_NE(lines.find("deleted the leftovers of an earlier install path=\"" + velmora::testing::logged_path(staging / name) + "\""),
              std::string::npos)
        << name;
}

TEST_F(Install, FreeSpaceThatCannotBeRead) {
  testing::set_free_space([](const fs::path&) -> std::expected<std::uint64_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  });
  const auto result = run(PluginPackage{"1.0"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot read the free space of " + drive_.path().string() + ": Input/output error");
  // An empty tree means that free space is asked for before anything is created, the state folder
  // included.
  EXPECT_TRUE(tree(drive_.path()).empty());
}

// An EIO at every mutating call of an update in turn: the plugin folder is
// the old version or the new one, byte for byte, and the earlier backup
// stays as it was.
TEST_F(Install, AFaultAtEachCallLeavesOldOrNew) {
  const PluginPackage old_version{"1.0", {{"userData", {"presets"}}}};
  const PluginPackage new_version{"1.1", {{"userData", {"presets"}}}};
  TempFolder template_drive;
  const auto install_into = [&](const fs::path& root, const PluginPackage& package) {
    return install(package.write(packages_), root, {"desktop"}, [](const progress::InstallProgress&) {});
  };
  ASSERT_TRUE(install_into(template_drive.path(), PluginPackage{"0.9"}));
  ASSERT_TRUE(install_into(template_drive.path(), old_version));
  write_file(template_drive / "VST2 Plugins" / plugin_folder / "presets/mine.pst", "mine");
  // Taken after mine.pst was added, so a failed update must leave the user's file in place as
  // well.
  const auto old_tree = tree(template_drive / "VST2 Plugins" / plugin_folder);
  auto new_tree = velmora::testing::tree_of_zip(new_version);
  new_tree["presets"] = "d";
  new_tree["presets/mine.pst"] = "f:mine";
  const fs::path earlier = template_drive / ".velmora/backup" / plugin_folder;
  const auto earlier_tree = tree(earlier);

  // The first run fails nothing and just notes the calls, which gives the number of rounds and a
  // name for each position.
  std::vector<std::string> calls;
  {
    TempFolder drive;
    velmora::testing::copy_into(template_drive.path(), drive.path());
    testing::set_fault_injector([&](std::string_view call, const fs::path&) {
      calls.emplace_back(call);
      return std::error_code();
    });
    ASSERT_TRUE(install_into(drive.path(), new_version));
    testing::set_fault_injector({});
  }
  // If the injector were not reached, the list would be empty and the loop below would pass
  // without testing anything.
  ASSERT_GT(calls.size(), 10u);
  for (std::size_t failing = 0; failing < calls.size(); ++failing) {
    TempFolder drive;
    velmora::testing::copy_into(template_drive.path(), drive.path());
    std::size_t count = 0;
    testing::set_fault_injector([&](std::string_view, const fs::path&) {
      // Just the one call at this position fails. Later calls work again, so the rollback itself
      // can go through.
      return count++ == failing ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    const auto result = install_into(drive.path(), new_version);
    testing::set_fault_injector({});
    const auto now = tree(drive / "VST2 Plugins" / plugin_folder);
    // The result decides which tree is expected: an update that reports success despite the fault
    // must have the new version in place, and one that reports an error the old.
    EXPECT_EQ(now, result ? new_tree : old_tree) << "fault at call " << failing << " (" << calls[failing] << ")";
    // Compares just the paths of the earlier backup, since a finished update adds an entry of its
    // own. A path that has gone missing reads as an empty string and fails.
    const auto backups = tree(drive / ".velmora/backup" / plugin_folder);
    for (const auto& [path, what] : earlier_tree)
      EXPECT_EQ(backups.count(path) ? backups.at(path) : "", what) << "fault at call " << failing << ": " << path;
  }
}

// A swap record on a drive is outside input: one that names paths beyond
// its plugin, backup and staging folders, or other folders' records, is
// ignored and removed with its staging folder, and nothing else moves.
TEST_F(Install, AForeignSwapRecordIsIgnored) {
  ASSERT_TRUE(run(PluginPackage{"1.0"}));
  const fs::path staging = drive_ / ".velmora/desktop-staging/0123456789ab";
  // A record in which each field has an acceptable form. The cases below spoil one part at a time,
  // so a rejection can be put down to that part.
  const nlohmann::json sound = {
      {"folder", plugin_folder},
      {"moves", {{{"from", plugin_folder}, {"entry", "000001_20250101-000000_0.9"}}}},
      {"files", {{{"path", "plugin.json"}, {"size", 1}, {"sha256", std::string(64, '0')}}}},
      {"record", {{"version", "9"}}},
      {"oldRecords", {{plugin_folder, nullptr}}}};
  struct Case {
    const char* what;
    // Points to the place in the record that is replaced. The empty pointer in the last case
    // replaces the whole document, here with an array.
    nlohmann::json::json_pointer at;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"a folder out of the plugins", nlohmann::json::json_pointer("/folder"), "../outside"},
      {"a move from outside", nlohmann::json::json_pointer("/moves/0/from"), "../../outside"},
      {"an entry outside", nlohmann::json::json_pointer("/moves/0/entry"), "000001_x/../../../outside"},
      {"a file outside", nlohmann::json::json_pointer("/files/0/path"), "../../../outside/file"},
      {"a bad digest", nlohmann::json::json_pointer("/files/0/sha256"), "00"},
      {"another folder's record", nlohmann::json::json_pointer("/oldRecords"), {{"Other - VST - Y", nullptr}}},
      {"no object", nlohmann::json::json_pointer(""), nlohmann::json::array()},
  };
  // Lies where paths that climb out of the plugins folder could lead, so that moving or deleting
  // it would change the tree.
  write_file(drive_ / "outside/file", "mine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json record = sound;
    record[c.at] = c.value;
    write_file(staging / "swap.json", record.dump());
    const auto before = tree(drive_.path());
    // Clears the log, so that the message searched for below must come from this round.
    log_.sink().clear();
    // A record that is turned down is not an error: settling the drive still succeeds.
    EXPECT_TRUE(settle_drive(drive_.path()));
    EXPECT_FALSE(fs::exists(staging.parent_path()));
    // The expected tree is the old one without the staging folder and what lies below it; erase
    // returns the next entry, so the loop goes on from there.
    auto after = before;
    for (auto it = after.begin(); it != after.end();)
      it = it->first.starts_with(".velmora/desktop-staging") ? after.erase(it) : std::next(it);
    EXPECT_EQ(tree(drive_.path()), after);
    EXPECT_NE(joined(log_.lines()).find("ignored the swap record of an interrupted install"), std::string::npos);
  }
  // A sound record whose files the folder in place does not match: that
  // folder is kept as a backup, never deleted, and installed.json agrees.
  const auto installed = tree(plugin());
  // The record says plugin.json is one byte long, which the installed manifest cannot be, so the
  // folder in place does not pass as the new version.
  write_file(staging / "swap.json", sound.dump());
  log_.sink().clear();
  EXPECT_TRUE(settle_drive(drive_.path()));
  EXPECT_NE(joined(log_.lines()).find("the new version of an interrupted install does not read back whole"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(staging.parent_path()));
  EXPECT_FALSE(fs::exists(plugin()));
  const auto kept = files::list_dir(drive_ / ".velmora/backup" / plugin_folder);
  ASSERT_EQ(kept.size(), 1u);
  // The entry carries 1.0, the version of the folder that was in place, and neither the 9 nor the
  // 0.9 that the swap record names.
  EXPECT_TRUE(kept[0].ends_with("_1.0")) << kept[0];
  EXPECT_EQ(tree(drive_ / ".velmora/backup" / plugin_folder / kept[0]), installed);
  // With no plugin folder left in place, the plugin must have no entry in the record either.
  EXPECT_FALSE(read_install_record(drive_.path()).contains(plugin_folder));
}

}  // namespace
}  // namespace velmora::package::install
