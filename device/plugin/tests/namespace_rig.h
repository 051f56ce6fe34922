// Tests that start a Manager run in private mount and network namespaces
// with fresh tmpfs mounts on /tmp/velmora and /media, so the log, config.json
// and the drive list are the test's own, and only loopback exists: a Refresh
// that loads the built-in catalog sources reaches nothing outside. Each such
// test starts this program again inside `unshare -m -n` (through the emulator
// on ARM builds) and takes over its result; where that cannot be done the
// test skips with the reason.
//
// The including file defines VELMORA_TESTS_PROGRAM and VELMORA_TESTS_EMULATOR.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "device/core/tests/child_program.h"
#include "device/core/tests/test_again.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/tests/loop_drives.h"

namespace plugintest {

using coretest::haveCommand;
using coretest::shell;
using coretest::shellQuoted;

inline bool insideNamespace() { return coretest::startedAgain(); }

// Outside: the current test again, inside a private mount namespace.
inline void runInNamespace(bool needLoopDevices) {
    if (::geteuid() != 0) GTEST_SKIP() << "Manager tests need root (a private mount namespace with tmpfs)";
    if (!shell("unshare -m -n true >/dev/null 2>&1")) {
        GTEST_SKIP() << "unshare -m -n refused: no private mount and network namespaces";
    }
    if (needLoopDevices) {
        if (::access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "no /dev/loop-control: no loop devices here";
        if (!haveCommand("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
    }
    coretest::runThisTestAgain("unshare -m -n", VELMORA_TESTS_EMULATOR, VELMORA_TESTS_PROGRAM);
}

// Inside: /media, /tmp/velmora and the image folder are fresh tmpfs mounts.
class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideNamespace()) return;
        if (!shell("mount --make-rprivate /")) SKIP_INSIDE("mounts could not be made private in the namespace");
        if (!shell("ip link set lo up")) SKIP_INSIDE("loopback could not be brought up in the network namespace");
        ::mkdir("/media", 0755);
        ::mkdir("/tmp/velmora", 0755);
        if (!shell("mount -t tmpfs -o size=1m,mode=0755 tmpfs /media") ||
            !shell("mount -t tmpfs -o size=16m,mode=0755 tmpfs /tmp/velmora") ||
            !shell("mount -t tmpfs -o size=256m tmpfs " + shellQuoted(images_.path()))) {
            SKIP_INSIDE("tmpfs could not be mounted in the namespace");
        }
        imagesMounted_ = true;
    }

    void TearDown() override {
        if (imagesMounted_) shell("umount -l " + shellQuoted(images_.path()));
    }

    // A fresh ext4 image of `mib` MiB loop-mounted at /media/<name>. The
    // first refused loop mount skips the test.
    void mountImage(const std::string& name, int mib = 48) {
        packagestest::mountLoopImage(images_ / (std::to_string(++count_) + ".img"), "/media/" + name, mib, mounted_);
    }

    coretest::TempDir images_;
    int count_ = 0;
    bool imagesMounted_ = false;
    bool mounted_ = false;
};

#define IN_NAMESPACE()                                                       \
    do {                                                                     \
        if (!plugintest::insideNamespace()) return plugintest::runInNamespace(false); \
    } while (0)

#define IN_NAMESPACE_WITH_DRIVES()                                           \
    do {                                                                     \
        if (!plugintest::insideNamespace()) return plugintest::runInNamespace(true); \
    } while (0)

#define MOUNT_IMAGE(...)                              \
    do {                                              \
        mountImage(__VA_ARGS__);                      \
        if (HasFatalFailure() || IsSkipped()) return; \
    } while (0)

}  // namespace plugintest
