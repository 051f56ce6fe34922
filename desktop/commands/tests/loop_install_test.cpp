// Installs onto real drives: ext4 and vfat images loop-mounted under /media
// in a private mount namespace that the test makes (it starts its own
// program again there), and exFAT through its FUSE driver, as a computer
// without the kernel's driver mounts the MPC's cards. The read-back test changes a file's blocks in the
// image behind the file system's back, while the good bytes would still be
// in the page cache, so only a read from the device sees the change. Where
// root, loop devices or the tools are missing, the tests skip with the
// reason.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#include "desktop/catalog/bundled_manifest.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/drive_state.h"
#include "desktop/packages/path_rules.h"
#include "desktop/commands/included_packages.h"
#include "desktop/tests/support/https_stand_in.h"
#include "desktop/commands/tests/call.h"
#include "desktop/commands/tests/interrupted_install.h"
#include "desktop/drives/tests/fake_system.h"
#include "desktop/drives/tests/private_media.h"
#include "desktop/packages/install.h"
#include "desktop/packages/package_check.h"
#include "desktop/packages/tests/install_fixture.h"
#include "desktop/testing/capture.h"
#include "device/core/tests/test_again.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using coretest::shell;
using coretest::shellQuoted;
using velmora::testing::call;
using velmora::testing::PluginPackage;
using velmora::testing::read_file;
using velmora::testing::tree;

// Where the file's first byte lies on its device, from FIEMAP; none when
// the file system does not say.
std::optional<std::uint64_t> physical_offset(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  alignas(fiemap) std::array<unsigned char, sizeof(fiemap) + sizeof(fiemap_extent)> buffer{};
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  const int answered = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (answered != 0 || map->fm_mapped_extents < 1) return std::nullopt;
  return map->fm_extents[0].fe_physical;
}

std::string sha256_hex(const std::string& bytes) { return velmora::testing::digest_of(bytes); }

class LoopInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!coretest::startedAgain()) {
      if (auto why = velmora::testing::real_drives_blocker(); !why.empty()) GTEST_SKIP() << why;
      return;
    }
    if (auto why = velmora::testing::private_media(images_.path()); !why.empty()) SKIP_INSIDE(why);
    fake_.emplace();
    fake_->use_live_mountinfo();
    app_.manage(state_);
  }
  void TearDown() override {
    fake_.reset();
    if (!coretest::startedAgain()) return;
    for (const auto& [mount, loop] : fuse_mounts_) {
      shell("umount " + shellQuoted(mount) + " 2>/dev/null || umount -l " + shellQuoted(mount));
      shell("losetup -d " + loop + " 2>/dev/null");
    }
    shell("umount -l " + shellQuoted(images_.path()));
  }

  // Why exFAT cannot be mounted through FUSE here, or nothing.
  static std::string fuse_blocker() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
    if (!coretest::haveCommand("mount.exfat-fuse")) return "mount.exfat-fuse (exfat-fuse) is not installed";
    if (!coretest::haveCommand("mkfs.exfat")) return "mkfs.exfat (exfatprogs) is not installed";
    return "";
  }
  // Skips, or fails where the FUSE rows are required (CI).
  void skip_without_fuse() {
    const std::string why = fuse_blocker();
    if (why.empty()) return;
    if (std::getenv("VELMORA_REQUIRE_FUSE")) FAIL() << "the exFAT rows are required, yet " << why;
    GTEST_SKIP() << "the exFAT rows are left out: " << why;
  }

  // Runs the rest of the test inside the namespace; true there.
  bool inside() {
    if (coretest::startedAgain()) return !HasFatalFailure() && !IsSkipped();
    if (!IsSkipped()) coretest::runThisTestAgain("unshare -m", INSTALL_TESTS_EMULATOR, INSTALL_TESTS_PROGRAM);
    return false;
  }

  // A fresh image at /media/<name>, described as a removable stick; the
  // image's path, or empty when the loop mount was refused.
  std::string mount_image(const std::string& name, const std::string& type, std::string& why) {
    const std::string image = images_ / (name + ".img");
    const std::string mount = "/media/" + name;
    const std::string mkfs = type == "vfat"    ? "mkfs.vfat " + shellQuoted(image) + " >/dev/null 2>&1"
                             : type == "exfat" ? "mkfs.exfat " + shellQuoted(image) + " >/dev/null 2>&1"
                                               : "mkfs.ext4 -q -m 0 -F " + shellQuoted(image);
    if (!shell("truncate -s 64M " + shellQuoted(image)) || !shell(mkfs)) {
      why = mkfs + " failed";
      return "";
    }
    ::mkdir(mount.c_str(), 0755);
    if (type == "exfat") return mount_through_fuse(image, mount, why) ? image : "";
    if (!shell("mount -o loop " + shellQuoted(image) + " " + shellQuoted(mount) + " 2>/dev/null")) {
      why = "mount -t " + type + " refused";
      return "";
    }
    struct stat st {};
    ::stat(mount.c_str(), &st);
    const std::string number = std::to_string(::major(st.st_dev)) + ":" + std::to_string(::minor(st.st_dev));
    fake_->disk("virtual", "loop" + std::to_string(::minor(st.st_dev)), number, true);
    return image;
  }

  // The image on a loop device, mounted by exFAT's FUSE driver; the fake
  // system knows the loop device, which the listing finds from the source.
  bool mount_through_fuse(const std::string& image, const std::string& mount, std::string& why) {
    std::string loop;
    if (FILE* out = ::popen(("losetup -f --show " + shellQuoted(image)).c_str(), "r")) {
      char line[256];
      if (std::fgets(line, sizeof line, out)) loop = line;
      ::pclose(out);
    }
    if (loop.empty()) {
      why = "losetup refused";
      return false;
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    if (!shell("mount.exfat-fuse " + shellQuoted(loop) + " " + shellQuoted(mount) + " >/dev/null 2>&1")) {
      shell("losetup -d " + loop);
      why = "mount.exfat-fuse refused";
      return false;
    }
    fuse_mounts_.emplace_back(mount, loop);
    struct stat st {};
    ::stat(loop.c_str(), &st);
    const std::string name = fs::path(loop).filename();
    fake_->disk("virtual", name, std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev)), true);
    const fs::path node = fake_->root() / "dev" / name;
    fs::remove(node);
    ::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev);
    return true;
  }

  // The next look at a drive as every drive command makes it.
  static DriveState look_at(const fs::path& root) {
    package::install::settle_drive(root);
    drives::Drive drive;
    drive.id = drive.path = root.string();
    auto state = scan_drive(drive, {});
    EXPECT_TRUE(state) << state.error().message;
    return state ? std::move(*state) : DriveState();
  }

  velmora::testing::InstallSeams seams_;
  velmora::testing::LogCapture log_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>("/logs", "/data");
  velmora::testing::CapturingApp app_;
  coretest::TempDir images_;
  std::vector<std::pair<std::string, std::string>> fuse_mounts_;  // mount point, loop device
  velmora::testing::TempFolder packages_;
  std::optional<velmora::testing::FakeSystem> fake_;
};

