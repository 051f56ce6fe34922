// The log and an atomic write on the device's own /tmp/velmora, made a small
// tmpfs inside a private mount namespace so the machine's log folder stays
// untouched. Only /tmp/velmora is covered: the build folder (and this
// program) may itself live under /tmp. The test starts this program again
// inside the namespace.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/system_paths.h"
#include "device/core/tests/child_program.h"
#include "device/core/tests/temp_dir.h"

namespace {

constexpr const char* kChildVariable = "VORN_NAMESPACE_CHILD";
constexpr int kCannotMount = 77;

void checksInsideTheNamespace() {
    vorn::SystemPaths::reset();
    ASSERT_EQ(vorn::SystemPaths::logFolder(), "/tmp/velmora");
    vorn::log("in the namespace");
    const std::string log = coretest::readText("/tmp/velmora/vorn.log");
    ASSERT_EQ(log.size(), 20u + 2 + 16 + 1);
    EXPECT_EQ(log.substr(20), "  in the namespace\n");

    // The folder holds 64 KiB: a larger state file finds the disk full, and
    // the good file and nothing else stays.
    const std::string state = "/tmp/velmora/state.json";
    ASSERT_TRUE(vorn::writeFileAtomic(state, "{\"good\":true}"));
    EXPECT_FALSE(vorn::writeFileAtomic(state, std::string(256 * 1024, 'x')));
    EXPECT_EQ(coretest::readText(state), "{\"good\":true}");
    EXPECT_EQ(vorn::listDir("/tmp/velmora", false), (std::vector<std::string>{"state.json", "vorn.log"}));
}

TEST(Namespace, LogAndDiskFullOnTmpfs) {
    if (std::getenv(kChildVariable)) {
        checksInsideTheNamespace();
        return;
    }
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace here (unshare -m needs root and namespace support)";
    }
    const std::string emulator = CORE_TESTS_EMULATOR;
    const std::string script =
        std::string("mkdir -p /tmp/velmora && ") +
        "mount -t tmpfs -o size=64k tmpfs /tmp/velmora || exit " + std::to_string(kCannotMount) + "; exec " +
        coretest::programCommand(emulator, CORE_TESTS_PROGRAM, "Namespace.LogAndDiskFullOnTmpfs");
    const std::string command = std::string(kChildVariable) + "=1 unshare -m sh -c " + coretest::shellQuoted(script);
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "tmpfs could not be mounted in the namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks inside the namespace failed: " << command;
}

}  // namespace
