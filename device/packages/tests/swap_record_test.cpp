// The swap record that an install keeps while it moves old copies aside, and
// its completion at start-up: old copies go back while the new folder is
// still in staging, installed.json follows the folder left in place, and a
// record that points anywhere but the drive's own plugin and backup folders
// moves nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/install_records.h"
#include "device/packages/swap_record.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;

// A drive in a temporary folder with an install cut off mid-swap: the new
// folder still in staging, A's old copy moved to its backup entry, C's
// (the same plugin under another name) not yet.
class SwapRecords : public ::testing::Test {
protected:
    void SetUp() override {
        drive.name = "usbA";
        drive.mount = dir / "usbA";
        plugins = drive.pluginFolder();
        root = drive.stateFolder() + "/staging/0123456789ab";
        relative.target = "VST2 Plugins/A - VST - X";
        relative.newFolder = ".velmora/staging/0123456789ab/A - VST - X";
        relative.copies = {{"VST2 Plugins/A - VST - X", ".velmora/backup/A - VST - X/000003_20240101-000000_1.0"},
                           {"VST2 Plugins/C - VST - X", ".velmora/backup/C - VST - X/000001_20240101-000000_0.9"}};
        record = resolved(relative);
        makeFolder(record.newFolder, "new");
        makeFolder(record.copies[0].backupPath, "old A");
        makeFolder(record.copies[1].path, "old C");
    }

    // The record's paths on the drive as it is mounted now.
    vorn::SwapRecord resolved(const vorn::SwapRecord& r) const {
        const std::string mount = drive.mount + "/";
        vorn::SwapRecord out{mount + r.target, mount + r.newFolder, {}};
        for (const vorn::SwapRecord::Copy& copy : r.copies) {
            out.copies.push_back({mount + copy.path, mount + copy.backupPath});
        }
        return out;
    }

    // A record file with exactly these path texts, as a drive prepared
    // anywhere may hold.
    void writeRaw(const vorn::SwapRecord& r) const {
        vorn::Json json;
        json.set("target", r.target);
        json.set("newFolder", r.newFolder);
        vorn::Json copies(vorn::Json::Kind::Array);
        for (const vorn::SwapRecord::Copy& copy : r.copies) {
            vorn::Json item;
            item.set("path", copy.path);
            item.set("backupPath", copy.backupPath);
            copies.push(std::move(item));
        }
        json.set("copies", std::move(copies));
        writeText(root + "/swap.json", json.dump(true));
    }

    static void makeFolder(const std::string& path, const std::string& content) {
        ASSERT_TRUE(vorn::makeDirs(path));
        writeText(path + "/plugin.json", content);
    }

    std::string contentAt(const std::string& path) const { return readText(path + "/plugin.json"); }

    TempDir dir;
    vorn::Drive drive;
    std::string plugins;
    std::string root;
    vorn::SwapRecord relative;  // as the file names them, from the mount down
    vorn::SwapRecord record;    // the same on the drive
};

vorn::Json recordOf(const std::string& version) {
    vorn::Json r(vorn::Json::Kind::Object);
    r.set("id", "olvo.x");
    r.set("version", version);
    return r;
}

// The record with installed.json on either side: A's new record, A's and
// C's old ones.
class SwapRecordsWithRecords : public SwapRecords {
protected:
    void SetUp() override {
        SwapRecords::SetUp();
        record.hasRecords = true;
        record.record = recordOf("1.1");
        record.oldRecords = {{"A - VST - X", recordOf("1.0")}, {"C - VST - X", recordOf("0.9")}};
    }

    // installed.json with these members in this order.
    void writeRecords(const std::vector<vorn::RecordChange>& members) const {
        ASSERT_TRUE(vorn::makeDirs(drive.stateFolder()));
        writeText(vorn::installRecordsPath(drive), textOf(members));
    }

    std::string records() const { return readText(vorn::installRecordsPath(drive)); }

    static std::string textOf(const std::vector<vorn::RecordChange>& members) {
        vorn::Json json(vorn::Json::Kind::Object);
        for (const vorn::RecordChange& m : members) json.set(m.folder, *m.record);
        return json.dump(true);
    }

