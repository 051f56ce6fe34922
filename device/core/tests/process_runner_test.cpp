// The process runner against real programs (sh, env, head, sleep) and small
// scripts written into a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/core/clock.h"
#include "device/core/process_runner.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/text.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;

constexpr std::size_t kLimit = 1048576;

void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
    writeText(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), mode);
}

// The pid a script wrote, once the file holds a whole line.
pid_t waitForPid(const std::string& file) {
    for (int i = 0; i < 3000; ++i) {
        const std::string text = readText(file);
        if (vorn::endsWith(text, "\n")) return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ProcessRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        vorn::SystemPaths::setLogFolder(dir / "log");
    }
    void TearDown() override { vorn::SystemPaths::reset(); }

    std::vector<std::string> logLines() {
        std::vector<std::string> lines = vorn::split(readText(dir / "log/vorn.log"), '\n');
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }
    bool logged(const std::string& message) {
        for (const std::string& line : logLines()) {
            if (vorn::endsWith(line, "  " + message)) return true;
        }
        return false;
    }

    TempDir dir;
};

// Exit codes, signals, what the child sees and what comes back.
TEST_F(ProcessRunnerTest, Outcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::function<void(const std::string&)> checkOutput;
    };
    auto is = [](std::string expected) {
        return [expected](const std::string& output) { EXPECT_EQ(output, expected); };
    };
    const std::vector<Case> cases = {
        {"exit 0", {"/bin/sh", "-c", "exit 0"}, 0, is("")},
        {"exit 1", {"/bin/sh", "-c", "exit 1"}, 1, is("")},
        {"exit 42", {"/bin/sh", "-c", "exit 42"}, 42, is("")},
        {"exit 255", {"/bin/sh", "-c", "exit 255"}, 255, is("")},
        {"killed by a signal", {"/bin/sh", "-c", "echo before; kill -KILL $$"}, -1, is("before\n")},
        {"ended by SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, -1, is("")},
        {"no arguments", {}, -1, is("")},
        {"arguments passed as they are",
         {"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$HOME", "*"},
         0,
         is("[a b][][$HOME][*]")},
        {"stdout and stderr on one pipe", {"/bin/sh", "-c", "echo out; echo err >&2; echo out2"}, 0,
         is("out\nerr\nout2\n")},
        {"stdin reads empty", {"/bin/sh", "-c", "if read line; then echo got; else echo empty; fi; wc -c"}, 0,
         [](const std::string& output) { EXPECT_EQ(vorn::trim(output), "empty\n0"); }},
        {"exactly three environment entries, in order", {"/usr/bin/env"}, 0,
         is("PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nHOME=/tmp\n")},
        {"a bare name finds env in the tool folders", {"env"}, 0,
         is("PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nHOME=/tmp\n")},
        {"SIGPIPE and SIGCHLD at their defaults, no signal blocked",
         {"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"}, 0,
         [](const std::string& output) {
             const std::vector<std::string> lines = vorn::split(output, '\n');
             ASSERT_GE(lines.size(), 2u) << output;
             ASSERT_TRUE(vorn::startsWith(lines[0], "SigBlk:\t")) << output;
             ASSERT_TRUE(vorn::startsWith(lines[1], "SigIgn:\t")) << output;
             EXPECT_EQ(std::stoull(lines[0].substr(8), nullptr, 16), 0u);
             const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
             EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
             EXPECT_EQ(ignored & (1ull << (SIGCHLD - 1)), 0u);
         }},
        {"3 MiB written, the first 1 MiB kept", {"head", "-c", "3145728", "/dev/zero"}, 0,
         [](const std::string& output) {
             EXPECT_GE(output.size(), kLimit);
             EXPECT_LE(output.size(), kLimit + 4096);
             EXPECT_EQ(output.find_first_not_of('\0'), std::string::npos);
         }},
    };

    // The host process may ignore SIGPIPE and block signals; its children
    // must not inherit either.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigset_t oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = "left over";
        EXPECT_EQ(vorn::runProcess(c.args, &output, 60), c.code);
        c.checkOutput(output);
        EXPECT_EQ(vorn::runProcess(c.args, nullptr, 60), c.code) << "without an output text";
    }

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// A child still running at its deadline is killed and reaped there, whether
// or not it still holds its output open.
TEST_F(ProcessRunnerTest, DeadlineKillsAndReaps) {
    struct Case {
        const char* name;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"a sleeper", "echo started; echo $$ > \"$1\"; exec sleep 120"},
        {"a child that closes its output and runs on", "exec >&- 2>&-; echo $$ > \"$1\"; exec sleep 120"},
        {"a child that keeps writing", "echo $$ > \"$1\"; while :; do echo tick; sleep 0.05; done"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string pidFile = dir / vorn::format("pid%zu", i);
        std::string output;
        const std::int64_t started = vorn::nowMillis();
        EXPECT_EQ(vorn::runProcess({"/bin/sh", "-c", c.script, "sh", pidFile}, &output, 1), -1);
        const std::int64_t took = vorn::nowMillis() - started;
        EXPECT_GE(took, 900);
        // Far below the child's 120 s; generous for slow emulation.
        EXPECT_LT(took, 60000);
        const pid_t pid = waitForPid(pidFile);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(processGone(pid)) << "the child is killed and reaped, not left as a zombie";
    }
}

