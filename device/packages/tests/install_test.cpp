// Installs, updates and their backups over real folders standing in for
// drives, and over ext4 and vfat loop images at /media inside a private mount
// namespace (the program starts itself again under "unshare -m").
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "device/core/clock.h"
#include "device/core/fault_hook.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/sha256.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/tests/test_again.h"
#include "device/core/text.h"
#include "device/packages/backups.h"
#include "device/packages/install.h"
#include "device/packages/install_records.h"
#include "device/packages/tests/loop_drives.h"
#include "device/packages/tests/plugin_package_fixture.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;
using packagetest::filesOf;
using packagetest::PluginRecipe;
using packagetest::snapshot;
using vorn::Drive;
using vorn::InstallRequest;
using vorn::InstallResult;
using vorn::Json;

// Part of a regular expression for the date and time in a backup entry's name, for example
// "20240305-140102". Tests put the number before it and the version after it.
const std::string kStamp = "[0-9]{8}-[0-9]{6}";

// The file system type is set by hand, since these drives are plain folders that no scan has
// looked at. The folder itself is not created here.
Drive folderDrive(const std::string& mount) {
    Drive d;
    d.mount = mount;
    d.name = vorn::baseName(mount);
    d.fsType = "ext4";
    return d;
}

// Accepts the message only at the very end of a line. A check for "installed ... on <mount>"
// therefore also proves that no "(was ...)" was added.
bool logged(const std::string& message) {
    const std::vector<std::string> lines = vorn::recentLogLines(400);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with("  " + message); });
}

// The newest log line that matches the pattern after the time stamp.
bool loggedLike(const std::string& pattern) {
    // regex_match has to cover the whole line, so the front part takes in the time stamp and the
    // pattern must describe the rest to its end. One matching line among the last 400 is enough.
    const std::regex re(".*  " + pattern);
    const std::vector<std::string> lines = vorn::recentLogLines(400);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); });
}

// Tests read entries[0] as the oldest backup. That works because the names begin with a number
// padded to six digits, so order by name is order by number.
std::vector<std::string> backupEntries(const Drive& drive, const std::string& folder) {
    return vorn::listDir(vorn::backupFolderOf(drive, folder), false);
}

// Nothing of an install may stay in the staging folder.
std::vector<std::string> stagingLeft(const Drive& drive) {
    // A failed install has to clean up as well as a successful one, so tests compare this with an
    // empty list after both.
    return vorn::listDir(vorn::joinPath(drive.stateFolder(), "staging"), false);
}

// The parse result is not checked here. A broken file shows up when the test looks for the keys
// and values it expects.
Json recordsOf(const Drive& drive) {
    Json json;
    Json::parse(readText(vorn::installRecordsPath(drive)), json);
    return json;
}

// Keeps the order of the object, which lets a test check the order of a record's members and not
// just their presence.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const Json::Member& member : object.members()) keys.push_back(member.first);
    return keys;
}

// Installs packages of one work folder onto one drive.
struct Installer {
    Installer(Drive target, std::string folder) : drive(std::move(target)), work(std::move(folder)) {}

    Drive drive;
    std::string work;
    // Handed to each request as the device plugin's own folder. It is empty unless a test sets it.
    std::string selfFolder;
    // Numbers the packages, so each one gets a file of its own: pkg-1.zip, pkg-2.zip and so on.
    int count = 0;

    std::string zipFor(const PluginRecipe& recipe) {
        return packagetest::writePackage(work + "/pkg-" + std::to_string(++count) + ".zip", recipe);
    }

    // Fills in what each request needs and leaves the id, the expected digest and the expected
    // folder unset, so those checks take part only when a test asks for them.
    InstallRequest requestFor(const std::string& zip) const {
        InstallRequest request;
        request.zipPath = zip;
        request.drive = drive;
        request.cpuKind = vorn::kCpuArm64;
        request.source = "Olvo";
        request.selfFolder = selfFolder;
        return request;
    }

    // Packs the recipe and installs it. The tweak runs last, after the defaults, so a test can
    // replace any field, the zip path included.
    InstallResult install(const PluginRecipe& recipe, const std::function<void(InstallRequest&)>& tweak = {}) {
        InstallRequest request = requestFor(zipFor(recipe));
        request.id = recipe.id;
        // Calling an empty std::function throws, and most callers pass no tweak.
        if (tweak) tweak(request);
        return vorn::installPackage(request);
    }

    std::string pluginPath(const std::string& folder) const { return drive.pluginFolder() + "/" + folder; }
};

// Shows the installer's own error text when an install fails that should have worked.
#define EXPECT_INSTALLED(result) EXPECT_TRUE((result).ok) << (result).error

// Installs 1.0, updates it to 1.1 with the user's presets kept, then three
// more times: what checks 1 and 2 of an install ask, on any drive.
void installAndUpdate(Installer& installer) {
    const Drive& drive = installer.drive;
    PluginRecipe recipe;
    // Paths a plugin may name but that are never carried over.
    recipe.userData = {"Presets", "PLUGIN.JSON", "Plugin Skins", "vst/x", "a~b", "../x"};
    // The package is written separately rather than through install(), because its path is needed
    // below to work out the digest the result should report.
    const std::string zip = installer.zipFor(recipe);
    InstallRequest request = installer.requestFor(zip);
    request.id = recipe.id;
    std::vector<std::string> statuses;
    request.status = [&](const std::string& text) { statuses.push_back(text); };
    const InstallResult first = vorn::installPackage(request);
    EXPECT_INSTALLED(first);
    const std::string target = installer.pluginPath("A - VST - X");
    EXPECT_EQ(first.folder, "A - VST - X");
    EXPECT_EQ(first.installedPath, target);
    EXPECT_FALSE(first.replaced);
    EXPECT_EQ(first.previousVersion, "");
    EXPECT_EQ(first.warnings, std::vector<std::string>{});
    EXPECT_EQ(first.sha256, vorn::sha256Hex(readText(zip)));
    // A first install reports three steps. The update further down adds a fourth for the kept
    // files, which must not appear here as there is no old copy.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Checking the package", "Unpacking A - VST - X",
                                                  "Validating A - VST - X"}));
    // Compares the complete set of files, so something extra in the new folder fails as surely as
    // something missing.
    EXPECT_EQ(filesOf(target), recipe.tree());
    EXPECT_TRUE(logged("installed A - VST - X 1.0 on " + drive.mount));
    EXPECT_EQ(stagingLeft(drive), std::vector<std::string>{});

    const Json records = recordsOf(drive);
    EXPECT_EQ(keysOf(records), std::vector<std::string>{"A - VST - X"});
    const Json& record = records.get("A - VST - X");
    // The member order of a record is fixed too, as the file is also read and compared as text.
    EXPECT_EQ(keysOf(record), (std::vector<std::string>{"id", "source", "version", "sha256", "installedAt"}));
    EXPECT_EQ(record.getString("id", ""), "olvo.x");
    EXPECT_EQ(record.getString("source", ""), "Olvo");
    EXPECT_EQ(record.getString("version", ""), "1.0");
    EXPECT_EQ(record.getString("sha256", ""), first.sha256);
    EXPECT_TRUE(std::regex_match(record.getString("installedAt", ""),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));

    // The user's own files, and files under the never-carried names.
    writeText(target + "/Presets/mine.fxp", "my preset");
    // The package ships this file as well. The user's edit has to win over the new version's copy.
    writeText(target + "/Presets/factory.fxp", "factory preset, edited");
    // This needs a drive that tells upper from lower case. On vfat this name is plugin.json
    // itself, and the write would destroy the manifest.
    writeText(target + "/PLUGIN.JSON", "{}");
    writeText(target + "/Plugin Skins/mine.json", "{}");
    ASSERT_TRUE(vorn::makeDirs(target + "/vst"));
    writeText(target + "/vst/x", "x");
    writeText(target + "/a~b", "backup copy");
    // Seen from the plugin folder this is "../x", one of the paths the first version named as user
    // data, so a copy that followed it would find a real file.
    writeText(drive.pluginFolder() + "/x", "outside");
    // Taken after the user's changes, so that the backup can be compared with the folder as it was
    // just before the update.
    const auto old = snapshot(target);

    recipe.version = "1.1";
    // The new version names just Presets. The names that must not be carried over still come from
    // the old version's manifest, which the update reads as well.
    recipe.userData = {"Presets"};
    statuses.clear();
    const InstallResult second = installer.install(recipe, [&](InstallRequest& r) {
        r.status = [&](const std::string& text) { statuses.push_back(text); };
    });
    EXPECT_INSTALLED(second);
    EXPECT_TRUE(second.replaced);
    EXPECT_EQ(second.previousVersion, "1.0");
    EXPECT_EQ(second.replacedFolders, std::vector<std::string>{});
    EXPECT_EQ(statuses, (std::vector<std::string>{"Checking the package", "Unpacking A - VST - X",
                                                  "Validating A - VST - X", "Keeping your files in Presets"}));
    // The new version's files plus the two presets, and nothing else: the files written under the
    // other names must be gone from the target.
    std::map<std::string, std::string> expected = recipe.tree();
    expected["Presets/mine.fxp"] = "my preset";
    expected["Presets/factory.fxp"] = "factory preset, edited";
    EXPECT_EQ(filesOf(target), expected);
    EXPECT_TRUE(logged("installed A - VST - X 1.1 on " + drive.mount + " (was 1.0)"));
    const std::vector<std::string> entries = backupEntries(drive, "A - VST - X");
    ASSERT_EQ(entries.size(), 1u);
    // An entry's name is its number, the time and the version that was replaced, so 1.0 and not
    // 1.1.
    EXPECT_TRUE(std::regex_match(entries[0], std::regex("000001_" + kStamp + "_1\\.0"))) << entries[0];
    // The old folder is kept whole, including the files that the update did not carry over.
    EXPECT_EQ(snapshot(vorn::backupFolderOf(drive, "A - VST - X") + "/" + entries[0]), old);
    EXPECT_EQ(recordsOf(drive).get("A - VST - X").getString("version", ""), "1.1");
    EXPECT_EQ(stagingLeft(drive), std::vector<std::string>{});

    // With the update above this makes four backups, 1.0 to 1.3, of which an install keeps three.
    // Entry 000001 goes, and 000002 to 000004 stay.
    for (const char* version : {"1.2", "1.3", "1.4"}) {
        recipe.version = version;
        EXPECT_INSTALLED(installer.install(recipe));
    }
    const std::vector<std::string> kept = backupEntries(drive, "A - VST - X");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(std::regex_match(kept[0], std::regex("000002_" + kStamp + "_1\\.1"))) << kept[0];
    EXPECT_TRUE(std::regex_match(kept[2], std::regex("000004_" + kStamp + "_1\\.3"))) << kept[2];
    EXPECT_TRUE(logged("pruned backup A - VST - X/" + entries[0]));
    EXPECT_EQ(filesOf(target).at("Presets/mine.fxp"), "my preset");
    EXPECT_EQ(stagingLeft(drive), std::vector<std::string>{});
}

