// installed.json and the inventory over real folders standing in for drives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/install_records.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;
using vorn::InstalledPlugin;
using vorn::Json;

// The inventory tests run once per kind, because "file32" and "file64" in a manifest make the same
// folder loadable for one kind and not for the other.
constexpr vorn::CpuKind kKinds[] = {vorn::kCpuArm32, vorn::kCpuArm64};

// Only the path and the name are filled in, and nothing is created on disk. For ".../card" the
// name is "card", which the inventory later reports as driveName.
vorn::Drive driveAt(const std::string& mount) {
    vorn::Drive d;
    d.mount = mount;
    d.name = vorn::baseName(mount);
    return d;
}

// The members are set in one fixed order, which matters because tests compare whole dumps as text.
// Two records built with the same arguments dump to the same bytes.
Json record(const std::string& id, const std::string& version) {
    Json r(Json::Kind::Object);
    r.set("id", id);
    r.set("source", "Olvo");
    r.set("version", version);
    r.set("sha256", std::string(64, 'a'));
    r.set("installedAt", "2026-01-02T03:04:05Z");
    return r;
}

// Returns the top-level names in the order the file holds them, so a test can see whether a record
// was moved or kept its place. A file that does not parse fails the test and shows its text.
std::vector<std::string> keysOf(const std::string& path) {
    Json json;
    EXPECT_TRUE(Json::parse(readText(path), json)) << readText(path);
    std::vector<std::string> keys;
    for (const auto& member : json.members()) keys.push_back(member.first);
    return keys;
}

// The drive is a folder that does not exist yet when a test starts. Tests that put their own
// content in the file must create the state folder first, while a plain write of a record creates
// it by itself.
class InstallRecords : public ::testing::Test {
protected:
    // The log folder is process-wide state, so it is pointed into the temporary folder before a
    // test logs anything, and TearDown resets it for the next test.
    void SetUp() override { vorn::SystemPaths::setLogFolder(dir / "log"); }
    void TearDown() override { vorn::SystemPaths::reset(); }

    // Compares the end of the line after the two blanks that follow the time stamp. The stamp is
    // thereby ignored, but a message with something added at its end does not match.
    bool logged(const std::string& message) {
        const std::vector<std::string> lines = vorn::recentLogLines(400);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with("  " + message); });
    }

    // Must stay the first member: the initialisers of the drive and the file path below use it,
    // and members are initialised in the order they are declared.
    TempDir dir;
    vorn::Drive drive = driveAt(dir / "card");
    std::string file = dir / "card/.velmora/installed.json";
};

// A record that is written again is taken out and appended, a null record deletes its name, and
// deleting a name that is not there leaves the text alone.
TEST_F(InstallRecords, RewritingMovesARecordToTheEnd) {
    const Json a = record("a", "1"), b = record("b", "2"), c = record("c", "3");
    vorn::writeInstallRecord(drive, "A", &a);  // creates the state folder
    vorn::writeInstallRecord(drive, "B", &b);
    vorn::writeInstallRecord(drive, "C", &c);
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"A", "B", "C"}));
    const Json b2 = record("b", "2.1");
    // B leaves the middle and comes back last: A, B, C becomes A, C, B.
    vorn::writeInstallRecord(drive, "B", &b2);
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"A", "C", "B"}));
    vorn::writeInstallRecord(drive, "B", nullptr);
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"A", "C"}));
    const std::string before = readText(file);
    // Z has no record, so there is nothing to delete, and the file must stay the same byte for
    // byte.
    vorn::writeInstallRecord(drive, "Z", nullptr);
    EXPECT_EQ(readText(file), before);

    // Building the expected object afresh pins down the form on disk as well: it is exactly the
    // dump(true) text of the two records left, in their order.
    Json expected(Json::Kind::Object);
    expected.set("A", a);
    expected.set("C", c);
    EXPECT_EQ(before, expected.dump(true));
}

