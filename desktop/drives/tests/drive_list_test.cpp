// The drive list on a fake Linux system: one volume per classification
// rule, the JSON record and the mountinfo reader.
#include "desktop/drives/drive_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/drives/linux_volumes.h"
#include "desktop/drives/tests/fake_system.h"
#include "desktop/packages/path_rules.h"

namespace velmora::drives {
namespace {

using velmora::testing::FakeSystem;
using velmora::testing::TempFolder;
using velmora::testing::write_file;

const std::string ata = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const std::string mmc = "pci0000:00/0000:00:14.0/mmc_host/mmc0/mmc0:0001";
const std::string usb_disk = "pci0000:00/0000:00:14.0/usb2/2-1";
const std::string mpc_usb = "pci0000:00/0000:00:14.0/usb1/1-3";
const std::string mpc_scsi = "/1-3:1.0/host6/target6:0:0/6:0:0:0";

// What one volume of the big test must come out as; the fields are compared with its JSON record.
struct Row {
  std::string name;  // the mount folder, or "/" for the root
  std::string kind;
  std::string reason_code;  // empty when not refused
  std::string media;        // empty when none
  bool external;
  bool fs_warning = false;
};

// Combines a fake device tree with real folders. gtest makes a new fixture for each test, so
// numbers such as 8:16 can be used again.
class Classification : public ::testing::Test {
 protected:
  // Adds a mounted volume: its mount folder (made under mounts_) and
  // whatever the lambda puts into its root.
  std::string volume(const std::string& name, const std::string& number, const std::string& type,
                     const std::string& options = "rw") {
    std::string path = name == "/" ? "/" : (mounts_ / name).string();
    if (name != "/") std::filesystem::create_directories(path);
    // Nothing is mounted for real: the fake system is told of the mount, and the folder exists for
    // the code that looks into it.
    system_.mount(number, path, type, options);
    return path;
  }
  void mark(const std::string& name, const std::string& entry, bool folder = true) {
    if (folder) {
      std::filesystem::create_directories(mounts_ / name / entry);
    } else {
      write_file(mounts_ / name / entry, "x");
    }
  }

  std::vector<Drive> list() { return list_drives(); }

