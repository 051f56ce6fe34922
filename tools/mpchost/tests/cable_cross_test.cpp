// The desktop and the device plugin on one drive, in two processes: the
// desktop (velmora-desktop --serve --test, called as its page does) installs
// a package onto an ext4 loop image; the device plugin, run in mpchost's
// library form, lists it with the install record's version and source and
// removes it into a backup; the desktop's drive_state then lists that very
// backup and drive_restore puts it back, which the device sees again. The
// test runs in private mount and network namespaces that it makes itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>

#include "device/core/json.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/tests/plugin_package_fixture.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/job_rig.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/plugin/velmora_plugin.h"
#include "tools/mpchost/host.h"

extern char** environ;

namespace {

using coretest::shell;
using coretest::shellQuoted;
using coretest::writeText;
using vorn::Manager;

// The image mounted as a appears under this path. The same string goes to the desktop as its drive
// argument and is compared with the drive the Manager lists, so both processes have to name a
// drive by its mount path.
const std::string kDrive = "/media/a";

// Serves as Manager::creationHook. It keeps the real device information and overrides just the CPU
// kind, so the package also fits on a build machine of another architecture.
void prepare(Manager& m) {
    // The recipe's library is built for 64-bit ARM.
    m.deviceInfoReader = [] {
        vorn::DeviceInfo info = vorn::readDeviceInfo();
        info.cpuKind = vorn::kCpuArm64;
        return info;
    };
}

// Waits until the queue is empty and no job is running; both are needed, because a job already
// taken off the queue leaves it empty while its work goes on. A timeout ends this helper but not
// the calling test, as ASSERT returns from the function it stands in.
void settle(Manager* m) {
    ASSERT_TRUE(plugintest::waitFor([&] {
        std::lock_guard lock(m->mutex);
        return m->queue.empty() && !m->busy;
    }, 120));
}

// The desktop in its browser form, its address line read; killed at the end.
class Desktop {
public:
    // Runs the program with its standard output on a pipe and reads one line, the address with the
    // port and key that call() needs. False means a failed pipe or spawn, or a first line of
    // another form.
    bool start(const std::string& home, const std::string& systemRoot) {
        int out[2];
        if (::pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // The child gets this list and nothing of the test's own environment, so its data and
        // settings land under the temporary home. envp points into these strings, so env must stay
        // unchanged until the spawn.
        std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                        "XDG_CONFIG_HOME=" + home + "/config", "VELMORA_TEST_SYSTEM_ROOT=" + systemRoot,
                                        "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = DESKTOP_PROGRAM;
        std::vector<char*> argv = {program.data(), const_cast<char*>("--serve"), const_cast<char*>("--test"), nullptr};
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            return false;
        }
        FILE* lines = ::fdopen(out[0], "r");
        char line[512] = {};
        // Blocks until a line arrives. The parent has closed its own copy of the write end, so a
        // child that exits without printing gives end of file here instead of an endless wait.
        const bool got = std::fgets(line, sizeof line, lines) != nullptr;
        std::fclose(lines);
        std::smatch match;
        const std::string text = line;
        // Group 1 is the port, group 2 the key of 64 hex digits. After a mismatch pid_ is still
        // set, so the destructor ends the child all the same.
        if (!got || !std::regex_search(text, match, std::regex(R"(^http://127\.0\.0\.1:(\d+)/#k=([0-9a-f]{64}))")))
            return false;
        port_ = match[1];
        key_ = match[2];
        return true;
    }
    // The guard matters because kill with -1 would signal every process the test may signal.
    // waitpid collects the killed child so that no zombie stays behind.
    ~Desktop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The answer's message: {"type":"result","id":1,"ok":...,"value"|"error":...}.
    vorn::Json call(const std::string& command, const std::string& argumentsJson) {
        // Starts the bridge script anew for each call. Port and key are digits and hex by the
        // pattern in start(), so they need no quoting; the arguments are JSON full of quotation
        // marks and do.
        const std::string line = std::string(JOB_TEST_PYTHON3) + " " + shellQuoted(BRIDGE_SCRIPT) + " " + port_ + " " +
                                 key_ + " " + command + " " + shellQuoted(argumentsJson);
        std::string out;
        if (FILE* pipe = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
            ::pclose(pipe);
        }
        vorn::Json json;
        if (!vorn::Json::parse(out, json)) ADD_FAILURE() << command << " gave no answer: " << out;
        return json;
    }

private:
    pid_t pid_ = -1;
    std::string port_, key_;
};

// A system tree in which the loop device under `mount` is a removable stick.
std::string fakeSystem(const std::string& root, const std::string& mount) {
    struct stat st {};
    if (::stat(mount.c_str(), &st) != 0) return "";
    // For a path on the mounted image st_dev is the block device behind it: 7:3 gives minor 3 and
    // the folder loop3.
    const std::string minor = std::to_string(::minor(st.st_dev));
    const std::string number = std::to_string(::major(st.st_dev)) + ":" + minor;
    const std::string disk = root + "/sys/devices/virtual/block/loop" + minor;
    if (!shell("mkdir -p " + shellQuoted(disk) + " " + shellQuoted(root + "/proc/self") + " " +
               shellQuoted(root + "/sys/bus/usb/devices") + " " + shellQuoted(root + "/sys/block") + " " +
               shellQuoted(root + "/sys/class/block") + " " + shellQuoted(root + "/sys/dev/block") + " " +
               shellQuoted(root + "/dev")))
        return "";
    writeText(disk + "/dev", number + "\n");
    writeText(disk + "/removable", "1\n");
    writeText(disk + "/ro", "0\n");
    writeText(root + "/dev/loop" + minor, "");
    writeText(root + "/proc/self/exe", "program");
    for (const std::string& link : {"/sys/block/loop" + minor, "/sys/class/block/loop" + minor, "/sys/dev/block/" + number})
        if (::symlink(disk.c_str(), (root + link).c_str()) != 0) return "";
    // /proc/self resolves for whoever reads it, so the desktop finds its own mount table through
    // this link, in the mount namespace it inherits from the test.
    if (::symlink("/proc/self/mountinfo", (root + "/proc/self/mountinfo").c_str()) != 0) return "";
    return root;
}

class CableCross : public plugintest::NamespaceTest {};

TEST_F(CableCross, DesktopInstallsTheDeviceRemovesTheDesktopRestores) {
    IN_NAMESPACE_WITH_DRIVES();
    if (std::string(JOB_TEST_PYTHON3).empty() || std::string(JOB_TEST_PYTHON3).ends_with("NOTFOUND"))
        SKIP_INSIDE("python3 was not found in /usr/bin when configuring");
    MOUNT_IMAGE("a", 64);
    coretest::TempDir home, system;
    ASSERT_NE(fakeSystem(system.path() + "/root", kDrive), "");
    Desktop desktop;
    ASSERT_TRUE(desktop.start(home.path(), system.path() + "/root")) << "the desktop did not start";

    const packagetest::PluginRecipe recipe = plugintest::alphaRecipe("1.2.0");
    const std::string zip = packagetest::writePackage(images_ / "alpha.zip", recipe);
    vorn::Json args(vorn::Json::Kind::Object);
    args.set("path", zip);
    args.set("drive", kDrive);
    const vorn::Json installed = desktop.call("install_package_to_drive", args.dump(false));
    ASSERT_TRUE(installed.getBool("ok", false)) << installed.dump(false);
    EXPECT_EQ(installed.get("value").getString("folder", ""), recipe.folder());
    EXPECT_EQ(installed.get("value").getString("version", ""), "1.2.0");

    // The device reads the desktop's record.
    mpchost::Host host;
    // Has to be set before attach, so that the Manager is prepared before it looks at the drive.
    Manager::creationHook = prepare;
    ASSERT_TRUE(host.attach(velmoraMain)) << host.error();
    host.resume();
    Manager* m = Manager::acquire();
    settle(m);
    // Returns a copy, which stays valid once the lock is gone and a later scan replaces the list.
    const auto find = [&]() -> std::optional<vorn::InstalledPlugin> {
        std::lock_guard lock(m->mutex);
        for (const auto& plugin : m->installed)
            if (plugin.drive == kDrive && plugin.folder == recipe.folder()) return plugin;
        return std::nullopt;
    };
    auto seen = find();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->recordVersion, "1.2.0");
    EXPECT_EQ(seen->source, "desktop");
    EXPECT_EQ(seen->problemCode, "");