TEST_F(InstallRecords, OtherMembersAreCarriedAsTheyAre) {
    // The desktop companion writes the same file; what it keeps there stays.
    ASSERT_TRUE(vorn::makeDirs(drive.stateFolder()));
    // Three shapes the writer has to carry through: a record with extra members, a number with a
    // fraction and a nested list, a plain string where a record would be, and a record whose
    // members stand in another order.
    const std::string theirs =
        R"({"Desk - VST - X":{"id":"x","source":"desktop","n":1.5,"list":[1,{"k":null}],"version":"0.9"},)"
        R"("Odd":"a string","Old - VST - Y":{"version":"1","source":"backup","installedAt":"t"}})";
    writeText(file, theirs);
    const Json r = record("q", "1");
    vorn::writeInstallRecord(drive, "Q", &r);
    // The expectation comes from the original text plus the one new record, so a changed value, a
    // dropped member or a different order would show in the comparison.
    Json was;
    ASSERT_TRUE(Json::parse(theirs, was));
    was.set("Q", r);
    EXPECT_EQ(readText(file), was.dump(true));
    // The size on disk equals the length of the dump, so not even a line end follows the closing
    // brace.
    EXPECT_EQ(vorn::fileSize(file), was.dump(true).size());
}

// Several records in one write, and putting them back for an undone
// install: written ones move to the end, put-back ones keep their place, and
// a file that already holds them is not touched.
TEST_F(InstallRecords, SeveralRecordsAtOnceAndBack) {
    ASSERT_TRUE(vorn::makeDirs(drive.stateFolder()));
    const Json a = record("a", "1"), b = record("b", "2"), c = record("c", "3"), d = record("d", "4");
    const Json b2 = record("b", "2.1");
    // The starting text is on one line, unlike the dump(true) form the writer produces. Any
    // rewrite would therefore change the text, which is how the checks below tell an untouched
    // file from a rewritten one.
    const std::string compact = "{\"A\":" + a.dump(false) + ",\"B\":" + b.dump(false) + ",\"C\":" + c.dump(false) +
                                ",\"D\":" + d.dump(false) + "}";
    writeText(file, compact);
    // The answer has one entry per name asked for, in the order asked. E has no record, and its
    // entry says so with an empty optional, which lets the later restore know that E should be
    // absent.
    const std::vector<vorn::RecordChange> before = vorn::currentInstallRecords(drive, {"B", "C", "E"});
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].record->dump(false), b.dump(false));
    EXPECT_FALSE(before[2].record.has_value());

    // From A, B, C, D the new B goes to the end, C is deleted, and deleting the absent E does
    // nothing, which leaves A, D, B. The call still reports success.
    EXPECT_TRUE(vorn::writeInstallRecords(drive, {{"B", b2}, {"C", std::nullopt}, {"E", std::nullopt}}));
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"A", "D", "B"}));
    // B is still in the file, so its old value is put in where it now stands. C was deleted, so it
    // can only be appended, and E stays absent: A, D, B, C.
    EXPECT_TRUE(vorn::restoreInstallRecords(drive, before));
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"A", "D", "B", "C"}));
    EXPECT_EQ(vorn::currentInstallRecords(drive, {"B"})[0].record->dump(false), b.dump(false));

    // Already so: the file is left as it is, its own form included.
    writeText(file, compact);
    // The saved records match what the file already holds, so both this restore and the write
    // below succeed without touching it. A rewrite would have given up the one-line form.
    EXPECT_TRUE(vorn::restoreInstallRecords(drive, before));
    EXPECT_TRUE(vorn::writeInstallRecords(drive, {{"B", b}, {"E", std::nullopt}}));
    EXPECT_EQ(readText(file), compact);

    // A file that cannot be read is not replaced, and has no records to give.
    ASSERT_TRUE(vorn::removeTree(file));
    // makeDirs on the file's own path puts a folder there, which can neither be read as a record
    // file nor be replaced by one.
    ASSERT_TRUE(vorn::makeDirs(file));
    EXPECT_FALSE(vorn::writeInstallRecords(drive, {{"B", b2}}));
    EXPECT_FALSE(vorn::restoreInstallRecords(drive, before));
    EXPECT_FALSE(vorn::currentInstallRecords(drive, {"B"})[0].record.has_value());
    EXPECT_TRUE(vorn::isDirectory(file));
}