    // The new folder in A's place, C moved aside too: the swap done, its record not written.
    void finishTheSwap() const {
        ASSERT_TRUE(vorn::makeDirs(vorn::parentPath(record.copies[1].backupPath)));
        ASSERT_TRUE(vorn::renamePath(record.copies[1].path, record.copies[1].backupPath));
        ASSERT_TRUE(vorn::renamePath(record.newFolder, record.target));
    }
};

TEST_F(SwapRecordsWithRecords, TheRecordCarriesInstalledJsonBothWays) {
    record.oldRecords[1].record.reset();
    ASSERT_TRUE(vorn::writeSwapRecord(root, record));
    vorn::Json json;
    ASSERT_TRUE(vorn::Json::parse(readText(root + "/swap.json"), json));
    EXPECT_EQ(json.get("record").dump(false), recordOf("1.1").dump(false));
    EXPECT_EQ(json.get("oldRecords").dump(false), "{\"A - VST - X\":" + recordOf("1.0").dump(false) +
                                                       ",\"C - VST - X\":null}");
    // What an older install wrote still reads.
    EXPECT_EQ(json.getString("target", ""), relative.target);
    EXPECT_EQ(json.get("copies").items().size(), 2u);
}

// installed.json after the start, for each place of the new folder and
// each state of the file.
TEST_F(SwapRecordsWithRecords, InstalledJsonFollowsTheFolderLeftInPlace) {
    const vorn::RecordChange other{"Z - VST - Z", recordOf("7")};
    const vorn::RecordChange oldA{"A - VST - X", recordOf("1.0")}, oldC{"C - VST - X", recordOf("0.9")};
    const vorn::RecordChange newA{"A - VST - X", recordOf("1.1")};
    struct Case {
        const char* label;
        bool newInPlace;
        bool withRecords;  // false: a record of an older install
        std::vector<vorn::RecordChange> before, after;
    };
    const std::vector<Case> cases = {
        {"in place, file not yet written", true, true, {oldA, other, oldC}, {other, newA}},
        {"in place, file written", true, true, {other, newA}, {other, newA}},
        {"in staging, file not yet written", false, true, {oldA, other, oldC}, {oldA, other, oldC}},
        // Cut off while an update was being undone: A keeps its place.
        {"in staging, file written", false, true, {newA, other}, {oldA, other, oldC}},
        {"in place, older record", true, false, {oldA, other, oldC}, {oldA, other, oldC}},
        {"in staging, older record", false, false, {other, newA}, {other, newA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(vorn::removeTree(drive.mount));
        SetUp();
        record.hasRecords = c.withRecords;
        if (c.newInPlace) finishTheSwap();
        ASSERT_TRUE(vorn::writeSwapRecord(root, record));
        writeRecords(c.before);
        EXPECT_TRUE(vorn::finishInterruptedSwaps(drive));
        EXPECT_EQ(records(), textOf(c.after));
        EXPECT_EQ(contentAt(plugins + "/A - VST - X"), c.newInPlace ? "new" : "old A");
        // The finished swap's record is gone: a start cut off while removing
        // the staging folder cannot take it up again.
        EXPECT_FALSE(vorn::pathExists(root + "/swap.json"));
    }
}

// installed.json that cannot be written: the start keeps the record, and
// the staging folder with it, for the next one.
TEST_F(SwapRecordsWithRecords, AnUnwritableInstalledJsonKeepsTheRecord) {
    finishTheSwap();
    ASSERT_TRUE(vorn::writeSwapRecord(root, record));
    ASSERT_TRUE(vorn::makeDirs(vorn::installRecordsPath(drive) + "/in-the-way"));
    EXPECT_FALSE(vorn::finishInterruptedSwaps(drive));
    drive.cleanDownloads();
    EXPECT_TRUE(vorn::isRegularFile(root + "/swap.json"));
    ASSERT_TRUE(vorn::removeTree(vorn::installRecordsPath(drive)));
    drive.cleanDownloads();
    EXPECT_FALSE(vorn::pathExists(drive.stateFolder() + "/staging"));
    vorn::Json json;
    ASSERT_TRUE(vorn::Json::parse(records(), json));
    EXPECT_EQ(json.dump(false), "{\"A - VST - X\":" + recordOf("1.1").dump(false) + "}");
}

// Records that name anything but the swap's own folders move nothing and
// write nothing.
TEST_F(SwapRecordsWithRecords, SpoiledRecordsChangeNothing) {
    struct Case {
        const char* label;
        std::function<void(vorn::Json&)> spoil;
    };
    const std::vector<Case> cases = {
        {"record not an object", [](vorn::Json& j) { j.set("record", "1.1"); }},
        {"old records not an object", [](vorn::Json& j) { j.set("oldRecords", vorn::Json(vorn::Json::Kind::Array)); }},
        {"old record of another folder",
         [](vorn::Json& j) { j.find("oldRecords")->set("Z - VST - Z", recordOf("7")); }},
        {"old record of a path", [](vorn::Json& j) { j.find("oldRecords")->set("../installed.json", vorn::Json()); }},
    };
    writeRecords({{"A - VST - X", recordOf("1.0")}});
    const std::string before = records();
    for (const Case& c : cases) {
        ASSERT_TRUE(vorn::writeSwapRecord(root, record));
        vorn::Json json;
        ASSERT_TRUE(vorn::Json::parse(readText(root + "/swap.json"), json));
        c.spoil(json);
        writeText(root + "/swap.json", json.dump(true));
        vorn::finishInterruptedSwaps(drive);
        EXPECT_EQ(records(), before) << c.label;
        EXPECT_FALSE(vorn::pathExists(plugins + "/A - VST - X")) << c.label;
        EXPECT_EQ(contentAt(record.copies[0].backupPath), "old A") << c.label;
    }
}

TEST_F(SwapRecords, TheRecordIsJsonInTheStagingRoot) {
    ASSERT_TRUE(vorn::writeSwapRecord(root, record));
    vorn::Json json;
    ASSERT_TRUE(vorn::Json::parse(readText(root + "/swap.json"), json));
    // Named from the mount down, so that the drive may come back elsewhere.
    EXPECT_EQ(json.getString("target", ""), relative.target);
    EXPECT_EQ(json.getString("newFolder", ""), relative.newFolder);
    ASSERT_EQ(json.get("copies").items().size(), 2u);
    EXPECT_EQ(json.get("copies").items()[1].getString("path", ""), relative.copies[1].path);
    EXPECT_EQ(json.get("copies").items()[1].getString("backupPath", ""), relative.copies[1].backupPath);
    EXPECT_EQ(vorn::listDir(root, false), (std::vector<std::string>{"A - VST - X", "swap.json"}));
    EXPECT_FALSE(vorn::writeSwapRecord(dir / "missing", record));
}

TEST_F(SwapRecords, APathOffTheDriveIsNotRecorded) {
    for (const std::string& elsewhere : {dir / "usbB/VST2 Plugins/A - VST - X", std::string("relative/path"),
                                         drive.mount, std::string()}) {
        vorn::SwapRecord off = record;
        off.copies[1].backupPath = elsewhere;
        EXPECT_FALSE(vorn::writeSwapRecord(root, off)) << elsewhere;
        EXPECT_FALSE(vorn::pathExists(root + "/swap.json")) << elsewhere;
    }
    // A staging folder that is not the drive's own.
    const std::string odd = dir / "usbA/staging/0123456789ab";
    ASSERT_TRUE(vorn::makeDirs(odd));
    EXPECT_FALSE(vorn::writeSwapRecord(odd, record));
}

// A USB stick whose mount name changed since the install was cut off.
TEST_F(SwapRecords, ADriveBackUnderAnotherMountGetsItsOldCopiesBack) {
    ASSERT_TRUE(vorn::writeSwapRecord(root, record));
    ASSERT_TRUE(vorn::renamePath(drive.mount, dir / "usbA1"));
    drive.mount = dir / "usbA1";
    vorn::finishInterruptedSwaps(drive);
    const vorn::SwapRecord now = resolved(relative);
    EXPECT_EQ(contentAt(now.copies[0].path), "old A");
    EXPECT_EQ(contentAt(now.copies[1].path), "old C");
    EXPECT_FALSE(vorn::pathExists(now.copies[0].backupPath));
    EXPECT_FALSE(vorn::pathExists(dir / "usbA"));
}

TEST_F(SwapRecords, OldCopiesGoBackWhileTheNewFolderIsInStaging) {
    ASSERT_TRUE(vorn::writeSwapRecord(root, record));
    vorn::finishInterruptedSwaps(drive);
    EXPECT_EQ(contentAt(plugins + "/A - VST - X"), "old A");
    EXPECT_EQ(contentAt(plugins + "/C - VST - X"), "old C");
    EXPECT_FALSE(vorn::pathExists(record.copies[0].backupPath));
    // The new folder is left for the clean-up that removes staging.
    EXPECT_EQ(contentAt(record.newFolder), "new");
    // Done twice, nothing changes.
    vorn::finishInterruptedSwaps(drive);
    EXPECT_EQ(contentAt(plugins + "/A - VST - X"), "old A");
}

TEST_F(SwapRecords, ANewFolderInPlaceLeavesEverything) {
    ASSERT_TRUE(vorn::writeSwapRecord(root, record));
    ASSERT_TRUE(vorn::makeDirs(vorn::parentPath(record.copies[1].backupPath)));
    ASSERT_TRUE(vorn::renamePath(record.copies[1].path, record.copies[1].backupPath));
    ASSERT_TRUE(vorn::renamePath(record.newFolder, record.target));
    vorn::finishInterruptedSwaps(drive);
    EXPECT_EQ(contentAt(record.target), "new");
    EXPECT_EQ(contentAt(record.copies[0].backupPath), "old A");
    EXPECT_EQ(contentAt(record.copies[1].backupPath), "old C");
    EXPECT_FALSE(vorn::pathExists(record.copies[1].path));
}

TEST_F(SwapRecords, ATakenPathKeepsItsBackup) {
    ASSERT_TRUE(vorn::writeSwapRecord(root, record));
    makeFolder(record.target, "someone else");
    vorn::finishInterruptedSwaps(drive);
    EXPECT_EQ(contentAt(record.target), "someone else");
    EXPECT_EQ(contentAt(record.copies[0].backupPath), "old A");
}

// Each case spoils one thing of a record whose backup entry could otherwise
// be moved back: nothing may move.
TEST_F(SwapRecords, RecordsThatLeaveTheDriveMoveNothing) {
    const std::string state = drive.stateFolder();
    struct Case {
        std::string label;
        std::function<void(vorn::SwapRecord&)> spoil;
    };
    const std::vector<Case> cases = {
        {"target elsewhere", [&](vorn::SwapRecord& r) { r.target = "../elsewhere/A - VST - X"; }},
        {"target climbs out", [&](vorn::SwapRecord& r) { r.target = "VST2 Plugins/../A - VST - X"; }},
        {"target nested", [&](vorn::SwapRecord& r) { r.target = "VST2 Plugins/A/B"; }},
        {"target as a full path", [&](vorn::SwapRecord& r) { r.target = plugins + "/A - VST - X"; }},
        {"new folder in another staging root",
         [&](vorn::SwapRecord& r) { r.newFolder = ".velmora/staging/ffffffffffff/A - VST - X"; }},
        {"copy path climbs out", [&](vorn::SwapRecord& r) { r.copies[0].path = "VST2 Plugins/../A - VST - X"; }},
        {"copy path is the plugins folder", [&](vorn::SwapRecord& r) { r.copies[0].path = "VST2 Plugins"; }},
        {"copy path beside the plugins folder", [&](vorn::SwapRecord& r) { r.copies[0].path = "A - VST - X"; }},
        {"copy path elsewhere", [&](vorn::SwapRecord& r) { r.copies[0].path = "../elsewhere/A - VST - X"; }},
        {"copy path as a full path", [&](vorn::SwapRecord& r) { r.copies[0].path = record.copies[0].path; }},
        {"copy path with a dot part", [&](vorn::SwapRecord& r) { r.copies[0].path = "VST2 Plugins/./A - VST - X"; }},
        {"copy path with a doubled slash",
         [&](vorn::SwapRecord& r) { r.copies[0].path = "VST2 Plugins//A - VST - X"; }},
        {"backup path outside the backups",
         [&](vorn::SwapRecord& r) { r.copies[0].backupPath = ".velmora/staging/0123456789ab/A - VST - X"; }},
        {"backup path climbs out",
         [&](vorn::SwapRecord& r) { r.copies[0].backupPath = ".velmora/backup/../staging/0123456789ab/x"; }},
        {"backup path one part short", [&](vorn::SwapRecord& r) { r.copies[0].backupPath = ".velmora/backup/A"; }},
        // Read up to the NUL, it names the plugin's whole backup folder.
        {"backup path with a NUL byte",
         [&](vorn::SwapRecord& r) { r.copies[0].backupPath = ".velmora/backup/A - VST - X/" + std::string("\0x", 2); }},
        {"copy path with a NUL byte",
         [&](vorn::SwapRecord& r) { r.copies[0].path = "VST2 Plugins/A - VST - X" + std::string("\0/x", 3); }},
    };
    // A real folder at every place a spoiled record points to.
    makeFolder(dir / "elsewhere/A - VST - X", "elsewhere");
    makeFolder(state + "/staging/ffffffffffff/A - VST - X", "other staging");
    makeFolder(state + "/backup/A", "backup folder");
    for (const Case& c : cases) {
        vorn::SwapRecord spoiled = relative;
        c.spoil(spoiled);
        writeRaw(spoiled);
        vorn::finishInterruptedSwaps(drive);
        EXPECT_FALSE(vorn::pathExists(plugins + "/A - VST - X")) << c.label;
        EXPECT_FALSE(vorn::pathExists(drive.mount + "/A - VST - X")) << c.label;
        EXPECT_EQ(contentAt(record.copies[0].backupPath), "old A") << c.label;
        EXPECT_EQ(contentAt(dir / "elsewhere/A - VST - X"), "elsewhere") << c.label;
        EXPECT_EQ(contentAt(state + "/backup/A"), "backup folder") << c.label;
        EXPECT_EQ(contentAt(state + "/staging/0123456789ab/A - VST - X"), "new") << c.label;
    }
    // The unspoiled text does move it.
    writeRaw(relative);
    vorn::finishInterruptedSwaps(drive);
    EXPECT_EQ(contentAt(plugins + "/A - VST - X"), "old A");
}

TEST_F(SwapRecords, OnlyPlainRecordsInTheInstallsOwnFolders) {
    // A record under a name the install never makes.
    const std::string odd = drive.stateFolder() + "/staging/not-an-install";
    ASSERT_TRUE(vorn::makeDirs(odd));
    vorn::SwapRecord elsewhere = record;
    elsewhere.newFolder = odd + "/A - VST - X";
    makeFolder(elsewhere.newFolder, "new");
    ASSERT_TRUE(vorn::writeSwapRecord(odd, elsewhere));
    vorn::finishInterruptedSwaps(drive);
    EXPECT_FALSE(vorn::pathExists(record.target));

    // A pipe under the record's name must not hold up the start.
    ASSERT_EQ(::mkfifo((root + "/swap.json").c_str(), 0644), 0);
    vorn::finishInterruptedSwaps(drive);
    EXPECT_FALSE(vorn::pathExists(record.target));
    ASSERT_EQ(::unlink((root + "/swap.json").c_str()), 0);

    // A link to a good record elsewhere, and text that is no record.
    ASSERT_TRUE(vorn::writeSwapRecord(odd, record));
    ASSERT_EQ(::symlink((odd + "/swap.json").c_str(), (root + "/swap.json").c_str()), 0);
    vorn::finishInterruptedSwaps(drive);
    EXPECT_FALSE(vorn::pathExists(record.target));
    ASSERT_EQ(::unlink((root + "/swap.json").c_str()), 0);
    writeText(root + "/swap.json", "{\"target\":");
    vorn::finishInterruptedSwaps(drive);
    EXPECT_FALSE(vorn::pathExists(record.target));
    EXPECT_EQ(contentAt(record.copies[0].backupPath), "old A");
}

}  // namespace
