// An update cut off at every mutating file call in turn, on a real ext4 drive:
// the fault hook refuses the call (EIO, ENOSPC) or kills the process there,
// and afterwards, once the start-up clean-up has run, "VST2 Plugins" holds
// the old version or the new one, never neither, the earlier backups are
// untouched and no staging is left. And a drive that runs out of inodes
// while unpacking or while keeping the user's files.
//
// Each test starts this program again inside a private mount namespace with
// the ext4 image loop-mounted at /media/usbA.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/core/fault_hook.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/sha256.h"
#include "device/core/tests/child_program.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/text.h"
#include "device/packages/install.h"
#include "device/packages/install_records.h"
#include "device/packages/swap_record.h"
#include "device/packages/tests/loop_drives.h"
#include "device/packages/tests/plugin_package_fixture.h"

namespace {

using coretest::readText;
using coretest::shell;
using coretest::shellQuoted;
using coretest::writeText;
using packagetest::PluginRecipe;
using packagetest::snapshot;
using Tree = std::map<std::string, std::string>;

// The fault plan: the call numbered `failAt` (counting from 1) is refused
// with `failCode` (with `onward`, every later call too, as by a drive that
// turned read-only), or, with `killThere`, the process dies there.
int calls = 0;
int failAt = 0;
int failCode = 0;
bool onward = false;
bool killThere = false;

int faultAtN(const char*) {
    ++calls;
    if (failAt == 0 || calls < failAt || (calls > failAt && !onward)) return 0;
    if (killThere) ::raise(SIGKILL);
    return failCode;
}

// Runs the request with the plan; `calls` afterwards tells how many calls it made.
vorn::InstallResult installWithFaults(const vorn::InstallRequest& request, int at, int code, bool fromThenOn = false) {
    calls = 0;
    failAt = at;
    failCode = code;
    onward = fromThenOn;
    vorn::setFaultHook(faultAtN);
    vorn::InstallResult result = vorn::installPackage(request);
    vorn::setFaultHook(nullptr);
    onward = false;
    return result;
}

// The hook of `withHook`: `hookAction` sees every call with its number.
std::function<int(int, const char*)> hookAction;
int callAction(const char* operation) { return hookAction(++calls, operation); }

vorn::InstallResult withHook(const vorn::InstallRequest& request, std::function<int(int, const char*)> action) {
    calls = 0;
    hookAction = std::move(action);
    vorn::setFaultHook(callAction);
    vorn::InstallResult result = vorn::installPackage(request);
    vorn::setFaultHook(nullptr);
    hookAction = nullptr;
    return result;
}

// Bytes of no pattern, so that nothing below the file system can make them smaller.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>((seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 56);
    return out;
}

// Writes a file of `bytes` bytes of noise, past any hook; false once the drive refuses.
bool fillFile(const std::string& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string chunk = noise(1 << 16, bytes);
    bool ok = true;
    while (ok && bytes > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, chunk.size()));
        ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        bytes -= n;
    }
    return ::close(fd) == 0 && ok;
}

// Fills the file system that holds the folder to its last block.
void fillUp(const std::string& folder) {
    for (std::uint64_t size = 1 << 20; size >= 1024; size /= 4) {
        for (int i = 0; fillFile(folder + "/filler-" + std::to_string(size) + "-" + std::to_string(i), size); ++i) {
        }
    }
}

