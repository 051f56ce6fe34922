// Atomic writes when the flush or the close of the temporary file fails: the
// good file stays and no temporary file survives. fsync and close are
// replaced in this program so that they fail on demand.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/tests/temp_dir.h"

namespace {

std::atomic<bool> failFsync{false};
std::atomic<bool> failClose{false};

// Only calls on the temporary file of an atomic write fail.
bool isTemporaryFile(int fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strstr(target, ".json.tmp") != nullptr;
}

// The call is made either way; only its result is a failure.
int faulty(std::atomic<bool>& fault, int fd, long call) {
    const bool fail = fault.load() && isTemporaryFile(fd) && fault.exchange(false);
    const long result = ::syscall(call, fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(result);
}

}  // namespace

extern "C" int fsync(int fd) { return faulty(failFsync, fd, SYS_fsync); }
extern "C" int close(int fd) { return faulty(failClose, fd, SYS_close); }

namespace {

TEST(WriteFileAtomic, FailedFlushOrCloseKeepsTheGoodFile) {
    struct Case {
        const char* what;
        std::atomic<bool>* fault;
    };
    const std::vector<Case> cases = {{"fsync", &failFsync}, {"close", &failClose}};
    for (const Case& c : cases) {
        coretest::TempDir dir;
        const std::string path = dir / "config.json";
        ASSERT_TRUE(vorn::writeFileAtomic(path, "good"));
        c.fault->store(true);
        EXPECT_FALSE(vorn::writeFileAtomic(path, "maybe not on the card")) << c.what;
        EXPECT_FALSE(c.fault->load()) << c.what << " was not called";
        EXPECT_EQ(coretest::readText(path), "good") << c.what;
        EXPECT_EQ(vorn::listDir(dir.path(), false), std::vector<std::string>{"config.json"}) << c.what;
    }
}

}  // namespace
