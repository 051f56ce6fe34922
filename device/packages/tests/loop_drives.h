// Tests on real drives: each test starts its own program again inside a
// private mount namespace (`unshare -m`, through the emulator on the ARM
// builds), where /media and an image folder are fresh tmpfs mounts and sparse
// images with a fresh file system are loop-mounted at /media/<name>. The
// machine's own mounts stay untouched and nothing is left behind when the
// namespace ends. Where root, loop devices or the tools are missing, the test
// skips with the reason.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "device/core/system_paths.h"
#include "device/core/tests/test_again.h"
#include "device/core/tests/temp_dir.h"

namespace packagestest {

inline bool insideNamespace() { return coretest::startedAgain(); }

// Outside: the current test again, inside a private mount namespace.
inline void runInNamespace(const std::string& emulator, const std::string& program) {
    if (::geteuid() != 0) GTEST_SKIP() << "real drives need root (mounts and loop devices)";
    if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control: no loop devices here";
    if (!coretest::haveCommand("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
    if (!coretest::shell("unshare -m true >/dev/null 2>&1")) {
        GTEST_SKIP() << "unshare -m refused: no private mount namespace";
    }
    coretest::runThisTestAgain("unshare -m", emulator, program);
}

// A sparse image file of `mib` MiB with a fresh file system, loop-mounted at
// `mount` (made here) with the mount options; `mkfsOptions` go to mkfs.ext4.
// `mounted` tells whether an earlier image of the test was mounted: the first
// refused loop mount skips the test (the machine has no usable loop
// devices), a later one fails it.
inline void mountLoopImage(const std::string& image, const std::string& mount, int mib, bool& mounted,
                           const std::string& fsType = "ext4", const std::string& options = "",
                           const std::string& mkfsOptions = "") {
    using coretest::shell;
    using coretest::shellQuoted;
    ASSERT_TRUE(shell("truncate -s " + std::to_string(mib) + "M " + shellQuoted(image)));
    const std::string mkfs = fsType == "vfat"    ? "mkfs.vfat " + shellQuoted(image) + " >/dev/null"
                             : fsType == "exfat" ? "mkfs.exfat " + shellQuoted(image) + " >/dev/null"
                                                 : "mkfs.ext4 -q -m 0 -F " + mkfsOptions + " " + shellQuoted(image);
    ASSERT_TRUE(shell(mkfs)) << mkfs;
    ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0) << mount;
    if (fsType == "exfat") {
        // exFAT through its FUSE driver, on a loop device that goes with the
        // driver: detached while in use, it is freed when the mount ends.
        const std::string command = "loop=$(losetup -f --show " + shellQuoted(image) + ") && mount.exfat-fuse" +
                                    (options.empty() ? "" : " -o " + options) + " \"$loop\" " + shellQuoted(mount) +
                                    " >/dev/null 2>&1; status=$?; [ -n \"$loop\" ] && losetup -d \"$loop\"; exit $status";
        if (!shell(command)) FAIL() << command;
        mounted = true;
        return;
    }
    const std::string command = "mount -o loop" + (options.empty() ? "" : "," + options) + " " +
                                shellQuoted(image) + " " + shellQuoted(mount);
    if (!shell(command)) {
        if (!mounted) SKIP_INSIDE("loop devices refused here: " + command);
        FAIL() << command;
    }
    mounted = true;
}

// Why exFAT cannot be mounted through FUSE here, or nothing; where the FUSE
// rows are required (CI) the test fails instead of skipping.
inline std::string fuseBlocker() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
    if (!coretest::haveCommand("mount.exfat-fuse")) return "mount.exfat-fuse (exfat-fuse) is not installed";
    if (!coretest::haveCommand("mkfs.exfat")) return "mkfs.exfat (exfatprogs) is not installed";
    return "";
}

// Inside: the mounts of the namespace, and the log in the image folder.
class LoopDrives : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideNamespace()) return;
        vorn::SystemPaths::setLogFolder(images_ / "log");
        if (!coretest::shell("mount --make-rprivate /")) SKIP_INSIDE("mounts could not be made private in the namespace");
        ::mkdir("/media", 0755);
        if (!coretest::shell("mount -t tmpfs -o size=1m,mode=0755 tmpfs /media") ||
            !coretest::shell("mount -t tmpfs -o size=256m tmpfs " + coretest::shellQuoted(images_.path()))) {
            SKIP_INSIDE("tmpfs could not be mounted in the namespace");
        }
        imagesMounted_ = true;
    }

    // The loop devices keep the image tmpfs busy until the namespace ends;
    // detached now, its folder can go.
    void TearDown() override {
        vorn::SystemPaths::reset();
        // A FUSE driver outlives the namespace unless its mount ends first.
        if (imagesMounted_) coretest::shell("awk '$3 == \"fuseblk\" {print $2}' /proc/self/mounts | xargs -r -n1 umount");
        if (imagesMounted_) coretest::shell("umount -l " + coretest::shellQuoted(images_.path()));
    }

    // A fresh image at /media/<name> (see mountLoopImage).
    void mountImage(const std::string& name, int mib, const std::string& fsType = "ext4",
                    const std::string& options = "", const std::string& mkfsOptions = "") {
        mountLoopImage(images_ / (std::to_string(++count_) + ".img"), "/media/" + name, mib, mounted_, fsType,
                       options, mkfsOptions);
    }

    coretest::TempDir images_;
    int count_ = 0;
    bool imagesMounted_ = false;
    bool mounted_ = false;
};

}  // namespace packagestest

// Runs the rest of a LoopDrives test only inside the namespace.
#define IN_LOOP_NAMESPACE(emulator, program)                                                \
    do {                                                                                    \
        if (!::packagestest::insideNamespace()) return ::packagestest::runInNamespace(emulator, program); \
        if (HasFatalFailure() || IsSkipped()) return;                                       \
    } while (0)

// Before IN_LOOP_NAMESPACE in a test of exFAT drives.
#define REQUIRE_FUSE()                                                                          \
    do {                                                                                        \
        if (const std::string why = ::packagestest::fuseBlocker(); !why.empty()) {              \
            if (std::getenv("VELMORA_REQUIRE_FUSE")) FAIL() << "exFAT is required, yet " << why; \
            GTEST_SKIP() << "the exFAT rows are left out: " << why;                             \
        }                                                                                       \
    } while (0)

#define MOUNT_LOOP_IMAGE(...)                         \
    do {                                              \
        mountImage(__VA_ARGS__);                      \
        if (HasFatalFailure() || IsSkipped()) return; \
    } while (0)