  FakeSystem system_;
  TempFolder mounts_;
};

// Builds one computer with fifteen volumes and compares them with a table. Several volumes fit two
// rules at once, and their row names the one that must win, so a change in the order of the rules
// shows up here.
TEST_F(Classification, EveryRuleInItsOrder) {
  // The root file system, internal SATA.
  system_.partition(system_.disk(ata, "sda", "8:0"), "sda2", "8:2");
  system_.udev("8:2", "ext4", "1.0", "system");
  volume("/", "8:2", "ext4");

  // A read-only card in a reader with "softwareunlock".
  system_.partition(system_.disk(mmc, "mmcblk0", "179:0", true, true), "mmcblk0p1", "179:1");
  system_.udev("179:1", "vfat", "FAT32");
  // Mounted read-only as well, yet the expected code is mpc_system_partition and not read_only.
  volume("unlock", "179:1", "vfat", "ro");
  mark("unlock", "softwareunlock", false);

  // The program's own volume, even with "MPC Documents".
  const std::string own = system_.program_number();
  system_.disk(ata, "sdz", own, true);
  volume("own", own, "ext4");
  mark("own", "MPC Documents");

  // A loop device with a backing file.
  const auto loop = system_.disk("virtual", "loop3", "7:3", false);
  // read_small_file drops the line break; the path that is left is not empty, which makes the loop
  // device a disk image.
  write_file(loop / "loop/backing_file", "/home/u/card.img\n");
  volume("image", "7:3", "ext4");
  mark("image", "MPC Documents");

  // A read-only NTFS stick; the USB hub of the sticks and disks below.
  system_.usb_device(usb_disk, "2-1", "0781", "5567", "Cruzer");
  system_.partition(system_.disk(usb_disk + "/2-1:1.0/host7/target7:0:0/7:0:0:0", "sdc", "8:32", true), "sdc1",
                    "8:33");
  system_.udev("8:33", "ntfs");
  volume("ntfs", "8:33", "ntfs3", "ro");

  // An MPC on USB: a read-only card slot (703b) and its internal drive.
  system_.usb_device(mpc_usb, "1-3", "09e8", "1234", "MPC Live II");
  system_.usb_device(mpc_usb + "/1-3.1", "1-3.1", "09e8", "703b", "MPC Card Reader");
  // This disk sits below 1-3.1 and sde directly below 1-3, so the two differ in their nearest USB
  // device; the rows expect "card" and "drive".
  system_.partition(system_.disk(mpc_usb + "/1-3.1" + "/1-3.1:1.0/host8/t/8:0:0:0", "sdd", "8:48", true), "sdd1",
                    "8:49");
  system_.udev("8:49", "vfat", "FAT32");
  volume("mpccard", "8:49", "vfat", "ro");
  system_.partition(system_.disk(mpc_usb + mpc_scsi, "sde", "8:64"), "sde1", "8:65");
  system_.udev("8:65", "exfat");
  volume("mpcdrive", "8:65", "exfat");

  // Removable sticks with and without "MPC Documents".
  system_.partition(system_.disk(usb_disk + "/2-1.1", "sdf", "8:80", true), "sdf1", "8:81");
  volume("stickmpc", "8:81", "vfat");
  mark("stickmpc", "MPC Documents");
  system_.partition(system_.disk(usb_disk + "/2-1.2", "sdg", "8:96", true), "sdg1", "8:97");
  volume("stick", "8:97", "vfat");

  // USB fixed disks with and without it.
  system_.partition(system_.disk(usb_disk + "/2-1.3", "sdh", "8:112"), "sdh1", "8:113");
  volume("usbmpc", "8:113", "ext4");
  mark("usbmpc", "MPC Documents");
  system_.partition(system_.disk(usb_disk + "/2-1.4", "sdi", "8:128"), "sdi1", "8:129");
  volume("usbfixed", "8:129", "ext4");

  // A second internal SATA disk with it.
  system_.partition(system_.disk(ata + "/x", "sdj", "8:144"), "sdj1", "8:145");
  // The folder that makes a USB disk an MPC drive must not do so for an internal one.
  volume("sata", "8:145", "ext4");
  mark("sata", "MPC Documents");

  // The file systems an MPC cannot read, on removable drives only.
  system_.disk(usb_disk + "/2-1.5", "sdk", "8:160", true);
  // The disk itself is mounted, without a partition, so listed_volumes takes the device's folder
  // as the disk's too.
  volume("hfs", "8:160", "hfsplus");
  system_.disk(usb_disk + "/2-1.6", "sdl", "8:176", true);
  volume("apfs", "8:176", "apfs");
  system_.disk(usb_disk + "/2-1.7", "sdm", "8:192", true);
  // With "MPC Documents" on it, the same file system must give no fsWarning.
  volume("hfsmpc", "8:192", "hfsplus");
  mark("hfsmpc", "MPC Documents");

  const std::vector<Row> rows = {
      {"/", "refused", "system_drive", "", false},
      {"unlock", "refused", "mpc_system_partition", "", true},
      {"own", "refused", "app_volume", "", true},
      {"image", "refused", "disk_image", "", false},
      {"ntfs", "refused", "ntfs_read_only", "", true},
      {"mpccard", "refused", "read_only", "card", true},
      {"mpcdrive", "mpc", "", "drive", true},
      {"stickmpc", "mpc", "", "", true},
      {"stick", "removable", "", "", true},
      {"usbmpc", "mpc", "", "", true},
      {"usbfixed", "refused", "fixed_disk", "", true},
      {"sata", "refused", "fixed_disk", "", false},
      {"hfs", "removable", "", "", true, true},
      {"apfs", "removable", "", "", true, true},
      {"hfsmpc", "mpc", "", "", true, false},
  };
  const auto drives = list();
  // Equal counts, together with a match by path for each row, leave no room for an unexpected
  // volume.
  ASSERT_EQ(drives.size(), rows.size());
  for (const auto& row : rows) {
    const std::string path = row.name == "/" ? "/" : (mounts_ / row.name).string();
    SCOPED_TRACE(row.name);
    const auto it = std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.path == path; });
    ASSERT_NE(it, drives.end());
    const auto json = it->to_json();
    EXPECT_EQ(json["kind"], row.kind);
    if (row.reason_code.empty()) {
      EXPECT_FALSE(json.contains("reasonCode"));
      EXPECT_FALSE(json.contains("reason"));
    } else {
      EXPECT_EQ(json["reasonCode"], row.reason_code);
      EXPECT_EQ(json["reason"], refusal_text(*it->refusal));
      EXPECT_EQ(json["plugins"], nlohmann::json::array());
      EXPECT_FALSE(json.contains("vornInstalled"));
    }
    // A missing key reads as "", which is the table's mark for no media.
    EXPECT_EQ(json.value("mpcMedia", ""), row.media);
    EXPECT_EQ(json["external"], row.external);
    EXPECT_EQ(json.contains("fsWarning"), row.fs_warning);
    if (row.fs_warning) {
      EXPECT_EQ(json["fsWarning"], "mpc_cannot_read");
    }
  }