class Install : public ::testing::Test {
protected:
    // The installer member already holds both paths, but the folders are made only here. The work
    // folder lies beside the drive, so the packages do not show in snapshots of the drive.
    void SetUp() override {
        vorn::SystemPaths::setLogFolder(dir / "log");
        ASSERT_EQ(::mkdir(installer.drive.mount.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(installer.work.c_str(), 0755), 0);
    }
    void TearDown() override {
        // -1 takes the pretended free space away. It is global, and a test that stopped early
        // would otherwise pass it on to the next one.
        vorn::setInstallFreeBytesForTests(-1);
        vorn::SystemPaths::reset();
    }

    // Everything on the drive but the staging folder.
    std::map<std::string, std::string> driveState() const { return snapshot(drive.mount, {".velmora/staging"}); }

    // A plugin folder put on the drive by hand.
    void placeFolder(const std::string& path, const PluginRecipe& recipe) {
        // Writes the files alone, without a record or a backup, as if someone had copied the
        // folder over.
        for (const auto& [relative, bytes] : recipe.tree()) {
            ASSERT_TRUE(vorn::makeDirs(vorn::parentPath(path + "/" + relative)));
            writeText(path + "/" + relative, bytes);
        }
    }

    // Declared before the installer, whose paths are built from it.
    TempDir dir;
    Installer installer{folderDrive(dir / "usbA"), dir / "work"};
    // Refers to the installer's own drive, so it has to be declared after the installer.
    const Drive& drive = installer.drive;
};

TEST_F(Install, InstallsAndUpdatesKeepingTheUsersFiles) { installAndUpdate(installer); }

TEST_F(Install, KeepableUserPaths) {
    // Reserved names count only at the top and only as whole names. "vst2" merely begins like one,
    // and "Presets/plugin.json" has one further down, so both may be kept.
    for (const char* path : {"Presets", "Presets/User", "Samples/a.wav", "vst2", "Plugin Skins2", "my.json",
                             "Presets/plugin.json", "Presets/./x"}) {
        EXPECT_TRUE(vorn::isKeepableUserPath(path)) << path;
    }
    // Refused are paths that leave the folder or could, those with a backslash, colon or tilde,
    // and the reserved names. Case and trailing dots or blanks do not make a name different, so
    // "Vst ./x" is taken as a path below "VST".
    for (const char* path : {"", ".", "..", "../x", "a/../b", "a..b", "/abs", "a\\b", "c:x", "a~b", "A~/x", "~",
                             "PLUGIN.JSON", "plugin.json", "Plugin Skins", "plugin skins/x", "PLUGIN SKINS. ",
                             "VST", "vst/x", "vst.", "Vst ./x", "version.xml", "Version.XML..", "plugin-meta.xml",
                             // only dots and blanks first: the folder itself
                             "./plugin.json", "./VST/x", " /x", "./", "..."}) {
        EXPECT_FALSE(vorn::isKeepableUserPath(path)) << path;
    }
}

// The new version has neither Banks nor Setups, so the update must make the parent folders before
// it can put the files back. "Missing" is named but does not exist, which is no error.
TEST_F(Install, UserFilesBelowAFolderTheNewVersionLacks) {
    PluginRecipe recipe;
    recipe.userData = {"Banks/User", "Setups/main.setup", "Missing"};
    // These come with the first package and play the part of the user's files. The second package
    // ships none of them, so they can only come from the old copy.
    recipe.files = {{"Banks/User/a.bank", "mine"}, {"Setups/main.setup", "my setup"}};
    EXPECT_INSTALLED(installer.install(recipe));
    recipe.version = "2.0";
    recipe.files.clear();
    const InstallResult result = installer.install(recipe);
    EXPECT_INSTALLED(result);
    const auto files = filesOf(installer.pluginPath("A - VST - X"));
    EXPECT_EQ(files.at("Banks/User/a.bank"), "mine");
    EXPECT_EQ(files.at("Setups/main.setup"), "my setup");
}

// A pipe among the user's files (left by some other program) has no content
// to keep: the update goes on without it and does not wait for a writer.
TEST_F(Install, APipeAmongTheUsersFilesDoesNotHoldUpAnUpdate) {
    PluginRecipe recipe;
    recipe.userData = {"Presets"};
    recipe.files = {{"Presets/a.fxp", "mine"}};
    EXPECT_INSTALLED(installer.install(recipe));
    const std::string presets = installer.pluginPath("A - VST - X") + "/Presets";
    // Opening a pipe for reading waits until someone opens it for writing. No one does here, so an
    // update that opened it like a file would hang.
    ASSERT_EQ(::mkfifo((presets + "/pipe").c_str(), 0644), 0);
    recipe.version = "2.0";
    recipe.files.clear();
    ::alarm(300);  // a hang ends the program rather than the run
    const InstallResult result = installer.install(recipe);
    ::alarm(0);
    EXPECT_INSTALLED(result);
    EXPECT_EQ(readText(presets + "/a.fxp"), "mine");
    // The file next to it was kept, so the folder was carried over and just the pipe left out.
    EXPECT_FALSE(vorn::pathExists(presets + "/pipe"));
    // The pipe stays with the old copy in the backups.
    const std::vector<std::string> entries = backupEntries(installer.drive, "A - VST - X");
    ASSERT_EQ(entries.size(), 1u);
    const std::string kept = vorn::backupFolderOf(installer.drive, "A - VST - X") + "/" + entries[0] + "/Presets/pipe";
    struct stat st {};
    // lstat asks about the entry itself without opening it, so the check cannot get stuck on the
    // pipe.
    EXPECT_EQ(::lstat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Other folders on the drive that may hold the same plugin.
struct OldCopyCase {
    const char* label;
    // The first two values after the label belong to the package being installed, the next three
    // to the folder that is already on the drive.
    const char* newId;
    const char* newUid;
    const char* folder;
    const char* id;
    const char* uid;
    bool isOwnFolder;  // the request names it as the device plugin's own folder
    // What is expected: true if the old folder goes to the backups, false if the install must
    // leave it as it is.
    bool moved;
};

TEST_F(Install, OldCopiesUnderOtherNames) {
    // A folder is an old copy if its id is the same, or if the uids are equal and at least one
    // side has no id. The device plugin's own folder is spared, whether it is known by its name or
    // by the request.
    const OldCopyCase cases[] = {
        {"same id", "olvo.x", "0x41424344", "C - VST - X", "olvo.x", "0x11111111", false, true},
        {"equal uids, no ids", "", "0x41424344", "D - VST - X", "", "0x41424344", false, true},
        {"one id only, equal uids", "olvo.x", "0x41424344", "E - VST - X", "", "0x41424344", false, true},
        {"other id, equal uid", "olvo.x", "0x41424344", "F - VST - X", "olvo.y", "0x41424344", false, false},
        {"no ids, other uid", "", "0x41424344", "G - VST - X", "", "0x41424345", false, false},
        {"own folder's name", "olvo.x", "0x41424344", "OLVOMPC - VST - Velmora", "olvo.x", "0x41424344", false, false},
        {"own folder, other name", "olvo.x", "0x41424344", "Z - VST - Own", "olvo.x", "0x41424344", true, false},
    };
    for (const OldCopyCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a drive of its own, so backups, records and the mount in the log lines
        // cannot be mixed up with those of an earlier case.
        TempDir caseDir;
        Installer local{folderDrive(caseDir / "usbA"), caseDir.path()};
        const std::string other = local.pluginPath(c.folder);
        PluginRecipe old;
        // The first word of the folder name is the manufacturer: "C - VST - X" gives "C".
        old.manufacturer = vorn::split(c.folder, ' ')[0];
        old.version = "0.9";
        old.id = c.id;
        old.uid = c.uid;
        placeFolder(other, old);
        if (c.isOwnFolder) local.selfFolder = other;
        // An empty record will do, since the test only asks whether the name is still in the file.
        const Json record = Json(Json::Kind::Object);
        vorn::writeInstallRecord(local.drive, c.folder, &record);
        // Its backups before: three entries, of which the install keeps the newest.
        for (const char* entry : {"000001_20240101-000000_0.1", "000002_20240101-000000_0.2", "000003_20240101-000000_0.3"}) {
            ASSERT_TRUE(vorn::makeDirs(vorn::backupFolderOf(local.drive, c.folder) + "/" + entry));
        }
        const auto before = snapshot(other);

        PluginRecipe recipe;
        recipe.id = c.newId;
        recipe.uid = c.newUid;
        const InstallResult result = local.install(recipe);
        EXPECT_INSTALLED(result);
        EXPECT_EQ(result.replaced, c.moved);
        EXPECT_EQ(vorn::pathExists(other), !c.moved);
        // The record goes along with the folder. Left behind, it would describe a plugin that is
        // no longer there.
        EXPECT_EQ(recordsOf(local.drive).find(c.folder) != nullptr, !c.moved);
        const std::vector<std::string> entries = backupEntries(local.drive, c.folder);
        if (c.moved) {
            EXPECT_EQ(result.replacedFolders, std::vector<std::string>{c.folder});
            EXPECT_EQ(result.previousVersion, "0.9");
            // Three entries were there and the moved folder became the fourth, so 000001 was
            // pruned. That leaves 000002, 000003 and the new 000004.
            ASSERT_EQ(entries.size(), 3u);
            EXPECT_EQ(entries[0], "000002_20240101-000000_0.2");
            EXPECT_TRUE(std::regex_match(entries[2], std::regex("000004_" + kStamp + "_0\\.9"))) << entries[2];
            EXPECT_EQ(snapshot(vorn::backupFolderOf(local.drive, c.folder) + "/" + entries[2]), before);
            EXPECT_TRUE(logged(std::string("A - VST - X replaces ") + c.folder + " on " + local.drive.mount +
                               " (moved to the backups)"));
            EXPECT_TRUE(logged("installed A - VST - X 1.0 on " + local.drive.mount + " (was 0.9)"));
        } else {
            EXPECT_EQ(result.replacedFolders, std::vector<std::string>{});
            EXPECT_EQ(result.previousVersion, "");
            EXPECT_EQ(snapshot(other), before);
            EXPECT_EQ(entries.size(), 3u);
            // The line must end at the mount: nothing was replaced, so no "(was ...)" may follow.
            EXPECT_TRUE(logged("installed A - VST - X 1.0 on " + local.drive.mount));
        }
    }
}

// The link leads to a folder with the same id as the package, so by its content alone it would be
// an old copy. It must stay in place, and nothing counts as replaced.
TEST_F(Install, ALinkToAFolderIsNoOldCopy) {
    PluginRecipe old;
    old.manufacturer = "L";
    placeFolder(dir / "elsewhere", old);
    ASSERT_TRUE(vorn::makeDirs(drive.pluginFolder()));
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), installer.pluginPath("L - VST - X").c_str()), 0);
    const InstallResult result = installer.install(PluginRecipe());
    EXPECT_INSTALLED(result);
    EXPECT_FALSE(result.replaced);
    // isDirectory follows the link, so this holds only if the link and the folder it leads to are
    // both still there.
    EXPECT_TRUE(vorn::isDirectory(installer.pluginPath("L - VST - X")));
}

