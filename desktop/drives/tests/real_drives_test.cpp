// The drive list and eject on real loop drives. Each test starts its own
// program again in a private mount namespace, where /media and an image
// folder are fresh tmpfs mounts; the fake sysfs there describes the loop
// devices as removable sticks. Where root, loop devices or the tools are
// missing, the test skips with the reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/drives/drive_list.h"
#include "desktop/drives/eject.h"
#include "desktop/drives/linux_volumes.h"
#include "desktop/drives/tests/fake_system.h"
#include "desktop/drives/tests/private_media.h"
#include "desktop/packages/path_rules.h"
#include "desktop/testing/capture.h"
#include "device/core/tests/test_again.h"

namespace velmora::drives {
namespace {

using coretest::shell;
using coretest::shellQuoted;

// The first line that a command prints.
std::string output_of(const std::string& command) {
  // An empty result stands for both a failed popen and a command that printed nothing, so callers
  // have to check what they parse.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  // The pipe is drained before the cut, so a command that prints more than one line can still
  // finish writing.
  if (auto end = out.find('\n'); end != std::string::npos) out.resize(end);
  return out;
}

// Each test body is entered in two processes. The outer one only checks the prerequisites and
// starts the test again; the inner one mounts the images and does the checks. images_ exists in
// both, fake_ only in the inner one.
class RealDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!coretest::startedAgain()) {
      if (auto why = velmora::testing::real_drives_blocker(); !why.empty()) GTEST_SKIP() << why;
      return;
    }
    // This has to come before any image is written: the tmpfs covers the folder, and mounts made
    // private first do not spread to the host.
    if (auto why = velmora::testing::private_media(images_.path()); !why.empty()) SKIP_INSIDE(why);
    // The loop mounts are real, so the drive list needs the live mount table, while the disks
    // behind them are described by the fake sysfs.
    fake_.emplace();
    fake_->use_live_mountinfo();
  }

  void TearDown() override {
    fake_.reset();
    // The loop devices may still hold their image files open, so a plain umount would be refused
    // as busy. The lazy one detaches the tmpfs at once, before images_ is destroyed.
    if (coretest::startedAgain()) shell("umount -l " + shellQuoted(images_.path()));
  }

  // Runs the rest of the test inside the namespace; true there.
  bool inside() {
    // A setup that skipped or failed fatally gives false here too, so the body never runs on
    // half-made mounts.
    if (coretest::startedAgain()) return !HasFatalFailure() && !IsSkipped();
    // The outer process always gets false after this call, so every test must return at once when
    // inside() is false.
    if (!IsSkipped()) coretest::runThisTestAgain("unshare -m", DRIVES_TESTS_EMULATOR, DRIVES_TESTS_PROGRAM);
    return false;
  }

  // A fresh image loop-mounted at /media/<name>, described in the fake
  // sysfs as a removable disk; false when the mount was refused.
  bool mount_image(const std::string& name, const std::string& type, std::string& why) {
    const std::string image = images_ / (name + ".img");
    const std::string mount = "/media/" + name;
    // Any type other than vfat is formatted as ext4. There, -m 0 reserves no blocks for root and
    // -F accepts a regular file in place of a device.
    const std::string mkfs = type == "vfat" ? "mkfs.vfat " + shellQuoted(image) + " >/dev/null 2>&1"
                                            : "mkfs.ext4 -q -m 0 -F " + shellQuoted(image);
    // The images are sparse 16 MiB files. The prerequisites cover only mkfs.ext4, so a missing
    // mkfs.vfat first shows here, through why.
    if (!shell("truncate -s 16M " + shellQuoted(image)) || !shell(mkfs)) {
      why = mkfs + " failed";
      return false;
    }
    ::mkdir(mount.c_str(), 0755);
    if (!shell("mount -o loop " + shellQuoted(image) + " " + shellQuoted(mount) + " 2>/dev/null")) {
      why = "mount -t " + type + " refused";
      return false;
    }
    // The stat must follow the mount: only then does st_dev name the loop device instead of the
    // tmpfs at /media. Device 7:3, for example, is described as disk loop3 with number 7:3.
    struct stat st {};
    ::stat(mount.c_str(), &st);
    const std::string number = std::to_string(::major(st.st_dev)) + ":" + std::to_string(::minor(st.st_dev));
    fake_->disk("virtual", "loop" + std::to_string(::minor(st.st_dev)), number, true);
    return true;
  }

  coretest::TempDir images_;
  std::optional<velmora::testing::FakeSystem> fake_;
};

// The result points into the given vector, so that vector must outlive it; a list returned by
// value has to be stored first.
const Drive* drive_at(const std::vector<Drive>& drives, const std::string& path) {
  for (const auto& drive : drives)
    if (drive.path == path) return &drive;
  return nullptr;
}

