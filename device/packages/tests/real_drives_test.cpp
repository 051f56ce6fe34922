// Scans of real drives: ext4 (and, where the kernel has it, vfat) loop images
// and a tmpfs mounted under a fresh tmpfs at /media, inside a private mount
// namespace so the machine's own mounts stay untouched. Each test starts this
// program again inside the namespace; the images live on a tmpfs of the
// namespace too, so nothing is left behind when it ends.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/core/tests/child_program.h"
#include "device/core/tests/test_again.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/drives.h"
#include "device/packages/tests/loop_drives.h"

namespace {

using coretest::haveCommand;
using coretest::shell;
using coretest::shellQuoted;
using vorn::Drive;

using packagestest::insideNamespace;

// Outside: runs the current test again inside a private mount namespace and
// takes over its result.
void runInNamespace() { packagestest::runInNamespace(PACKAGES_TESTS_EMULATOR, PACKAGES_TESTS_PROGRAM); }

// Inside: /media and the image folder are fresh tmpfs mounts of this namespace.
class RealDrives : public packagestest::LoopDrives {
protected:
    static void makeMountPoint(const std::string& mount) { ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0) << mount; }

    // The machine may have drives of its own at /storage and the like.
    static std::vector<Drive> mediaDrives() {
        std::vector<Drive> out;
        for (Drive& d : vorn::scanDrives()) {
            if (d.mount.starts_with("/media/")) out.push_back(std::move(d));
        }
        return out;
    }

    static std::vector<std::string> summary(const std::vector<Drive>& drives) {
        std::vector<std::string> out;
        for (const Drive& d : drives) out.push_back(d.mount + " " + d.problem);
        return out;
    }
};

TEST_F(RealDrives, OrderDefaultAndSecondMounts) {
    if (!insideNamespace()) return runInNamespace();
    MOUNT_LOOP_IMAGE("zeta", 48);
    MOUNT_LOOP_IMAGE("az01-internal-sd", 48);
    MOUNT_LOOP_IMAGE("alpha", 48);
    MOUNT_LOOP_IMAGE("ro", 48, "ext4", "ro");
    makeMountPoint("/media/ram");
    ASSERT_TRUE(shell("mount -t tmpfs tmpfs /media/ram"));
    makeMountPoint("/media/alpha2");
    ASSERT_TRUE(shell("mount --bind /media/alpha /media/alpha2"));

    std::vector<Drive> drives = mediaDrives();
    EXPECT_EQ(summary(drives), (std::vector<std::string>{"/media/az01-internal-sd ", "/media/alpha ",
                                                         "/media/ro read-only", "/media/zeta "}));
    for (const Drive& d : drives) {
        EXPECT_EQ(d.fsType, "ext4") << d.mount;
        EXPECT_TRUE(d.device.starts_with("/dev/loop")) << d.device;
        EXPECT_TRUE(d.internal) << d.mount;  // loop images count as the MPC's own
        EXPECT_EQ(d.preferred, d.name == "az01-internal-sd") << d.mount;
    }
    const Drive* chosen = vorn::pickDefaultDrive(drives);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->mount, "/media/az01-internal-sd");

    ASSERT_TRUE(shell("umount /media/az01-internal-sd"));
    drives = mediaDrives();
    EXPECT_EQ(summary(drives),
              (std::vector<std::string>{"/media/alpha ", "/media/ro read-only", "/media/zeta "}));
    chosen = vorn::pickDefaultDrive(drives);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->mount, "/media/alpha");
}

TEST_F(RealDrives, SpaceIsTheFileSystemsOwnFigures) {
    if (!insideNamespace()) return runInNamespace();
    MOUNT_LOOP_IMAGE("big", 48);
    MOUNT_LOOP_IMAGE("small", 24);
    coretest::writeText("/media/big/some-file", std::string(1 << 20, 'x'));

    const std::vector<Drive> drives = mediaDrives();
    ASSERT_EQ(summary(drives), (std::vector<std::string>{"/media/big ", "/media/small almost full"}));
    EXPECT_EQ(drives[1].problemCode, "almost_full");
    for (const Drive& d : drives) {
        struct statvfs vfs {};
        ASSERT_EQ(::statvfs(d.mount.c_str(), &vfs), 0);
        EXPECT_EQ(d.free, static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize) << d.mount;
        EXPECT_EQ(d.total, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize) << d.mount;
        EXPECT_GT(d.total, d.free) << d.mount;
    }
    EXPECT_GE(drives[0].free, 33554432u);
    EXPECT_LT(drives[1].free, 33554432u);
}