// Content that can be read but is no list of records within the size limit is dropped, and the new
// record starts a fresh file. Content that cannot be read at all is left in place instead, as the
// next test shows.
TEST_F(InstallRecords, ContentThatIsNoRecordListIsReplaced) {
    ASSERT_TRUE(vorn::makeDirs(drive.stateFolder()));
    // The text around the padding is 16 characters, 13 before it and 3 after it. With limit - 15
    // characters of padding the whole is limit + 1, one byte too many.
    const std::string big = R"({"A":{"pad":")" + std::string(vorn::kInstallRecordsLimit - 15, 'x') + "\"}}";
    ASSERT_EQ(big.size(), vorn::kInstallRecordsLimit + 1);
    const Json r = record("b", "1");
    // The contents cover text over the limit, text that is not JSON, and valid JSON whose top
    // level is not an object. In each round only B may be left.
    for (const std::string& old : {big, std::string("not json"), std::string("[1,2]"), std::string(""), std::string("\"s\"")}) {
        writeText(file, old);
        vorn::writeInstallRecord(drive, "B", &r);
        // The message shows just the first 20 characters, since one of the contents is as long as
        // the size limit.
        EXPECT_EQ(keysOf(file), std::vector<std::string>{"B"}) << old.substr(0, 20);
    }
    // Exactly at the limit is still read.
    const std::string atLimit = big.substr(0, 20) + big.substr(21);
    writeText(file, atLimit);
    vorn::writeInstallRecord(drive, "B", &r);
    // A survives this time, which proves that the old content was parsed and not replaced.
    EXPECT_EQ(keysOf(file), (std::vector<std::string>{"A", "B"}));
}

