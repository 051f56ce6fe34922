// A test that needs a private namespace or a fresh process runs its own
// program again (through the emulator on ARM builds) with a filter for
// itself, and takes over the result. The program started again finds the skip-note variable set
// and, where the namespace cannot give it what it needs, leaves the reason in
// that file so the outer test skips with it.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "device/core/tests/child_program.h"
#include "device/core/tests/temp_dir.h"

namespace coretest {

inline constexpr const char* kSkipNoteVariable = "VORN_TEST_SKIP_NOTE";

// True in the program started again.
inline bool startedAgain() { return std::getenv(kSkipNoteVariable) != nullptr; }

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool haveCommand(const char* name) { return shell(std::string("command -v ") + name + " >/dev/null 2>&1"); }

inline void noteSkip(const std::string& reason) { writeText(std::getenv(kSkipNoteVariable), reason); }

// Runs "<prefix> [emulator] program --gtest_filter=<this test>" and takes over
// its result: the skip it noted, or a failure when it did not end with 0.
inline void runThisTestAgain(const std::string& prefix, const std::string& emulator, const std::string& program) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    TempDir notes;
    const std::string note = notes / "skip-note";
    const std::string command = std::string(kSkipNoteVariable) + "=" + shellQuoted(note) + " " + prefix + " " +
                                programCommand(emulator, program, filter);
    const int status = std::system(command.c_str());
    const std::string reason = readText(note);
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks in the fresh process failed: " << command;
}

}  // namespace coretest

// Inside the program started again: note the reason and skip.
#define SKIP_INSIDE(reason)                \
    do {                                   \
        ::coretest::noteSkip(reason);      \
        GTEST_SKIP() << (reason);          \
    } while (0)