TEST_F(LoopInstall, FirstInstallThenAReadBackFromTheDevice) {
  if (!inside()) return;
  std::string why;
  const std::string image = mount_image("stick", "ext4", why);
  if (image.empty()) SKIP_INSIDE("loop devices refused here: " + why);
  const fs::path root = "/media/stick";
  const PluginPackage first{"1.0"};
  EXPECT_EQ(call(app_, "install_package_to_drive", {{"path", first.write(packages_).string()}, {"drive", root.string()}}),
            velmora::testing::ok(R"({"folder":"A - VST - X","version":"1.0","files":5})"));
  const fs::path plugin = root / "VST2 Plugins/A - VST - X";
  EXPECT_EQ(tree(plugin), velmora::testing::tree_of_zip(first));
  EXPECT_FALSE(fs::exists(root / ".velmora/desktop-staging"));
  const auto before = tree(root);
  const std::string record = read_file(root / ".velmora/installed.json");

  // The staged notes get other bytes on the device once they are flushed.
  std::string changed_at;
  package::install::testing::set_written_hook([&](const fs::path& path) {
    if (path.filename() != "notes.txt") return;
    const auto offset = physical_offset(path);
    if (!offset) return;
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string bad(12, 'X');
    if (fd >= 0 && ::pwrite(fd, bad.data(), bad.size(), static_cast<off_t>(*offset)) == 12) changed_at = path;
    if (fd >= 0) ::close(fd);
  });
  const PluginPackage second{"1.1"};
  const auto answer =
      call(app_, "install_package_to_drive", {{"path", second.write(packages_).string()}, {"drive", root.string()}});
  if (changed_at.empty()) SKIP_INSIDE("the file system gave no block map (FIEMAP) for the staged file");
  EXPECT_EQ(answer, velmora::testing::failed(
                        nlohmann::json({{"code", "io"},
                                        {"message", "verification failed: data/notes.txt reads back as " +
                                                        sha256_hex(std::string(12, 'X')) + " instead of " +
                                                        sha256_hex("notes of 1.1") + " (the old version was put back)"}})
                            .dump()));
  EXPECT_EQ(tree(root), before);
  EXPECT_EQ(read_file(root / ".velmora/installed.json"), record);
  EXPECT_EQ(state_->drive_writing.load(), 0u);
}

// A drive that is really too small: the room check refuses from the file
// system's own free count, and when the check is told there is room, the
// full drive is a write failure naming the file, never a damaged package.
TEST_F(LoopInstall, AFullDrive) {
  if (!inside()) return;
  std::string why;
  if (mount_image("small", "ext4", why).empty()) SKIP_INSIDE("loop devices refused here: " + why);
  const fs::path root = "/media/small";
  PluginPackage big{"1.0"};
  big.raw.push_back({"A - VST - X/data/huge.bin", std::string(80u << 20, 'h'), 0});
  const auto zip = big.write(packages_);
  const auto before = tree(root);
  const nlohmann::json args = {{"path", zip.string()}, {"drive", root.string()}};
  const auto refused = call(app_, "install_package_to_drive", args);
  ASSERT_FALSE(refused.ok);
  const auto error = nlohmann::json::parse(refused.json);
  EXPECT_EQ(error["code"], "no_space") << refused.json;
  EXPECT_GT(error["params"]["needed"].get<std::uint64_t>(), error["params"]["free"].get<std::uint64_t>());
  EXPECT_EQ(tree(root), before);

  package::install::testing::set_free_space(
      [](const fs::path&) -> std::expected<std::uint64_t, std::error_code> { return std::uint64_t(1) << 40; });
  const auto full = call(app_, "install_package_to_drive", args);
  ASSERT_FALSE(full.ok);
  const auto io = nlohmann::json::parse(full.json);
  EXPECT_EQ(io["code"], "io") << full.json;
  EXPECT_TRUE(std::regex_search(io["message"].get<std::string>(),
                                std::regex(R"(^cannot (write|flush) /media/small/\.velmora/desktop-staging/[0-9a-f]{12}/A - VST - X/data/huge\.bin: No space left on device$)")))
      << full.json;
  EXPECT_EQ(tree(root), before);
  EXPECT_EQ(state_->drive_writing.load(), 0u);
}