TEST_F(InstallRecords, AFileThatCannotBeReadIsLeftInPlace) {
    ASSERT_TRUE(vorn::makeDirs(drive.stateFolder()));
    const Json r = record("b", "1");
    // A read error (reading this process's memory at address 0 fails with
    // EIO), a link loop, and a folder in the file's place.
    const struct {
        // Each case has a label, a step that puts the obstacle in the file's place, and a check
        // that the obstacle is still the very same afterwards.
        std::string what;
        std::function<void()> make;
        std::function<bool()> untouched;
    } cases[] = {
        {"read error", [&] { ASSERT_EQ(::symlink("/proc/self/mem", file.c_str()), 0); },
         [&] {
             // readlink does not end its result with a zero byte. The zeroed buffer and the size
             // less one make sure there is one before the text becomes a string.
             char target[64] = {};
             // readlink looks at the link itself and does not follow it. Had the writer renamed a
             // new file over the link, readlink would fail with -1 and the check would be false.
             return ::readlink(file.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/proc/self/mem";
         }},
        {"link loop", [&] { ASSERT_EQ(::symlink("installed.json", file.c_str()), 0); },
         [&] {
             // The relative target is looked up in the link's own folder, so the link points at
             // itself and opening it cannot succeed.
             char target[64] = {};
             return ::readlink(file.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "installed.json";
         }},
        {"folder", [&] { ASSERT_TRUE(vorn::makeDirs(file + "/keep")); }, [&] { return vorn::isDirectory(file + "/keep"); }},
    };
    for (const auto& c : cases) {
        // Clears the obstacle of the case before, as symlink fails when the name is taken. In the
        // first round nothing is there, and removeTree has to succeed then too.
        ASSERT_TRUE(vorn::removeTree(file));
        c.make();
        vorn::writeInstallRecord(drive, "B", &r);
        EXPECT_TRUE(c.untouched()) << c.what;
        EXPECT_TRUE(logged("could not write " + file)) << c.what;
        // The state folder may hold just the obstacle itself, so a writer that prepares its text
        // in a second file has to remove that file when it gives up.
        EXPECT_EQ(vorn::listDir(drive.stateFolder(), false), std::vector<std::string>{"installed.json"})
            << c.what << ": no temporary file is left";
    }
}

// A plain file sits where the state folder should be, so the folder cannot be made and
// installed.json has no place to go. The call returns nothing to check, which leaves the log line
// as the evidence.
TEST_F(InstallRecords, AFailedWriteIsLogged) {
    ASSERT_TRUE(vorn::makeDirs(drive.mount));
    writeText(drive.stateFolder(), "a file where the state folder belongs");
    const Json r = record("b", "1");
    vorn::writeInstallRecord(drive, "B", &r);
    EXPECT_TRUE(logged("could not write " + file));
}

// Plugin folders on two drives; the records fill in where the plugins came from.
class Inventory : public ::testing::Test {
protected:
    // Puts one plugin folder on a drive. The members are pasted into plugin.json as raw text after
    // a fixed name and manufacturer, so they must be valid JSON members without a comma at the
    // end. Empty members leave the folder without a manifest.
    void plugin(const vorn::Drive& d, const std::string& folder, const std::string& members,
                const std::vector<std::string>& files = {}) {
        const std::string path = vorn::joinPath(d.pluginFolder(), folder);
        ASSERT_TRUE(vorn::makeDirs(path));
        if (!members.empty()) writeText(path + "/plugin.json", R"({"name":"N","manufacturer":"M",)" + members + "}");
        for (const std::string& f : files) {
            // Library names may contain a folder, as in "file32/a.so", so the parent is made
            // before the file. The content "lib" is no real library, which the inventory accepts,
            // as it reports such files as found.
            ASSERT_TRUE(vorn::makeDirs(vorn::parentPath(path + "/" + f)));
            writeText(path + "/" + f, "lib");
        }
    }

    // The result refers into the list that was passed in, so that list has to outlive it. Folder
    // names repeat across drives, which is why the drive's mount is compared too.
    const InstalledPlugin& find(const std::vector<InstalledPlugin>& list, const std::string& drive, const std::string& folder) {
        for (const InstalledPlugin& p : list) {
            if (p.drive == drive && p.folder == folder) return p;
        }
        // Static, because a reference is returned and a local object would be gone by then. After
        // the recorded failure the test goes on with an empty plugin.
        static const InstalledPlugin none;
        ADD_FAILURE() << "no " << folder << " on " << drive;
        return none;
    }

    TempDir dir;
    vorn::Drive card = driveAt(dir / "az01-internal-sd");
    vorn::Drive stick = driveAt(dir / "STICK");
};

// Puts one folder on the card for each way a plugin can be fine or broken, reads the inventory for
// both CPU kinds and compares problem, code, architecture and library with a table.
TEST_F(Inventory, ProblemsForEachKind) {
    plugin(card, "Both - VST - Builds", R"("file32":"file32/a.so","file64":"file64/a.so","version":"1.2")",
           {"file32/a.so", "file64/a.so"});
    // This folder and the next have a build for one kind only. The other kind gets a problem that
    // names the architecture it lacks.
    plugin(card, "Only - VST - 32", R"("file32":"file32/a.so","file64":"")", {"file32/a.so"});
    plugin(card, "Only - VST - 64", R"("file64":"file64/a.so")", {"file64/a.so"});
    // A plain "file" serves both kinds, so no problem is expected for either.
    plugin(card, "Any - VST - Cpu", R"("file":"a.so")", {"a.so"});
    plugin(card, "Gone - VST - Lib", R"("file32":"x.so","file64":"x.so")");
    // The library is there, but a plugin with 0 outputs is still a problem. libraryFound stays
    // true, as it tells about the file and not about whether the plugin can be used.
    plugin(card, "Silent - VST - X", R"("file":"a.so","numOutputs":0)", {"a.so"});
    plugin(card, "Bad - VST - Json", "");
    // The manifest's "lib" exists but is a folder, which counts as a missing library.
    plugin(card, "Dir - VST - Lib", R"("file":"lib")", {"lib/inside"});
    // Neither this hidden folder nor the plain file written next may appear in the inventory. Ten
    // names lie in the plugin folder and eight are expected back.
    plugin(card, ".hidden", R"("file":"a.so")", {"a.so"});
    writeText(card.pluginFolder() + "/Plain - VST - File", "not a folder");
    ASSERT_TRUE(vorn::makeDirs(card.stateFolder()));
    // Records are joined to plugins by folder name. One is complete, one has another version than
    // its manifest, one is a string, and one has an id and a source of the wrong kind.
    writeText(card.stateFolder() + "/installed.json",
              R"({"Bad - VST - Json":{"id":"bad","source":"Olvo","version":"1.3","sha256":"s","installedAt":"t"},)"
              R"("Both - VST - Builds":{"id":"both","source":"upload","version":"1.3"},)"
              R"("Any - VST - Cpu":"a string","Only - VST - 32":{"id":7,"source":null,"version":"0.5"}})");

    const struct {
        std::string folder;
        std::string arm32[3];  // problem, code, arch
        std::string arm64[3];
        bool library32;
        bool library64;
    } cases[] = {
        {"Any - VST - Cpu", {"", "", ""}, {"", "", ""}, true, true},
        {"Bad - VST - Json", {"no plugin.json", "bad_manifest", ""}, {"no plugin.json", "bad_manifest", ""}, false, false},
        {"Both - VST - Builds", {"", "", ""}, {"", "", ""}, true, true},
        {"Dir - VST - Lib", {"binary missing", "binary_missing", ""}, {"binary missing", "binary_missing", ""}, false, false},
        {"Gone - VST - Lib", {"binary missing", "binary_missing", ""}, {"binary missing", "binary_missing", ""}, false, false},
        {"Only - VST - 32", {"", "", ""}, {"no arm64 build", "no_build_for_cpu", "arm64"}, true, false},
        {"Only - VST - 64", {"no arm32 build", "no_build_for_cpu", "arm32"}, {"", "", ""}, false, true},
        {"Silent - VST - X", {"numOutputs is 0", "no_outputs", ""}, {"numOutputs is 0", "no_outputs", ""}, true, true},
    };
    for (const vorn::CpuKind kind : kKinds) {
        const std::vector<InstalledPlugin> list = vorn::readInstallRecords({card}, kind);
        std::vector<std::string> folders;
        for (const InstalledPlugin& p : list) folders.push_back(p.folder);
        // Stops the test when the number differs, because the loop below uses the same index for
        // both lists and would run past the end of the shorter one.
        ASSERT_EQ(folders.size(), std::size(cases));
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const auto& c = cases[i];
            EXPECT_EQ(folders[i], c.folder) << "sorted by folder name";
            const InstalledPlugin& p = list[i];
            const std::string* want = kind == vorn::kCpuArm64 ? c.arm64 : c.arm32;
            EXPECT_EQ(p.problem, want[0]) << c.folder << " kind " << kind;
            EXPECT_EQ(p.problemCode, want[1]) << c.folder << " kind " << kind;
            EXPECT_EQ(p.problemArch, want[2]) << c.folder << " kind " << kind;
            EXPECT_EQ(p.libraryFound, kind == vorn::kCpuArm64 ? c.library64 : c.library32) << c.folder << " kind " << kind;
            EXPECT_EQ(p.drive, card.mount);
            EXPECT_EQ(p.driveName, "az01-internal-sd");
            EXPECT_EQ(p.path, card.pluginFolder() + "/" + c.folder);
        }
        const InstalledPlugin& bad = find(list, card.mount, "Bad - VST - Json");
        EXPECT_EQ(bad.source, "Olvo");  // the record is joined even without a manifest
        EXPECT_EQ(bad.recordId, "bad");
        EXPECT_EQ(bad.recordVersion, "1.3");
        EXPECT_EQ(bad.manifest.numOutputs, 2);  // defaults
        // Without a manifest there is no version of its own, so the record's 1.3 is what counts.
        EXPECT_EQ(bad.installedVersion(), "1.3");
        const InstalledPlugin& both = find(list, card.mount, "Both - VST - Builds");
        EXPECT_EQ(both.source, "upload");
        EXPECT_EQ(both.installedVersion(), "1.2") << "the manifest's version beats the record's";
        const InstalledPlugin& any = find(list, card.mount, "Any - VST - Cpu");
        // The record of this folder is a string, so it gives nothing, and the plugin is listed as
        // if it had no record.
        EXPECT_EQ(any.source, "");
        EXPECT_EQ(any.recordId, "");
        // Members are judged one at a time: the number given as id and the null source are
        // dropped, while the version 0.5 next to them is kept.
        const InstalledPlugin& only32 = find(list, card.mount, "Only - VST - 32");
        EXPECT_EQ(only32.recordId, "");  // not a string
        EXPECT_EQ(only32.source, "");
        EXPECT_EQ(only32.recordVersion, "0.5");
    }

    // A corrupt or oversized record file only loses the records.
    const std::string oversized = R"({"Bad - VST - Json":{"source":"Olvo","pad":")" +
                                  std::string(vorn::kInstallRecordsLimit, 'x') + "\"}}";
    // The eight plugins are found from their folders and are listed as before. Just the details
    // that come from the records are lost, as the empty source shows.
    for (const std::string& records : {std::string("{"), oversized}) {
        writeText(card.stateFolder() + "/installed.json", records);
        const std::vector<InstalledPlugin> list = vorn::readInstallRecords({card}, vorn::kCpuArm64);
        EXPECT_EQ(list.size(), std::size(cases));
        EXPECT_EQ(find(list, card.mount, "Bad - VST - Json").source, "");
    }
}