// Where a program is looked for, and how a failed start is told.
TEST_F(ProcessRunnerTest, ProgramLookupAndStartFailures) {
    const std::string empty = dir / "empty";
    const std::string first = dir / "first";
    const std::string second = dir / "second";
    const std::string work = dir / "work";
    for (const std::string& folder : {empty, first, second, work, first + "/velmora-dir-probe"}) {
        ASSERT_TRUE(std::filesystem::create_directories(folder));
    }
    writeScript(first + "/velmora-probe", "echo from first", 0644);  // not executable
    writeScript(second + "/velmora-probe", "echo from second");
    writeScript(second + "/velmora-dir-probe", "echo file in second");
    writeScript(work + "/velmora-probe", "echo from the working folder");
    writeScript(work + "/velmora-cwd-only", "echo from the working folder");
    writeScript(dir / "plain-file", "echo never", 0644);

    struct Case {
        const char* name;
        std::vector<std::string> tools;
        std::vector<std::string> args;
        int code;
        std::string output;
        std::string logLine;  // "" when nothing is logged
    };
    const std::string missing = "No such file or directory";
    const std::vector<Case> cases = {
        {"first executable in folder order", {empty, first, second}, {"velmora-probe"}, 0, "from second\n", ""},
        {"a folder of that name is skipped", {first, second}, {"velmora-dir-probe"}, 0, "file in second\n", ""},
        {"a name with a slash is used as it is", {first, second}, {work + "/velmora-probe"}, 0,
         "from the working folder\n", ""},
        {"a relative path with a slash", {empty}, {"./velmora-probe"}, 0, "from the working folder\n", ""},
        {"a bare name is never taken from the working folder", {empty}, {"velmora-cwd-only"}, -1, "",
         "spawn velmora-cwd-only failed: " + missing},
        {"a bare name found nowhere", {empty, first}, {"velmora-missing"}, -1, "",
         "spawn velmora-missing failed: " + missing},
        {"a missing path", {empty}, {dir / "missing/velmora-probe"}, -1, "",
         "spawn " + (dir / "missing/velmora-probe") + " failed: " + missing},
        {"a path that is not executable", {empty}, {dir / "plain-file"}, -1, "",
         "spawn " + (dir / "plain-file") + " failed: Permission denied"},
        {"an empty program name", {empty}, {""}, -1, "", "spawn  failed: " + missing},
    };

    const std::string before = std::filesystem::current_path().string();
    std::filesystem::current_path(work);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::SystemPaths::setToolFolders(c.tools);
        const std::size_t linesBefore = logLines().size();
        std::string output;
        EXPECT_EQ(vorn::runProcess(c.args, &output, 60), c.code);
        EXPECT_EQ(output, c.output);
        if (c.logLine.empty()) {
            EXPECT_EQ(logLines().size(), linesBefore);
        } else {
            EXPECT_TRUE(logged(c.logLine)) << "log holds: " << readText(dir / "log/vorn.log");
        }
    }
    std::filesystem::current_path(before);
}

