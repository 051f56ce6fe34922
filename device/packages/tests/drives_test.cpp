// The mount table parser, the order of drives and the scan's checks over a
// stand-in file system.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/drives.h"

namespace {

using vorn::Drive;

// One line per drive: name|mount|fsType|device|flags|code|problem, flags
// being i(nternal) p(referred) s(ystem) r(ead-only) n(oexec) or "-".
std::string describe(const Drive& d) {
    std::string flags;
    flags += d.internal ? 'i' : '-';
    flags += d.preferred ? 'p' : '-';
    flags += d.system ? 's' : '-';
    flags += d.readOnly ? 'r' : '-';
    flags += d.noExec ? 'n' : '-';
    return d.name + "|" + d.mount + "|" + d.fsType + "|" + d.device + "|" + flags + "|" + d.problemCode + "|" +
           d.problem;
}

std::vector<std::string> describeAll(const std::vector<Drive>& drives) {
    std::vector<std::string> out;
    for (const Drive& d : drives) out.push_back(describe(d));
    return out;
}

std::vector<std::string> mountsOf(const std::vector<Drive>& drives) {
    std::vector<std::string> out;
    for (const Drive& d : drives) out.push_back(d.mount);
    return out;
}

TEST(UnescapeMountField, OnlyThreeOctalDigitsStartingZeroToThreeAreDecoded) {
    const struct {
        std::string field;
        std::string decoded;
    } cases[] = {
        {"MY\\040STICK", "MY STICK"},
        {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
        {"\\377", "\xff"},
        {std::string("x\\000y"), std::string("x\0y", 3)},
        {"\\400", "\\400"},           // first digit above 3
        {"\\08x", "\\08x"},           // 8 is no octal digit
        {"\\04", "\\04"},             // too short at the end
        {"\\", "\\"},                 // lone backslash
        {"\\\\040", "\\ "},           // the first backslash stays, the second escape decodes
        {"\\0401", " 1"},             // exactly three digits are taken
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorn::unescapeMountField(c.field), c.decoded) << c.field;
    }
}

TEST(ParseMounts, ClassifiesEachLine) {
    const struct {
        std::string line;
        std::string drive;  // empty: no drive
    } cases[] = {
        {"/dev/sda1 /media/MY\\040STICK vfat rw,noexec 0 0", "MY STICK|/media/MY STICK|vfat|/dev/sda1|----n||"},
        {"/dev/mmcblk0p1 /storage ext4 rw 0 0", "storage|/storage|ext4|/dev/mmcblk0p1|ip---||"},
        {"/dev/mmcblk1p1 /sdcard exfat rw 0 0", "sdcard|/sdcard|exfat|/dev/mmcblk1p1|ip---||"},
        {"/dev/nvme0n1p1 /nvme ext4 rw 0 0", "nvme|/nvme|ext4|/dev/nvme0n1p1|ip---||"},
        {"/dev/mmcblk0p5 /media/az01-internal ext4 rw 0 0",
         "az01-internal|/media/az01-internal|ext4|/dev/mmcblk0p5|i-s--|system_storage|MPC system storage"},
        {"/dev/mmcblk0p6 /media/az01-internal2 ext4 rw 0 0",
         "az01-internal2|/media/az01-internal2|ext4|/dev/mmcblk0p6|i----||"},
        {"/dev/mmcblk0p7 /media/az01-internal-sd ext4 rw 0 0",
         "az01-internal-sd|/media/az01-internal-sd|ext4|/dev/mmcblk0p7|ip---||"},
        {"/dev/sdb1 /media/acvs-content ext4 ro,relatime 0 0",
         "acvs-content|/media/acvs-content|ext4|/dev/sdb1|i-sr-|read_only|read-only"},
        {"/dev/sdb1 /media/acvs-content ext4 rw 0 0",
         "acvs-content|/media/acvs-content|ext4|/dev/sdb1|i-s--|factory_content|factory content"},
        {"/dev/sdc1 /media/USB ext4 ro 0 0", "USB|/media/USB|ext4|/dev/sdc1|---r-|read_only|read-only"},
        {"/dev/nvme0n1p2 /media/disk ext4 rw 0 0", "disk|/media/disk|ext4|/dev/nvme0n1p2|i----||"},
        {"/dev/loop3 /media/img ext4 rw 0 0", "img|/media/img|ext4|/dev/loop3|i----||"},
        {"/dev/sdd1 /media/nvme-extra ext4 rw 0 0", "nvme-extra|/media/nvme-extra|ext4|/dev/sdd1|i----||"},
        {"/dev/my\\040disk /media/x ext4 rw 0 0", "x|/media/x|ext4|/dev/my disk|-----||"},
        // Options match only as whole words; prefixes of the names are case-sensitive.
        {"/dev/sde1 /media/x ext4 rw,ro2,noexecx,RO 0 0", "x|/media/x|ext4|/dev/sde1|-----||"},
        {"/dev/sde1 /media/AZ01-internal-sd ext4 rw 0 0", "AZ01-internal-sd|/media/AZ01-internal-sd|ext4|/dev/sde1|-----||"},
        // Four fields are enough; trailing blanks and a carriage return are trimmed.
        {"/dev/sdf1 /media/x ext4 ro\r", "x|/media/x|ext4|/dev/sdf1|---r-|read_only|read-only"},
        {"  /dev/sdf1 /media/x ext4 rw 0 0 \t\r", "x|/media/x|ext4|/dev/sdf1|-----||"},
        // Not a drive's mount point.
        {"/dev/sda1 /media/usb/part1 vfat rw 0 0", ""},
        {"/dev/sda1 /media/ vfat rw 0 0", ""},
        {"/dev/sda1 /media vfat rw 0 0", ""},
        {"/dev/sda1 /mnt/usb vfat rw 0 0", ""},
        {"/dev/sda1 / ext4 rw 0 0", ""},
        {"/dev/sda1 /storage/x ext4 rw 0 0", ""},
        {"/dev/sda1 /media/a\\057b ext4 rw 0 0", ""},  // a decoded "/" is a second part
        {"/dev/sda1 /media/x/ ext4 rw 0 0", ""},
        // Empty fields count: a doubled blank shifts the mount point.
        {"/dev/sda1  /media/x ext4 rw 0 0", ""},
        {"/dev/sda1\t/media/x\text4\trw", ""},
        {"/dev/sda1 /media/x vfat", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::vector<Drive> drives = vorn::parseMounts(c.line);
        if (c.drive.empty()) {
            EXPECT_TRUE(drives.empty()) << c.line;
        } else {
            EXPECT_EQ(describeAll(drives), std::vector<std::string>{c.drive}) << c.line;
        }
        for (const Drive& d : drives) EXPECT_EQ(d.free + d.total, 0u) << c.line;
    }
}

TEST(ParseMounts, SkipsPseudoAndImageFileSystemsByExactName) {
    const char* skipped[] = {"tmpfs",   "ramfs",   "devtmpfs", "proc",       "sysfs",     "squashfs",
                             "erofs",   "overlay", "iso9660",  "cramfs",     "cgroup",    "cgroup2",
                             "devpts",  "debugfs", "configfs", "securityfs", "pstore",    "bpf",
                             "tracefs", "fusectl", "mqueue",   "hugetlbfs",  "autofs",    "efivarfs"};
    for (const char* fs : skipped) {
        EXPECT_TRUE(vorn::parseMounts(std::string("none /media/x ") + fs + " rw 0 0").empty()) << fs;
    }
    for (const char* fs : {"Tmpfs", "tmpfs2", "ext4", "vfat", "exfat", "fuseblk"}) {
        EXPECT_EQ(vorn::parseMounts(std::string("none /media/x ") + fs + " rw 0 0").size(), 1u) << fs;
    }
}

TEST(ParseMounts, WholeTableIsOrderedByRankThenMountBytes) {
    const std::string table =
        "proc /proc proc rw 0 0\n"
        "/dev/sda1 /media/zeta vfat rw 0 0\n"
        "/dev/sdb1 /media/alpha vfat rw 0 0\r\n"
        "/dev/mmcblk0p6 /media/az01-internal2 ext4 rw 0 0\n"
        "/dev/mmcblk0p7 /media/az01-internal-sd ext4 rw 0 0\n"
        "/dev/mmcblk0p1 /storage ext4 rw 0 0\n"
        "tmpfs /media/ram tmpfs rw 0 0\n"
        "\n";
    EXPECT_EQ(mountsOf(vorn::parseMounts(table)),
              (std::vector<std::string>{"/media/az01-internal-sd", "/storage", "/media/az01-internal2", "/media/alpha",
                                        "/media/zeta"}));
    EXPECT_TRUE(vorn::parseMounts("").empty());
    EXPECT_TRUE(vorn::parseMounts("\n\n \r\n").empty());
}

Drive drive(std::string mount, bool preferred = false, bool internal = false, std::string device = "") {
    Drive d;
    d.mount = std::move(mount);
    d.preferred = preferred;
    d.internal = internal;
    d.device = std::move(device);
    return d;
}

TEST(DriveBefore, RankThenUnsignedBytesThenShorterPrefix) {
    const struct {
        Drive a;
        Drive b;
    } ordered[] = {
        {drive("/media/zzz", true), drive("/media/aaa", false, true)},  // preferred before internal
        {drive("/media/zzz", false, true), drive("/media/aaa")},        // internal before other
        {drive("/media/zzz", true, false), drive("/media/aaa", false, true)},
        {drive("/media/alpha"), drive("/media/beta")},
        {drive("/media/Zeta"), drive("/media/alpha")},
        {drive("/media/z"), drive("/media/\xc3\xa9t\xc3\xa9")},  // bytes above 127 sort last
        {drive("/media/ab"), drive("/media/abc")},
        {drive("/media/alpha"), drive("/media/alpha2")},
    };
    for (const auto& c : ordered) {
        EXPECT_TRUE(vorn::driveBefore(c.a, c.b)) << c.a.mount << " before " << c.b.mount;
        EXPECT_FALSE(vorn::driveBefore(c.b, c.a)) << c.b.mount << " not before " << c.a.mount;
    }
    const Drive same = drive("/media/x", false, true);
    EXPECT_FALSE(vorn::driveBefore(same, same));
}

TEST(ParseMounts, SortIsStableForOneMountPointListedTwice) {
    const std::vector<Drive> drives = vorn::parseMounts(
        "/dev/sdb1 /media/x ext4 rw 0 0\n/dev/sda1 /media/x ext4 rw 0 0\n/dev/sdc1 /media/x ext4 rw 0 0\n");
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].device, "/dev/sdb1");
    EXPECT_EQ(drives[1].device, "/dev/sda1");
    EXPECT_EQ(drives[2].device, "/dev/sdc1");
}