std::uint64_t freeBytesOf(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Runs `work` in a child process that dies at its mutating call `n`; the
// child's wait status (exit 0 when `work` ran to its end and succeeded).
template <typename Work>
int killedAt(int n, Work work) {
    const pid_t child = ::fork();
    if (child == 0) {
        calls = 0;
        failAt = n;
        killThere = true;
        vorn::setFaultHook(faultAtN);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) ADD_FAILURE() << "no child process";
    return status;
}

constexpr const char* kFolder = "A - VST - X";
constexpr const char* kOtherName = "C - VST - X";  // the same plugin under an older name

class UpdateOnADrive : public packagestest::LoopDrives {
protected:
    // An ext4 image at /media/usbA; `inodes` > 0 gives a file system with that few.
    void mountDrive(int mib, int inodes = 0) {
        mountImage("usbA", mib, "ext4", "", inodes > 0 ? "-N " + std::to_string(inodes) : "");
        if (HasFatalFailure() || IsSkipped()) return;
        findDrive();
    }

    // The drive at /media/usbA as the scan gives it.
    void findDrive() {
        for (vorn::Drive& d : vorn::scanDrives()) {
            if (d.mount == "/media/usbA") drive = d;
        }
        ASSERT_EQ(drive.mount, "/media/usbA");
        ASSERT_EQ(drive.problem, "");
        plugins = drive.pluginFolder();
        state = drive.stateFolder();
    }

    static void writeTree(const std::string& root, const Tree& files) {
        for (const auto& [path, bytes] : files) {
            const std::string full = root + "/" + path;
            ASSERT_TRUE(vorn::makeDirs(full.substr(0, full.rfind('/'))));
            writeText(full, bytes);
        }
    }

    static PluginRecipe recipe(const std::string& version, const std::string& manufacturer = "A") {
        PluginRecipe s;
        s.manufacturer = manufacturer;
        s.version = version;
        s.userData = {"Presets"};
        return s;
    }

    vorn::InstallRequest request(const std::string& zip) const {
        vorn::InstallRequest r;
        r.zipPath = zip;
        r.drive = drive;
        r.cpuKind = vorn::kCpuArm64;
        r.source = "test";
        r.id = "olvo.x";
        return r;
    }

    // Every backup entry by "<folder>/<number>_<version>" (the time stamp
    // differs from run to run) with its tree.
    std::map<std::string, Tree> backups() const {
        std::map<std::string, Tree> out;
        const std::string root = state + "/backup";
        for (const std::string& folder : vorn::listDir(root, false)) {
            for (const std::string& entry : vorn::listDir(root + "/" + folder, false)) {
                const std::vector<std::string> parts = vorn::split(entry, '_');
                const std::string key = folder + "/" + parts[0] + "_" + (parts.size() == 3 ? parts[2] : "?");
                out[key] = snapshot(root + "/" + folder + "/" + entry);
            }
        }
        return out;
    }

    vorn::Drive drive;
    std::string plugins;
    std::string state;
};

#define MOUNT_DRIVE(...)                              \
    do {                                              \
        mountDrive(__VA_ARGS__);                      \
        if (HasFatalFailure() || IsSkipped()) return; \
    } while (0)

// A 1.0 with the user's own preset and the same plugin under an older name,
// two earlier backups and their install records; the update to 1.1.
class InterruptedUpdate : public UpdateOnADrive {
protected:
    void SetUp() override {
        UpdateOnADrive::SetUp();
        if (!packagestest::insideNamespace() || IsSkipped()) return;
        MOUNT_DRIVE(64);
        zip = packagetest::writePackage(images_ / "x-1.1.zip", recipe("1.1"));
        zipSha = vorn::sha256Hex(readText(zip));
        prepare();
        oldPlugins = snapshot(plugins);
        oldBackups = backups();
        oldRecords = readText(vorn::installRecordsPath(drive));
        const std::string mine = std::string(kFolder) + "/Presets/mine.fxp";
        ASSERT_EQ(oldPlugins.count(mine), 1u);
        ASSERT_EQ(oldBackups.size(), 2u);

        // The untouched update, counting its calls: the new state.
        const vorn::InstallResult result = installWithFaults(request(zip), 0, 0);
        ASSERT_TRUE(result.ok) << result.error;
        lastCall = calls;
        newPlugins = snapshot(plugins);
        newBackups = backups();
        ASSERT_NE(newPlugins, oldPlugins);
        ASSERT_EQ(newPlugins.at(mine), oldPlugins.at(mine));  // the user's preset was kept
        ASSERT_EQ(newBackups.size(), 4u);
        ASSERT_GT(lastCall, 20);
    }

    // The drive as it was before the update, rebuilt from scratch.
    void prepare() {
        vorn::removeTree(plugins);
        vorn::removeTree(state);
        PluginRecipe old = recipe("1.0");
        old.files["Presets/mine.fxp"] = "the user's own preset";
        writeTree(plugins + "/" + kFolder, old.tree());
        writeTree(plugins + "/" + kOtherName, recipe("0.9", "C").tree());
        const std::string backup = state + "/backup/" + kFolder;
        writeTree(backup + "/000001_20240101-120000_0.7", recipe("0.7").tree());
        writeTree(backup + "/000002_20240201-120000_0.8", recipe("0.8").tree());
        for (const char* folder : {kFolder, kOtherName}) {
            vorn::Json record(vorn::Json::Kind::Object);
            record.set("id", "olvo.x");
            record.set("version", std::string(folder) == kFolder ? "1.0" : "0.9");
            vorn::writeInstallRecord(drive, folder, &record);
        }
        ASSERT_TRUE(vorn::pathExists(vorn::installRecordsPath(drive)));
    }

    // What every interrupted update must leave; true when it is the new state.
    bool checkOldOrNew(const std::string& label) {
        const Tree now = snapshot(plugins);
        const bool isOld = now == oldPlugins;
        const bool isNew = now == newPlugins;
        EXPECT_TRUE(isOld || isNew) << label << ": \"VST2 Plugins\" is neither the old nor the new version";
        const std::map<std::string, Tree> entries = backups();
        if (isOld) {
            EXPECT_EQ(entries, oldBackups) << label;
        }
        if (isNew) {
            EXPECT_EQ(entries, newBackups) << label;
        }
        for (const auto& [key, tree] : oldBackups) {
            EXPECT_EQ(entries.count(key) ? entries.at(key) : Tree(), tree) << label << ": earlier backup " << key;
        }
        // installed.json names the version in place.
        if (isOld) {
            EXPECT_EQ(readText(vorn::installRecordsPath(drive)), oldRecords) << label;
        }
        if (isNew) {
            EXPECT_TRUE(recordsNameTheNewVersion()) << label << ": " << readText(vorn::installRecordsPath(drive));
        }
        return isNew;
    }

    // The update's record for A, none for C (which it replaced), the rest as it was.
    bool recordsNameTheNewVersion() const {
        vorn::Json records;
        if (!vorn::Json::parse(readText(vorn::installRecordsPath(drive)), records)) return false;
        const vorn::Json* a = records.find(kFolder);
        return a && a->getString("version", "") == "1.1" && a->getString("sha256", "") == zipSha &&
               a->getString("source", "") == "test" && records.find(kOtherName) == nullptr &&
               records.members().size() == 1;
    }

    // The calls of the untouched update that run while the new version holds
    // its place and installed.json still names the old one.
    std::vector<int> callsBeforeTheRecord() {
        prepare();
        std::vector<int> window;
        const vorn::InstallResult result = withHook(request(zip), [&](int n, const char*) {
            const std::string manifest = readText(plugins + "/" + kFolder + "/plugin.json");
            const bool newInPlace = manifest.find("\"1.1\"") != std::string::npos;
            if (newInPlace && !recordsNameTheNewVersion()) window.push_back(n);
            return 0;
        });
        EXPECT_TRUE(result.ok) << result.error;
        return window;
    }

    // The update in a child process that dies at its call `n`; its wait status.
    int updateKilledAt(int n) {
        return killedAt(n, [&] { return vorn::installPackage(request(zip)).ok; });
    }

    // The start-up's clean-up in a child process that dies at its call `m`,
    // then a whole one; the child's wait status.
    int startKilledAt(int m) {
        const int status = killedAt(m, [&] {
            drive.cleanDownloads();
            return true;
        });
        drive.cleanDownloads();
        return status;
    }

    // An old copy is in the backups, not in its place: the start-up must bring it back.
    bool copyAside() const {
        return !vorn::pathExists(plugins + "/" + kFolder) || !vorn::pathExists(plugins + "/" + kOtherName);
    }

    void checkNoStaging(const std::string& label) {
        EXPECT_TRUE(vorn::listDir(state + "/staging", false).empty()) << label << ": staging is left";
    }

    std::string zip;
    std::string zipSha;
    Tree oldPlugins, newPlugins;
    std::map<std::string, Tree> oldBackups, newBackups;
    std::string oldRecords;
    int lastCall = 0;
};

TEST_F(InterruptedUpdate, ARefusedCallLeavesTheOldOrTheNewVersion) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    for (const int code : {EIO, ENOSPC}) {
        int finalRenameRefusals = 0;
        for (int n = 1;; ++n) {
            prepare();
            const vorn::InstallResult result = installWithFaults(request(zip), n, code);
            const std::string label = std::string(std::strerror(code)) + " at call " + std::to_string(n);
            if (calls < n) {
                // Past the last call: the update ran untouched.
                EXPECT_TRUE(result.ok) << label << ": " << result.error;
                EXPECT_TRUE(checkOldOrNew(label)) << label;
                checkNoStaging(label);
                EXPECT_GT(n, lastCall);
                break;
            }
            EXPECT_EQ(checkOldOrNew(label), result.ok) << label << ": " << result.error;
            EXPECT_EQ(result.error.empty(), result.ok) << label;
            if (vorn::startsWith(result.error, "could not put the new version in place: ")) {
                ++finalRenameRefusals;
                const std::string tail = std::string(": ") + std::strerror(code) + " (the old version was put back)";
                EXPECT_TRUE(vorn::endsWith(result.error, tail)) << label << ": " << result.error;
            }
            // A refusal while the staging folder goes leaves some of it for the next start.
            drive.cleanDownloads();
            checkOldOrNew(label + ", after the start-up clean-up");
            checkNoStaging(label);
            if (HasFailure()) return;
        }
        EXPECT_EQ(finalRenameRefusals, 1) << std::strerror(code);
    }
}