// A drive whose state folder or plugin folder is a symbolic link is refused
// as a whole, with the link as its problem; a link further down is not the
// drive's problem (the operations refuse it themselves).
TEST_F(RealDrives, ALinkedTopFolderIsTheDrivesProblem) {
    if (!insideNamespace()) return runInNamespace();
    MOUNT_LOOP_IMAGE("inside", 48);
    MOUNT_LOOP_IMAGE("outside", 48);
    MOUNT_LOOP_IMAGE("plugins", 48);
    MOUNT_LOOP_IMAGE("entry", 48);
    ASSERT_EQ(::mkdir("/media/inside/elsewhere", 0755), 0);
    ASSERT_EQ(::symlink("elsewhere", "/media/inside/.velmora"), 0);
    ASSERT_EQ(::symlink(images_.path().c_str(), "/media/outside/.velmora"), 0);
    ASSERT_EQ(::symlink("/media/outside", "/media/plugins/VST2 Plugins"), 0);
    ASSERT_EQ(::mkdir("/media/entry/.velmora", 0755), 0);
    ASSERT_EQ(::symlink("/media/outside", "/media/entry/.velmora/cache"), 0);

    const std::vector<Drive> drives = mediaDrives();
    EXPECT_EQ(summary(drives), (std::vector<std::string>{"/media/entry ", "/media/inside .velmora is a symbolic link",
                                                         "/media/outside .velmora is a symbolic link",
                                                         "/media/plugins VST2 Plugins is a symbolic link"}));
    for (const Drive& d : drives) EXPECT_EQ(d.problemCode, d.problem.empty() ? "" : "symbolic_link") << d.mount;
    const Drive* chosen = vorn::pickDefaultDrive(drives);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->mount, "/media/entry");
}

// Blanks and backslashes in a label reach the mount table escaped.
void expectNamedDrive(const std::vector<Drive>& drives, const std::string& name, const std::string& fsType) {
    for (const Drive& d : drives) {
        if (d.mount != "/media/" + name) continue;
        EXPECT_EQ(d.name, name);
        EXPECT_EQ(d.fsType, fsType);
        EXPECT_TRUE(d.device.starts_with("/dev/loop")) << d.device;
        EXPECT_EQ(d.problem, "") << name;
        return;
    }
    ADD_FAILURE() << "no drive at /media/" << name;
}

TEST_F(RealDrives, LabelsWithBlanksAndBackslashes) {
    if (!insideNamespace()) return runInNamespace();
    MOUNT_LOOP_IMAGE("MY STICK", 48);
    MOUNT_LOOP_IMAGE("back\\slash\ttab", 48);
    const std::vector<Drive> drives = mediaDrives();
    EXPECT_EQ(drives.size(), 2u);
    expectNamedDrive(drives, "MY STICK", "ext4");
    expectNamedDrive(drives, "back\\slash\ttab", "ext4");
}

TEST_F(RealDrives, VfatStickWithBlankInItsName) {
    if (!insideNamespace()) return runInNamespace();
    if (coretest::readText("/proc/filesystems").find("\tvfat\n") == std::string::npos) {
        SKIP_INSIDE("this kernel has no vfat file system");
    }
    if (!haveCommand("mkfs.vfat")) SKIP_INSIDE("mkfs.vfat (dosfstools) is not installed");
    MOUNT_LOOP_IMAGE("MY STICK", 48, "vfat");
    const std::vector<Drive> drives = mediaDrives();
    EXPECT_EQ(drives.size(), 1u);
    expectNamedDrive(drives, "MY STICK", "vfat");
}

// Started again with this variable set, the program drops to nobody, prints
// each /media/ drive's mount and problem code and ends before any test runs.
// A fresh program rather than a fork, so that the test program's own threads
// and state do not come along.
constexpr const char* kScanAsNobodyVariable = "VORN_DRIVES_SCAN_AS_NOBODY";

[[maybe_unused]] const bool scanAsNobodyRequested = [] {
    if (!std::getenv(kScanAsNobodyVariable)) return false;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        std::printf("could not become uid 65534\n");
    } else {
        for (const Drive& d : vorn::scanDrives()) {
            if (d.mount.starts_with("/media/")) std::printf("%s %s\n", d.mount.c_str(), d.problemCode.c_str());
        }
    }
    std::fflush(stdout);
    std::_Exit(0);
    return true;
}();

std::vector<std::string> scanAsNobody() {
    const std::string emulator = PACKAGES_TESTS_EMULATOR;
    const std::string command =
        std::string(kScanAsNobodyVariable) + "=1 " + coretest::programCommand(emulator, PACKAGES_TESTS_PROGRAM);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"popen failed"};
    std::string text;
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    if (::pclose(pipe) != 0) text += "exit status not 0\n";
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST_F(RealDrives, NotWritableForTheUserOfTheScan) {
    if (!insideNamespace()) return runInNamespace();
    MOUNT_LOOP_IMAGE("locked", 48);
    MOUNT_LOOP_IMAGE("open", 48);
    ASSERT_EQ(::chmod("/media/open", 01777), 0);

    EXPECT_EQ(summary(mediaDrives()), (std::vector<std::string>{"/media/locked ", "/media/open "}));
    EXPECT_EQ(scanAsNobody(), (std::vector<std::string>{"/media/locked not_writable", "/media/open "}));
}

}  // namespace