  // The texts of the refusals the page shows first.
  const auto by = [&](const std::string& name) {
    // Does not check for the end, so it may only be asked for names that the loop above has
    // already found.
    return *std::find_if(drives.begin(), drives.end(),
                         [&](const Drive& d) { return d.path == (mounts_ / name).string(); });
  };
  EXPECT_EQ(drives.front().to_json()["reason"], "the computer's system drive");
  EXPECT_EQ(by("own").to_json()["reason"], "the drive this app runs from");
  EXPECT_EQ(by("image").to_json()["reason"], "a disk image, not a drive");
  EXPECT_EQ(by("usbfixed").to_json()["reason"], "a fixed disk that is not an MPC drive");
  // Labels: udev's decoded label, else the path; file-system names.
  EXPECT_EQ(drives.front().label, "system");
  // No udev entry was made for this stick, so the label falls back to the path, and the bare vfat
  // type below gives "FAT" without a version.
  EXPECT_EQ(by("stick").label, by("stick").path);
  EXPECT_EQ(by("mpccard").fs, "FAT32");
  EXPECT_EQ(by("mpcdrive").fs, "exFAT");
  EXPECT_EQ(by("ntfs").fs, "NTFS");
  EXPECT_EQ(by("stick").fs, "FAT");
  EXPECT_EQ(by("hfs").fs, "hfsplus");
}

TEST_F(Classification, JsonKeysInOrderAndLabels) {
  system_.partition(system_.disk(usb_disk, "sdb", "8:16", true), "sdb1", "8:17");
  // Two escaped blanks decode to a label of nothing but blanks, for which the path is expected
  // instead.
  system_.udev("8:17", "vfat", "FAT32", "\\x20\\x20");
  const std::string blank = volume("blank", "8:17", "vfat");
  system_.disk(usb_disk + "/2-1.9", "sdc", "8:32", true);
  system_.udev("8:32", "vfat", "FAT32", "MY\\x20CARD");
  const std::string named = volume("named", "8:32", "vfat");
  write_file(mounts_ / "named/VST2 Plugins" / vorn_folder_name / "plugin.json",
             R"({"name":"Velmora","manufacturer":"Olvo","version":"1.2.0"})");
  // With the folder made above and the link made below, "VST2 Plugins" gets six entries; ".hidden"
  // and the link must be left out, which leaves four.
  for (const char* folder : {"beta", "Alpha", ".hidden", "alpha"})
    std::filesystem::create_directories(mounts_ / "named/VST2 Plugins" / folder);
  std::filesystem::create_directory_symlink(mounts_ / "named/VST2 Plugins/beta",
                                            mounts_ / "named/VST2 Plugins/linked");

  const auto drives = list();
  ASSERT_EQ(drives.size(), 2u);
  auto json = drives[0].to_json();
  // The sizes come from the file system that holds the temporary folder and differ between
  // computers, so both are set to 0 before the comparison.
  json["free"] = 0;
  json["total"] = 0;
  // Compared as text, so the order of the keys counts and an extra key fails.
  EXPECT_EQ(json.dump(), R"({"id":")" + blank + R"(","path":")" + blank + R"(","label":")" + blank +
                             R"(","kind":"removable","free":0,"total":0,"fs":"FAT32","plugins":[],"external":true})");
  EXPECT_EQ(drives[1].label, "MY CARD");
  EXPECT_EQ(drives[1].vorn_installed, "1.2.0");
  const std::vector<std::string> plugins = {"Alpha", "alpha", "beta", vorn_folder_name.data()};
  // Lower-cased names compared as bytes, stable for equal keys.
  std::vector<std::string> got = drives[1].plugins;
  EXPECT_EQ(got.size(), 4u);
  // "Alpha" and "alpha" have the same lower-case key, so their order depends on how the folder was
  // listed, and both orders are accepted.
  const std::vector<std::string> swapped = {"alpha", "Alpha", "beta", vorn_folder_name.data()};
  EXPECT_TRUE(got == plugins || got == swapped) << nlohmann::json(got).dump();
}