TEST_F(InterruptedUpdate, AKilledUpdateIsFinishedAtTheNextStart) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    int putBack = 0;
    for (int n = 1;; ++n) {
        prepare();
        const std::string label = "killed at call " + std::to_string(n);
        const int status = updateKilledAt(n);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        const bool aside = copyAside();
        drive.cleanDownloads();
        const bool isNew = checkOldOrNew(label);
        if (aside && !isNew) ++putBack;
        checkNoStaging(label);
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label << ": the update failed untouched";
            EXPECT_TRUE(isNew) << label;
            EXPECT_GT(n, lastCall);
            break;
        }
        if (HasFailure()) return;
    }
    // Kills between the first move aside and the final rename happened.
    EXPECT_GE(putBack, 1);
}

// The start-up that puts the old copies back may itself be cut off: the
// next one finishes the job.
TEST_F(InterruptedUpdate, AKilledStartIsFinishedByTheNext) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    int tried = 0;
    for (int n = 1; n <= lastCall; ++n) {
        prepare();
        updateKilledAt(n);
        // Only cuts that left the new folder in staging and an old copy aside.
        if (!copyAside() || snapshot(plugins) == newPlugins) continue;
        for (int m = 1;; ++m) {
            const std::string label = "update killed at call " + std::to_string(n) + ", start at call " +
                                      std::to_string(m);
            if (m > 1) {
                prepare();
                updateKilledAt(n);
            }
            const int status = startKilledAt(m);
            EXPECT_FALSE(checkOldOrNew(label)) << label << ": the new version was never in place";
            checkNoStaging(label);
            ++tried;
            if (HasFailure()) return;
            if (!WIFSIGNALED(status)) break;
        }
    }
    EXPECT_GT(tried, 0);
}

