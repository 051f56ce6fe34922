// Restarting the MPC software against stand-in systemctl, systemd-run and
// sync scripts: the tool folders all point at one folder of them, and each
// script notes how it was called and answers as the case asks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/text.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"

namespace {

using plugintest::countLog;

// `is-active NAME` succeeds only when NAME is a whole line of the "active" file; if that file is
// absent, grep's error is dropped and the answer is inactive. `--no-block` fails with the text of
// "restart-says" when that file exists. Other calls are logged and succeed.
const char* const kSystemctl = R"(#!/bin/sh
d=$(dirname "$0")
echo "systemctl $*" >> "$d/calls"
case "$1" in
  is-active) grep -qx "$2" "$d/active" 2>/dev/null && { echo active; exit 0; }; echo inactive; exit 3 ;;
  --no-block) if [ -f "$d/restart-says" ]; then cat "$d/restart-says"; exit 1; fi; exit 0 ;;
esac
exit 0
)";

// Each argument is logged in its own brackets, so the log shows where arguments begin and end: the
// whole `sleep 2; systemctl restart acvs` must arrive as one. A "run-says" file turns the call
// into a failure with that text as output.
const char* const kSystemdRun = R"(#!/bin/sh
d=$(dirname "$0")
printf 'systemd-run' >> "$d/calls"
for a in "$@"; do printf ' [%s]' "$a" >> "$d/calls"; done
echo >> "$d/calls"
if [ -f "$d/run-says" ]; then cat "$d/run-says"; exit 1; fi
echo "Running as unit: $2.service"
)";

// Writes to the same log as the other two, which lets a case check that the flush comes before the
// restart.
const char* const kSync = R"(#!/bin/sh
echo sync >> "$(dirname "$0")/calls"
)";

// One temporary folder holds the scripts, their call log and the files that steer their answers.
// The scripts find it from their own path, so a case sets an answer just by writing a file there.
class Restart : public plugintest::NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped() || !plugintest::insideNamespace()) return;
        vorn::SystemPaths::setToolFolders({tools.path()});
    }
    void TearDown() override {
        // The tool folders are global while `tools` goes away with the fixture, so the override
        // has to end here.
        vorn::SystemPaths::reset();
        NamespaceTest::TearDown();
    }

    void script(const std::string& name, const char* text) {
        coretest::writeText(tools / name, text);
        // The scripts are started as programs and need the execute bit. A failed assertion here
        // leaves only this helper, not the test that called it.
        ASSERT_EQ(::chmod((tools / name).c_str(), 0755), 0);
    }
    void allTools() {
        script("systemctl", kSystemctl);
        script("systemd-run", kSystemdRun);
        script("sync", kSync);
    }
    std::vector<std::string> calls() {
        std::vector<std::string> out = vorn::split(coretest::readText(tools / "calls"), '\n');
        // The log ends in a newline, so splitting leaves an empty last entry, which is no call.
        if (!out.empty() && out.back().empty()) out.pop_back();
        return out;
    }
    // The unit names the systemd-run calls asked for.
    std::vector<std::string> units() {
        std::vector<std::string> out;
        // The closing bracket pins the length: exactly six lowercase hex digits.
        // `[--unit=velmora-restart-0a1b2c]` yields `velmora-restart-0a1b2c`; another form yields
        // nothing and shows up as a wrong count.
        const std::regex unit(R"(\[--unit=(velmora-restart-[0-9a-f]{6})\])");
        for (const std::string& call : calls()) {
            std::smatch m;
            if (std::regex_search(call, m, unit)) out.push_back(m[1]);
        }
        return out;
    }
    std::vector<std::string> results(vorn::Manager& m) {
        std::vector<std::string> out;
        // Keeps the order of the history, which has the newest result in front.
        for (const vorn::JobResult& r : m.history) out.push_back((r.ok ? "OK " : "FAIL ") + r.text);
        return out;
    }

    coretest::TempDir tools;
};

// The line kSystemdRun logs for one restart. The delay is part of the shell command inside the
// unit, not a step of the caller.
std::string runCall(const std::string& unit, const std::string& service) {
    return "systemd-run [--collect] [--unit=" + unit + "] [/bin/sh] [-c] [sleep 2; systemctl restart " + service +
           "]";
}

