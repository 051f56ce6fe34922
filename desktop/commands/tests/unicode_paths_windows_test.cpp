// Every command that takes a path, called through the dispatcher as the page
// calls it, with letters that no ANSI code page holds: the package, the
// drive (a volume mounted on a folder), the app's data, logs and resources
// and the diagnostics file. A path that went through the narrow conversion
// would name another file ("cannot read ...: File not found").
#include <gtest/gtest.h>

#include "desktop/catalog/catalog_context.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/included_packages.h"
#include "desktop/commands/tests/call.h"
#include "desktop/drives/system_root.h"
#include "desktop/drives/tests/fake_windows.h"
#include "desktop/link/token_store.h"
#include "desktop/link/vorn_client.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/tests/install_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace wv = drives::windows_volumes;
using velmora::testing::call;
using velmora::testing::PluginPackage;

// Cyrillic, CJK and a Latin letter with a mark: no single code page has all three.
constexpr const char* letters = "\xd0\xbf\xd0\xb0\xd0\xba\xd0\xb5\xd1\x82-\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e-\xc3\xbc";

// The name goes through utf8_path because a plain std::string handed to fs::path on Windows is
// read in the ANSI code page, which would turn these bytes into another name.
fs::path under(const fs::path& base, const std::string& name) { return base / shell::utf8_path(name); }

class UnicodePaths : public ::testing::Test {
 protected:
  // The drive is a plain folder inside the temporary one, and the fake volume reports it as its
  // mount point, so the drive commands write real files without a stick. Logs, data, resources and
  // cache sit under the same lettered base, which puts the letters into the paths the commands
  // build for themselves too.
  void SetUp() override {
    base_ = under(dir_.path(), letters);
    drive_ = under(base_, std::string("\xd0\xb4\xd0\xb8\xd1\x81\xd0\xba ") + letters);
    // Creates base_ as well, since the drive folder lies inside it; the tests rename packages into
    // base_ and need it to exist.
    fs::create_directories(drive_);
    state_ = std::make_shared<AppState>(base_ / "logs", under(base_, std::string("data-") + letters),
                                        vornapi::make_vorn_client(std::make_shared<vornapi::MemoryTokenStore>(), true));
    state_->resources = under(base_, "resources-\xc3\xbc");
    state_->catalog = catalog::client::make_catalog_context(under(base_, std::string("cache-") + letters));
    app_.manage(state_);
    drives::testing::set_system_root("C:");
    // The mount point ends in a backslash. The same UTF-8 string is widened for the fake volume
    // and later compared with the path in the drive list, so a lossy conversion on the way shows
    // up as a drive that is not found.
    mount_ = shell::path_utf8(drive_) + "\\";
    volumes_.emplace(std::vector<velmora::testing::FakeVolume>{
        {{shell::wide(mount_)}, wv::drive_removable, L"STICK", L"FAT32", 0, true, wv::Space{std::uint64_t{1} << 30, std::uint64_t{1} << 29},
         velmora::testing::storage_descriptor(true, 7), "7:2"}});
  }
  // These three are set through free functions and outlive the fixture. The digest is cleared
  // here, not in the one test that sets it, so it is also cleared when that test stops at a failed
  // ASSERT.
  void TearDown() override {
    volumes_.reset();
    drives::testing::set_system_root({});
    testing::set_vorn_package_digest(std::nullopt);
  }