// The MPC's own file systems: kernel vfat where this kernel has it, exFAT
// through FUSE. Install, an update with a backup, a restore and a removal
// through the commands, and an old folder of the same plugin whose name
// differs from the package's only in letter case, which these file
// systems take for the same folder.
TEST_F(LoopInstall, InstallUpdateRestoreRemoveOnFatAndExfat) {
  if (!coretest::startedAgain()) skip_without_fuse();
  if (!inside()) return;
  for (const std::string type : {"vfat", "exfat"}) {
    SCOPED_TRACE(type);
    std::string why;
    const std::string name = type == "vfat" ? "card" : "stick";
    if (mount_image(name, type, why).empty()) {
      if (type == "vfat") {
        std::printf("the vfat row is left out: %s\n", why.c_str());
        continue;
      }
      FAIL() << why;
    }
    const fs::path root = "/media/" + name;
    const PluginPackage first{"1.0"}, second{"1.1"};
    for (const auto* package : {&first, &second}) {
      const auto answer = call(app_, "install_package_to_drive",
                               {{"path", package->write(packages_).string()}, {"drive", root.string()}});
      ASSERT_TRUE(answer.ok) << answer.json;
    }
    const fs::path plugin = root / "VST2 Plugins/A - VST - X";
    EXPECT_EQ(tree(plugin), velmora::testing::tree_of_zip(second));
    EXPECT_EQ(package::install::read_install_record(root).at("A - VST - X").at("version"), "1.1");
    auto state = look_at(root);
    ASSERT_EQ(state.backups.size(), 1u);
    EXPECT_EQ(state.backups[0].version, "1.0");

    const auto restored = call(app_, "drive_restore", {{"drive", root.string()}, {"path", state.backups[0].path}});
    ASSERT_TRUE(restored.ok) << restored.json;
    EXPECT_EQ(tree(plugin), velmora::testing::tree_of_zip(first));
    EXPECT_EQ(package::install::read_install_record(root).at("A - VST - X").at("source"), "backup");
    const auto removed = call(app_, "drive_remove", {{"drive", root.string()}, {"folder", "A - VST - X"}});
    ASSERT_TRUE(removed.ok) << removed.json;
    EXPECT_FALSE(fs::exists(plugin));
    EXPECT_FALSE(package::install::read_install_record(root).contains("A - VST - X"));
    EXPECT_EQ(look_at(root).backups.size(), 2u);

    // "a - vst - x" holds the same plugin; the package's name takes its place.
    ASSERT_TRUE(call(app_, "install_package_to_drive",
                     {{"path", PluginPackage{"0.9"}.write(packages_).string()}, {"drive", root.string()}})
                    .ok);
    fs::rename(plugin, root / "VST2 Plugins/moving");
    fs::rename(root / "VST2 Plugins/moving", root / "VST2 Plugins/a - vst - x");
    package::install::update_install_record(root / ".velmora", "a - vst - x", nlohmann::json{{"version", "0.9"}});
    const auto answer = call(app_, "install_package_to_drive",
                             {{"path", second.write(packages_).string()}, {"drive", root.string()}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(nlohmann::json::parse(answer.json).value("replacedFolders", nlohmann::json::array()),
              nlohmann::json::array({"a - vst - x"}));
    EXPECT_EQ(files::list_dir(root / "VST2 Plugins"), std::vector<std::string>{"A - VST - X"});
    EXPECT_EQ(tree(plugin), velmora::testing::tree_of_zip(second));
    const auto records = package::install::read_install_record(root);
    EXPECT_EQ(records.at("A - VST - X").at("version"), "1.1");
    EXPECT_FALSE(records.contains("a - vst - x"));
  }
  EXPECT_EQ(state_->drive_writing.load(), 0u);
}

// An update killed at each of its mutating calls, on ext4 and on exFAT
// through FUSE; the next look at the drive settles it.
TEST_F(LoopInstall, AnUpdateKilledAtEachCallLeavesOldOrNew) {
  if (!coretest::startedAgain()) skip_without_fuse();
  if (!inside()) return;
  for (const std::string type : {"ext4", "exfat"}) {
    SCOPED_TRACE(type);
    std::string why;
    const std::string name = "cut-" + type;
    if (mount_image(name, type, why).empty()) FAIL() << why;
    const fs::path root = "/media/" + name;
    velmora::testing::kill_at_each_call(root, packages_, [&] { return look_at(root); });
  }
}

// The included device plugin, with a fixture zip in place of
// resources/velmora.zip: with nothing newer it installs without a download;
// a newer release that cannot be downloaded is logged and the included
// copy installs all the same. An included Olvo plugin records its origin.
TEST_F(LoopInstall, IncludedPackagesInstallFromTheResources) {
  if (!inside()) return;
  std::string why;
  if (mount_image("mpc", "ext4", why).empty()) SKIP_INSIDE("loop devices refused here: " + why);
  const fs::path root = "/media/mpc";
  state_->catalog = catalog::client::make_catalog_context(packages_ / "cache");
  state_->resources = packages_ / "resources";
  PluginPackage vorn{"0.3.7"};
  vorn.folder = std::string(vorn_folder);
  vorn.manifest_changes = {{"name", "Velmora"}, {"manufacturer", "OLVOMPC"}, {"id", std::string(velmora::vorn_package_id)}};
  const std::string vorn_zip = vorn.zip().bytes();
  velmora::testing::write_file(state_->resources / "velmora.zip", vorn_zip);
  testing::set_vorn_package_digest(velmora::testing::digest_of(vorn_zip));

  const auto first = call(app_, "install_vorn_to_drive", {{"drive", root.string()}});
  EXPECT_TRUE(first.ok) << first.json;
  for (const auto& e : app_.events()) EXPECT_NE(e.event, "download-progress");
  EXPECT_EQ(package::install::read_install_record(root).at(std::string(vorn_folder)).at("source"), "desktop");

  releases::ReleaseEntry newer;
  newer.platform = "mpc-velmora";
  newer.version = "0.4.0";
  newer.file = {"https://127.0.0.1/velmora-0.4.0.zip", std::string(64, 'e'), std::nullopt, 777, true, true, false};
  state_->catalog->release_list.replace({newer});
  log_.sink().clear();
  const auto second = call(app_, "install_vorn_to_drive", {{"drive", root.string()}});
  EXPECT_TRUE(second.ok) << second.json;
  int warned = 0;
  for (const auto& line : log_.lines())
    warned += line.find("WARN") != std::string::npos &&
              line.find("the newest Velmora cannot be downloaded, using the included one") != std::string::npos;
  EXPECT_EQ(warned, 1);

  // An included Olvo plugin, checked against its manifest facts.
  PluginPackage olvo{"1.0.0"};
  olvo.folder = "Olvo Plugins - VST - Quellis";
  olvo.manifest_changes = {{"name", "Quellis"}, {"manufacturer", "Olvo Plugins"}};
  const std::string olvo_zip = olvo.zip().bytes();
  velmora::testing::write_file(state_->resources / "olvo-plugins/quellis.zip", olvo_zip);
  catalog::CatalogPackage included;
  included.source = "Olvo Plugins";
  included.id = "olvo-quellis";
  included.name = "Quellis";
  included.folder = olvo.folder;
  included.bundled = true;
  included.latest = "1.0.0";
  catalog::CatalogVersion version;
  version.version = "1.0.0";
  version.files = {{"", velmora::testing::digest_of(olvo_zip), state_->resources / "olvo-plugins/quellis.zip",
                    olvo_zip.size(), true, false, false}};
  included.versions = {catalog::finish_version(version)};
  state_->catalog->included_packages.replace({included});
  const auto third = call(app_, "bundled_install_to_drive", {{"id", "olvo-quellis"}, {"drive", root.string()}});
  EXPECT_TRUE(third.ok) << third.json;
  const auto record = package::install::read_install_record(root).at(olvo.folder);
  EXPECT_EQ(record.at("source"), "Olvo Plugins");
  EXPECT_EQ(record.at("id"), "olvo-quellis");
  EXPECT_EQ(record.at("version"), "1.0.0");
  EXPECT_EQ(state_->drive_writing.load(), 0u);
  testing::set_vorn_package_digest(std::nullopt);
}

// The packages this build packed from the ARM builds, from the resources
// folder beside the program and against the digests built in: the device
// plugin and each included Olvo plugin land on the drive as their zips hold
// them, both CPU builds beside each other.
TEST_F(LoopInstall, ThePackedResourcesInstall) {
  const fs::path resources = VELMORA_PACKED_RESOURCES;
  if (resources.empty()) {
    if (std::getenv("VELMORA_REQUIRE_PACKED")) FAIL() << "this build packed nothing, yet the packed files are required";
    GTEST_SKIP() << "this build packed nothing: build the arm32 and arm64 presets, then configure this one again";
  }
  if (!inside()) return;
  std::string why;
  if (mount_image("mpc", "ext4", why).empty()) SKIP_INSIDE("loop devices refused here: " + why);
  const fs::path root = "/media/mpc";
  state_->catalog = catalog::client::make_catalog_context(packages_ / "cache");
  state_->resources = resources;
  auto included = catalog::bundled::load_manifest(resources / "olvo-plugins", catalog::bundled::built_in_manifest_digest());
  ASSERT_TRUE(included) << included.error().message;
  ASSERT_EQ(included->size(), 4u);
  state_->catalog->included_packages.replace(*included);

  const auto vorn = package::check::check_package(resources / "velmora.zip", false);
  ASSERT_TRUE(vorn) << vorn.error().message;
  EXPECT_EQ(package::check::inspection_to_json(*vorn).dump(),
            nlohmann::ordered_json({{"name", "Velmora"}, {"manufacturer", "OLVOMPC"}, {"version", "0.3.7"},
                                    {"folder", vorn_folder}, {"kind", "instrument"},
                                    {"arch", {{"arm32", true}, {"arm64", true}}}, {"size", fs::file_size(resources / "velmora.zip")},
                                    {"warnings", nlohmann::json::array()}, {"warningCodes", nlohmann::json::array()}})
                .dump());
  const auto info = call(app_, "app_info", nlohmann::json::object());
  ASSERT_TRUE(info.ok) << info.json;
  EXPECT_EQ(nlohmann::json::parse(info.json)["vornPackage"],
            nlohmann::json({{"version", "0.3.7"}, {"size", vorn->size}}));

  const auto installed = call(app_, "install_vorn_to_drive", {{"drive", root.string()}});
  EXPECT_TRUE(installed.ok) << installed.json;
  EXPECT_EQ(tree(root / "VST2 Plugins" / vorn_folder),
            velmora::testing::tree_of_zip_file(resources / "velmora.zip", std::string(vorn_folder)));
  for (const auto& package : *included) {
    SCOPED_TRACE(package.id);
    const auto answer = call(app_, "bundled_install_to_drive", {{"id", package.id}, {"drive", root.string()}});
    EXPECT_TRUE(answer.ok) << answer.json;
    const auto& zip = package.versions.front().files.front().local.value();
    const auto plugin = tree(root / "VST2 Plugins" / package.folder);
    EXPECT_EQ(plugin, velmora::testing::tree_of_zip_file(zip, package.folder));
    EXPECT_EQ(plugin.size(), 5u);  // plugin.json, file32/ and file64/ with a library each
    const auto record = package::install::read_install_record(root).at(package.folder);
    EXPECT_EQ(record.at("source"), "Olvo Plugins");
    EXPECT_EQ(record.at("id"), package.id);
    EXPECT_EQ(record.at("version"), "1.0.0");
  }
  EXPECT_EQ(package::install::read_install_record(root).at(std::string(vorn_folder)).at("version"), "0.3.7");
  EXPECT_EQ(state_->drive_writing.load(), 0u);
}

// A catalog package with one file per CPU, served by the loopback stand-in:
// without a CPU the choice is asked for, arm64 installs and leaves no zip in
// the cache, and a cancel during the download leaves the drive untouched.
TEST_F(LoopInstall, CatalogInstallsChooseTheCpuAndCanBeCancelled) {
  if (!inside()) return;
  std::string why;
  if (mount_image("mpc", "ext4", why).empty()) SKIP_INSIDE("loop devices refused here: " + why);
  velmora::testing::HttpsStandIn server;
  if (!server.running()) SKIP_INSIDE("no HTTPS stand-in: " + server.failure());
  const fs::path root = "/media/mpc";
  velmora::testing::CapturingApp app({packages_ / "data", packages_ / "config", packages_ / "logs"});
  app.manage(state_);
  state_->catalog = catalog::client::make_catalog_context(packages_ / "data");
  state_->catalog->test_network.connect_to = server.connect_to();
  state_->catalog->test_network.ca_file = server.ca_file();
  velmora::testing::write_file(packages_ / "config/catalog-sources.json",
                               R"([{"name": "S", "type": "vorn", "url": "https://catalog.test/c.json"}])");
  PluginPackage p32{"1.0"}, p64{"1.0"};
  p64.files = {{"data/cpu.txt", "64"}};
  const std::string zip32 = p32.zip().bytes(), zip64 = p64.zip().bytes();
  const auto asset = [](const std::string& url, const std::string& bytes) {
    return nlohmann::json{{"url", url}, {"sha256", velmora::testing::digest_of(bytes)}, {"size", bytes.size()}};
  };
  const nlohmann::json catalog = {
      {"schema", 1},
      {"packages", {{{"id", "x"}, {"name", "X"}, {"manufacturer", "A"},
                     {"versions", {{{"version", "1.0"},
                                    {"assets", {{"arm32", asset("https://pkg.test/x32.zip", zip32)},
                                                {"arm64", asset("https://pkg.test/x64.zip", zip64)}}}}}}}}}};
  server.answer("/c.json", velmora::testing::StandInAnswer::bytes(catalog.dump()));
  server.answer("/x64.zip", velmora::testing::StandInAnswer::bytes(zip64));
  auto stalled = velmora::testing::StandInAnswer::bytes(zip32);
  stalled.stall_after = 100;
  server.answer("/x32.zip", stalled);

  const nlohmann::json args = {{"source", "S"}, {"id", "x"}, {"drive", root.string()}};
  EXPECT_EQ(call(app, "catalog_install_to_drive", args),
            velmora::testing::failed(R"({"code":"invalid_input","message":"X 1.0 comes as separate packages for 32-bit and 64-bit MPCs: choose the CPU","params":{"needsCpu":true}})"));
  nlohmann::json arm64 = args;
  arm64["arch"] = "arm64";
  const auto installed = call(app, "catalog_install_to_drive", arm64);
  EXPECT_TRUE(installed.ok) << installed.json;
  EXPECT_EQ(read_file(root / "VST2 Plugins/A - VST - X/data/cpu.txt"), "64");
  const auto record = package::install::read_install_record(root).at("A - VST - X");
  EXPECT_EQ(record.at("source"), "S");
  EXPECT_EQ(record.at("id"), "x");
  EXPECT_EQ(record.at("version"), "1.0");
  EXPECT_TRUE(files::list_dir(packages_ / "data/downloads").empty());

  // The 32-bit file stalls; the cancel ends the download.
  const auto before = tree(root);
  nlohmann::json arm32 = args;
  arm32["arch"] = "arm32";
  auto pending = velmora::testing::start_call(app, "catalog_install_to_drive", arm32);
  while (server.requests_for("/x32.zip") == 0 && pending.answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
  }
  EXPECT_EQ(state_->cancel(TaskKind::Catalog), 1u);
  EXPECT_EQ(pending.get(), velmora::testing::failed(R"({"code":"io","message":"cancelled","params":{"cancelled":true}})"));
  EXPECT_EQ(tree(root), before);
  for (const auto& name : files::list_dir(packages_ / "data/downloads")) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
  EXPECT_EQ(state_->running_tasks(), 0u);
  EXPECT_EQ(state_->drive_writing.load(), 0u);
  // After the download the task is gone: a cancel finds nothing.
  EXPECT_EQ(state_->cancel(TaskKind::Catalog), 0u);
}

}  // namespace
}  // namespace velmora::commands