TEST_F(Restart, HandsTheRestartToATransientUnit) {
    IN_NAMESPACE();
    allTools();
    // Both services are active, yet the expected calls ask for acvs alone: the first active name
    // ends the search.
    coretest::writeText(tools / "active", "acvs\ninmusic-mpc\n");
    vorn::Manager m;
    m.doRestart();
    m.doRestart();
    const std::vector<std::string> names = units();
    ASSERT_EQ(names.size(), 2u);
    // systemd refuses a transient unit whose name is still in use, so two restarts in a row need
    // different names.
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl is-active acvs", "sync", runCall(names[0], "acvs"),
                                                 "systemctl is-active acvs", "sync", runCall(names[1], "acvs")}));
    EXPECT_EQ(results(m), (std::vector<std::string>{"OK MPC is restarting", "OK MPC is restarting"}));
    EXPECT_EQ(m.label, "Restarting MPC");
    EXPECT_EQ(m.percent, -1);
    // A lower bound over both restarts: at least four changes were announced to the screen.
    EXPECT_GE(m.screenGeneration.load(), 4);
}

TEST_F(Restart, ServiceNamesAndFailures) {
    IN_NAMESPACE();
    struct Case {
        const char* what;
        const char* active;
        const char* runSays;      // systemd-run fails with this output
        const char* restartSays;  // the direct restart fails with this output
        // "RUN name" stands for the systemd-run line. Its unit name differs on each run, so the
        // loop fills it in after the restart.
        std::vector<std::string> calls;
        std::vector<std::string> results;
        const char* logged;
    };
    const std::string fallback = "systemctl --no-block restart acvs";
    // Output is trimmed before use: "  boom\n" is logged as "boom" and " nope \n" becomes "nope".
    // With no service found, not even sync runs. When both ways fail, the success noted first
    // stays in the history and the failure lands in front of it.
    const Case cases[] = {
        {"second name", "inmusic-mpc\n", nullptr, nullptr,
         {"systemctl is-active acvs", "systemctl is-active inmusic-mpc", "sync", "RUN inmusic-mpc"},
         {"OK MPC is restarting"}, nullptr},
        {"no service", "", nullptr, nullptr,
         {"systemctl is-active acvs", "systemctl is-active inmusic-mpc"},
         {"FAIL Restart: the MPC service was not found"}, nullptr},
        {"systemd-run fails, direct restart works", "acvs\n", "  boom\n", nullptr,
         {"systemctl is-active acvs", "sync", "RUN acvs", fallback}, {"OK MPC is restarting"},
         "systemd-run failed (1): boom"},
        {"both fail", "acvs\n", "boom", " nope \n",
         {"systemctl is-active acvs", "sync", "RUN acvs", fallback},
         {"FAIL Restart failed: nope", "OK MPC is restarting"}, "systemd-run failed (1): boom"},
    };
    // The cases share one tools folder, so the log and the two failure files of the case before
    // must go first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((tools / "calls").c_str());
        ::unlink((tools / "run-says").c_str());
        ::unlink((tools / "restart-says").c_str());
        allTools();
        coretest::writeText(tools / "active", c.active);
        if (c.runSays) coretest::writeText(tools / "run-says", c.runSays);
        if (c.restartSays) coretest::writeText(tools / "restart-says", c.restartSays);
        // Counted as a difference because the log keeps growing: the last two cases expect the
        // same line, so a plain count would be 1 and then 2.
        const int logged = c.logged ? countLog(c.logged) : 0;
        vorn::Manager m;
        m.doRestart();
        std::vector<std::string> expected = c.calls;
        const std::vector<std::string> names = units();
        for (std::string& call : expected) {
            // Without any unit name, "?" makes the comparison below fail with a readable text
            // instead of indexing an empty list.
            if (call.starts_with("RUN ")) call = runCall(names.empty() ? "?" : names[0], call.substr(4));
        }
        EXPECT_EQ(calls(), expected);
        EXPECT_EQ(results(m), c.results);
        if (c.logged) {
            EXPECT_EQ(countLog(c.logged), logged + 1);
        }
    }
}

TEST_F(Restart, AMissingSyncIsLoggedAndTheRestartGoesOn) {
    IN_NAMESPACE();
    // No sync script is written, and the tool folders name only this one, so starting sync has to
    // fail.
    script("systemctl", kSystemctl);
    script("systemd-run", kSystemdRun);
    coretest::writeText(tools / "active", "acvs\n");
    vorn::Manager m;
    m.doRestart();
    int spawnLines = 0;
    // The comparison adds 0 or 1. Only the start of the line is checked, the reason after the
    // colon is left open.
    for (const std::string& line : plugintest::logMessages()) spawnLines += line.starts_with("spawn sync failed: ");
    EXPECT_EQ(spawnLines, 1);
    // The flush is best effort: the restart still goes ahead.
    EXPECT_EQ(results(m), std::vector<std::string>{"OK MPC is restarting"});
    ASSERT_EQ(units().size(), 1u);
}

}  // namespace