// A stick whose mount name changed before the next start (another stick
// took /media/usbA meanwhile): the start-up still puts its old copies back.
TEST_F(InterruptedUpdate, AKilledUpdateIsFinishedOnADriveMountedElsewhere) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    ASSERT_EQ(::mkdir("/media/usbA1", 0755), 0);
    vorn::Drive moved = drive;
    moved.mount = "/media/usbA1";
    for (int n = 1; n <= lastCall; ++n) {
        prepare();
        updateKilledAt(n);
        if (!copyAside() || snapshot(plugins) == newPlugins) continue;
        ASSERT_TRUE(shell("mount --move /media/usbA /media/usbA1"));
        moved.cleanDownloads();
        EXPECT_EQ(snapshot(moved.pluginFolder()), oldPlugins) << "killed at call " << n;
        EXPECT_TRUE(vorn::listDir(moved.stateFolder() + "/staging", false).empty()) << "killed at call " << n;
        ASSERT_TRUE(shell("mount --move /media/usbA1 /media/usbA"));
        return;
    }
    FAIL() << "no call left an old copy aside";
}

// Between the new folder taking its place and installed.json naming it: a
// kill there is finished by the next start (even one cut off itself), a
// refusal puts the old version back, and a drive that turns read-only there
// keeps the new version and says the record was not written; its next start
// writes it.
TEST_F(InterruptedUpdate, InstalledJsonFollowsTheFolderAtEveryCallBeforeTheRecord) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    const std::vector<int> window = callsBeforeTheRecord();
    ASSERT_GE(window.size(), 1u);
    const std::string recordsFile = vorn::installRecordsPath(drive);
    struct Mode {
        const char* label;
        int code;         // 0: killed there
        bool fromThenOn;  // every later call refused too
        std::string error;
        bool newAfterTheStart;
    };
    const std::vector<Mode> modes = {
        {"killed", 0, false, "", true},
        {"no space", ENOSPC, false, "could not write " + recordsFile + " (the old version was put back)", false},
        {"I/O error", EIO, false, "could not write " + recordsFile + " (the old version was put back)", false},
        {"read-only from then on", EROFS, true, "could not write " + recordsFile, true},
    };
    for (const int n : window) {
        for (const Mode& mode : modes) {
            const std::string label = std::string(mode.label) + " at call " + std::to_string(n);
            prepare();
            if (mode.code == 0) {
                const int status = updateKilledAt(n);
                EXPECT_TRUE(WIFSIGNALED(status)) << label;
            } else {
                const vorn::InstallResult result = installWithFaults(request(zip), n, mode.code, mode.fromThenOn);
                EXPECT_FALSE(result.ok) << label;
                EXPECT_EQ(result.error, mode.error) << label;
                if (mode.fromThenOn) {
                    // The new version stays in place, and so does what the start needs.
                    EXPECT_EQ(snapshot(plugins), newPlugins) << label;
                    EXPECT_EQ(readText(recordsFile), oldRecords) << label;
                    EXPECT_FALSE(vorn::listDir(state + "/staging", false).empty()) << label;
                } else {
                    EXPECT_FALSE(checkOldOrNew(label)) << label;
                    checkNoStaging(label);
                }
            }
            drive.cleanDownloads();
            EXPECT_EQ(checkOldOrNew(label + ", after the start"), mode.newAfterTheStart) << label;
            checkNoStaging(label + ", after the start");
            if (HasFailure()) return;
        }
        // The start that writes the record is cut off at each of its calls.
        for (int m = 1;; ++m) {
            const std::string label = "killed at call " + std::to_string(n) + ", start killed at call " +
                                      std::to_string(m);
            prepare();
            updateKilledAt(n);
            const int status = startKilledAt(m);
            EXPECT_TRUE(checkOldOrNew(label)) << label;
            checkNoStaging(label);
            if (HasFailure()) return;
            if (!WIFSIGNALED(status)) break;
        }
    }
}

