// The cable manager's commands through the dispatcher: drive_state, the
// removal, restore and deletion of backups, and install_package_to_drive,
// on a fake system tree whose one removable drive is a real folder.
#include <gtest/gtest.h>

#include <regex>

#include "desktop/commands/app_state.h"
#include "desktop/commands/cable_ops.h"
#include "desktop/commands/drive_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/commands/tests/interrupted_install.h"
#include "desktop/drives/tests/fake_system.h"
#include "desktop/packages/install.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/tests/install_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using velmora::testing::call;
using velmora::testing::elf;
using velmora::testing::failed;
using velmora::testing::ok;
using velmora::testing::read_file;
using velmora::testing::tree;
using velmora::testing::write_file;

// Gives each test a real folder that the fake system presents as a mounted removable disk, so
// commands are looked up by name, check the drive as usual and then move real files. Tests seed
// plugins and backups below root_, send a command through call() and compare the exact answer, the
// folder tree and the log. The state is shared with the app, which lets a test hold the install
// lock or read drive_writing from outside.
class CableCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage(state_);
    // Disk and mount are joined by the device number: "8:32" here has to match the one given to
    // mount() below, or the folder would belong to no removable disk and be refused as a drive.
    system_.disk("pci0000:00/usb1/1-1/host6", "sdc", "8:32", true);
    root_ = mounts_ / "stick";
    fs::create_directories(root_);
    system_.mount("8:32", root_.string(), "ext4");
  }
  // The catalog source is set through a free function and so outlives the fixture; an empty one
  // keeps the rows of DriveStatePlugins from reaching the next test.
  void TearDown() override { set_drive_catalog({}); }

  // A failed answer is recorded by EXPECT and comes back as a null value instead of being parsed,
  // so the test goes on and reports its own mismatches too.
  nlohmann::json state_json() {
    const auto answer = call(app_, "drive_state", {{"drive", root_.string()}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json();
  }
  // Ends each log line with a newline and joins them, so a test can search for a message without
  // knowing its position.
  std::string joined_log() const {
    std::string out;
    for (const auto& line : log_.lines()) out += line + "\n";
    return out;
  }
  // Writes the manifest only. The libraries it names are left to the test, which is how a manifest
  // can point at a file that is absent or of the wrong kind.
  void plugin(const std::string& folder, const nlohmann::json& manifest) {
    write_file(root_ / "VST2 Plugins" / folder / "plugin.json", manifest.dump());
  }
  // Builds the expected error text. Answers are compared as text, so params is left out when null
  // rather than written as "params":null: error("busy", "x") gives {"code":"busy","message":"x"}.
  std::string error(const std::string& code, const std::string& message,
                    const nlohmann::json& params = nlohmann::json()) const {
    nlohmann::json out = {{"code", code}, {"message", message}};
    if (!params.is_null()) out["params"] = params;
    return out.dump();
  }

  velmora::testing::InstallSeams seams_;
  velmora::testing::LogCapture log_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>("/logs", "/data");
  velmora::testing::CapturingApp app_;
  velmora::testing::FakeSystem system_;
  velmora::testing::TempFolder mounts_;
  velmora::testing::TempFolder packages_;
  // Set in SetUp, below mounts_; its string form is what the commands receive as "drive".
  fs::path root_;
};

TEST_F(CableCommands, DriveStateOfAnEmptyDriveAndOfALinkedPluginsFolder) {
  auto state = state_json();
  // A drive without a plugins or backup folder answers with empty arrays, not with null or an
  // error.
  EXPECT_EQ(state["plugins"], nlohmann::json::array());
  EXPECT_EQ(state["backups"], nlohmann::json::array());
  EXPECT_EQ(state["drive"]["path"], root_.string());
  fs::create_directories(mounts_ / "elsewhere");
  // The link leads to a folder that exists, so the refusal below is about the link itself and not
  // about a dangling target.
  fs::create_directory_symlink(mounts_ / "elsewhere", root_ / "VST2 Plugins");
  EXPECT_EQ(call(app_, "drive_state", {{"drive", root_.string()}}),
            failed(error("refused_drive",
                         (root_ / "VST2 Plugins").string() +
                             " is a link, a junction or a file, not a plain folder: nothing is written through it",
                         {{"drive", root_.string()}, {"reason", "not_a_folder"}})));
}

// Nine plugin folders each show one rule for the record. Their names sort in the order of the
// cases table, because the result is compared by index.
TEST_F(CableCommands, DriveStatePlugins) {
  const std::string arm32 = elf("arm32.so"), arm64 = elf("arm64.so");
  const nlohmann::json base = {{"name", "P"}, {"manufacturer", "M"}, {"version", "1.0"}};
  // Overlays changes on the base manifest; a null value removes the key instead of storing null.
  // So {"version", nullptr} gives a manifest with no version at all.
  const auto with = [&](const nlohmann::json& more) {
    nlohmann::json out = base;
    for (const auto& [key, value] : more.items()) {
      if (value.is_null()) out.erase(key);
      else out[key] = value;
    }
    return out;
  };
  struct Case {
    std::string folder;
    std::string json;  // the plugin's record as drive_state writes it
  };
  // Each case makes its folder; the expected record follows.
  plugin("A32 - VST - 64", with({{"file32", "x.so"}}));
  // The library's real architecture has to fit the key that names it: an arm64 file under file32
  // counts for neither, so both arch flags are false and the problem is no_build_for_cpu.
  write_file(root_ / "VST2 Plugins/A32 - VST - 64/x.so", arm64);
  // lib/b.so is never written. One usable build is enough, so the record has arm32 true, arm64
  // false and no problem.
  plugin("B64 - VST - Gone", with({{"file32", "lib/a.so"}, {"file64", "lib/b.so"}}));
  write_file(root_ / "VST2 Plugins/B64 - VST - Gone/lib/a.so", arm32);
  // The plain "file" key takes either architecture, so arm64 is true here; the zero outputs are
  // still reported, as a manifest problem beside a good library.
  plugin("C - VST - Silent", with({{"file", "a.so"}, {"numOutputs", 0}}));
  write_file(root_ / "VST2 Plugins/C - VST - Silent/a.so", arm64);
  // With no plugin.json the name falls back to the folder name and the version comes from the
  // install record, 0.3. The record has no kind.
  fs::create_directories(root_ / "VST2 Plugins/D - VST - NoJson");
  // Two catalog rows fit this plugin: "e.id" by its id and "old" by its folder. The folder wins,
  // so latest is 1.10.0 and not 2.0. Versions compare by number, since 10 is above 2 while as text
  // "1.10.0" would sort before "1.2.0".
  plugin("E - VST - Old", with({{"version", "1.2.0"}, {"file", "a.so"}, {"id", "e.id"}, {"kind", "effect"}}));
  write_file(root_ / "VST2 Plugins/E - VST - Old/a.so", arm32);
  // Neither manifest nor install record has a version. The catalog row is found by id, as its
  // folder differs, but update stays false: there is no installed version to compare with 3.0.
  plugin("F - VST - NoVersion", with({{"version", nullptr}, {"file", "a.so"}, {"id", "f.id"}}));
  write_file(root_ / "VST2 Plugins/F - VST - NoVersion/a.so", arm32);
  plugin("G - VST - Linked", with({{"file32", "lib/a.so"}}));
  write_file(mounts_ / "libs/a.so", arm32);
  // The linked folder holds a good arm32 library, yet the plugin is reported as binary_missing: a
  // library reached through a link out of the plugin folder does not count.
  fs::create_directory_symlink(mounts_ / "libs", root_ / "VST2 Plugins/G - VST - Linked/lib");
  plugin("H - VST - Text", with({{"file", "a.so"}}));
  // A file that is there but is no library gives no_build_for_cpu, which sets it apart from
  // binary_missing above.
  write_file(root_ / "VST2 Plugins/H - VST - Text/a.so", "not a library");
  plugin(std::string(vorn_folder_name), with({{"file32", "v.so"}}));
  write_file(root_ / "VST2 Plugins" / vorn_folder_name / "v.so", arm32);
  // Has no expected record: the size check below fails if a dot folder is listed as a plugin.
  fs::create_directories(root_ / "VST2 Plugins/.hidden");
  package::install::update_install_record(root_ / ".velmora", "F - VST - NoVersion",
                                          nlohmann::json{{"source", "desktop"}, {"id", "f.id"}});
  package::install::update_install_record(root_ / ".velmora", "D - VST - NoJson",
                                          nlohmann::json{{"version", "0.3"}, {"source", "backup"}});
  // Each row gives the source's name, the package id, the folder it installs to and its latest
  // version. The "by-id" row fits nothing on the drive and must not show up in a record.
  set_drive_catalog([](shell::App&, const std::vector<catalog::CatalogSource>&)
                        -> Result<std::vector<DriveCatalogPackage>> {
    return std::vector<DriveCatalogPackage>{{"Cat", "by-id", "Other - VST - Folder", "9.9"},
                                            {"Cat", "e.id", "Nope", "2.0"},
                                            {"Cat", "old", "E - VST - Old", "1.10.0"},
                                            {"Cat", "f.id", "Somewhere", "3.0"}};
  });

  // The records are kept as raw text, so the comparison also covers the order of the keys and the
  // absence of optional ones such as problemCode, latest or source.
  const std::vector<Case> cases = {
      {"A32 - VST - 64", R"({"folder":"A32 - VST - 64","name":"P","manufacturer":"M","version":"1.0","kind":"instrument","problemCode":"no_build_for_cpu","problem":"no build for the MPC's CPU","arch":{"arm32":false,"arm64":false},"isVorn":false})"},
      {"B64 - VST - Gone", R"({"folder":"B64 - VST - Gone","name":"P","manufacturer":"M","version":"1.0","kind":"instrument","arch":{"arm32":true,"arm64":false},"isVorn":false})"},
      {"C - VST - Silent", R"({"folder":"C - VST - Silent","name":"P","manufacturer":"M","version":"1.0","kind":"instrument","problemCode":"no_outputs","problem":"numOutputs is 0","arch":{"arm32":false,"arm64":true},"isVorn":false})"},
      {"D - VST - NoJson", R"({"folder":"D - VST - NoJson","name":"D - VST - NoJson","manufacturer":"","version":"0.3","problemCode":"bad_manifest","problem":"no plugin.json","arch":{"arm32":false,"arm64":false},"isVorn":false,"source":"backup"})"},
      {"E - VST - Old", R"({"folder":"E - VST - Old","name":"P","manufacturer":"M","version":"1.2.0","packageId":"old","packageSource":"Cat","latest":"1.10.0","update":true,"kind":"effect","arch":{"arm32":true,"arm64":false},"isVorn":false})"},
      {"F - VST - NoVersion", R"({"folder":"F - VST - NoVersion","name":"P","manufacturer":"M","version":"","packageId":"f.id","packageSource":"Cat","latest":"3.0","update":false,"kind":"instrument","arch":{"arm32":true,"arm64":false},"isVorn":false,"source":"desktop"})"},
      {"G - VST - Linked", R"({"folder":"G - VST - Linked","name":"P","manufacturer":"M","version":"1.0","kind":"instrument","problemCode":"binary_missing","problem":"binary missing","arch":{"arm32":false,"arm64":false},"isVorn":false})"},
      {"H - VST - Text", R"({"folder":"H - VST - Text","name":"P","manufacturer":"M","version":"1.0","kind":"instrument","problemCode":"no_build_for_cpu","problem":"no build for the MPC's CPU","arch":{"arm32":false,"arm64":false},"isVorn":false})"},
      {std::string(vorn_folder_name), R"({"folder":"OLVOMPC - VST - Velmora","name":"P","manufacturer":"M","version":"1.0","kind":"instrument","arch":{"arm32":true,"arm64":false},"isVorn":true})"},
  };
  const auto answer = call(app_, "drive_state", {{"drive", root_.string()}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // ordered_json keeps the keys as they were written; plain json would sort them and the dumps
  // below would not match.
  const auto state = nlohmann::ordered_json::parse(answer.json);
  // Stops the test on a mismatch, because the loop below indexes plugins by the position in cases.
  ASSERT_EQ(state["plugins"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(state["plugins"][i].dump(), cases[i].json) << cases[i].folder;
}

// An entry is named by a six-digit number, a time and a version, joined by underscores. Of the
// eight made here five are listed: "7_" has too few digits, "1.4_2" has an underscore too many,
// and 000010 is a file. Folders come in name order, and within a folder the highest number comes
// first.
TEST_F(CableCommands, DriveStateBackups) {
  const fs::path backup = root_ / ".velmora/backup";
  for (const char* entry : {"Foo/000007_20240131-235959_1.4.2", "Foo/000007_latest_1.4.2", "Foo/7_20240131-235959_1.4.2",
                            "Foo/000007_20240131-235959_1.4_2", "Foo/000009_20240131-235959_1.5", "Bar/000001_20240131-235959_2",
                            "Bar/000002_20250101-000000_3"})
    fs::create_directories(backup / entry);
  write_file(backup / "Foo/000010_20250101-000000_x", "a file, not an entry");
  // Version and time are given by hand rather than cut from the name, so the test does not repeat
  // the parsing it checks: 20240131-235959 becomes 2024-01-31T23:59:59Z, and "latest", which is no
  // time, becomes an empty takenAt.
  const auto entry = [&](const char* folder, const char* name, const char* version, const char* taken) {
    return nlohmann::ordered_json{{"folder", folder}, {"version", version}, {"takenAt", taken},
                                  {"path", (backup / folder / name).string()}};
  };
  const auto state = nlohmann::ordered_json::parse(call(app_, "drive_state", {{"drive", root_.string()}}).json);
  EXPECT_EQ(state["backups"], nlohmann::ordered_json({
                                  entry("Bar", "000002_20250101-000000_3", "3", "2025-01-01T00:00:00Z"),
                                  entry("Bar", "000001_20240131-235959_2", "2", "2024-01-31T23:59:59Z"),
                                  entry("Foo", "000009_20240131-235959_1.5", "1.5", "2024-01-31T23:59:59Z"),
                                  entry("Foo", "000007_20240131-235959_1.4.2", "1.4.2", "2024-01-31T23:59:59Z"),
                                  entry("Foo", "000007_latest_1.4.2", "1.4.2", ""),
                              }));
}

TEST_F(CableCommands, RemoveRestoreAndDeleteRefusals) {
  // The folder has to be there, so that the first two cases are refused for the missing
  // confirmation and not as "not installed".
  plugin(std::string(vorn_folder_name), {{"name", "Velmora"}, {"manufacturer", "Olvo"}, {"version", "2.0"}});
  const std::string base = (root_ / ".velmora/backup").string();
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string answer;
  };
  // confirmVorn set to false is treated like one left out, and the params name what to send to go
  // on. The three backup paths are one outside the drive, one a level too deep, and one of the
  // right shape with nothing there.
  const std::vector<Case> cases = {
      {"drive_remove", {{"folder", vorn_folder_name}},
       error("invalid_input", "this is Velmora itself: removing it uninstalls Velmora from this MPC; confirm to go on",
             {{"confirmVorn", true}, {"folder", vorn_folder_name}})},
      {"drive_remove", {{"folder", vorn_folder_name}, {"confirmVorn", false}},
       error("invalid_input", "this is Velmora itself: removing it uninstalls Velmora from this MPC; confirm to go on",
             {{"confirmVorn", true}, {"folder", vorn_folder_name}})},
      {"drive_remove", {{"folder", "a:b"}}, error("invalid_input", "\"a:b\" is not a plugin folder name")},
      {"drive_remove", {{"folder", ".."}}, error("invalid_input", "\"..\" is not a plugin folder name")},
      {"drive_remove", {{"folder", "X - VST - Y"}},
       error("invalid_input", "X - VST - Y is not installed on " + root_.string())},
      {"drive_restore", {{"path", "/elsewhere/000001_a_b"}},
       error("invalid_input", "/elsewhere/000001_a_b is not a backup on " + root_.string())},
      {"drive_restore", {{"path", base + "/F/000001_a_b/deeper"}},
       error("invalid_input", base + "/F/000001_a_b/deeper is not a backup on " + root_.string())},
      {"drive_delete_backup", {{"path", base + "/F/000001_a_b"}},
       error("invalid_input", "the backup " + base + "/F/000001_a_b is not there (any more)")},
      {"drive_remove", {{"folder", "X - VST - Y"}, {"drive", "/not/listed"}},
       error("refused_drive", "/not/listed cannot take plugins: " +
                                  std::string(drives::refusal_text(drives::DriveRefusal::NotConnected)),
             {{"drive", "/not/listed"}, {"reason", "not_connected"}})},
  };
  const auto before = tree(root_);
  for (const auto& c : cases) {
    nlohmann::json args = c.args;
    // Only fills in a drive where the case has none, so the last case keeps its unlisted one.
    if (!args.contains("drive")) args["drive"] = root_.string();
    EXPECT_EQ(call(app_, c.command, args), failed(c.answer)) << c.command << " " << c.args.dump();
    EXPECT_EQ(tree(root_), before) << c.command << " " << c.args.dump();
    // The count of commands writing to a drive has to be back at zero after a refusal as well.
    EXPECT_EQ(state_->drive_writing.load(), 0u);
  }
  // Any holder of the install lock makes all three busy at once.
  {
    // Held for this block only; the check after it would fail if the lock, or one taken by a
    // refused command, were still held.
    auto lock = state_->try_install_lock();
    ASSERT_TRUE(lock);
    for (const char* command : {"drive_remove", "drive_restore", "drive_delete_backup", "install_package_to_drive"}) {
      // These arguments would be refused on their own: the folder lacks its confirmation and the
      // path is the backup folder itself. The answer is still "busy", so the lock is tried before
      // they are judged.
      EXPECT_EQ(call(app_, command, {{"drive", root_.string()}, {"folder", vorn_folder_name}, {"path", base}}),
                failed(error("busy", "another install is running; wait until it has finished")))
          << command;
    }
  }
  EXPECT_TRUE(state_->try_install_lock());
}

// One plugin goes through the commands in sequence, each step starting from what the last one
// left. Entry names depend on that order: the number follows the entries still present, and the
// stepping clock moves a second each time a version is moved to the backups.
TEST_F(CableCommands, RemoveThenRestoreThenDelete) {
  plugin("X - VST - Y", {{"name", "Y"}, {"manufacturer", "X"}, {"version", "1.2"}});
  package::install::update_install_record(root_ / ".velmora", "X - VST - Y", nlohmann::json{{"version", "1.2"}});
  package::install::testing::set_clock(velmora::testing::stepping_clock());
  const auto removed = call(app_, "drive_remove", {{"drive", root_.string()}, {"folder", "X - VST - Y"}});
  const fs::path entry = root_ / ".velmora/backup/X - VST - Y/000001_20250102-030405_1.2";
  EXPECT_EQ(removed, ok(nlohmann::ordered_json({{"ok", true}, {"backup", entry.string()}}).dump()));
  EXPECT_FALSE(fs::exists(root_ / "VST2 Plugins/X - VST - Y"));
  // Removing takes the plugin's install record away along with its folder.
  EXPECT_TRUE(package::install::read_install_record(root_).empty());
  EXPECT_EQ(state_json()["backups"][0]["path"], entry.string());

  // A restore whose rename fails puts nothing in place and changes nothing.
  const auto before = tree(root_);
  package::install::testing::set_fault_injector([&](std::string_view call, const fs::path& from) {
    // Only the rename that starts at the backup entry fails; other calls go through, so the
    // failure falls exactly on the step that puts the backup in place.
    return call == "rename" && from == entry ? std::error_code(EIO, std::system_category()) : std::error_code();
  });
  EXPECT_EQ(call(app_, "drive_restore", {{"drive", root_.string()}, {"path", entry.string()}}),
            failed(error("io", "could not restore the backup: Input/output error")));
  EXPECT_EQ(tree(root_), before);
  package::install::testing::set_fault_injector({});

  // There is no "backup" in this answer because nothing was installed that had to be moved aside.
  EXPECT_EQ(call(app_, "drive_restore", {{"drive", root_.string()}, {"path", entry.string()}}), ok(R"({"ok":true})"));
  EXPECT_EQ(read_file(root_ / "VST2 Plugins/X - VST - Y/plugin.json"),
            nlohmann::json({{"name", "Y"}, {"manufacturer", "X"}, {"version", "1.2"}}).dump());
  // The restore writes a new record with just these three fields; its version comes from the
  // backup, and installedAt is checked by its form only.
  const auto record = package::install::read_install_record(root_).at("X - VST - Y");
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record.at("source"), "backup");
  EXPECT_EQ(record.at("version"), "1.2");
  EXPECT_TRUE(std::regex_match(record.at("installedAt").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));

  // Restoring over an installed version moves that one aside first, and a
  // failing restore rename puts it back.
  ASSERT_TRUE(call(app_, "drive_remove", {{"drive", root_.string()}, {"folder", "X - VST - Y"}}).ok);
  plugin("X - VST - Y", {{"name", "Y"}, {"manufacturer", "X"}, {"version", "1.3"}});
  // The number is 000001 again, since the restore moved the earlier entry out of the backups. The
  // clock is one second on, as a restore with nothing installed takes no time from it.
  const fs::path second = root_ / ".velmora/backup/X - VST - Y/000001_20250102-030406_1.2";
  ASSERT_TRUE(fs::exists(second));
  const auto with_current = tree(root_);
  package::install::testing::set_fault_injector([&](std::string_view call, const fs::path& from) {
    return call == "rename" && from == second ? std::error_code(EIO, std::system_category()) : std::error_code();
  });
  EXPECT_EQ(call(app_, "drive_restore", {{"drive", root_.string()}, {"path", second.string()}}),
            failed(error("io", "could not restore the backup: Input/output error")));
  // By then 1.3 had already been moved aside, so an equal tree shows that it was moved back and
  // that no backup entry of it remains.
  EXPECT_EQ(tree(root_), with_current);
  package::install::testing::set_fault_injector({});
  const auto restored = call(app_, "drive_restore", {{"drive", root_.string()}, {"path", second.string()}});
  // The number is 000002 because 000001 was still in the backups when 1.3 was moved aside. The
  // time is 030408, as the failed attempt before it used up 030407.
  const fs::path current = root_ / ".velmora/backup/X - VST - Y/000002_20250102-030408_1.3";
  EXPECT_EQ(restored, ok(nlohmann::ordered_json({{"ok", true}, {"backup", current.string()}}).dump()));

  // When putting the current version back fails too, the message says
  // where it stays.
  package::install::testing::set_fault_injector([&](std::string_view call, const fs::path& from) {
    // Fails both the restore's rename, from the 000002 entry, and the rollback's, from the 000003
    // entry that the installed 1.2 was just moved to. The move into the backups starts elsewhere
    // and succeeds.
    const bool stuck = call == "rename" && (from == current || from.filename().string().starts_with("000003_"));
    return stuck ? std::error_code(EIO, std::system_category()) : std::error_code();
  });
  const auto stuck = call(app_, "drive_restore", {{"drive", root_.string()}, {"path", current.string()}});
  package::install::testing::set_fault_injector({});
  fs::path next;
  for (const auto& name : files::list_dir(current.parent_path()))
    if (name.starts_with("000003_")) next = current.parent_path() / name;
  // An empty path would make the checks below look in the wrong place, so the test stops here if
  // no 000003 entry is found.
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(stuck, failed(error("io", "could not restore the backup: Input/output error (the current version stays in " +
                                          next.string() + ")")));
  EXPECT_TRUE(fs::exists(next / "plugin.json"));
  EXPECT_NE(joined_log().find("ROLLBACK FAILED: the current version stays in the backups backup=\"" + next.string()),
            std::string::npos);
  // The version left in the backups is a whole entry and restores like any other. This also
  // empties 000003, so that 000002 is the last entry when it is deleted next.
  ASSERT_TRUE(call(app_, "drive_restore", {{"drive", root_.string()}, {"path", next.string()}}).ok);

  EXPECT_EQ(call(app_, "drive_delete_backup", {{"drive", root_.string()}, {"path", current.string()}}),
            ok(R"({"ok":true})"));
  // Deleting the last entry removes the plugin's own backup folder too.
  EXPECT_FALSE(fs::exists(root_ / ".velmora/backup/X - VST - Y"));
  EXPECT_EQ(state_->drive_writing.load(), 0u);

  // A plugin whose plugin.json cannot be read is still moved; its entry
  // has no version.
  write_file(root_ / "VST2 Plugins/Z - VST - Bad/plugin.json", "{");
  const auto bad = call(app_, "drive_remove", {{"drive", root_.string()}, {"folder", "Z - VST - Bad"}});
  ASSERT_TRUE(bad.ok) << bad.json;
  // With no readable version the last part of the entry's name is the word "unknown", which keeps
  // the three-part form.
  EXPECT_TRUE(nlohmann::json::parse(bad.json)["backup"].get<std::string>().ends_with("_unknown")) << bad.json;
  EXPECT_FALSE(fs::exists(root_ / "VST2 Plugins/Z - VST - Bad"));
  const std::string lines = joined_log();
  EXPECT_NE(lines.find("remove{drive=\"" + root_.string() + "\" folder=\"X - VST - Y\"}"), std::string::npos) << lines;
  EXPECT_NE(lines.find("restored from a backup"), std::string::npos);
  EXPECT_NE(lines.find("deleted a backup folder=\"X - VST - Y\""), std::string::npos);
}

// A backup that lost files (a delete cut off by an older program, a card
// damaged elsewhere) is never restored over the installed version.
TEST_F(CableCommands, RestoreRefusesAnIncompleteBackup) {
  const fs::path backups = root_ / ".velmora/backup/X - VST - Y";
  plugin("X - VST - Y", {{"name", "Y"}, {"manufacturer", "X"}, {"version", "2.0"}});
  // Names two libraries, and a restore wants both. That is stricter than drive_state, which
  // reports no problem while one usable build is there.
  const nlohmann::json manifest = {{"name", "Y"}, {"manufacturer", "X"}, {"version", "1.0"},
                                   {"file32", "lib/y32.so"}, {"file64", "lib/y64.so"}};
  struct Case {
    std::string entry;
    std::vector<std::string> files;  // besides the plugin.json, when it is there
    // False in the first case, where both libraries are present and only the manifest is gone.
    bool with_manifest;
    std::string missing;
  };
  const Case cases[] = {
      {"000001_20250101-000000_1.0", {"lib/y32.so", "lib/y64.so"}, false, "plugin.json"},
      {"000002_20250101-000000_1.0", {"lib/y64.so"}, true, "lib/y32.so"},
      {"000003_20250101-000000_1.0", {"lib/y32.so"}, true, "lib/y64.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    if (c.with_manifest) write_file(backups / c.entry / "plugin.json", manifest.dump());
    // The content is plain text, not a library: the restore checks that the named files exist, not
    // what is in them.
    for (const auto& file : c.files) write_file(backups / c.entry / file, "elf");
    const auto before = tree(root_);
    const fs::path entry = backups / c.entry;
    EXPECT_EQ(call(app_, "drive_restore", {{"drive", root_.string()}, {"path", entry.string()}}),
              failed(error("invalid_input", "the backup " + entry.string() + " is incomplete: \"" + c.missing +
                                                "\" is missing; nothing was changed")));
    EXPECT_EQ(tree(root_), before);
  }
  // Whole, it restores.
  write_file(backups / cases[1].entry / "lib/y32.so", "elf");
  EXPECT_TRUE(call(app_, "drive_restore", {{"drive", root_.string()}, {"path", (backups / cases[1].entry).string()}}).ok);
  EXPECT_EQ(read_file(root_ / "VST2 Plugins/X - VST - Y/lib/y32.so"), "elf");
}

// An update killed at each mutating call; drive_state, the next look at the
// drive, settles what was left.
TEST_F(CableCommands, AnUpdateKilledAtEachCallIsSettledByTheNextLook) {
  velmora::testing::kill_at_each_call(root_, packages_, [&] {
    // Called directly rather than through the dispatcher, because the helper wants the typed
    // state. On an error it gets an empty one, after the failure has been recorded.
    auto state = drive_state_blocking(app_, root_.string());
    EXPECT_TRUE(state) << state.error().message;
    return state ? std::move(*state) : DriveState();
  });
  const std::string lines = joined_log();
  // Both messages have to appear over the whole run: some kills come late enough for the new
  // version to be completed, others so early that the old one is put back.
  EXPECT_NE(lines.find("an interrupted install was finished: the new version is in place"), std::string::npos);
  EXPECT_NE(lines.find("an interrupted install was undone: the old version is back"), std::string::npos);
}

// Cut between its two renames, an update leaves no plugin folder; the
// drive list, the first look at the drive, puts the old version back and
// lists it.
TEST_F(CableCommands, TheDriveListSettlesAnInstallCutBetweenItsRenames) {
  const auto quiet = [](const progress::InstallProgress&) {};
  const velmora::testing::PluginPackage old_version{"1.0"}, new_version{"1.1"};
  ASSERT_TRUE(package::install::install(old_version.write(packages_), root_, {"desktop"}, quiet));
  const auto old_tree = tree(root_ / "VST2 Plugins/A - VST - X");
  const auto update = new_version.write(packages_);
  // The install runs in a child because SIGKILL has to end a real process, leaving no destructor
  // or rollback time to tidy up. The fault injector is set in the child's copy of memory and does
  // not affect the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // far beyond one small install; a hang ends as a failure
    package::install::testing::set_fault_injector([](std::string_view call, const fs::path& from) {
      // Matches the rename whose source lies two levels below desktop-staging, as in
      // desktop-staging/a/b. That is the one moving the new version into place, when the old
      // version has already been moved away.
      if (call == "rename" && from.parent_path().parent_path().filename() == "desktop-staging") ::kill(::getpid(), SIGKILL);
      return std::error_code();
    });
    (void)package::install::install(update, root_, {"desktop"}, quiet);
    ::_exit(0);
  }
  int status = 0;
  // Waits for the child's end before looking at the drive, so the parent does not read a tree that
  // is still changing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit with 0 would mean the rename was never reached, and SIGALRM that the child hung; in
  // both cases the checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
  // Confirms the starting point: neither the old nor the new version is in the plugins folder.
  ASSERT_FALSE(fs::exists(root_ / "VST2 Plugins/A - VST - X"));

  const auto listed = call(app_, "list_drives");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(nlohmann::json::parse(listed.json)[0]["plugins"], nlohmann::json::array({"A - VST - X"})) << listed.json;
  EXPECT_EQ(tree(root_ / "VST2 Plugins/A - VST - X"), old_tree);
  // Settling also clears up: no staging folder is left, and the old version that was moved aside
  // does not remain as a backup.
  EXPECT_FALSE(fs::exists(root_ / ".velmora/desktop-staging"));
  EXPECT_FALSE(fs::exists(root_ / ".velmora/backup"));
  EXPECT_EQ(package::install::read_install_record(root_).at("A - VST - X").at("version"), "1.0");
  EXPECT_NE(joined_log().find("an interrupted install was undone: the old version is back folder=\"A - VST - X\""),
            std::string::npos)
      << joined_log();
}

TEST_F(CableCommands, InstallPackageToDrive) {
  package::install::testing::set_clock(velmora::testing::stepping_clock());
  const auto zip = velmora::testing::PluginPackage{}.write(packages_);
  EXPECT_EQ(call(app_, "install_package_to_drive", {{"path", zip.string()}, {"drive", root_.string()}}),
            ok(R"({"folder":"A - VST - X","version":"1.0","files":5})"));
  const auto events = app_.events();
  // First and last event are looked at separately below, with at least one more between them.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().event, "install-progress");
  EXPECT_TRUE(events.front().payload.starts_with(R"({"done":0,)")) << events.front().payload;
  EXPECT_TRUE(events.front().payload.ends_with(R"("phase":"copy"})"));
  EXPECT_TRUE(events.back().payload.ends_with(R"("phase":"verify"})"));
  const auto last = nlohmann::json::parse(events.back().payload);
  // The last report has to reach its total, or a progress bar would stop short of the end.
  EXPECT_EQ(last["done"], last["total"]);
  std::string lines;
  for (const auto& line : log_.lines()) lines += line + "\n";
  // The fields of the span stand before each message logged during the install, so the lines below
  // also prove which package, drive and source they belong to.
  const std::string span = " INFO install{package=\"" + zip.string() + "\" drive=\"" + root_.string() + "\" source=\"desktop\"}";
  EXPECT_NE(lines.find(span + ": vorndesk_core::package::install: package checked"), std::string::npos) << lines;
  EXPECT_NE(lines.find(span + ": vorndesk_core::package::install: installed folder=\"A - VST - X\" version=\"1.0\" files=5 "
                              "replaced=\"\""),
            std::string::npos)
      << lines;
  // The install record names the package's own id and version.
  const auto record = package::install::read_install_record(root_).at("A - VST - X");
  EXPECT_EQ(record.at("id"), "a.x");
  EXPECT_EQ(record.at("version"), "1.0");
  EXPECT_EQ(record.at("source"), "desktop");

  // The zero outputs that drive_state merely reports for an installed plugin make an install fail
  // outright.
  const auto bad = velmora::testing::PluginPackage{"2.0", {{"numOutputs", 0}}}.write(packages_);
  const auto refused = call(app_, "install_package_to_drive", {{"path", bad.string()}, {"drive", root_.string()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find(R"("reason":"bad_manifest")"), std::string::npos) << refused.json;
  EXPECT_NE(log_.lines().back().find("install failed code=\"bad_package\""), std::string::npos) << log_.lines().back();
  EXPECT_EQ(call(app_, "install_package_to_drive", {{"path", zip.string()}, {"drive", "/gone"}}).ok, false);
  // Checked after a success and two failures: neither the writing count nor the install lock may
  // stay taken on a path that ends early.
  EXPECT_EQ(state_->drive_writing.load(), 0u);
  EXPECT_TRUE(state_->try_install_lock());
}

}  // namespace
}  // namespace velmora::commands