    std::string error;
    ASSERT_TRUE(m->queueRemove(kDrive, recipe.folder(), error)) << error;
    settle(m);
    std::string backup;
    {
        std::lock_guard lock(m->mutex);
        ASSERT_EQ(m->backups.size(), 1u);
        backup = m->backups[0].path;
    }
    EXPECT_FALSE(find());

    // The desktop lists the device's backup under the same path and restores it.
    vorn::Json driveArgs(vorn::Json::Kind::Object);
    driveArgs.set("drive", kDrive);
    const vorn::Json state = desktop.call("drive_state", driveArgs.dump(false));
    ASSERT_TRUE(state.getBool("ok", false)) << state.dump(false);
    const auto& backups = state.get("value").get("backups").items();
    ASSERT_EQ(backups.size(), 1u) << state.dump(false);
    EXPECT_EQ(backups[0].getString("path", ""), backup);
    EXPECT_EQ(backups[0].getString("folder", ""), recipe.folder());
    EXPECT_EQ(backups[0].getString("version", ""), "1.2.0");
    EXPECT_TRUE(state.get("value").get("plugins").items().empty());

    // The object still holds the drive from the drive_state call, so the restore gets both drive
    // and path.
    driveArgs.set("path", backup);
    const vorn::Json restored = desktop.call("drive_restore", driveArgs.dump(false));
    ASSERT_TRUE(restored.getBool("ok", false)) << restored.dump(false);
    EXPECT_EQ(restored.get("value").dump(false), "{\"ok\":true}");

    // The restore happened in the other process; the Manager needs a new scan before find() can
    // see it.
    ASSERT_TRUE(m->queueRefresh());
    settle(m);
    seen = find();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->source, "backup");
    EXPECT_EQ(seen->manifest.version, "1.2.0");

    // The test's hold on the Manager goes before the host closes the plugin, and the hook is
    // cleared so that it does not reach the Manager of a later test.
    Manager::release();
    host.close();
    Manager::creationHook = nullptr;
}

}  // namespace