// A real drive that is full by the time installed.json is written.
TEST_F(InterruptedUpdate, ADriveFullBeforeTheRecordGetsTheOldVersionBack) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    const std::vector<int> window = callsBeforeTheRecord();
    ASSERT_GE(window.size(), 1u);
    prepare();
    const std::string filler = drive.mount + "/filler";
    ASSERT_TRUE(vorn::makeDirs(filler));
    std::uint64_t freeThen = 0;
    const vorn::InstallResult result = withHook(request(zip), [&](int n, const char*) {
        if (n == window.front()) {
            fillUp(filler);
            freeThen = freeBytesOf(drive.mount);
        }
        return 0;
    });
    EXPECT_LT(freeThen, 4096u) << "the drive was not filled";
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "could not write " + vorn::installRecordsPath(drive) + " (the old version was put back)");
    ASSERT_TRUE(vorn::removeTree(filler));
    EXPECT_FALSE(checkOldOrNew("full drive"));
    checkNoStaging("full drive");
}

// The flushes of the drive report what did not reach it: one before the
// swap refuses the update, one of a swap record refuses the move aside, the
// one after the swap puts the old version back.
TEST_F(InterruptedUpdate, AFailedFlushIsAFailedUpdate) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    int flushes = 0;
    prepare();
    ASSERT_TRUE(withHook(request(zip), [&](int, const char* operation) {
                    flushes += std::string(operation) == "syncfs";
                    return 0;
                }).ok);
    ASSERT_EQ(flushes, 4);  // before the swap, two swap records, after the swap
    struct Case {
        int flush;
        std::string error;  // the swap records' texts end with the random staging folder
        bool whole;
    };
    for (const int code : {EIO, ENOSPC}) {
        const std::string why = std::strerror(code);
        const std::string recordIn = "): cannot record the swap in " + state + "/staging/";
        const std::vector<Case> cases = {
            {1, "could not write the new version to usbA: " + why, true},
            {2, "could not move the old version aside (" + std::string(kOtherName) + recordIn, false},
            {3, "could not move the old version aside (" + std::string(kFolder) + recordIn, false},
            {4, "could not write the new version to usbA: " + why + " (the old version was put back)", true},
        };
        for (const Case& c : cases) {
            const std::string label = why + " at flush " + std::to_string(c.flush);
            prepare();
            int seen = 0;
            const vorn::InstallResult result = withHook(request(zip), [&](int, const char* operation) {
                return std::string(operation) == "syncfs" && ++seen == c.flush ? code : 0;
            });
            EXPECT_FALSE(result.ok) << label;
            if (c.whole) {
                EXPECT_EQ(result.error, c.error) << label;
            } else {
                EXPECT_TRUE(vorn::startsWith(result.error, c.error)) << label << ": " << result.error;
            }
            EXPECT_FALSE(checkOldOrNew(label)) << label;
            checkNoStaging(label);
            if (HasFailure()) return;
        }
    }
}