TEST(PickDefaultDrive, FirstUsableByOrderEarlierOnTie) {
    std::vector<Drive> drives = {drive("/media/usb"), drive("/media/card", false, true), drive("/media/sd", true),
                                 drive("/media/card", false, true)};
    drives[2].problem = "read-only";
    drives[2].problemCode = "read_only";
    const Drive* chosen = vorn::pickDefaultDrive(drives);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen, &drives[1]);

    for (Drive& d : drives) {
        d.problem = "almost full";
        d.problemCode = "almost_full";
    }
    EXPECT_EQ(vorn::pickDefaultDrive(drives), nullptr);
    const std::vector<Drive> none;
    EXPECT_EQ(vorn::pickDefaultDrive(none), nullptr);
}

TEST(DriveFolders, JoinTheMountWithoutTouchingTheDisk) {
    const Drive d = drive("/media/MY STICK");
    EXPECT_EQ(d.pluginFolder(), "/media/MY STICK/VST2 Plugins");
    EXPECT_EQ(d.stateFolder(), "/media/MY STICK/.velmora");
}

// A file system that answers from a table: mount point -> identity, space
// and write access. Mount points missing from it cannot be stat'ed.
class FakeProbe final : public vorn::DriveProbe {
public:
    struct Entry {
        std::uint64_t device = 1;
        std::uint64_t inode = 2;
        bool usageKnown = true;
        std::uint64_t free = 1ull << 30;
        std::uint64_t total = 1ull << 31;
        bool writable = true;
        std::string linked;  // the top folder that is a symbolic link
    };
    std::map<std::string, Entry> entries;
    Entry& operator[](const std::string& mount) {
        // Distinct file systems unless a test says otherwise.
        const auto [it, added] = entries.try_emplace(mount);
        if (added) it->second.inode = 100 + entries.size();
        return it->second;
    }