// One object goes through three calls on purpose: each call has to overwrite problem, code,
// architecture and library state left by the one before.
TEST_F(Inventory, CheckLoadableCases) {
    InstalledPlugin p;
    // Both values are wrong for the first case. A check that only added findings would leave
    // "stale" or the found library standing.
    p.problem = "stale";
    p.libraryFound = true;
    p.checkLoadable(vorn::kCpuArm64, false, "", true);
    EXPECT_EQ(p.problem, "bad plugin.json");
    EXPECT_EQ(p.problemCode, "bad_manifest");
    EXPECT_FALSE(p.libraryFound);
    // No build fits kCpuNone, and since that kind has no architecture name the text says "unknown"
    // while problemArch stays empty.
    p.checkLoadable(vorn::kCpuNone, true, "", false);
    EXPECT_EQ(p.problem, "no unknown build");
    EXPECT_EQ(p.problemCode, "no_build_for_cpu");
    EXPECT_EQ(p.problemArch, "");
    // With a plain "file" set, the next call has nothing to complain about and must clear the code
    // left by the call before.
    p.manifest.file = "a.so";
    p.checkLoadable(vorn::kCpuArm32, true, "", true);
    EXPECT_EQ(p.problem, "");
    EXPECT_EQ(p.problemCode, "");
    EXPECT_TRUE(p.libraryFound);
}