// A drive of few inodes: the room rule counts bytes, so the install starts
// and then finds no room for the files.
class FullDrive : public UpdateOnADrive {
protected:
    // Fills the inodes until `left` are free.
    void leaveInodes(std::uint64_t left) {
        ASSERT_TRUE(vorn::makeDirs(drive.mount + "/filler"));
        for (int i = 0;; ++i) {
            struct statvfs vfs {};
            ASSERT_EQ(::statvfs(drive.mount.c_str(), &vfs), 0);
            if (vfs.f_favail <= left) break;
            writeText(drive.mount + "/filler/" + std::to_string(i), "");
            ASSERT_LT(i, 100000);
        }
    }

    void installOld(const PluginRecipe& old) {
        writeTree(plugins + "/" + kFolder, old.tree());
        before = snapshot(plugins);
    }

    void expectUnchanged(const vorn::InstallResult& result) {
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(snapshot(plugins), before);
        EXPECT_TRUE(vorn::listDir(state + "/staging", false).empty()) << "staging is left";
        EXPECT_FALSE(vorn::pathExists(vorn::installRecordsPath(drive)));
        EXPECT_TRUE(vorn::listDir(state + "/backup", false).empty());
    }

    Tree before;
};

// An update whose user's files would not fit beside the package: the room
// check counts them, before a byte is unpacked.
TEST_F(FullDrive, TheUsersFilesCountInTheRoomCheck) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    MOUNT_DRIVE(64);
    PluginRecipe old = recipe("1.0");
    old.files["Presets/bank.fxb"] = noise(24 << 20, 1);
    installOld(old);
    const PluginRecipe next = recipe("1.1");
    const std::string zip = packagetest::writePackage(images_ / "x-1.1.zip", next);
    // Room for the package alone, not for the presets beside it.
    const std::uint64_t package = packagetest::unpackedSize(next.tree());
    const std::uint64_t room = package + package / 10 + 16777216 + (2 << 20);
    ASSERT_GT(freeBytesOf(drive.mount), room);
    ASSERT_TRUE(fillFile(drive.mount + "/filler", freeBytesOf(drive.mount) - room));
    const std::uint64_t freeBytes = freeBytesOf(drive.mount);
    std::uint64_t bytes = package;
    for (const auto& [path, content] : old.tree()) {
        if (path.starts_with("Presets/")) bytes += content.size();
    }
    const std::uint64_t needed = bytes + bytes / 10 + 16777216;

    const vorn::InstallResult result = vorn::installPackage(request(zip));
    EXPECT_EQ(result.error, "not enough space on usbA: needs " + vorn::formatSize(needed) + ", " +
                                vorn::formatSize(freeBytes) + " free");
    expectUnchanged(result);
}