  // The id the drive list gives the folder-mounted stick.
  std::string drive_id() {
    // An entry counts only if its path equals the mount point byte for byte and its kind is not
    // "refused". Without a match the id is empty, which callers check before they send it to a
    // command that writes.
    const auto answer = call(app_, "list_drives");
    EXPECT_TRUE(answer.ok) << answer.json;
    for (const auto& drive : nlohmann::json::parse(answer.json))
      if (drive.value("path", "") == mount_ && drive.value("kind", "") != "refused") return drive.at("id").get<std::string>();
    ADD_FAILURE() << "the stick is not listed: " << answer.json;
    return "";
  }
  // A refusal is recorded as a failure and comes back as a null json. Calling value() on that
  // throws, so a test that reads a field does not carry on with a made-up default.
  nlohmann::json answered(const char* command, const nlohmann::json& args) {
    const auto answer = call(app_, command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return answer.ok ? nlohmann::json::parse(answer.json) : nlohmann::json();
  }

  // Declared first and so destroyed last, after the app and the state whose folders lie inside it.
  velmora::testing::TempFolder dir_;
  fs::path base_, drive_;
  std::string mount_;
  std::optional<velmora::testing::FakeVolumes> volumes_;
  std::shared_ptr<AppState> state_;
  velmora::testing::CapturingApp app_;
};

TEST_F(UnicodePaths, PackageCommandsReadTheFileTheyAreGiven) {
  // The fixture writes under an ASCII name and the rename gives the file its letters, so the path
  // under test does not depend on how the fixture converts names.
  const fs::path package = PluginPackage{"1.0"}.write(dir_, "unused.zip");
  const fs::path zip = under(base_, std::string(letters) + ".zip");
  fs::rename(package, zip);
  const std::string path = shell::path_utf8(zip);
  // Without a mode, for the cable and for the upload: the path has to be read the same way in all
  // three cases.
  for (const nlohmann::json& args : {nlohmann::json{{"path", path}}, nlohmann::json{{"path", path}, {"mode", "cable"}},
                                     nlohmann::json{{"path", path}, {"mode", "upload"}}}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(answered("inspect_package", args).value("folder", ""), velmora::testing::plugin_folder);
  }
  // A file that is not there is named as given, letters and all.
  const std::string missing = shell::path_utf8(under(base_, "gone-\xc3\xbc.zip"));
  const auto gone = call(app_, "inspect_package", {{"path", missing}});
  EXPECT_FALSE(gone.ok);
  EXPECT_TRUE(nlohmann::json::parse(gone.json).value("message", "").starts_with("cannot read " + missing + ":"))
      << gone.json;

  // The upload checks the file before it asks for the pairing.
  const auto upload = call(app_, "vorn_upload", {{"host", "127.0.0.1"}, {"path", path}});
  EXPECT_FALSE(upload.ok);
  // The token store is empty, so a readable package gets as far as "not_paired". The missing file
  // below ends with "io" instead, which shows that the file is looked at first.
  EXPECT_EQ(nlohmann::json::parse(upload.json).value("code", ""), "not_paired") << upload.json;
  const auto upload_gone = call(app_, "vorn_upload", {{"host", "127.0.0.1"}, {"path", missing}});
  EXPECT_EQ(nlohmann::json::parse(upload_gone.json).value("code", ""), "io") << upload_gone.json;
}

TEST_F(UnicodePaths, DriveCommandsInstallRestoreDeleteAndRemove) {
  const std::string drive = drive_id();
  ASSERT_FALSE(drive.empty());
  const fs::path plugin = drive_ / "VST2 Plugins" / velmora::testing::plugin_folder;
  // Two installs of the same plugin folder: the second finds 1.0 in place and has to keep it as
  // the backup that the rest of the test restores and deletes.
  for (const char* version : {"1.0", "2.0"}) {
    const fs::path zip = under(base_, std::string(letters) + "-" + version + ".zip");
    fs::rename(PluginPackage{version}.write(dir_), zip);
    const auto installed = answered("install_package_to_drive", {{"path", shell::path_utf8(zip)}, {"drive", drive}});
    EXPECT_EQ(installed.value("version", ""), version);
  }
  EXPECT_TRUE(fs::exists(plugin / "plugin.json"));

  auto state = answered("drive_state", {{"drive", drive}});
  // One plugin and one backup, not two plugins: 2.0 took the place of 1.0. ASSERT is used because
  // the lines below index into both lists.
  ASSERT_EQ(state["plugins"].size(), 1u) << state.dump();
  ASSERT_EQ(state["backups"].size(), 1u) << state.dump();
  const std::string backup = state["backups"][0]["path"];
  EXPECT_TRUE(fs::is_directory(shell::utf8_path(backup))) << backup;
  // The path goes back exactly as drive_state gave it, as the page would do; the version read
  // afterwards shows that the backup held 1.0.
  answered("drive_restore", {{"drive", drive}, {"path", backup}});
  EXPECT_EQ(answered("drive_state", {{"drive", drive}})["plugins"][0]["version"], "1.0");

  // The state is read again because the restore changes what lies on the drive, so the earlier
  // backup path may no longer be there.
  state = answered("drive_state", {{"drive", drive}});
  ASSERT_FALSE(state["backups"].empty()) << state.dump();
  const std::string newer = state["backups"][0]["path"];
  answered("drive_delete_backup", {{"drive", drive}, {"path", newer}});
  EXPECT_FALSE(fs::exists(shell::utf8_path(newer)));
  answered("drive_remove", {{"drive", drive}, {"folder", velmora::testing::plugin_folder}});
  EXPECT_FALSE(fs::exists(plugin));
  // The two installs, the restore, the deletion and the removal must have taken back their marks
  // by the time they return.
  EXPECT_EQ(state_->drive_writing.load(), 0u);
}

TEST_F(UnicodePaths, IncludedPackageFromTheResourcesFolder) {
  PluginPackage vorn{"0.3.7"};
  // The fixture builds an ordinary plugin; folder, name, manufacturer and id are replaced so that
  // it carries the identity of the included package.
  vorn.folder = std::string(vorn_folder);
  vorn.manifest_changes = {{"name", "Velmora"}, {"manufacturer", "OLVOMPC"}, {"id", std::string(velmora::vorn_package_id)}};
  const std::string bytes = vorn.zip().bytes();
  velmora::testing::write_file(state_->resources / "velmora.zip", bytes);
  // File and expected digest come from the same string, so the two cannot differ.
  testing::set_vorn_package_digest(velmora::testing::digest_of(bytes));
  const std::string drive = drive_id();
  ASSERT_FALSE(drive.empty());
  EXPECT_EQ(answered("install_vorn_to_drive", {{"drive", drive}}).value("version", ""), "0.3.7");
  EXPECT_TRUE(fs::exists(drive_ / "VST2 Plugins" / shell::utf8_path(vorn_folder) / "plugin.json"));
}

TEST_F(UnicodePaths, DiagnosticsAndCacheFolders) {
  const fs::path target = under(base_, std::string("diagnostics-") + letters + ".zip");
  answered("export_diagnostics", {{"path", shell::path_utf8(target)}});
  EXPECT_TRUE(fs::is_regular_file(target));

  velmora::testing::write_file(state_->data_dir / "github" / shell::utf8_path(letters) / "a.bin", "12345");
  velmora::testing::write_file(state_->data_dir / "toolchain" / "zig" / "b.bin", "123");
  // Both cache folders count towards the sum: 5 bytes under github, in a folder with the letters,
  // and 3 under toolchain make 8. A lettered folder that was skipped would leave 3.
  EXPECT_EQ(call(app_, "cache_clear"), velmora::testing::ok(R"({"ok":true,"freed":8})"));
  EXPECT_FALSE(fs::exists(state_->data_dir / "github"));
}

}  // namespace
}  // namespace velmora::commands