// A link in the old copy on the way to a user path leads off the plugin
// folder: what lies behind it is never copied into the new version.
TEST_F(Install, LinksOnTheWayToTheUsersFilesAreNotFollowed) {
    // Each case installs a plugin, swaps part of it for a link to a folder outside the drive, and
    // updates. The update must neither bring in files from there nor change them.
    struct Case {
        const char* label;
        std::vector<std::string> userData;
        std::function<void(const std::string& target, const std::string& elsewhere)> place;
    };
    const std::vector<Case> cases = {
        {"a linked folder above the path", {"Presets/User"},
         [](const std::string& target, const std::string& elsewhere) {
             // The named path is "Presets/User", and it is the folder above it that becomes a
             // link. Checking just the last part of the path would not notice.
             ASSERT_TRUE(vorn::removeTree(target + "/Presets"));
             ASSERT_EQ(::symlink(elsewhere.c_str(), (target + "/Presets").c_str()), 0);
         }},
        {"the old copy itself a link", {"Presets"},
         [](const std::string& target, const std::string& elsewhere) {
             // The link replaces the whole plugin folder and leads to one that looks like the same
             // plugin, Presets included.
             ASSERT_TRUE(vorn::removeTree(target));
             ASSERT_EQ(::symlink(vorn::parentPath(elsewhere).c_str(), target.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir caseDir;
        Installer local{folderDrive(caseDir / "usbA"), caseDir.path()};
        ASSERT_TRUE(vorn::makeDirs(local.drive.mount));
        PluginRecipe recipe;
        recipe.userData = c.userData;
        EXPECT_INSTALLED(local.install(recipe));
        // Outside the drive: a plugin-like folder whose Presets hold someone's files.
        const std::string elsewhere = caseDir / "elsewhere/Presets";
        placeFolder(vorn::parentPath(elsewhere), recipe);
        ASSERT_TRUE(vorn::makeDirs(elsewhere + "/User"));
        // One file for each case: with Presets linked the path leads to User/secret, and with the
        // plugin folder linked it leads to secret itself.
        writeText(elsewhere + "/User/secret", "not the plugin's");
        writeText(elsewhere + "/secret", "not the plugin's");
        const std::string target = local.pluginPath("A - VST - X");
        c.place(target, elsewhere);
        const auto outside = snapshot(caseDir / "elsewhere");
        recipe.version = "1.1";
        EXPECT_INSTALLED(local.install(recipe));
        // The update must have put a real folder here. isDirectory would also be true for the old
        // link, so it would prove nothing.
        EXPECT_TRUE(vorn::isRealDirectory(target));
        // Exactly the package's files are expected, so neither secret was copied in.
        EXPECT_EQ(filesOf(target), recipe.tree());
        EXPECT_EQ(snapshot(caseDir / "elsewhere"), outside);
    }
}

// The own folder is spared only as an old copy under another name. A package that installs under
// that very folder name updates it like any other plugin, backup included.
TEST_F(Install, APackageNamedAsTheOwnFolderReplacesIt) {
    PluginRecipe own;
    own.manufacturer = "OLVOMPC";
    own.name = "Velmora";
    own.id = "olvo.velmora";
    own.uid = "0x4F4C564D";
    const std::string path = installer.pluginPath(own.folder());
    placeFolder(path, own);
    installer.selfFolder = path;
    own.version = "1.1";
    const InstallResult result = installer.install(own);
    EXPECT_INSTALLED(result);
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(result.previousVersion, "1.0");
    EXPECT_EQ(filesOf(path), own.tree());
    EXPECT_EQ(backupEntries(drive, own.folder()).size(), 1u);
}

// A broken manifest in the old folder does not stop an update. The version is simply not known: it
// is empty in the result and in the log, and "unknown" in the name of the backup.
TEST_F(Install, UnreadableManifestOfTheReplacedFolder) {
    PluginRecipe recipe;
    EXPECT_INSTALLED(installer.install(recipe));
    writeText(installer.pluginPath("A - VST - X") + "/plugin.json", "not json");
    recipe.version = "1.1";
    const InstallResult result = installer.install(recipe);
    EXPECT_INSTALLED(result);
    EXPECT_TRUE(result.replaced);
    EXPECT_EQ(result.previousVersion, "");
    const std::vector<std::string> entries = backupEntries(drive, "A - VST - X");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(std::regex_match(entries[0], std::regex("000001_" + kStamp + "_unknown"))) << entries[0];
    EXPECT_TRUE(logged("installed A - VST - X 1.1 on " + drive.mount + " (was )"));
}

// Each refusal leaves plugins, records and backups as they were, and no staging.
TEST_F(Install, RefusalsChangeNothing) {
    PluginRecipe recipe;
    recipe.userData = {"Presets"};
    EXPECT_INSTALLED(installer.install(recipe));
    writeText(installer.pluginPath("A - VST - X") + "/Presets/mine.fxp", "mine");
    recipe.version = "1.1";
    const std::uint64_t size = packagetest::unpackedSize(recipe.tree());
    // The room an install asks for is the unpacked size, a tenth more, and 16777216 bytes on top.
    // For 1000 bytes that is 1000 + 100 + 16777216 = 16778316.
    const std::uint64_t needed = size + size / 10 + 16777216;

    PluginRecipe notElf = recipe;
    // A package that unpacks without trouble but whose library is plain text, so it is refused
    // only when the unpacked folder is validated.
    notElf.files = {{"X.so", "not a library"}};
    std::atomic<bool> cancel{false};
    struct Case {
        const char* label;
        std::function<void(InstallRequest&)> tweak;
        std::string error;
        // Null means the plain recipe. Only the case about the broken library brings a package of
        // its own.
        const PluginRecipe* package = nullptr;
    };
    const std::vector<Case> cases = {
        {"read-only drive",
         [](InstallRequest& r) {
             // The zip path does not exist, yet the error expected is the drive's: the drive is
             // looked at before the package is opened.
             r.drive.mount = "/media/ro";
             r.drive.problem = "read-only";
             r.zipPath = "/nonexistent/never-read.zip";
         },
         "/media/ro cannot take plugins: read-only"},
        {"missing zip", [&](InstallRequest& r) { r.zipPath = dir / "missing.zip"; }, "cannot read the package"},
        {"not a zip",
         [&](InstallRequest& r) {
             writeText(dir / "short.zip", "PK");
             r.zipPath = dir / "short.zip";
         },
         "not a zip file (too small)"},
        {"wrong digest", [](InstallRequest& r) { r.expectedSha256 = std::string(64, '0'); },
         "checksum mismatch: the download is not the file the catalog lists"},
        {"other folder", [](InstallRequest& r) { r.expectedFolder = "B - VST - X"; },
         "the package installs \"A - VST - X\", the catalog expects \"B - VST - X\""},
        {"one byte too little", [&](InstallRequest&) { vorn::setInstallFreeBytesForTests(needed - 1); },
         "not enough space on usbA: needs " + vorn::formatSize(needed) + ", " + vorn::formatSize(needed - 1) +
             " free"},
        {"cancelled while unpacking",
         [&](InstallRequest& r) {
             // The flag is set from within the status call, so the cancel comes when the package
             // has been checked and unpacking is about to start.
             cancel = false;
             r.cancel = &cancel;
             r.status = [&](const std::string& text) {
                 if (text.starts_with("Unpacking ")) cancel = true;
             };
         },
         "cancelled"},
        {"not a library", {}, "X.so: not an ELF library", &notElf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken anew for each case and compared after it, so a refusal that changed a plugin, a
        // record or a backup is tied to its own case.
        const auto before = driveState();
        const InstallResult result = installer.install(c.package ? *c.package : recipe, c.tweak);
        // Takes back the free space that one of the cases pretends. Otherwise the cases after it
        // would fail for lack of room instead of for their own reason.
        vorn::setInstallFreeBytesForTests(-1);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(driveState(), before);
        EXPECT_EQ(stagingLeft(drive), std::vector<std::string>{});
    }
    // A drive that cannot take plugins is refused before the first step is reported, so the user
    // sees no "Checking the package".
    bool statusSeen = false;
    installer.install(recipe, [&](InstallRequest& r) {
        r.drive.problem = "read-only";
        r.status = [&](const std::string&) { statusSeen = true; };
    });
    EXPECT_FALSE(statusSeen);
}

// The room check counts the user's files that an update carries over, by
// the paths and the old copies that the copy takes: exactly the room goes
// on, one byte less is refused before anything is unpacked.
TEST_F(Install, TheRoomCheckCountsTheUsersFiles) {
    // 3145728 bytes, which with the extra tenth add 3460300 to the room needed. A check that
    // overlooked them would find plenty of room and not refuse.
    const std::string big(3 << 20, 'p');
    // Each tree has this file in Presets, so it counts among the user's bytes as soon as the old
    // copy names Presets, even though nobody added it.
    const std::string factory = PluginRecipe().tree().at("Presets/factory.fxp");
    // The target of the link in one of the cases. Its size would show in the sum if the count
    // followed links.
    writeText(dir / "outside.bin", big);
    const auto oldCopy = [&](const std::string& manufacturer, const std::vector<std::string>& userData,
                             const std::map<std::string, std::string>& files, const std::string& id = "olvo.x") {
        PluginRecipe old;
        old.manufacturer = manufacturer;
        old.id = id;
        // Another id gets another uid too, so that nothing ties this folder to the plugin being
        // installed.
        old.uid = id == "olvo.x" ? old.uid : "0x42424242";
        old.userData = userData;
        old.files = files;
        placeFolder(installer.pluginPath(old.folder()), old);
    };
    PluginRecipe plain;
    plain.version = "1.1";
    PluginRecipe withSamples = plain;
    withSamples.userData = {"Samples"};
    struct Case {
        const char* label;
        std::function<void()> prepare;
        // A reference to one of the recipes above, which therefore have to outlive the list of
        // cases.
        const PluginRecipe& next;
        // The bytes expected to be carried over, worked out by hand and not asked of the
        // installer.
        std::uint64_t userBytes;
    };
    const std::vector<Case> cases = {
        {"the old copy's own user paths", [&] { oldCopy("A", {"Presets"}, {{"Presets/bank.fxb", big}}); }, plain,
         factory.size() + big.size()},
        {"a path only the new version names", [&] { oldCopy("A", {}, {{"Samples/kit.wav", big}}); }, withSamples,
         big.size()},
        {"the same plugin under an older name", [&] { oldCopy("C", {"Presets"}, {{"Presets/bank.fxb", big}}); },
         plain, factory.size() + big.size()},
        {"paths and files never carried over",
         [&] {
             // Only Presets counts here. "Plugin Skins" is a reserved name, "missing" does not
             // exist, and the link added below is not followed, which leaves the factory preset
             // and the one byte of a.fxp.
             oldCopy("A", {"Plugin Skins", "Presets", "missing"},
                     {{"Plugin Skins/big.png", big}, {"Presets/a.fxp", "a"}});
             const std::string link = installer.pluginPath("A - VST - X") + "/Presets/l";
             ASSERT_EQ(::symlink((dir / "outside.bin").c_str(), link.c_str()), 0);
         },
         plain, factory.size() + 1},
        {"another plugin", [&] { oldCopy("B", {"Presets"}, {{"Presets/bank.fxb", big}}, "olvo.b"); }, plain, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Plugins, records and backups of the case before are removed, as they would count as old
        // copies and change the sum.
        ASSERT_TRUE(vorn::removeTree(drive.pluginFolder()));
        ASSERT_TRUE(vorn::removeTree(drive.stateFolder()));
        c.prepare();
        // The carried files go into the sum before the tenth is worked out, so the reserve grows
        // with them.
        const std::uint64_t total = packagetest::unpackedSize(c.next.tree()) + c.userBytes;
        const std::uint64_t needed = total + total / 10 + 16777216;
        const auto before = driveState();
        // One byte short first, then exactly enough. The two together fix the limit to the byte,
        // which one of them alone could not do.
        vorn::setInstallFreeBytesForTests(static_cast<std::int64_t>(needed - 1));
        const InstallResult refused = installer.install(c.next);
        EXPECT_EQ(refused.error, "not enough space on usbA: needs " + vorn::formatSize(needed) + ", " +
                                     vorn::formatSize(needed - 1) + " free");
        // The same drive is used for the attempt that succeeds, so the refused one must have left
        // the old copy as it was.
        EXPECT_EQ(driveState(), before);
        vorn::setInstallFreeBytesForTests(static_cast<std::int64_t>(needed));
        EXPECT_INSTALLED(installer.install(c.next));
        vorn::setInstallFreeBytesForTests(-1);
    }
}

// The user's files are checked with the rest: a kept file that breaks the
// folder rules stops the update before anything moves.
TEST_F(Install, KeptFilesThatBreakTheRules) {
    PluginRecipe recipe;
    // Names the library itself as user data, so the update carries the old library over the new
    // one.
    recipe.userData = {"X.so"};
    EXPECT_INSTALLED(installer.install(recipe));
    // The package passes its own check. The folder breaks the rules only after this file has been
    // copied in, so the check has to run a second time.
    writeText(installer.pluginPath("A - VST - X") + "/X.so", "broken");
    const auto before = driveState();
    recipe.version = "1.1";
    const InstallResult result = installer.install(recipe);
    EXPECT_EQ(result.error, "after keeping your files: X.so: not an ELF library");
    EXPECT_EQ(driveState(), before);
    EXPECT_EQ(stagingLeft(drive), std::vector<std::string>{});
}

// The edges of the refusals, on the side that still installs.
TEST_F(Install, EdgesThatStillInstall) {
    PluginRecipe recipe;
    std::atomic<bool> cancel{false};
    struct Case {
        const char* label;
        std::function<void(InstallRequest&)> tweak;
    };
    const std::vector<Case> cases = {
        {"upper-case digest",
         [](InstallRequest& r) {
             // Digests are compared without regard to case, so the same digest in capitals must be
             // accepted.
             std::string upper = vorn::sha256Hex(readText(r.zipPath));
             // toupper is undefined for negative values other than EOF, and char may be signed,
             // hence the cast to unsigned char.
             for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             r.expectedSha256 = upper;
         }},
        {"the expected folder", [](InstallRequest& r) { r.expectedFolder = "A - VST - X"; }},
        {"exactly the room",
         [&](InstallRequest&) {
             // Exactly the amount asked for has to be enough. The recipe names no user data, so
             // the package's own size is the whole sum.
             const std::uint64_t size = packagetest::unpackedSize(recipe.tree());
             vorn::setInstallFreeBytesForTests(size + size / 10 + 16777216);
         }},
        {"cancel once validating",
         [&](InstallRequest& r) {
             // Setting the flag at the "Validating" step is too late to stop the install. The same
             // flag set at "Unpacking" does stop it.
             cancel = false;
             r.cancel = &cancel;
             r.status = [&](const std::string& text) {
                 if (text.starts_with("Validating ")) cancel = true;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        recipe.version += ".1";
        const InstallResult result = installer.install(recipe, c.tweak);
        vorn::setInstallFreeBytesForTests(-1);
        EXPECT_INSTALLED(result);
        EXPECT_EQ(filesOf(installer.pluginPath("A - VST - X")), recipe.tree());
    }
}

TEST_F(Install, PackageLayouts) {
    // plugin.json at the top: the folder comes from its names.
    PluginRecipe top;
    top.manufacturer = "Top";
    const std::string topZip = dir / "top.zip";
    // The empty prefix puts the files at the top of the zip without a folder, so "Top - VST - X"
    // can only have been made from the manifest.
    packagetest::writeZip(topZip, packagetest::zipItems(top.tree(), ""));
    InstallResult result = vorn::installPackage(installer.requestFor(topZip));
    EXPECT_INSTALLED(result);
    EXPECT_EQ(result.folder, "Top - VST - X");
    EXPECT_EQ(filesOf(installer.pluginPath("Top - VST - X")), top.tree());

    // An older package with plugin-meta.xml: plugin.json is made from it,
    // with the request's version, else mpc-plugin.json's.
    const std::string meta =
        "<PLUGIN name=\"X\" manufacturer=\"Old\" uid=\"4F4C4431\" file=\"%payload-path%/Old - VST - X/X.so\"/>";
    const std::map<std::string, std::string> files = {{"plugin-meta.xml", meta},
                                                      {"mpc-plugin.json", R"({"version": "2.0"})"},
                                                      {"X.so", packagetest::arm64LibraryHeader()}};
    const std::string oldZip = dir / "old.zip";
    packagetest::writeZip(oldZip, packagetest::zipItems(files, "Old - VST - X/"));
    // The second round installs over the first. That is why the log line expected with 3.0 ends in
    // "(was 2.0)" and the first has no such ending.
    for (const char* requested : {"", "3.0"}) {
        SCOPED_TRACE(requested);
        InstallRequest request = installer.requestFor(oldZip);
        request.version = requested;
        result = vorn::installPackage(request);
        EXPECT_INSTALLED(result);
        // A version in the request wins. Without one, the 2.0 from mpc-plugin.json is used.
        const std::string version = *requested ? requested : "2.0";
        // Searches the warnings rather than comparing the whole list, so other warnings for such a
        // package do not fail the test.
        EXPECT_NE(std::find(result.warnings.begin(), result.warnings.end(),
                            "older package: plugin.json was generated from plugin-meta.xml"),
                  result.warnings.end());
        vorn::PluginManifest manifest;
        std::string error;
        ASSERT_TRUE(vorn::findPluginJson(installer.pluginPath("Old - VST - X"), manifest, error)) << error;
        EXPECT_EQ(manifest.version, version);
        // The payload prefix and the folder name are taken off the path in the old file, and the
        // library counts as the arm64 build.
        EXPECT_EQ(manifest.file64, "X.so");
        EXPECT_TRUE(logged("installed Old - VST - X " + version + " on " + drive.mount + (*requested ? " (was 2.0)" : "")));
        EXPECT_EQ(recordsOf(drive).get("Old - VST - X").getString("version", ""), version);
    }
}

// The new folder cannot take the old one's place: the last rename fails as a
// rename across devices would, after the old copy was moved aside, and the
// roll-back's renames go through.
// The swap is recorded before the last rename, so a rename with the record in
// place and the target gone is that one.
std::string movedTarget;
// The fault hook is given nothing but the name of an operation, so the target, the staging folder
// and the once-only flag reach it through variables at this level.
std::string stagingFolder;
bool refusedOnce = false;
// Each install has a folder of its own in staging, and the record of its swap lies in there. One
// such record is enough.
bool swapRecorded() {
    for (const std::string& install : vorn::listDir(stagingFolder, false)) {
        if (vorn::pathExists(stagingFolder + "/" + install + "/swap.json")) return true;
    }
    return false;
}
// Returns the errno the operation is to fail with, or 0 to let it go ahead. All four conditions
// must hold: it is a rename, the target is gone, none was refused yet, and the swap is recorded.
int refuseTheRenameOnceTargetIsGone(const char* operation) {
    if (std::string(operation) != "rename" || vorn::pathExists(movedTarget) || refusedOnce || !swapRecorded()) {
        return 0;
    }
    // Set before the refusal, so the renames of the roll-back, which also run while the target is
    // gone, are let through.
    refusedOnce = true;
    return EXDEV;
}

// The variables are set before the hook goes in, and the hook is taken out right after the
// install, so the file work of the checks that follow is not disturbed.
InstallResult installRefusingTheLastRename(Installer& installer, const PluginRecipe& recipe) {
    movedTarget = installer.pluginPath(recipe.folder());
    stagingFolder = vorn::joinPath(installer.drive.stateFolder(), "staging");
    refusedOnce = false;
    vorn::setFaultHook(refuseTheRenameOnceTargetIsGone);
    InstallResult result = installer.install(recipe);
    vorn::setFaultHook(nullptr);
    return result;
}

TEST_F(Install, FailedFinalRenamePutsTheOldVersionBack) {
    PluginRecipe recipe;
    EXPECT_INSTALLED(installer.install(recipe));
    // Staging and backup are left out, because the failed update may leave empty folders there.
    // Their entries are checked separately below.
    const auto before = snapshot(drive.mount, {".velmora/staging", ".velmora/backup"});
    recipe.version = "1.1";
    const InstallResult result = installRefusingTheLastRename(installer, recipe);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.starts_with("could not put the new version in place: rename ")) << result.error;
    EXPECT_TRUE(result.error.ends_with(" (the old version was put back)")) << result.error;
    EXPECT_EQ(snapshot(drive.mount, {".velmora/staging", ".velmora/backup"}), before);  // record too
    // Putting the old version back moves its folder out of the backups again, so no entry may
    // remain.
    EXPECT_EQ(backupEntries(drive, "A - VST - X"), std::vector<std::string>{});
    EXPECT_EQ(stagingLeft(drive), std::vector<std::string>{});

    // A first install that fails so has nothing to put back.
    recipe.manufacturer = "B";
    // Another id and uid keep the plugin installed above from being taken for an old copy, which
    // would be moved and then put back.
    recipe.id = "olvo.b";
    recipe.uid = "0x42424242";
    const InstallResult fresh = installRefusingTheLastRename(installer, recipe);
    EXPECT_FALSE(fresh.ok);
    EXPECT_TRUE(fresh.error.starts_with("could not put the new version in place: rename ")) << fresh.error;
    // Nothing was moved aside, so the error must not end with the remark about the old version.
    EXPECT_FALSE(fresh.error.ends_with(")")) << fresh.error;
}

// Both the last rename and the roll-back are refused: the old copy stays,
// whole, in its backup entry, and the error does not claim it was put back.
std::string refusedTarget;
// Unlike the hook above this one has no once-only flag. Moving the old copy aside works because
// the target still exists then. After that each rename fails, the one that would put it back
// included.
int refuseRenamesOnceTargetIsGone(const char* operation) {
    return std::string(operation) == "rename" && !vorn::pathExists(refusedTarget) ? EIO : 0;
}

TEST_F(Install, FailedRollBackIsNotCalledPutBack) {
    PluginRecipe recipe;
    EXPECT_INSTALLED(installer.install(recipe));
    const std::string target = installer.pluginPath("A - VST - X");
    // Kept for comparison with the backup entry, which is the only place the old version is left
    // in after this failure.
    const auto old = snapshot(target);
    recipe.version = "1.1";
    refusedTarget = target;
    vorn::setFaultHook(refuseRenamesOnceTargetIsGone);
    const InstallResult result = installer.install(recipe);
    vorn::setFaultHook(nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.error.starts_with("could not put the new version in place: rename ")) << result.error;
    // The text ends with the rename's own error. A remark about putting the old version back would
    // follow it and make this check fail.
    EXPECT_TRUE(result.error.ends_with(": Input/output error")) << result.error;
    const std::vector<std::string> entries = backupEntries(drive, "A - VST - X");
    ASSERT_EQ(entries.size(), 1u);
    const std::string entry = vorn::backupFolderOf(drive, "A - VST - X") + "/" + entries[0];
    EXPECT_EQ(snapshot(entry), old);
    // The log names the entry's full path, so the old version can still be moved back by hand.
    EXPECT_TRUE(logged("ROLLBACK FAILED for A - VST - X: rename " + entry + " -> " + target +
                       ": Input/output error (backup kept at " + entry + ")"));
    // The record still tells of 1.0: the new version's record must not be written for an install
    // that failed.
    EXPECT_EQ(recordsOf(drive).get("A - VST - X").getString("version", ""), "1.0");
    EXPECT_EQ(stagingLeft(drive), std::vector<std::string>{});
}

// An older name and the same name at once: both go to the backups, and the
// version replaced is the same-named folder's.
TEST_F(Install, OlderNameAndSameNameTogether) {
    PluginRecipe recipe;
    EXPECT_INSTALLED(installer.install(recipe));
    PluginRecipe older;
    older.manufacturer = "C";
    older.version = "0.8";
    // Placed only after the first install, which would otherwise have moved it to the backups
    // already.
    placeFolder(installer.pluginPath("C - VST - X"), older);
    recipe.version = "1.1";
    const InstallResult result = installer.install(recipe);
    EXPECT_INSTALLED(result);
    EXPECT_EQ(result.replacedFolders, std::vector<std::string>{"C - VST - X"});
    // 1.0 comes from the folder with the same name. The 0.8 of the older name must not take its
    // place, although that folder is moved too.
    EXPECT_EQ(result.previousVersion, "1.0");
    EXPECT_EQ(backupEntries(drive, "C - VST - X").size(), 1u);
    EXPECT_EQ(backupEntries(drive, "A - VST - X").size(), 1u);
    EXPECT_FALSE(vorn::pathExists(installer.pluginPath("C - VST - X")));
    EXPECT_TRUE(logged("installed A - VST - X 1.1 on " + drive.mount + " (was 1.0)"));
}

// ---- backup entries

class Backups : public Install {
protected:
    std::string backupDir() const { return vorn::backupFolderOf(drive, "A - VST - X"); }

    // Makes a folder with a single file whose content tells one backup from another. EXPECT is
    // used because ASSERT cannot stand in a function that returns a value.
    std::string makeOldFolder(const std::string& content) {
        const std::string path = installer.pluginPath("A - VST - X");
        EXPECT_TRUE(vorn::makeDirs(path));
        writeText(path + "/file", content);
        return path;
    }
};

TEST_F(Backups, NumberingAndNames) {
    EXPECT_EQ(backupDir(), drive.mount + "/.velmora/backup/A - VST - X");
    struct Case {
        std::vector<std::string> existing;  // folders, or files with a trailing "!"
        std::string version;
        std::string expected;  // the new entry's pattern
    };
    // The next number is the highest one plus 1 and not a count: with 1 and 7 there, 8 follows.
    // Versions lose blanks, slashes and plus signs, are cut at 32 characters, and become "unknown"
    // if nothing is left.
    const std::vector<Case> cases = {
        {{}, "1.0", "000001_" + kStamp + "_1\\.0"},
        {{"000001_20240101-000000_1.0", "000007_20240305-140102_1.2.0"}, "1.3", "000008_" + kStamp + "_1\\.3"},
        // names that are no entries, and a file with an entry's name, do not count
        {{"12345_a_b", "abcdef_a_b", "0000099", "000050_file!", "000002"}, "v2", "000001_" + kStamp + "_v2"},
        {{"000003_x"}, "1.0 beta/../+x", "000004_" + kStamp + "_1\\.0beta\\.\\.x"},
        {{}, "", "000001_" + kStamp + "_unknown"},
        {{}, " /+ ", "000001_" + kStamp + "_unknown"},
        {{}, std::string(40, 'v'), "000001_" + kStamp + "_v{32}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Removes the entries of the case before, since their numbers would count in this one.
        vorn::removeTree(drive.stateFolder());
        for (const std::string& name : c.existing) {
            // The mark at the end only tells this loop to make a file instead of a folder, and it
            // is cut off the name.
            if (name.ends_with("!")) {
                ASSERT_TRUE(vorn::makeDirs(backupDir()));
                writeText(backupDir() + "/" + name.substr(0, name.size() - 1), "");
            } else {
                ASSERT_TRUE(vorn::makeDirs(backupDir() + "/" + name));
            }
        }
        const std::string path = makeOldFolder(c.version);
        std::string backupPath;
        std::string error;
        ASSERT_TRUE(vorn::backupPluginFolder(drive, "A - VST - X", path, c.version, backupPath, error)) << error;
        EXPECT_TRUE(std::regex_match(backupPath, std::regex(".*/A - VST - X/" + c.expected))) << backupPath;
        // The folder is moved, not copied: the old path must be free for the new version.
        EXPECT_FALSE(vorn::pathExists(path));
        EXPECT_EQ(readText(backupPath + "/file"), c.version);
    }
}

TEST_F(Backups, TheTimeStampIsNow) {
    const std::string path = makeOldFolder("x");
    std::string backupPath;
    std::string error;
    // One time is taken before the backup and one after it. The stamp must lie between them, both
    // ends included, as the three may fall in the same second.
    const std::string before = vorn::isoTime(vorn::unixMillis());
    ASSERT_TRUE(vorn::backupPluginFolder(drive, "A - VST - X", path, "1", backupPath, error)) << error;
    const std::string after = vorn::isoTime(vorn::unixMillis());
    // Brings an ISO time into the form of an entry's stamp by taking out the separators:
    // "2024-03-05T14:01:02Z" becomes "20240305-140102". Both forms have a fixed width, so
    // comparing text compares times.
    const auto stampOf = [](const std::string& iso) {
        return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) + iso.substr(14, 2) +
               iso.substr(17, 2);
    };
    // Skips the six digits and the underscore, then takes 15 characters: 8 for the date, the dash
    // and 6 for the time.
    const std::string stamp = vorn::baseName(backupPath).substr(7, 15);
    EXPECT_GE(stamp, stampOf(before));
    EXPECT_LE(stamp, stampOf(after));
}

TEST_F(Backups, Refusals) {
    const std::string path = makeOldFolder("x");
    // The highest number that six digits can hold. A next one would need seven, which breaks both
    // the form of the names and their order, so the backup is refused.
    ASSERT_TRUE(vorn::makeDirs(backupDir() + "/999999_20240101-000000_9"));
    std::string backupPath;
    std::string error;
    EXPECT_FALSE(vorn::backupPluginFolder(drive, "A - VST - X", path, "1", backupPath, error));
    EXPECT_EQ(error, "too many backups of A - VST - X");
    // The refusal comes before the move, so the plugin is still in its place.
    EXPECT_EQ(readText(path + "/file"), "x");

    // The state folder is a file: the backup folder cannot be made.
    Drive blocked = folderDrive(dir / "blocked");
    ASSERT_TRUE(vorn::makeDirs(blocked.mount));
    writeText(blocked.stateFolder(), "");
    EXPECT_FALSE(vorn::backupPluginFolder(blocked, "A - VST - X", path, "1", backupPath, error));
    EXPECT_EQ(error, "cannot create " + vorn::backupFolderOf(blocked, "A - VST - X"));

    // A failed move still names the entry it was meant for.
    backupPath.clear();
    EXPECT_FALSE(vorn::backupPluginFolder(drive, "B - VST - X", dir / "missing", "1", backupPath, error));
    EXPECT_TRUE(std::regex_match(backupPath, std::regex(".*/B - VST - X/000001_" + kStamp + "_1"))) << backupPath;
    // The error names both paths, and the second is the same entry that was handed back through
    // backupPath.
    EXPECT_TRUE(error.starts_with("rename " + dir / "missing" + " -> " + backupPath + ": ")) << error;
}

TEST_F(Backups, PruningKeepsTheHighestNumbers) {
    // The numbers alone decide, so 000010 is newer than 000002. "000011_2024_4" has a short stamp
    // and is still an entry that counts.
    const std::vector<std::string> entries = {"000001_20240101-000000_1", "000002_20240101-000000_2",
                                              "000010_20240101-000000_3", "000011_2024_4", "000012_20240101-000000_5"};
    // The inner folder keeps the entries from being empty, so pruning has to remove whole trees.
    for (const std::string& entry : entries) ASSERT_TRUE(vorn::makeDirs(backupDir() + "/" + entry + "/inner"));
    ASSERT_TRUE(vorn::makeDirs(backupDir() + "/notes"));  // no entry: neither counted nor removed
    vorn::pruneBackups(drive, "A - VST - X", 3);
    EXPECT_EQ(vorn::listDir(backupDir(), false),
              (std::vector<std::string>{"000010_20240101-000000_3", "000011_2024_4", "000012_20240101-000000_5", "notes"}));
    EXPECT_TRUE(logged("pruned backup A - VST - X/000001_20240101-000000_1"));
    EXPECT_TRUE(logged("pruned backup A - VST - X/000002_20240101-000000_2"));
    // Keeping 0 removes the remaining entries, but the folder has to stay because of "notes".
    vorn::pruneBackups(drive, "A - VST - X", 0);
    EXPECT_EQ(vorn::listDir(backupDir(), false), std::vector<std::string>{"notes"});
    // With "notes" gone, pruning the last entry leaves the backup folder empty, and then it is
    // removed as well.
    ASSERT_TRUE(vorn::removeTree(backupDir() + "/notes"));
    ASSERT_TRUE(vorn::makeDirs(backupDir() + "/000001_20240101-000000_1"));
    vorn::pruneBackups(drive, "A - VST - X", 0);
    EXPECT_FALSE(vorn::pathExists(backupDir()));
    vorn::pruneBackups(drive, "Never - VST - Backed", 3);  // nothing there: nothing made
    EXPECT_FALSE(vorn::pathExists(vorn::backupFolderOf(drive, "Never - VST - Backed")));
}

// Fails each removal of a file with an I/O error and lets other operations through.
int refuseUnlinks(const char* operation) { return std::string(operation) == "unlink" ? EIO : 0; }

TEST_F(Backups, AnEntryThatCannotBeRemovedIsNotLoggedAsPruned) {
    for (const char* entry : {"000001_20240101-000000_1", "000002_20240101-000000_2"}) {
        ASSERT_TRUE(vorn::makeDirs(backupDir() + "/" + entry));
        // The entry needs a file in it, as an empty folder would be removed without an unlink and
        // the hook would have no effect.
        writeText(backupDir() + "/" + entry + "/file", "x");
    }
    vorn::setFaultHook(refuseUnlinks);
    vorn::pruneBackups(drive, "A - VST - X", 1);
    vorn::setFaultHook(nullptr);
    EXPECT_FALSE(logged("pruned backup A - VST - X/000001_20240101-000000_1"));
    EXPECT_TRUE(vorn::pathExists(backupDir() + "/000001_20240101-000000_1/file"));
    // The same call without the hook succeeds, so the failed attempt left an entry that can still
    // be pruned later.
    vorn::pruneBackups(drive, "A - VST - X", 1);
    EXPECT_TRUE(logged("pruned backup A - VST - X/000001_20240101-000000_1"));
    EXPECT_FALSE(vorn::pathExists(backupDir() + "/000001_20240101-000000_1"));
}

TEST_F(Backups, RollBackGoesOnPastAFailure) {
    // Three moved folders, of which the middle one has no backup. The roll-back must report that
    // one and still bring back the other two.
    std::vector<vorn::ReplacedFolder> copies(3);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        copies[i].name = "F" + std::to_string(i);
        copies[i].path = dir / ("plugin" + std::to_string(i));
        copies[i].backupPath = dir / ("backup" + std::to_string(i));
        if (i != 1) {
            ASSERT_TRUE(vorn::makeDirs(copies[i].backupPath));
        }
    }
    vorn::rollBack(copies, 3);
    EXPECT_TRUE(vorn::isDirectory(copies[0].path));
    EXPECT_FALSE(vorn::pathExists(copies[1].path));
    EXPECT_TRUE(vorn::isDirectory(copies[2].path));
    EXPECT_TRUE(loggedLike("ROLLBACK FAILED for F1: rename .*backup1 -> .*plugin1: No such file or directory "
                           "\\(backup kept at .*backup1\\)"));
    // Only the first `count` go back.
    ASSERT_TRUE(vorn::renamePath(copies[0].path, copies[0].backupPath));
    ASSERT_TRUE(vorn::renamePath(copies[2].path, copies[2].backupPath));
    // Only copies[0] may be put back. An install that fails partway needs this limit, as the
    // folders after the count were not moved.
    vorn::rollBack(copies, 1);
    EXPECT_TRUE(vorn::isDirectory(copies[0].path));
    EXPECT_TRUE(vorn::isDirectory(copies[2].backupPath));
}

// ---- real drives in a private mount namespace

class RealDriveInstall : public packagestest::LoopDrives {
protected:
    // Gives back a copy, because the pointer leads into a list that ends with this function. A
    // mount that was not found gives an empty drive, which the caller's check of the mount
    // reveals.
    static Drive scanned(const std::string& mount) {
        const std::vector<Drive> drives = vorn::scanDrives();
        const Drive* drive = vorn::findDrive(drives, mount);
        return drive ? *drive : Drive();
    }

    // Holds the packages outside the mounted image, so they take no room on the drive under test.
    TempDir work_;

    // A shorter run than installAndUpdate, without files whose names differ only by case, so it
    // also suits file systems that do not tell such names apart.
    void installUpdateAndRestoreByHand(const std::string& mount) {
        Installer installer{scanned(mount), work_.path()};
        ASSERT_EQ(installer.drive.problem, "");
        PluginRecipe recipe;
        recipe.userData = {"Presets"};
        EXPECT_INSTALLED(installer.install(recipe));
        const std::string target = installer.pluginPath(recipe.folder());
        writeText(target + "/Presets/mine.fxp", "mine");
        // Taken after the user's file was written, so the restored folder has to hold that file
        // too.
        std::map<std::string, std::string> old = filesOf(target);
        recipe.version = "1.1";
        const InstallResult update = installer.install(recipe);
        EXPECT_INSTALLED(update);
        EXPECT_EQ(filesOf(target).at("Presets/mine.fxp"), "mine");

        // Restored by hand: the entry goes back in place of the new version.
        const std::vector<std::string> entries = backupEntries(installer.drive, recipe.folder());
        ASSERT_EQ(entries.size(), 1u);
        // The new version must go first, as a folder cannot be renamed onto one that is not empty.
        ASSERT_TRUE(vorn::removeTree(target));
        ASSERT_TRUE(vorn::renamePath(vorn::backupFolderOf(installer.drive, recipe.folder()) + "/" + entries[0], target));
        EXPECT_EQ(filesOf(target), old);
    }
};

TEST_F(RealDriveInstall, Ext4ImageAtMediaUsbA) {
    // Comes before the mounts: they belong in the private mount namespace that the program starts
    // itself again in.
    IN_LOOP_NAMESPACE(INSTALL_TESTS_EMULATOR, INSTALL_TESTS_PROGRAM);
    MOUNT_LOOP_IMAGE("usbA", 64);
    // A second image mounted read-only, so the "read-only" problem comes from a real mount and a
    // real scan instead of being set by hand.
    MOUNT_LOOP_IMAGE("ro", 64, "ext4", "ro");
    Installer installer{scanned("/media/usbA"), work_.path()};
    ASSERT_EQ(installer.drive.mount, "/media/usbA");
    ASSERT_EQ(installer.drive.problem, "");
    installAndUpdate(installer);

    Installer readOnly{scanned("/media/ro"), work_.path()};
    ASSERT_EQ(readOnly.drive.problem, "read-only");
    // The missing package does not matter, since the drive is refused before the file is opened.
    const InstallResult refused =
        readOnly.install(PluginRecipe(), [](InstallRequest& r) { r.zipPath = "/nonexistent.zip"; });
    EXPECT_EQ(refused.error, "/media/ro cannot take plugins: read-only");
}

TEST_F(RealDriveInstall, VfatStickInstallUpdateAndRestoreByHand) {
    IN_LOOP_NAMESPACE(INSTALL_TESTS_EMULATOR, INSTALL_TESTS_PROGRAM);
    // Each line of /proc/filesystems ends with a tab and the name. Searching with the tab and the
    // line end finds this exact name and not one that merely contains it.
    if (readText("/proc/filesystems").find("\tvfat\n") == std::string::npos) {
        SKIP_INSIDE("this kernel has no vfat file system");
    }
    if (!coretest::haveCommand("mkfs.vfat")) SKIP_INSIDE("mkfs.vfat (dosfstools) is not installed");
    MOUNT_LOOP_IMAGE("stick", 64, "vfat");
    installUpdateAndRestoreByHand("/media/stick");
}

// exFAT as the MPC's cards carry it, through its FUSE driver where this
// machine's kernel has none.
TEST_F(RealDriveInstall, ExfatStickInstallUpdateAndRestoreByHand) {
    REQUIRE_FUSE();
    IN_LOOP_NAMESPACE(INSTALL_TESTS_EMULATOR, INSTALL_TESTS_PROGRAM);
    MOUNT_LOOP_IMAGE("stick", 64, "exfat");
    // The same steps as on the vfat stick, so both file systems have to pass the same update and
    // the same restore by rename.
    installUpdateAndRestoreByHand("/media/stick");
}

}  // namespace
