#include "device/core/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "device/core/clock.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/system_paths.h"

namespace vorn {

namespace {

constexpr std::size_t kCaptureLimit = 1048576;
constexpr std::size_t kReadChunk = 4096;
constexpr std::int64_t kLongestWait = 500;

// The same for every child, whatever the host process carries.
char kPathEntry[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
char kLangEntry[] = "LANG=C";
char kHomeEntry[] = "HOME=/tmp";
char* const kEnvironment[] = {kPathEntry, kLangEntry, kHomeEntry, nullptr};

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to start, or "" with errno set. A bare name is looked up only in
// the tool folders, never relative to the working folder.
std::string programPath(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        // Checked here as well as by the start itself: under an emulator a
        // failed start may only show as exit code 127.
        if (::access(program.c_str(), X_OK) != 0) return "";
        return program;
    }
    if (!program.empty()) {
        for (const std::string& folder : SystemPaths::toolFolders()) {
            std::string candidate = joinPath(folder, program);
            if (isExecutableFile(candidate)) return candidate;
        }
    }
    errno = ENOENT;
    return "";
}

void sleepMillis(std::int64_t millis) {
    timespec ts{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Spawn settings released on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actionsReady = false;
    bool attributesReady = false;

    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attributesReady) posix_spawnattr_destroy(&attributes);
    }
};

// Reads the child's output until end of data, a read error or the deadline.
// Answers false when the deadline passed first.
bool capture(int fd, std::int64_t deadline, std::string& captured) {
    char buffer[kReadChunk];
    for (;;) {
        const std::int64_t remaining = deadline - nowMillis();
        if (remaining <= 0) return false;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(remaining, kLongestWait)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return true;
        }
        if (n == 0) return true;
        // A read that starts below the limit is kept whole; later ones are
        // drained so the child never blocks on a full pipe.
        if (captured.size() < kCaptureLimit) captured.append(buffer, static_cast<std::size_t>(n));
    }
}

// Waits for the child until the deadline, then kills it; a child that closed
// its output early must not hold the caller past its time-out. Answers
// false when the child cannot be waited for.
bool reap(pid_t pid, std::int64_t deadline, bool killNow, int& status) {
    if (!killNow) {
        std::int64_t pause = 1;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) return true;
            if (done < 0 && errno != EINTR) return false;
            const std::int64_t remaining = deadline - nowMillis();
            if (remaining <= 0) break;
            sleepMillis(std::min({pause, remaining, kLongestWait}));
            pause = std::min<std::int64_t>(pause * 2, 50);
        }
    }
    ::kill(pid, SIGKILL);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return false;
    }
}

}  // namespace

int runProcess(const std::vector<std::string>& args, std::string* output, int seconds) {
    // No stale text of the caller's survives a failure.
    if (output) output->clear();
    if (args.empty()) return -1;
    const std::string& program = args.front();
    const std::int64_t deadline = nowMillis() + static_cast<std::int64_t>(seconds) * 1000;

    const std::string path = programPath(program);
    if (path.empty()) {
        log("spawn %s failed: %s", program.c_str(), std::strerror(errno));
        return -1;
    }

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    const int readEnd = pipeEnds[0];
    const int writeEnd = pipeEnds[1];

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int error = 0;
    pid_t pid = -1;
    {
        SpawnSetup setup;
        error = posix_spawn_file_actions_init(&setup.actions);
        setup.actionsReady = error == 0;
        if (error == 0) error = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        // dup2 clears close-on-exec on the copies; the pipe's own ends close.
        if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, 1);
        if (error == 0) error = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd, 2);
        if (error == 0) {
            error = posix_spawnattr_init(&setup.attributes);
            setup.attributesReady = error == 0;
        }
        if (error == 0) {
            sigset_t defaults;
            sigset_t mask;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGPIPE);
            sigaddset(&defaults, SIGCHLD);
            sigemptyset(&mask);
            error = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
            if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &mask);
            if (error == 0) {
                error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
            }
        }
        if (error == 0) {
            error = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), kEnvironment);
        }
    }
    ::close(writeEnd);
    if (error != 0) {
        ::close(readEnd);
        log("spawn %s failed: %s", program.c_str(), std::strerror(error));
        return -1;
    }

    std::string captured;
    const bool ended = capture(readEnd, deadline, captured);
    ::close(readEnd);
    int status = 0;
    const bool reaped = reap(pid, deadline, !ended, status);

    if (output) *output = std::move(captured);
    if (!reaped || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace vorn