// Plugins come drive by drive in the order the drives are passed, so the stick's come before the
// card's here. A drive without a plugin folder adds nothing.
TEST_F(Inventory, DrivesInListOrder) {
    plugin(stick, "S - VST - S", R"("file":"a.so")", {"a.so"});
    plugin(card, "Z - VST - Z", R"("file":"a.so")", {"a.so"});
    const vorn::Drive empty = driveAt(dir / "empty");
    ASSERT_TRUE(vorn::makeDirs(empty.mount));
    std::vector<std::string> order;
    for (const InstalledPlugin& p : vorn::readInstallRecords({empty, stick, card}, vorn::kCpuArm32)) {
        order.push_back(p.driveName + ":" + p.folder);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"STICK:S - VST - S", "az01-internal-sd:Z - VST - Z"}));
    EXPECT_TRUE(vorn::readInstallRecords({}, vorn::kCpuArm32).empty());
}

// Builds a plugin in memory with just the fields the matching looks at. A uid counts only together
// with uidValid, so both are passed.
InstalledPlugin installed(const std::string& folder, const std::string& manifestId, const std::string& recordId,
                          bool uidValid = false, std::uint32_t uid = 0) {
    InstalledPlugin p;
    p.folder = folder;
    p.manifest.id = manifestId;
    p.recordId = recordId;
    p.manifest.uidValid = uidValid;
    p.manifest.uid = uid;
    return p;
}