// Escapes, a repeated path and lines to skip: six mounts go in and two drives come out.
TEST_F(Classification, OddMountPathsAndDuplicates) {
  system_.disk(usb_disk, "sdb", "8:16", true);
  std::filesystem::create_directories(mounts_ / "with blank");
  system_.mount("8:16", (mounts_ / "with\\040blank").string(), "vfat");
  // The escape \377 used below is 3*64 + 7*8 + 7 = 255, a byte that is not valid UTF-8; the path
  // must keep it unchanged.
  std::filesystem::create_directories(mounts_ / "bad\xff");
  system_.mount("8:16", (mounts_ / "bad\\377").string(), "vfat");
  // The same path again with a trailing '/', a mount that is no block
  // device, a broken line and a CD.
  system_.mount("8:16", (mounts_ / "with\\040blank/").string(), "vfat");
  system_.mount("0:55", "/run/user", "tmpfs");
  // An empty mount point does not begin with '/', so parse_mountinfo_line refuses the line.
  system_.mount("8:16", "", "vfat");
  system_.disk(ata, "sr0", "11:0", true);
  system_.mount("11:0", (mounts_ / "cd").string(), "iso9660");

  const auto drives = list();
  ASSERT_EQ(drives.size(), 2u);
  // Path order is expected, not mount order: "bad" was mounted second but comes first. Of the two
  // spellings of "with blank" the later one is kept, slash included.
  EXPECT_EQ(drives[0].path, (mounts_ / "bad\xff").string());
  EXPECT_EQ(drives[1].path, (mounts_ / "with blank/").string());
  EXPECT_EQ(drives[1].kind, DriveKind::Removable);
}

TEST(Mountinfo, Lines) {
  using linux_volumes::parse_mountinfo_line;
  // One optional field puts the "-" at 7 instead of 6. The escape takes three digits, so the 2
  // after \040 stays in the name, and "ro" among the mount's options is enough although the
  // superblock says rw.
  const auto entry = parse_mountinfo_line("36 35 98:0 /mnt1 /mnt\\0402 ro,noatime master:1 - ext3 /dev/root rw");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (linux_volumes::MountEntry{98, 0, "/mnt 2", "ext3", "/dev/root", true}));
  EXPECT_TRUE(parse_mountinfo_line("1 2 8:1 / /m rw - vfat /dev/sdb1 ro")->read_only);
  EXPECT_FALSE(parse_mountinfo_line("1 2 8:1 / /m rw,relatime - vfat /dev/sdb1 rw")->read_only);
  // In order: an empty line, one that stops after the options, a number without ':', a minor that
  // is no number, a mount point without a leading '/', and a line that ends at the "-".
  for (const char* bad : {"", "1 2 8:1 / /m rw", "1 2 8-1 / /m rw - vfat /dev/sdb1 rw", "1 2 8:x / /m rw - a b c",
                          "1 2 8:1 / relative rw - vfat /dev/sdb1 rw", "1 2 8:1 / /m rw shared:1 -"})
    EXPECT_FALSE(parse_mountinfo_line(bad)) << bad;
  // Octal 134 is 92, a backslash, and 011 is 9, a tab; the 9 is no octal digit and the last
  // backslash has nothing after it, so both stay as written.
  EXPECT_EQ(linux_volumes::decode_octal_escapes("a\\134b\\011\\9\\"), "a\\b\t\\9\\");
  EXPECT_EQ(linux_volumes::decode_hex_escapes("A\\x20B\\xzz\\x4"), "A B\\xzz\\x4");
}

}  // namespace
}  // namespace velmora::drives