TEST_F(FullDrive, UnpackingRunsOutOfInodes) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    MOUNT_DRIVE(48, 64);
    installOld(recipe("1.0"));
    PluginRecipe next = recipe("1.1");
    for (int i = 0; i < 80; ++i) next.files["Samples/s" + std::to_string(i) + ".wav"] = "sample " + std::to_string(i);
    const std::string zip = packagetest::writePackage(images_ / "x-1.1.zip", next);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(drive.mount.c_str(), &vfs), 0);
    ASSERT_LT(vfs.f_favail, 80u) << "the image has more inodes than the package has files";

    const vorn::InstallResult result = vorn::installPackage(request(zip));
    EXPECT_TRUE(vorn::startsWith(result.error, "cannot create ")) << result.error;
    expectUnchanged(result);
}

TEST_F(FullDrive, KeepingTheUsersFilesRunsOutOfInodes) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    MOUNT_DRIVE(48, 256);
    PluginRecipe old = recipe("1.0");
    for (int i = 0; i < 40; ++i) old.files["Presets/mine" + std::to_string(i) + ".fxp"] = "mine " + std::to_string(i);
    installOld(old);
    const std::string zip = packagetest::writePackage(images_ / "x-1.1.zip", recipe("1.1"));
    // Room for the staging folders and the package, not for 40 presets more.
    leaveInodes(20);

    const vorn::InstallResult result = vorn::installPackage(request(zip));
    EXPECT_TRUE(vorn::startsWith(result.error, "could not keep your files in Presets: ")) << result.error;
    EXPECT_TRUE(vorn::endsWith(result.error, ": No space left on device")) << result.error;
    expectUnchanged(result);
}