// A plugin matches a package by equal folder names or when the package's id equals the manifest's
// id or the record's. One matching id is enough even when the other differs, and upper and lower
// case are told apart.
TEST(InstalledMatches, CatalogPackage) {
    const auto package = [](const std::string& id, const std::string& folder) {
        vorn::CatalogPackage p;
        p.id = id;
        p.folder = folder;
        return p;
    };
    const struct {
        InstalledPlugin plugin;
        vorn::CatalogPackage package;
        bool match;
    } cases[] = {
        {installed("F", "x", "y"), package("", "F"), true},
        {installed("F", "id", "id"), package("", "G"), false},
        {installed("", "", ""), package("", ""), true},
        {installed("F", "id", ""), package("id", "G"), true},
        {installed("F", "", "id"), package("id", "G"), true},
        {installed("F", "other", "id"), package("id", "G"), true},
        {installed("F", "", ""), package("id", "G"), false},
        {installed("F", "ID", ""), package("id", "G"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.plugin.matches(c.package), c.match)
            << c.plugin.folder << "/" << c.plugin.manifest.id << "/" << c.plugin.recordId << " vs " << c.package.id;
    }
}

// An equal folder name settles it. Otherwise ids decide when both sides have one, with the
// record's id counting as well as the manifest's. If either side lacks an id, equal uids decide,
// provided both are valid.
TEST(InstalledMatches, Identity) {
    const struct {
        InstalledPlugin plugin;
        vorn::PackageIdentity identity;
        bool match;
    } cases[] = {
        {installed("F", "", ""), {"F", "", false, 0}, true},
        {installed("F", "", ""), {"", "", false, 0}, false},
        {installed("F", "m", "r"), {"G", "r", false, 0}, true},
        {installed("F", "m", "r"), {"G", "m", false, 0}, true},
        {installed("F", "m", "r"), {"G", "x", true, 5}, false},
        {installed("F", "m", "", true, 5), {"G", "x", true, 5}, false},  // ids decide when both have one
        {installed("F", "", "r", true, 5), {"G", "x", true, 5}, false},
        {installed("F", "", "", true, 5), {"G", "x", true, 5}, true},  // neither has an id: uids decide
        {installed("F", "", "", true, 5), {"G", "", true, 5}, true},
        {installed("F", "", "", true, 5), {"G", "", true, 6}, false},
        {installed("F", "", "", false, 5), {"G", "", true, 5}, false},
        {installed("F", "", "", true, 0), {"G", "", false, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.plugin.matchesIdentity(c.identity), c.match)
            << c.plugin.manifest.id << "/" << c.plugin.recordId << "/" << c.plugin.manifest.uid << " vs " << c.identity.folder
            << "/" << c.identity.id << "/" << c.identity.uid;
    }
}

// Folder names play no part here. With two ids only the ids count, so "a" with uid 1 equals "a"
// with uid 2. With one id missing the uids must be equal and both valid, so two manifests without
// id and uid are not the same.
TEST(InstalledMatches, SameManifestIdentity) {
    const auto m = [](const std::string& id, bool valid, std::uint32_t uid) {
        vorn::PluginManifest out;
        out.id = id;
        out.uidValid = valid;
        out.uid = uid;
        return out;
    };
    EXPECT_TRUE(vorn::sameManifestIdentity(m("a", true, 1), m("a", true, 2)));
    EXPECT_FALSE(vorn::sameManifestIdentity(m("a", true, 1), m("b", true, 1)));
    EXPECT_TRUE(vorn::sameManifestIdentity(m("", true, 1), m("b", true, 1)));
    EXPECT_FALSE(vorn::sameManifestIdentity(m("", true, 1), m("", false, 1)));
    EXPECT_FALSE(vorn::sameManifestIdentity(m("", false, 0), m("", false, 0)));
}

// Four copies of one plugin on three drives. The card's first copy has no library and its second
// has another folder name, which lets each rule of the search be seen apart from the others.
TEST_F(Inventory, FindInstalledForPrefersTheOwnFolderThenALibraryThenDriveOrder) {
    const vorn::Drive usb = driveAt(dir / "USB");
    plugin(card, "Q - VST - Q", R"("file64":"x.so","file32":"x.so","id":"q")");  // no library
    plugin(stick, "Q - VST - Q", R"("file":"x.so","id":"q")", {"x.so"});
    plugin(usb, "Q - VST - Q", R"("file":"x.so","id":"q")", {"x.so"});
    plugin(card, "Renamed - VST - Q", R"("file":"x.so","id":"q","uid":9)", {"x.so"});
    for (const vorn::CpuKind kind : kKinds) {
        const std::vector<InstalledPlugin> list = vorn::readInstallRecords({card, stick, usb}, kind);
        // Turns the pointer that was found into "drive:folder", or "none" for null, so that one
        // comparison shows which copy was chosen.
        const auto where = [&](const vorn::PackageIdentity& identity, const std::string& own) {
            const InstalledPlugin* p = vorn::findInstalledFor(list, identity, own);
            return p ? p->driveName + ":" + p->folder : std::string("none");
        };
        // The card comes first but its copy has no library, so the stick's copy, the next with
        // this folder name, wins.
        EXPECT_EQ(where({"Q - VST - Q", "", false, 0}, ""), "STICK:Q - VST - Q");
        EXPECT_EQ(where({"Q - VST - Q", "", false, 0}, usb.pluginFolder() + "/Q - VST - Q"), "USB:Q - VST - Q");
        // The own folder wins even without its library and ahead of copies that have one.
        EXPECT_EQ(where({"Q - VST - Q", "", false, 0}, card.pluginFolder() + "/Q - VST - Q"), "az01-internal-sd:Q - VST - Q");
        // By identity only when no folder of that name is there.
        // The card's copy without its library comes first but loses to the
        // renamed copy with one.
        EXPECT_EQ(where({"Other - VST - Q", "q", false, 0}, ""), "az01-internal-sd:Renamed - VST - Q");
        EXPECT_EQ(where({"Other - VST - Q", "q", false, 0}, stick.pluginFolder() + "/Q - VST - Q"), "STICK:Q - VST - Q");
        // Only the renamed copy has the uid 9, and an identity without an id is compared by uid,
        // so this copy is the single match.
        EXPECT_EQ(where({"Other - VST - Q", "", true, 9}, ""), "az01-internal-sd:Renamed - VST - Q");
        EXPECT_EQ(where({"Other - VST - Q", "q", false, 0}, card.pluginFolder() + "/Renamed - VST - Q"),
                  "az01-internal-sd:Renamed - VST - Q");
        EXPECT_EQ(where({"Other - VST - Q", "nothing", false, 0}, ""), "none");
        // An identity with no folder, id or valid uid matches nothing, rather than the first
        // plugin in the list.
        EXPECT_EQ(where({"", "", false, 0}, ""), "none");
    }
}

}  // namespace