    bool identify(const std::string& mount, std::uint64_t& device, std::uint64_t& inode) override {
        const auto it = entries.find(mount);
        if (it == entries.end()) return false;
        device = it->second.device;
        inode = it->second.inode;
        return true;
    }
    bool usage(const std::string& mount, std::uint64_t& freeBytes, std::uint64_t& totalBytes) override {
        const Entry& e = entries.at(mount);
        if (!e.usageKnown) return false;
        freeBytes = e.free;
        totalBytes = e.total;
        return true;
    }
    bool writable(const std::string& mount) override { return entries.at(mount).writable; }
    std::string linkedTopFolder(const std::string& mount) override { return entries.at(mount).linked; }
};

std::string line(const std::string& mount, const std::string& options = "rw") {
    return "/dev/sda1 " + mount + " ext4 " + options + " 0 0\n";
}

TEST(ScanDrives, SpaceAndWriteChecksInTheirOrder) {
    FakeProbe probe;
    probe["/media/a-just-below"].free = 33554431;
    probe["/media/b-exactly"].free = 33554432;
    probe["/media/c-unknown"].usageKnown = false;
    probe["/media/d-locked"].writable = false;
    probe["/media/d-locked"].free = 0;
    probe["/media/e-ro"].writable = false;
    probe["/media/e-ro"].free = 0;
    probe["/media/acvs-x"].writable = false;
    // A link shows before "almost full", after "not writable".
    probe["/media/f-linked"].linked = ".velmora";
    probe["/media/f-linked"].free = 0;
    probe["/media/g-linked"].linked = "VST2 Plugins";
    probe["/media/g-linked"].writable = false;
    const std::string table = line("/media/a-just-below") + line("/media/b-exactly") + line("/media/c-unknown") +
                        line("/media/d-locked") + line("/media/e-ro", "ro") + line("/media/acvs-x") +
                        line("/media/gone") + line("/media/f-linked") + line("/media/g-linked");
    const std::vector<Drive> drives = vorn::scanDrives(table, probe);
    std::vector<std::string> got;
    for (const Drive& d : drives) got.push_back(d.name + " " + d.problemCode + " " + d.problem);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "acvs-x factory_content factory content",  // internal: rank 1
                       "a-just-below almost_full almost full",
                       "b-exactly  ",
                       "c-unknown almost_full almost full",
                       "d-locked not_writable not writable",
                       "e-ro read_only read-only",
                       "f-linked symbolic_link .velmora is a symbolic link",
                       "g-linked not_writable not writable",
                   }));
    ASSERT_EQ(drives.size(), 8u);
    EXPECT_EQ(drives[2].free, 33554432u);
    EXPECT_EQ(drives[2].total, 1ull << 31);
    EXPECT_EQ(drives[3].free + drives[3].total, 0u);
    ASSERT_NE(vorn::pickDefaultDrive(drives), nullptr);
    EXPECT_EQ(vorn::pickDefaultDrive(drives)->mount, "/media/b-exactly");
}