// A drive on thin storage: its image is larger than the tmpfs that holds it,
// so the file system takes new files that the storage under it cannot hold,
// as on a thin volume that runs out or a card that fails its writes.
class ThinDrive : public UpdateOnADrive {
protected:
    // The image is written whole and made by mkfs without discarding, then
    // its free blocks are trimmed away: the file system's own blocks
    // (journal, inode tables) keep their room below, the free ones have none.
    void mountThinDrive(const std::string& folder, const std::string& image) {
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_TRUE(shell("mount -t tmpfs -o size=80m tmpfs " + shellQuoted(folder)));
        ASSERT_TRUE(shell("dd if=/dev/zero of=" + shellQuoted(image) + " bs=1M count=64 status=none"));
        packagestest::mountLoopImage(image, "/media/usbA", 64, mounted_, "ext4", "",
                                     "-N 256 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0");
        if (HasFatalFailure() || IsSkipped()) return;
        if (!shell("fstrim /media/usbA")) SKIP_INSIDE("the loop device takes no discards here");
        ASSERT_TRUE(shell("mount -o remount,size=24m " + shellQuoted(folder)));
        findDrive();
    }
};

TEST_F(ThinDrive, WritesThatNeverReachTheDriveRefuseTheUpdate) {
    IN_LOOP_NAMESPACE(INSTALL_FAULT_TESTS_EMULATOR, INSTALL_FAULT_TESTS_PROGRAM);
    const std::string thin = images_ / "thin";
    const std::string image = thin + "/usbA.img";
    mountThinDrive(thin, image);
    if (HasFatalFailure() || IsSkipped()) return;
    PluginRecipe old = recipe("1.0");
    old.files["Presets/mine.fxp"] = "the user's own preset";
    writeTree(plugins + "/" + kFolder, old.tree());
    vorn::Json record(vorn::Json::Kind::Object);
    record.set("version", "1.0");
    vorn::writeInstallRecord(drive, kFolder, &record);
    ::sync();
    const Tree before = snapshot(plugins);
    const std::string records = readText(vorn::installRecordsPath(drive));

    // 2 MiB left below the drive for a package of more than 6 MiB.
    const std::uint64_t left = freeBytesOf(thin);
    ASSERT_GT(left, 4u << 20);
    ASSERT_TRUE(fillFile(thin + "/filler", left - (2 << 20)));
    PluginRecipe next = recipe("1.1");
    next.files["Samples/long.wav"] = noise(6 << 20, 2);
    const std::string zip = packagetest::writePackage(images_ / "x-1.1.zip", next);
    ASSERT_GT(freeBytesOf(drive.mount), 32u << 20);  // the file system itself has room
    const vorn::InstallResult result = vorn::installPackage(request(zip));
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(vorn::startsWith(result.error, "could not write the new version to usbA: ")) << result.error;
    EXPECT_EQ(snapshot(plugins), before);
    EXPECT_EQ(readText(vorn::installRecordsPath(drive)), records);
    EXPECT_TRUE(vorn::listDir(state + "/backup", false).empty());
    // A kernel that stops the file system at such a failure leaves the
    // staging folder to the next start.
    const bool stopped = ::mkdir((drive.mount + "/probe").c_str(), 0755) != 0 && errno == EROFS;
    if (!stopped) {
        EXPECT_TRUE(vorn::listDir(state + "/staging", false).empty()) << "staging is left";
    }

    // What the drive itself holds once mounted again: the old version.
    ASSERT_TRUE(vorn::removeTree(thin + "/filler"));
    ASSERT_TRUE(shell("umount /media/usbA"));
    ASSERT_TRUE(shell("mount -o loop " + shellQuoted(image) + " /media/usbA"));
    drive.cleanDownloads();
    EXPECT_EQ(snapshot(plugins), before);
    EXPECT_EQ(readText(vorn::installRecordsPath(drive)), records);
    EXPECT_TRUE(vorn::listDir(state + "/staging", false).empty()) << "staging is left after the start";
}

}  // namespace