// Calls from several threads at once: each gets its own output and exit
// status, each child still running at its call's deadline is killed there,
// and no child holds the pipe of another call, so none waits for a child
// that is not its own. Every check follows from what the children do and
// from the moment the test lets the long child end, never from how long a
// loaded machine or an emulator takes: the calls that end by themselves have
// deadlines they never reach.
TEST_F(ProcessRunnerTest, ParallelCalls) {
    constexpr int kNever = 3600;
    constexpr int kThreads = 8;
    constexpr int kRounds = 5;
    const std::string longPid = dir / "long.pid";
    const std::string release = dir / "release";
    // The descriptors each child has when it runs alone; a pipe of another
    // call would add one. Whatever the test program inherited counts here too.
    std::string alone;
    ASSERT_EQ(vorn::runProcess({"/bin/sh", "-c", "ls /proc/$$/fd"}, &alone, kNever), 0);

    // Runs until the test creates the release file, after every other call
    // has come back.
    int longCode = 99;
    std::string longOutput;
    std::thread longCall([&] {
        longCode = vorn::runProcess({"/bin/sh", "-c",
                                     "echo $$ > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done; echo released", "sh",
                                     longPid, release},
                                    &longOutput, kNever);
    });
    // No ASSERT while calls run: their threads must be joined.
    const pid_t longChild = waitForPid(longPid);
    EXPECT_GT(longChild, 0);

    std::mutex mutex;
    std::condition_variable returned;
    int running = kThreads;
    // Filled by the workers; read once every call is back, since a file the
    // test opened while another thread starts a child would be inherited.
    std::vector<std::vector<std::string>> faults(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string word = vorn::format("w%d-%d", t, round);
                std::string output;
                if (round == t % kRounds) {
                    // A sleeper, killed at its own deadline whenever that comes.
                    const std::string pidFile = dir / (word + ".pid");
                    const int code = vorn::runProcess(
                        {"/bin/sh", "-c", "echo $$ > \"$1\"; echo \"$2\"; exec sleep 3600", "sh", pidFile, word},
                        &output, 1);
                    if (code != -1) faults[t].push_back(vorn::format("%s answered %d", word.c_str(), code));
                    if (!vorn::startsWith(word + "\n", output)) faults[t].push_back(word + " gave " + output);
                    continue;
                }
                const int code = vorn::runProcess(
                    {"/bin/sh", "-c", "echo \"$1\"; ls /proc/$$/fd; exit \"$2\"", "sh", word,
                     std::to_string(t * 10 + round)},
                    &output, kNever);
                if (code != t * 10 + round) faults[t].push_back(vorn::format("%s answered %d", word.c_str(), code));
                if (output != word + "\n" + alone) faults[t].push_back(word + " gave " + output);
            }
            std::lock_guard lock(mutex);
            --running;
            returned.notify_all();
        });
    }
    {
        // Bounded only so that a call held by the long child fails here
        // instead of hanging the test; no working run comes near it.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(returned.wait_for(lock, std::chrono::seconds(500), [&] { return running == 0; }))
            << "a call waited for the long child";
    }
    if (longChild > 0) {
        EXPECT_FALSE(processGone(longChild)) << "the long child ended before it was released";
    }
    writeText(release, "");
    for (std::thread& worker : workers) worker.join();
    longCall.join();
    for (int t = 0; t < kThreads; ++t) {
        // A sleeper killed before it could write its pid has nothing to check.
        const std::string pid = readText(dir / vorn::format("w%d-%d.pid", t, t % kRounds));
        if (vorn::endsWith(pid, "\n") && !processGone(static_cast<pid_t>(std::stol(pid)))) {
            faults[t].push_back("the sleeper's child is still running");
        }
        EXPECT_TRUE(faults[t].empty()) << "thread " << t << ": " << ::testing::PrintToString(faults[t]);
    }
    EXPECT_EQ(longCode, 0);
    EXPECT_EQ(longOutput, "released\n");
    if (longChild > 0) {
        EXPECT_TRUE(processGone(longChild));
    }
}

}  // namespace