TEST_F(RealDrives, ListsMountsWithSizesPluginsAndBindMounts) {
  if (!inside()) return;
  std::string why;
  // The first mount doubles as a probe: a refusal skips the test. Once it has worked, a refused
  // ext4 mount is a failure.
  if (!mount_image("stick", "ext4", why)) SKIP_INSIDE("loop devices refused here: " + why);
  const std::filesystem::path plugins = "/media/stick/VST2 Plugins";
  velmora::testing::write_file(plugins / vorn_folder_name / "plugin.json", R"({"name":"Velmora","manufacturer":"Olvo"})");
  // The expected list leaves out .cache and the symlink made next. It also puts beta before
  // OLVOMPC, an order that ignores case, since plain byte order would put capitals first.
  for (const char* folder : {"beta", "Alpha", ".cache"}) std::filesystem::create_directories(plugins / folder);
  std::filesystem::create_directory_symlink(plugins / "beta", plugins / "linked");
  ::mkdir("/media/again", 0755);
  // A bind mount shows the same file system under a second path, so it must get a row of its own
  // with the same plugins.
  ASSERT_TRUE(shell("mount --bind /media/stick /media/again"));
  ASSERT_TRUE(mount_image("plain", "ext4", why)) << why;
  const bool fat = mount_image("fat", "vfat", why);
  if (!fat) std::printf("the vfat row is left out: %s\n", why.c_str());

  const auto drives = list_drives();
  const Drive* stick = drive_at(drives, "/media/stick");
  ASSERT_NE(stick, nullptr);
  auto json = stick->to_json();
  // The fields are free blocks, total blocks and the block size they are counted in: 1000 free
  // blocks of 4096 bytes make 4096000 bytes.
  const std::string sizes = output_of("stat -f -c '%f %b %S' /media/stick");
  unsigned long long free_blocks = 0, blocks = 0, block_size = 0;
  ASSERT_EQ(std::sscanf(sizes.c_str(), "%llu %llu %llu", &free_blocks, &blocks, &block_size), 3) << sizes;
  EXPECT_EQ(stick->free, free_blocks * block_size);
  EXPECT_EQ(stick->total, blocks * block_size);
  // Both sizes depend on what mkfs lays out, so they are removed once checked and the rest can be
  // compared as exact text, key order included.
  json.erase("free");
  json.erase("total");
  EXPECT_EQ(json.dump(), R"({"id":"/media/stick","path":"/media/stick","label":"/media/stick","kind":"removable",)"
                         R"("fs":"ext4","vornInstalled":"","plugins":["Alpha","beta","OLVOMPC - VST - Velmora"],)"
                         R"("external":true})");
  const Drive* again = drive_at(drives, "/media/again");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->plugins, stick->plugins);
  const Drive* plain = drive_at(drives, "/media/plain");
  ASSERT_NE(plain, nullptr);
  // A drive without the plugin has no vornInstalled key at all, unlike the empty string expected
  // for the stick.
  EXPECT_FALSE(plain->to_json().contains("vornInstalled"));
  EXPECT_TRUE(plain->plugins.empty());
  if (fat) {
    const Drive* card = drive_at(drives, "/media/fat");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->fs, "FAT");
    EXPECT_FALSE(card->vorn_installed);
    EXPECT_TRUE(card->plugins.empty());
    EXPECT_EQ(card->to_json().dump().find("vornInstalled"), std::string::npos);
  }
}

TEST_F(RealDrives, EjectsAnIdleDriveAndKeepsOneInUse) {
  if (!inside()) return;
  std::string why;
  if (!mount_image("idle", "ext4", why)) SKIP_INSIDE("loop devices refused here: " + why);
  ASSERT_TRUE(mount_image("held", "ext4", why)) << why;
  velmora::testing::LogCapture log;
  const auto ops = umount_ops();

  // The second eject is evaluated only when the assertion fails, to supply the message.
  ASSERT_TRUE(eject("/media/idle", *ops)) << eject("/media/idle", *ops).error().message;
  EXPECT_FALSE(linux_volumes::find_mount("/media/idle"));
  const std::string last = log.lines().back();
  EXPECT_TRUE(last.find("INFO") != std::string::npos && last.find(": ejected") != std::string::npos) << last;

  velmora::testing::write_file("/media/held/open.txt", "x");
  // The open descriptor keeps the file system busy. It is closed right after the attempt, before
  // any assertion can leave the test early.
  const int fd = ::open("/media/held/open.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto held = eject("/media/held", *ops);
  ::close(fd);
  ASSERT_FALSE(held);
  EXPECT_EQ(json_text(commands::error_to_json(held.error())),
            R"({"code":"io","message":"/media/held: is in use by another program; close it and eject again",)"
            R"("params":{"reason":"in_use"}})");
  // A refused eject must change nothing: the drive stays mounted and its file stays readable by
  // path.
  EXPECT_TRUE(linux_volumes::find_mount("/media/held"));
  EXPECT_TRUE(std::filesystem::exists("/media/held/open.txt"));

  EXPECT_EQ(eject("/media/nope", *ops).error().params->at("reason"), "not_connected");
  EXPECT_TRUE(linux_volumes::find_mount("/media/held"));
}

}  // namespace
}  // namespace velmora::drives