TEST(ScanDrives, OneFileSystemMountedTwiceIsListedUnderMedia) {
    FakeProbe probe;
    probe["/storage"].device = 7;
    probe["/storage"].inode = 2;
    probe["/media/card"].device = 7;
    probe["/media/card"].inode = 2;
    probe["/media/other"].device = 8;  // same inode, other device: another file system
    probe["/media/other"].inode = 2;
    const std::vector<Drive> drives =
        vorn::scanDrives(line("/storage") + line("/media/other") + line("/media/card"), probe);
    EXPECT_EQ(mountsOf(drives), (std::vector<std::string>{"/media/card", "/media/other"}));
}

TEST(ScanDrives, RanksOrderTheResult) {
    FakeProbe probe;
    probe["/media/AAA"];
    probe["/media/az01-internal2"];
    probe["/storage"];
    probe["/media/az01-internal-sd"];
    const std::vector<Drive> drives =
        vorn::scanDrives(line("/media/AAA") + line("/media/az01-internal2") + line("/storage") +
                             line("/media/az01-internal-sd"),
                         probe);
    EXPECT_EQ(mountsOf(drives), (std::vector<std::string>{"/media/az01-internal-sd", "/storage",
                                                          "/media/az01-internal2", "/media/AAA"}));
    EXPECT_EQ(vorn::pickDefaultDrive(drives), &drives[0]);
}

TEST(ScanDrives, NoUsableDriveGivesNoDefault) {
    FakeProbe probe;
    probe["/media/full"].free = 0;
    probe["/media/az01-internal"];
    const std::vector<Drive> drives =
        vorn::scanDrives(line("/media/full") + line("/media/az01-internal") + line("/media/unstattable"), probe);
    EXPECT_EQ(mountsOf(drives), (std::vector<std::string>{"/media/az01-internal", "/media/full"}));
    EXPECT_EQ(vorn::pickDefaultDrive(drives), nullptr);
}

TEST(ScanDrives, UnreadableMountTableGivesNoDrive) {
    coretest::TempDir dir;
    vorn::SystemPaths::setMountTable(dir / "missing");
    EXPECT_TRUE(vorn::scanDrives().empty());
    // A listed mount point that does not exist is dropped by the real probe.
    coretest::writeText(dir / "mounts", line("/media/vorn-absent-3f9c1a") + line(dir.path()));
    vorn::SystemPaths::setMountTable(dir / "mounts");
    EXPECT_TRUE(vorn::scanDrives().empty());
    vorn::SystemPaths::reset();
}

}  // namespace
