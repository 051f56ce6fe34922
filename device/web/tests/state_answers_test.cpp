// The /api/state and /api/catalog answers. Their member order and types are
// read by the independent client (Python's own JSON parser, every object as
// its pairs in order) from the Manager's server on loopback; their values
// come from a Manager filled the way a refresh fills it: drives through the
// scanner seam, plugin folders, install records, backups and a drive's local
// catalog as real files on the namespace's /media tmpfs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/backups.h"
#include "device/packages/install_records.h"
#include "device/packages/release_list.h"
#include "device/plugin/manager.h"
#include "device/plugin/settings.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/web/tests/vorn_client.h"

namespace {

using vorn::Drive;
using vorn::Json;
using vorn::Manager;
using webtest::command;
using Keys = std::vector<std::string>;

// The shift is done on a 64-bit value because 40 places would overflow a plain int. The result is
// 1099511627776, and driveAt halves it to 549755813888 for the free space, so both sizes are past
// what 32 bits can hold.
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
// The brackets hold the drive's name, so this text fits only a local catalog written to the drive
// that driveAt("card") makes. A test that puts its catalog on another drive, or renames this one,
// needs another source text.
const char* const kLocalSource = "This MPC (card)";

// A parse error is recorded but does not stop the test. The caller then gets an object that was
// not filled properly, and its later expectations may fail as well; the text printed here is the
// one to read first.
Json parsed(const std::string& text) {
    Json out;
    EXPECT_TRUE(Json::parse(text, out)) << text;
    return out;
}

// ---- what the answers must list, "key:type" as the client reports them ----

const Keys kStateKeys = {"device:obj",      "drives:list",      "installed:list",     "backups:list", "job:obj",
                         "history:list",    "needsRestart:bool", "updates:int",       "catalogGen:int",
                         "catalogTime:str", "releasesChecked:bool", "catalogErrors:list", "settings:obj"};
// The order inside each list counts, because the lists are compared as whole vectors. A member
// that is added, dropped, moved or given another type in an answer must be changed here in the
// same place.
const Keys kDeviceKeys = {"model:str", "mpcVersion:str", "arch:str", "ip:str", "vorn:str"};
const Keys kDriveKeys = {"name:str", "mount:str",       "internal:bool",      "free:int",
                         "total:int", "problem:str", "problemCode:str", "target:bool"};
const Keys kPluginKeys = {"folder:str",  "drive:str",       "driveName:str",   "name:str",
                          "manufacturer:str", "kind:str",   "version:str",     "problem:str",
                          "problemCode:str",  "problemArch:str", "source:str"};
// These come after kPluginKeys in the same object, and only for a plugin that was paired with a
// package. The last two go together: both are missing when the package has no version to offer,
// for example only a beta while betas are off.
const Keys kPackageMemberKeys = {"packageSource:str", "packageId:str", "latest:str", "update:bool"};
const Keys kBackupKeys = {"folder:str", "version:str", "takenAt:str", "path:str", "drive:str"};
const Keys kJobKeys = {"busy:bool", "label:str", "percent:int", "queued:int"};
const Keys kHistoryKeys = {"time:str", "ok:bool", "text:str"};
// config.json also holds "slot", which is not listed here. Since the lists are compared whole,
// that member turning up in the answer's settings would fail the server test.
const Keys kSettingsKeys = {"sources:list", "target:str", "beta:bool", "web:bool"};
const Keys kSourceKeys = {"name:str", "type:str", "url:str", "enabled:bool"};
const Keys kCatalogKeys = {"gen:int", "packages:list"};
const Keys kCatalogPackageKeys = {"source:str",   "id:str",      "name:str",       "manufacturer:str",
                                  "author:str",   "kind:str",    "summary:str",    "license:str",
                                  "homepage:str", "screenshot:str", "folder:str",  "tags:list",
                                  "versions:list", "latest:str", "installed:str"};
const Keys kVersionKeys = {"version:str", "beta:bool", "date:str", "size:int", "notes:str"};

// Takes the first list by value and appends to that copy, so the constant lists it is called with
// stay as they are.
Keys joined(Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The client's [path, keys] list as path -> keys; a path seen twice is a fault.
std::vector<std::pair<std::string, Keys>> shapeOf(const Json& answer) {
    // A vector keeps the order of the paths and keeps a repeated path as a second entry, so
    // comparing it with the expected list catches both. A map would hide them.
    std::vector<std::pair<std::string, Keys>> out;
    for (const Json& entry : answer.get("shape").items()) {
        Keys keys;
        // Each entry is a pair: item 0 is the path, item 1 the list of "key:type" texts. at()
        // throws on a shorter entry, which fails the test instead of reading past the end.
        for (const Json& key : entry.items().at(1).items()) keys.push_back(key.text());
        out.emplace_back(entry.items().at(0).text(), std::move(keys));
    }
    // An empty shape means that the client found no object at all, so the answer's body is printed
    // to show what came instead.
    EXPECT_FALSE(out.empty()) << answer.getString("body", "");
    return out;
}

// ---- the device's files ----

Drive driveAt(const std::string& name, std::uint64_t total = 1000000, const std::string& problem = "") {
    // Only the record is made here, nothing on disk. The tests create the folders under the mount
    // themselves, and a drive with a problem still has an ordinary folder behind it: the problem
    // exists only in this record.
    Drive d;
    d.name = name;
    d.mount = "/media/" + name;
    d.fsType = "ext4";
    d.device = "/dev/" + name;
    d.total = total;
    // Half the total, rounded down, so that free and total differ and a mix-up of the two shows in
    // the answer.
    d.free = total / 2;
    d.problem = problem;
    // The code is the same for every problem text, so a test that needs another code has to set it
    // on the returned drive.
    d.problemCode = problem.empty() ? "" : "read_only";
    return d;
}

// The manifest is raw text and not a Json value, so that a case can give one that lacks a name or
// has only a build for another CPU. The three record fields count only when recordSource is set;
// an id or version without a source is not written.
struct PluginFiles {
    std::string folder;
    std::string manifest;  // plugin.json's text; none when empty
    std::string recordSource{};  // no install record when empty
    std::string recordId{};
    std::string recordVersion{};
};

// A manifest the inventory accepts: name, maker, version, id and a library beside it.
std::string manifest(const std::string& name, const std::string& version, const std::string& id = "") {
    Json m(Json::Kind::Object);
    m.set("name", name);
    m.set("manufacturer", "Maker");
    m.set("version", version);
    // Without an id the manifest has no such member at all, so the plugin can be paired with a
    // package only by its folder or by its install record.
    if (!id.empty()) m.set("id", id);
    m.set("kind", "effect");
    // Must stay the name of the file that addPlugin writes into the same folder.
    m.set("file", "lib.so");
    return m.dump(false);
}

// The assertion below ends only this function, not the test that called it. Callers therefore look
// at HasFatalFailure() after adding their plugins, or would go on with files missing.
void addPlugin(const Drive& d, const PluginFiles& p) {
    const std::string path = vorn::joinPath(d.pluginFolder(), p.folder);
    ASSERT_TRUE(vorn::makeDirs(path));
    // The library is written for every plugin, even one without a manifest, so a case with a
    // problem has it from its manifest or its lack of one and not from a missing library.
    coretest::writeText(path + "/lib.so", "library");
    if (!p.manifest.empty()) coretest::writeText(path + "/plugin.json", p.manifest);
    if (p.recordSource.empty()) return;
    Json record(Json::Kind::Object);
    record.set("id", p.recordId);
    record.set("source", p.recordSource);
    record.set("version", p.recordVersion);
    vorn::writeInstallRecord(d, p.folder, &record);
}

// The defaults show up in the answers: a version given as just {"0.9"} is stable, has an empty
// date and empty notes, and a size of 1000.
struct VersionFacts {
    std::string version;
    bool beta = false;
    std::string date{};
    std::string notes{};
    std::uint64_t size = 1000;
};

struct PackageFacts {
    std::string id;
    std::string name;
    std::string folder;
    std::vector<VersionFacts> versions;
    std::vector<std::string> tags{};
};

// The drive's own catalog in the maker's format, every file universal.
void writeLocalCatalog(const Drive& d, const std::vector<PackageFacts>& packages) {
    Json list(Json::Kind::Array);
    for (const PackageFacts& p : packages) {
        Json versions(Json::Kind::Array);
        for (const VersionFacts& v : p.versions) {
            Json asset(Json::Kind::Object);
            // A path relative to the catalog. No helper creates the zip, and the checksum below is
            // only a text of the right length, so a package from this catalog can be listed but
            // not really installed.
            asset.set("url", "pkgs/" + p.id + "-" + v.version + ".zip");
            asset.set("sha256", std::string(64, 'a'));
            asset.set("size", v.size);
            Json assets(Json::Kind::Object);
            assets.set("universal", std::move(asset));
            Json entry(Json::Kind::Object);
            entry.set("version", v.version);
            // The catalog names a channel while the answers carry a "beta" flag, so the tests also
            // cover the step from one to the other.
            entry.set("channel", v.beta ? "beta" : "stable");
            // An empty date or empty notes are left out of the file. The answer must still have
            // both members, as empty texts, which the package "none" shows.
            if (!v.date.empty()) entry.set("date", v.date);
            if (!v.notes.empty()) entry.set("notes", v.notes);
            entry.set("assets", std::move(assets));
            versions.push(std::move(entry));
        }
        Json tags(Json::Kind::Array);
        for (const std::string& tag : p.tags) tags.push(tag);
        Json package(Json::Kind::Object);
        package.set("id", p.id);
        package.set("name", p.name);
        package.set("manufacturer", "Maker");
        package.set("author", "Author of " + p.name);
        package.set("kind", "effect");
        package.set("summary", "About " + p.name);
        package.set("license", "MIT");
        package.set("homepage", "https://example.invalid/" + p.id);
        package.set("screenshot", "https://example.invalid/" + p.id + ".png");
        package.set("tags", std::move(tags));
        package.set("folder", p.folder);
        package.set("versions", std::move(versions));
        // The package is built up completely before it is moved into the list. The same holds for
        // versions, assets and tags above: each is moved once and not used again afterwards.
        list.push(std::move(package));
    }
    Json root(Json::Kind::Object);
    root.set("schema", 1);
    root.set("packages", std::move(list));
    const std::string folder = vorn::joinPath(d.stateFolder(), "local-catalog");
    ASSERT_TRUE(vorn::makeDirs(folder));
    coretest::writeText(folder + "/index.json", root.dump(true));
}

// config.json where the Manager looks for it with these drives.
void writeConfig(const std::vector<Drive>& drives, const std::string& target, bool web = true) {
    // The folder is worked out from the drives, so this has to be given the same list that the
    // Manager will see, and has to run before start or refreshInPlace. Otherwise the Manager reads
    // its settings from another place.
    Json source(Json::Kind::Object);
    source.set("name", "Friends");
    source.set("type", "vorn");
    source.set("url", "https://127.0.0.1:9/catalog.json");
    source.set("enabled", false);  // listed, never fetched
    Json sources(Json::Kind::Array);
    sources.push(std::move(source));
    Json config(Json::Kind::Object);
    config.set("sources", std::move(sources));
    config.set("target", target);
    config.set("beta", false);
    config.set("web", web);
    // A setting that the web answers do not show; see kSettingsKeys.
    config.set("slot", 7);
    const std::string folder = vorn::stateFolderFor(drives);
    ASSERT_TRUE(vorn::makeDirs(folder));
    coretest::writeText(folder + "/config.json", config.dump(true));
}

// Gives the first match, as a pointer into the list, so the Json that owns the list must outlive
// it; callers keep the answer in a named variable. An item without the key counts as having an
// empty value, so a search for "" would find it.
const Json* findByMember(const Json& list, const char* key, const std::string& value) {
    for (const Json& item : list.items()) {
        if (item.getString(key, "") == value) return &item;
    }
    return nullptr;
}

// Keeps the order in which the object holds its members, so comparing the result checks the order
// and the exact set in one go.
Keys keysOf(const Json& object) {
    Keys out;
    for (const auto& member : object.members()) out.push_back(member.first);
    return out;
}

Keys plainKeys(const Keys& typed) {
    Keys out;
    // Cuts at the first colon: "folder:str" becomes "folder". A key without a colon stays whole,
    // since find then gives npos.
    for (const std::string& key : typed) out.push_back(key.substr(0, key.find(':')));
    return out;
}

// ---- the fixture: a Manager in the namespace, with or without its threads ----

class StateAnswers : public plugintest::NamespaceTest {
protected:
    void SetUp() override {
        plugintest::NamespaceTest::SetUp();
        // Outside the namespace, or when the base has skipped the test, manager_ stays null. That
        // is why each test has IN_NAMESPACE() before it touches the Manager.
        if (!plugintest::insideNamespace() || IsSkipped()) return;
        // No signing keys: the maker's release list is not fetched at all.
        vorn::setReleaseSourceForTests({}, "");
        manager_ = std::make_unique<Manager>();
        Manager& m = *manager_;
        m.workerWaitMillis = 5;
        // Fixed values, so the device part of the answer can be compared as exact text. The CPU
        // kind matters for the inventory too: with arm64, a manifest that offers only "file32"
        // gets the problem "no arm64 build".
        m.deviceInfoReader = [] {
            vorn::DeviceInfo info;
            info.model = "MPC Live II";
            info.mpcVersion = "3.4.1";
            info.cpuKind = vorn::kCpuArm64;
            info.address = "192.168.1.20";
            return info;
        };
        // Reads drives_ afresh on each call, so a test can change the list between two refreshes.
        // No lock protects drives_, so with the Manager's threads running it must be set before
        // start and then left alone.
        m.driveScanner = [this] { return drives_; };
    }

    void TearDown() override {
        // The Manager goes first because its callbacks point into this fixture and it worked with
        // the test's release source. Only then is that source put back and the base taken down.
        manager_.reset();
        if (plugintest::insideNamespace()) vorn::resetReleaseSourceForTests();
        plugintest::NamespaceTest::TearDown();
    }

    // What start does before its threads, then one full refresh on this thread.
    void refreshInPlace() {
        // The drives have to be in place before loadConfig, because the place of config.json
        // depends on them. The lock covers the assignment alone and is released before the two
        // calls.
        Manager& m = *manager_;
        {
            std::lock_guard lock(m.mutex);
            m.drives = drives_;
        }
        m.loadConfig();
        m.doRefresh(true);
    }

    // Goes through text and back, so the tests see what a client would parse and keep a copy that
    // later changes in the Manager do not touch.
    Json state() { return parsed(manager_->stateJson().dump(false)); }
    Json catalog() { return parsed(manager_->catalogJson().dump(false)); }

    std::vector<Drive> drives_;
    std::unique_ptr<Manager> manager_;
};

// ---- through the server and the independent client ----

class StateAnswersServer : public StateAnswers {
protected:
    // Brings the Manager up and leaves the client with an open session, which get() needs. A
    // failed assertion returns from this function only, so the test has to check HasFatalFailure()
    // afterwards.
    void startAndPair() {
        Manager& m = *manager_;
        // Replaces the refresh before the threads start. Until realRefresh_ is set, a refresh job
        // runs and does nothing, which keeps the state before the first catalog load in place for
        // as long as the test wants to look at it.
        m.bodies[static_cast<std::size_t>(vorn::JobKind::Refresh)] = [this](Manager& self, const vorn::Job&) {
            if (realRefresh_.load()) self.doRefresh(true);
        };
        m.start();
        ASSERT_TRUE(plugintest::waitFor([&m] { return m.webServer.listening.load(); }));
        waitIdle();
        // Started only when the server is listening and no job is left, so the client's first
        // request neither finds a closed port nor races with the jobs queued at start.
        ASSERT_TRUE(client_.start(VORN_TEST_PYTHON3, VORN_CLIENT_SCRIPT, vorn::kWebPort))
            << "could not start " << VORN_TEST_PYTHON3;
        std::string pin;
        {
            // Copied under the lock, because the Manager's threads are running by now; the lock is
            // gone again before the client talks to the server.
            std::lock_guard lock(m.mutex);
            pin = m.pin;
        }
        // The order is fixed: the PIN opens the pairing, finishing it yields the device key, and
        // that key opens the session. Each step needs the one before, so each is asserted and the
        // server's body printed when it fails.
        Json started = client_.call(command({{"op", "pair_start"}, {"pin", pin}}));
        ASSERT_EQ(started.getNumber("status", 0), 200) << started.getString("body", "");
        Json finished = client_.call(command({{"op", "pair_finish"}}));
        ASSERT_EQ(finished.getNumber("status", 0), 200) << finished.getString("body", "");
        Json opened = client_.call(command({{"op", "session"}, {"deviceKey", finished.getString("deviceKey", "")}}));
        ASSERT_EQ(opened.getNumber("status", 0), 200) << opened.getString("body", "");
    }

    void waitIdle() {
        Manager& m = *manager_;
        // Both conditions are read under one lock, so a job cannot slip from the queue into
        // running between the two reads and leave the Manager looking idle.
        ASSERT_TRUE(plugintest::waitFor([&m] {
            std::lock_guard lock(m.mutex);
            return !m.busy && m.queue.empty();
        }));
    }

    // A signed GET with the client's shape of the answer.
    Json get(const char* target) {
        // Failures here are recorded and the answer is returned anyway. A missing status counts as
        // 0 and a missing signOk as false, so an answer that lacks them fails too. "shape" asks
        // for the list that shapeOf reads.
        Json answer = client_.call(command({{"op", "signed"}, {"target", target}, {"shape", true}}));
        EXPECT_EQ(answer.getNumber("status", 0), 200) << target << ": " << answer.getString("body", "");
        EXPECT_TRUE(answer.getBool("signOk", false)) << target;
        return answer;
    }

    // Atomic because the test's thread sets it while the refresh body reads it on a thread of the
    // Manager.
    std::atomic<bool> realRefresh_{false};
    webtest::VornClient client_;
};

TEST_F(StateAnswersServer, AfterStartNothingIsLoadedThenEveryLevelIsInOrder) {
    IN_NAMESPACE();
    const Drive card = driveAt("card", kTiB);
    // The problem text makes this an unusable drive; it must still be listed, as drives/1, with
    // the same members as a usable one.
    const Drive stick = driveAt("stick", 64000000, "is read-only");
    drives_ = {card, stick};
    writeConfig(drives_, "");
    ASSERT_TRUE(vorn::makeDirs(card.pluginFolder()));
    startAndPair();
    if (HasFatalFailure()) return;

    // Before the first catalog load.
    Json first = get("/api/state");
    const Json before = parsed(first.getString("body", ""));
    // Here and below, the second argument is what a missing member would give, and it differs from
    // the expected value. "x" or the opposite bool makes an absent member fail instead of passing
    // by accident.
    EXPECT_EQ(before.getString("catalogTime", "x"), "");
    EXPECT_EQ(before.get("catalogGen").toText(), "0");
    EXPECT_FALSE(before.getBool("releasesChecked", true));
    EXPECT_TRUE(before.get("catalogErrors").isArray());
    EXPECT_TRUE(before.get("catalogErrors").items().empty());
    EXPECT_FALSE(before.getBool("needsRestart", true));
    // Before the first load the catalog is a complete answer with an empty list, not an error, and
    // its number is 0 as in the state.
    EXPECT_EQ(get("/api/catalog").getString("body", ""), "{\"gen\":0,\"packages\":[]}");
    const std::string device = before.get("device").dump(false);
    // Compared as exact text, the program's version included, so the version at the end has to be
    // changed along with the program's.
    EXPECT_EQ(device, "{\"model\":\"MPC Live II\",\"mpcVersion\":\"3.4.1\",\"arch\":\"arm64\",\"ip\":\"192.168.1.20\","
                      "\"vorn\":\"0.3.7\"}");

    // Now a filled device: plugins with and without a package, a backup and
    // a history line from a real removal, the drive's local catalog.
    addPlugin(card, {"Keep - VST - Pkg", manifest("Keep", "1.0", "maker.keep"), "This MPC (card)", "maker.keep", "1.0"});
    // Its record has a source but no id, and no package in the catalog has its folder, so it stays
    // without the package members.
    addPlugin(card, {"Lone - VST - Plugin", manifest("Lone", "0.9"), "upload", "", "0.9"});
    // Has no install record. This is the plugin removed below, so the version 0.1 in its backup
    // can only come from the manifest.
    addPlugin(card, {"Gone - VST - Soon", manifest("Gone", "0.1")});
    writeLocalCatalog(card, {{"maker.keep", "Keep", "Keep - VST - Pkg",
                              {{"2.0", false, "2026-01-02", "faster", 123456}, {"1.0"}}, {"fx", "delay"}},
                             {"maker.new", "New", "New - VST - One", {{"0.5", true}}}});
    // Has to come before queueRefresh: with the flag still false the job would end at once and the
    // catalog would stay at number 0.
    realRefresh_.store(true);
    ASSERT_TRUE(manager_->queueRefresh());
    waitIdle();
    std::string error;
    // Taken before the removal is queued; the second reading follows once the Manager is idle. The
    // backup's time must lie between them, both ends included, since everything may happen within
    // one unit of the clock text.
    const std::string removedFrom = vorn::isoTime(vorn::unixMillis());
    ASSERT_TRUE(manager_->queueRemove(card.mount, "Gone - VST - Soon", error)) << error;
    waitIdle();
    const std::string removedBy = vorn::isoTime(vorn::unixMillis());

    Json filled = get("/api/state");
    const Json now = parsed(filled.getString("body", ""));
    // Three plugins were added and one removed. The single history line below also shows that the
    // refresh, which ran too, writes none.
    ASSERT_EQ(now.get("installed").items().size(), 2u);
    ASSERT_EQ(now.get("backups").items().size(), 1u);
    ASSERT_EQ(now.get("history").items().size(), 1u);
    EXPECT_EQ(now.get("history").items()[0].getString("text", ""), "Gone - VST - Soon removed (a backup is kept)");
    // The whole entry as text: 1.0 is installed and the catalog offers 2.0, so "latest" is 2.0 and
    // "update" is true.
    EXPECT_EQ(now.get("installed").items()[0].dump(false),
              "{\"folder\":\"Keep - VST - Pkg\",\"drive\":\"/media/card\",\"driveName\":\"card\","
              "\"name\":\"Keep\",\"manufacturer\":\"Maker\",\"kind\":\"effect\",\"version\":\"1.0\",\"problem\":\"\","
              "\"problemCode\":\"\",\"problemArch\":\"\",\"source\":\"This MPC (card)\","
              "\"packageSource\":\"This MPC (card)\",\"packageId\":\"maker.keep\",\"latest\":\"2.0\",\"update\":true}");
    const Json& backup = now.get("backups").items()[0];
    EXPECT_EQ(backup.getString("folder", ""), "Gone - VST - Soon");
    EXPECT_EQ(backup.getString("version", ""), "0.1");
    EXPECT_EQ(backup.getString("drive", ""), card.mount);
    // The slash at the end makes sure that the path is something inside the plugin's backup
    // folder, and not a folder beside it whose name merely begins the same way.
    EXPECT_TRUE(backup.getString("path", "").starts_with(vorn::backupFolderOf(card, "Gone - VST - Soon") + "/"))
        << backup.getString("path", "");
    EXPECT_TRUE(vorn::isRealDirectory(backup.getString("path", ""))) << backup.getString("path", "");
    // Comparing the times as texts works because they have one fixed length, with the larger units
    // first.
    EXPECT_GE(backup.getString("takenAt", ""), removedFrom);
    EXPECT_LE(backup.getString("takenAt", ""), removedBy);
    // The removal asks for a restart; the refresh loaded a catalog.
    EXPECT_TRUE(now.getBool("needsRestart", false));
    EXPECT_TRUE(now.get("settings").getBool("web", false));
    {
        std::lock_guard lock(manager_->mutex);
        EXPECT_GT(manager_->catalogGen, 0);
        // Compared as text, so the number must come out as a plain integer in the answer.
        EXPECT_EQ(now.get("catalogGen").toText(), std::to_string(manager_->catalogGen));
    }
    // Only objects have a path here. Lists of plain texts, such as catalogErrors and tags, add no
    // entry, and are checked separately. Of the two plugins only the first is paired with a
    // package, so only it has the longer key list.
    const std::vector<std::pair<std::string, Keys>> expected = {
        {"", kStateKeys},
        {"device", kDeviceKeys},
        {"drives/0", kDriveKeys},
        {"drives/1", kDriveKeys},
        {"installed/0", joined(kPluginKeys, kPackageMemberKeys)},
        {"installed/1", kPluginKeys},
        {"backups/0", kBackupKeys},
        {"job", kJobKeys},
        {"history/0", kHistoryKeys},
        {"settings", kSettingsKeys},
        {"settings/sources/0", kSourceKeys},
    };
    EXPECT_EQ(shapeOf(filled), expected) << filled.getString("body", "");
    for (const Json& text : now.get("catalogErrors").items()) EXPECT_TRUE(text.isString());

    Json packages = get("/api/catalog");
    const std::vector<std::pair<std::string, Keys>> catalogExpected = {
        {"", kCatalogKeys},
        {"packages/0", kCatalogPackageKeys},
        {"packages/0/versions/0", kVersionKeys},
        {"packages/0/versions/1", kVersionKeys},
        {"packages/1", kCatalogPackageKeys},
        {"packages/1/versions/0", kVersionKeys},
    };
    EXPECT_EQ(shapeOf(packages), catalogExpected) << packages.getString("body", "");
    const Json answer = parsed(packages.getString("body", ""));
    // First because packages are sorted by name, and "Keep" comes before "New".
    const Json& keep = answer.get("packages").items().at(0);
    const std::pair<const char*, const char*> texts[] = {
        {"source", kLocalSource},
        {"id", "maker.keep"},
        {"name", "Keep"},
        {"manufacturer", "Maker"},
        {"author", "Author of Keep"},
        {"kind", "effect"},
        {"summary", "About Keep"},
        {"license", "MIT"},
        {"homepage", "https://example.invalid/maker.keep"},
        {"screenshot", "https://example.invalid/maker.keep.png"},
        {"folder", "Keep - VST - Pkg"},
        {"latest", "2.0"},
    };
    for (const auto& [key, value] : texts) EXPECT_EQ(keep.getString(key, ""), value) << key;
    EXPECT_EQ(keep.get("tags").dump(false), "[\"fx\",\"delay\"]");
    EXPECT_EQ(keep.get("versions").items().at(0).dump(false),
              "{\"version\":\"2.0\",\"beta\":false,\"date\":\"2026-01-02\",\"size\":123456,\"notes\":\"faster\"}");
    EXPECT_EQ(keep.getString("installed", ""), "1.0");
    // No catalog was loaded between the two requests, so both answers must carry the same number;
    // a client can tell from it whether its catalog fits the state.
    EXPECT_EQ(answer.get("gen").toText(), now.get("catalogGen").toText());
}

// ---- values, from a Manager refreshed on the test's thread ----

TEST_F(StateAnswers, InstalledPluginsWithTheirPackages) {
    IN_NAMESPACE();
    const Drive card = driveAt("card");
    drives_ = {card};
    writeConfig(drives_, "");
    // Each case is checked twice, with betas off and on. latest and update hold for the first
    // round, latestWithBeta and updateWithBeta for the second.
    struct Case {
        PluginFiles files;
        std::string name;
        std::string version;
        std::string problemCode;
        const char* packageId;  // nullptr: no package members at all
        const char* latest;     // nullptr: no "latest" and no "update"
        bool update;
        const char* latestWithBeta;
        bool updateWithBeta;
        std::string problem{};
        std::string problemArch{};
    };
    // Its version 4.0 must not appear: a manifest without a name is refused as a whole, and the
    // 1.5 of the install record is shown instead.
    const std::string noName = R"({"manufacturer":"Maker","version":"4.0","file":"lib.so"})";
    const Case cases[] = {
        {{"Lone - VST - Plugin", manifest("Lone", "1.0"), "upload", "", "1.0"}, "Lone", "1.0", "", nullptr, nullptr,
         false, nullptr, false},
        {{"Beta - VST - Only", manifest("Beta", "1.0")}, "Beta", "1.0", "", "beta", nullptr, false, "2.0", true},
        // An unreadable manifest: the folder is the name and the record gives the version.
        {{"Named - VST - Gone", noName, "This MPC (card)", "named", "1.5"}, "Named - VST - Gone", "1.5",
         "bad_manifest", "named", "2.0", true, "2.0", true, "plugin.json has no name"},
        // Neither a manifest nor a record: no version, so no update either.
        {{"Bare - VST - Plugin", ""}, "Bare - VST - Plugin", "", "bad_manifest", "bare", "2.0", false, "2.0", false,
         "no plugin.json"},
        // A build for the other CPU only: the problem names the one missing.
        {{"Half - VST - Build",
          R"({"name":"Half","manufacturer":"Maker","version":"1.0","kind":"effect","file32":"lib.so"})"},
         "Half", "1.0", "no_build_for_cpu", nullptr, nullptr, false, nullptr, false, "no arm64 build", "arm64"},
        {{"Newer - VST - Here", manifest("Newer", "3.0")}, "Newer", "3.0", "", "newer", "2.0", false, "2.0", false},
        // Paired by the record's id, its folder differing from the package's.
        {{"Other - VST - ById", manifest("Other", "1.0"), "upload", "byid", "1.0"}, "Other", "1.0", "", "byid", "1.0",
         false, "1.0", false},
        // Its own folder's package wins over an earlier one its id matches.
        {{"Prio - VST - X", manifest("Prio", "1.0", "first")}, "Prio", "1.0", "", "prio", "1.5", true, "1.5", true},
    };
    for (const Case& c : cases) addPlugin(card, c.files);
    if (HasFatalFailure()) return;
    // "first" offers 9.0 and its id is the one in Prio's manifest, yet Prio must show 1.5 from the
    // package of its own folder. Taking the id first would give 9.0.
    writeLocalCatalog(card, {
                                {"first", "A First", "A - VST - First", {{"9.0"}}},
                                {"bare", "Bare", "Bare - VST - Plugin", {{"2.0"}}},
                                {"beta", "Beta", "Beta - VST - Only", {{"2.0", true}}},
                                {"byid", "By Id", "Pkg - VST - ById", {{"1.0"}}},
                                {"named", "Named", "Named - VST - Gone", {{"2.0"}, {"1.0"}}},
                                {"newer", "Newer", "Newer - VST - Here", {{"2.0"}}},
                                {"prio", "Prio", "Prio - VST - X", {{"1.5"}}},
                            });
    refreshInPlace();

    // Betas off has to come first, because the setting stays in the Manager once it is applied. No
    // refresh follows the change, so the second round also shows that "latest" and "update" follow
    // the setting with the catalog already loaded.
    for (const bool withBeta : {false, true}) {
        SCOPED_TRACE(withBeta ? "beta on" : "beta off");
        if (withBeta) {
            std::string error;
            ASSERT_TRUE(manager_->applySettings(parsed("{\"beta\":true}"), error)) << error;
        }
        const Json answer = state();
        const Json& list = answer.get("installed");
        ASSERT_EQ(list.items().size(), std::size(cases));
        int updates = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.files.folder);
            const Json* p = findByMember(list, "folder", c.files.folder);
            ASSERT_NE(p, nullptr);
            const char* latest = withBeta ? c.latestWithBeta : c.latest;
            const bool update = withBeta ? c.updateWithBeta : c.update;
            // Builds the exact list expected for this case: the base keys, two more when a package
            // is paired, and another two when that package has a version to offer.
            Keys keys = plainKeys(kPluginKeys);
            if (c.packageId != nullptr) {
                keys.insert(keys.end(), {"packageSource", "packageId"});
                if (latest != nullptr) keys.insert(keys.end(), {"latest", "update"});
            }
            EXPECT_EQ(keysOf(*p), keys);
            EXPECT_EQ(p->getString("drive", ""), "/media/card");
            EXPECT_EQ(p->getString("driveName", ""), "card");
            EXPECT_EQ(p->getString("name", ""), c.name);
            EXPECT_EQ(p->getString("version", "x"), c.version);
            EXPECT_EQ(p->getString("problem", "x"), c.problem);
            EXPECT_EQ(p->getString("problemCode", "x"), c.problemCode);
            EXPECT_EQ(p->getString("problemArch", "x"), c.problemArch);
            // With a refused or missing manifest there is no maker or kind to compare, so those
            // two are checked only for the others.
            if (c.problemCode != "bad_manifest") {
                EXPECT_EQ(p->getString("manufacturer", ""), "Maker");
                EXPECT_EQ(p->getString("kind", ""), "effect");
            }
            EXPECT_EQ(p->getString("source", "x"), c.files.recordSource);
            if (c.packageId != nullptr) {
                EXPECT_EQ(p->getString("packageSource", ""), kLocalSource);
                EXPECT_EQ(p->getString("packageId", ""), c.packageId);
            }
            if (latest != nullptr) {
                EXPECT_EQ(p->getString("latest", ""), latest);
                EXPECT_EQ(p->getBool("update", !update), update);
            }
            // With betas off Named and Prio count, which makes 2. With betas on Beta joins them,
            // which makes 3.
            updates += update ? 1 : 0;
        }
        EXPECT_EQ(answer.get("updates").toText(), std::to_string(updates));
        EXPECT_EQ(answer.get("settings").getBool("beta", !withBeta), withBeta);
    }

    // A loaded catalog shows its time, and every error line as it is.
    Json answer = state();
    std::int64_t loadedAt = 0;
    {
        std::lock_guard lock(manager_->mutex);
        loadedAt = manager_->catalogTime;
    }
    // Makes sure that the comparison of the two times below is not one between two unset values.
    EXPECT_NE(loadedAt, 0);
    EXPECT_EQ(answer.getString("catalogTime", ""), vorn::isoTime(loadedAt));
    EXPECT_TRUE(answer.getBool("releasesChecked", false));
    EXPECT_TRUE(answer.get("catalogErrors").items().empty());
    // The text breaks off inside the list, so the file is there but cannot be parsed. It replaces
    // the good catalog that the Manager has already loaded.
    coretest::writeText(card.stateFolder() + "/local-catalog/index.json", "{\"schema\": 1, \"packages\": [");
    manager_->doRefresh(true);
    answer = state();
    std::vector<std::string> errors;
    {
        std::lock_guard lock(manager_->mutex);
        errors = manager_->catalogErrors;
    }
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared; the rest is the JSON parser's own message.
    EXPECT_TRUE(errors[0].starts_with("This MPC (card): catalog is not valid JSON: ")) << errors[0];
    ASSERT_EQ(answer.get("catalogErrors").items().size(), 1u);
    EXPECT_EQ(answer.get("catalogErrors").items()[0].text(), errors[0]);
    // The packages of the earlier load are not kept after the failed one. The plugins stay listed,
    // but lose their pairing and with it all package members.
    EXPECT_EQ(catalog().get("packages").items().size(), 0u);
    for (const Json& p : answer.get("installed").items()) EXPECT_EQ(p.find("packageId"), nullptr);
}

TEST_F(StateAnswers, TheTargetIsTheUsableDriveInstallsGoTo) {
    IN_NAMESPACE();
    struct Case {
        const char* what;
        std::vector<Drive> drives;
        std::string setting;
        std::string shown;  // "" when no drive can take plugins
    };
    const Drive card = driveAt("card", kTiB);
    const Drive stick = driveAt("stick");
    const Drive locked = driveAt("locked", 1000, "is read-only");
    // The setting wins when its drive is present and has no problem. Otherwise the first listed
    // drive without one is shown: {locked, stick} with the setting /media/locked gives
    // /media/stick. With no such drive the target is an empty text.
    const Case cases[] = {
        {"the setting's drive is usable", {card, stick}, "/media/stick", "/media/stick"},
        {"no setting", {card, stick}, "", "/media/card"},
        {"the setting's drive is gone", {card, stick}, "/media/old", "/media/card"},
        {"the setting's drive has a problem", {locked, stick}, "/media/locked", "/media/stick"},
        {"no drive can take plugins", {locked}, "/media/locked", ""},
        {"no drive at all", {}, "/media/card", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drives_ = c.drives;
        // The mounts must exist as folders, because the settings are written beneath them.
        for (const Drive& d : drives_) ASSERT_TRUE(vorn::makeDirs(d.mount));
        writeConfig(drives_, c.setting);
        refreshInPlace();
        const Json answer = state();
        EXPECT_EQ(answer.get("settings").getString("target", "x"), c.shown);
        const Json& list = answer.get("drives");
        ASSERT_EQ(list.items().size(), c.drives.size());
        for (std::size_t i = 0; i < c.drives.size(); ++i) {
            const Json& d = list.items()[i];
            EXPECT_EQ(d.getString("mount", ""), c.drives[i].mount);
            // At most one drive carries the flag, the one shown in the settings. When the expected
            // target is "", no mount equals it and every flag must be false.
            EXPECT_EQ(d.getBool("target", false), c.drives[i].mount == c.shown) << c.drives[i].mount;
            EXPECT_EQ(d.getString("problem", "x"), c.drives[i].problem);
            EXPECT_EQ(d.getString("problemCode", "x"), c.drives[i].problemCode);
        }
        // The stored setting itself is left as it was.
        std::lock_guard lock(manager_->mutex);
        // So with /media/old stored and /media/card shown, the stored text is still /media/old.
        EXPECT_EQ(manager_->target, c.setting);
    }

    // Sizes past 32 bits come out whole, as the router writes them.
    drives_ = {card};
    // No settings are written for this part. Whatever target gets loaded, the card is the only
    // drive, so the entry below ends with "target":true.
    refreshInPlace();
    const std::string text = manager_->stateJson().dump(false);
    // Looked for in the raw text, since parsing it first would hide a size written in another
    // form, such as with an exponent.
    EXPECT_NE(text.find("{\"name\":\"card\",\"mount\":\"/media/card\",\"internal\":false,\"free\":549755813888,"
                        "\"total\":1099511627776,\"problem\":\"\",\"problemCode\":\"\",\"target\":true}"),
              std::string::npos)
        << text;
}

TEST_F(StateAnswers, TheCatalogShowsWhatIsInstalledOfEachPackage) {
    IN_NAMESPACE();
    Drive card = driveAt("card");
    card.internal = true;  // sorts before the stick; the list keeps the scanner's order
    const Drive stick = driveAt("stick");
    drives_ = {card, stick};
    writeConfig(drives_, "");
    addPlugin(card, {"Same - VST - Two", manifest("Same", "1.0")});
    // The same folder is on both drives, as 1.0 and as 1.1. The catalog must show 1.1, so the
    // first plugin found does not decide here.
    addPlugin(stick, {"Same - VST - Two", manifest("Same", "1.1")});
    // By folder on one plugin and by id on another: the folder decides.
    addPlugin(card, {"Mine - VST - Folder", manifest("Mine", "1.0")});
    // Its manifest names the id "mine", but the card has the package's own folder. So the package
    // shows 1.0 and not this plugin's 7.0.
    addPlugin(stick, {"Copy - VST - Id", manifest("Copy", "7.0", "mine")});
    // Only by id, the first paired plugin with a version counting.
    addPlugin(card, {"Aa - VST - Unversioned", "", "upload", "idonly", ""});
    // The plugin before it is paired with the same package but has no version at all, so it is
    // passed over and 2.5 is shown, even though the catalog offers only 2.0.
    addPlugin(card, {"Ab - VST - Versioned", manifest("Ab", "2.5", "idonly")});
    // A plugin that has its own folder's package does not also count for the package its id names.
    addPlugin(card, {"Own - VST - Pkg", manifest("Own", "3.0", "elsewhere")});
    if (HasFatalFailure()) return;
    // Listed in an order other than by name, so the check of the sorted names below means
    // something. "none" has a beta 1.0 above a stable 0.9, and with betas off its latest must be
    // 0.9.
    writeLocalCatalog(card, {
                                {"same", "Same", "Same - VST - Two", {{"2.0"}}},
                                {"mine", "Mine", "Mine - VST - Folder", {{"2.0"}}},
                                {"idonly", "Id Only", "Pkg - VST - IdOnly", {{"2.0", false, "2025-12-01", "n", 0}}},
                                {"own", "Own", "Own - VST - Pkg", {{"3.0"}}},
                                {"elsewhere", "Elsewhere", "Pkg - VST - Elsewhere", {{"1.0"}}},
                                {"none", "Nobody", "Pkg - VST - Nobody", {{"1.0", true}, {"0.9"}}},
                            });
    refreshInPlace();
    const Json answer = catalog();
    struct Row {
        const char* id;
        const char* installed;
        const char* latest;
    };
    const Row rows[] = {
        {"same", "1.1", "2.0"}, {"mine", "1.0", "2.0"},     {"idonly", "2.5", "2.0"},
        {"own", "3.0", "3.0"},  {"elsewhere", "", "1.0"}, {"none", "", "0.9"},
    };
    ASSERT_EQ(answer.get("packages").items().size(), std::size(rows));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const Json* p = findByMember(answer.get("packages"), "id", row.id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getString("installed", "x"), row.installed);
        EXPECT_EQ(p->getString("latest", "x"), row.latest);
        EXPECT_EQ(p->getString("source", ""), kLocalSource);
    }
    // Packages in the merged list's order (by name), versions newest first.
    std::vector<std::string> names;
    for (const Json& p : answer.get("packages").items()) names.push_back(p.getString("name", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Elsewhere", "Id Only", "Mine", "Nobody", "Own", "Same"}));
    const Json* nobody = findByMember(answer.get("packages"), "id", "none");
    ASSERT_NE(nobody, nullptr);
    // The beta is listed although betas are off: the setting affects "latest", not the list of
    // versions. The missing dates and notes come out as empty texts.
    EXPECT_EQ(nobody->get("versions").dump(false),
              "[{\"version\":\"1.0\",\"beta\":true,\"date\":\"\",\"size\":1000,\"notes\":\"\"},"
              "{\"version\":\"0.9\",\"beta\":false,\"date\":\"\",\"size\":1000,\"notes\":\"\"}]");
    const Json* idOnly = findByMember(answer.get("packages"), "id", "idonly");
    ASSERT_NE(idOnly, nullptr);
    // A size of 0 in the catalog is passed on as 0, and neither dropped nor replaced.
    EXPECT_EQ(idOnly->get("versions").items().at(0).get("size").toText(), "0");
    EXPECT_EQ(answer.get("gen").toText(), state().get("catalogGen").toText());
}

TEST_F(StateAnswers, TheRunningJobAndTheQueue) {
    IN_NAMESPACE();
    drives_ = {driveAt("card")};
    ASSERT_TRUE(vorn::makeDirs("/media/card"));
    writeConfig(drives_, "", false);
    Manager& m = *manager_;
    // The installs only show their status and wait, so the test sees the queue as it is.
    std::atomic<bool> released{false};
    // The bodies are set before start, while no other thread uses them. An empty refresh keeps
    // whatever start queues from touching the state or the history.
    m.bodies[static_cast<std::size_t>(vorn::JobKind::Refresh)] = [](Manager&, const vorn::Job&) {};
    m.bodies[static_cast<std::size_t>(vorn::JobKind::Install)] = [&released](Manager& self, const vorn::Job& job) {
        self.publishStatus("Installing " + job.text2);
        while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Only "two" is reported as failed, so the history must hold both outcomes.
        self.finishJob(job.text2 != "two", job.text2 + (job.text2 != "two" ? " installed" : " failed"));
    };
    m.start();
    for (const char* id : {"one", "two", "three"}) {
        std::string error;
        // The package's id, third in the list, is what the body above reads as text2.
        ASSERT_TRUE(m.queueJob(vorn::Job{vorn::JobKind::Install, kLocalSource, id, "1.0", "/media/card"}, error));
    }
    ASSERT_TRUE(plugintest::waitFor([&m] {
        std::lock_guard lock(m.mutex);
        // Both conditions together mean that the first job is running and the other two are still
        // waiting, so the next answer has fixed values.
        return m.label == "Installing one" && m.queue.size() == 2;
    }));
    // A job that has given no progress yet shows -1. The running job is not part of "queued", so
    // three jobs give 2.
    EXPECT_EQ(state().get("job").dump(false), "{\"busy\":true,\"label\":\"Installing one\",\"percent\":-1,\"queued\":2}");
    // Called from the test's thread while the job's body is waiting, so nothing else changes the
    // label until the job is released.
    m.publishProgress("Downloading one", 42);
    EXPECT_EQ(state().get("job").dump(false),
              "{\"busy\":true,\"label\":\"Downloading one\",\"percent\":42,\"queued\":2}");

    // Lets all three jobs through: the two that are still waiting find the flag already set and
    // finish without a pause.
    released.store(true);
    ASSERT_TRUE(plugintest::waitFor([&m] {
        std::lock_guard lock(m.mutex);
        return !m.busy && m.queue.empty();
    }));
    const Json answer = state();
    // Once all is done, the label and the percentage are back at their resting values and do not
    // keep those of the last job.
    EXPECT_EQ(answer.get("job").dump(false), "{\"busy\":false,\"label\":\"\",\"percent\":-1,\"queued\":0}");
    std::vector<vorn::JobResult> results;
    {
        std::lock_guard lock(m.mutex);
        // Copied under the lock, so the times in the answer can be compared with the Manager's own
        // records afterwards.
        results.assign(m.history.begin(), m.history.end());
    }
    const Json& history = answer.get("history");
    ASSERT_EQ(history.items().size(), 3u);
    ASSERT_EQ(results.size(), 3u);
    const std::pair<const char*, bool> lines[] = {
        {"three installed", true}, {"two failed", false}, {"one installed", true}};  // newest first
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& line = history.items()[i];
        EXPECT_EQ(line.getString("text", ""), lines[i].first);
        EXPECT_EQ(line.getBool("ok", !lines[i].second), lines[i].second);
        EXPECT_EQ(line.getString("time", ""), vorn::isoTime(results[i].time));
        EXPECT_EQ(line.getString("time", "").size(), 20u);
    }
    // Comes from the false given to writeConfig; with the fallback true, a missing member would
    // fail.
    EXPECT_FALSE(answer.get("settings").getBool("web", true));
}

// Each answer is one snapshot: a writer that changes, under the lock, what an
// answer shows first and what it shows last is never seen half done.
TEST_F(StateAnswers, EachAnswerIsOneSnapshot) {
    IN_NAMESPACE();
    Manager& m = *manager_;
    const Drive one = driveAt("one");
    const Drive two = driveAt("two");
    vorn::CatalogPackage package;
    package.source = kLocalSource;
    package.id = "p";
    package.folder = "P - VST - P";
    {
        std::lock_guard lock(m.mutex);
        // Matches an even round: the drive "two", betas off, two packages and the catalog number
        // 0. Answers read before the writer's first change therefore pass the same checks.
        m.drives = {two};
        m.packages.assign(2, package);
    }
    std::atomic<bool> stop{false};
    // No ASSERT may stand between here and the join: it would return from the test with the thread
    // still running, and destroying an unjoined std::thread ends the whole program.
    std::thread writer([&] {
        for (std::int64_t round = 1; !stop.load(); ++round) {
            {
                std::lock_guard lock(m.mutex);
                // Everything changed below follows this one flag. An odd round has the drive
                // "one", betas on and one package; an even one has "two", betas off and two
                // packages.
                const bool odd = round % 2 == 1;
                m.drives = {odd ? one : two};
                m.beta = odd;
                m.catalogGen = round;
                m.packages.assign(odd ? 1 : 2, package);
            }
            // Outside the lock, so that the reading thread gets a chance to take it between two
            // rounds.
            std::this_thread::yield();
        }
    });
    // Mismatches are counted and checked once after the join, instead of printing a failure for
    // each of up to 400 comparisons.
    int torn = 0;
    for (int i = 0; i < 200; ++i) {
        const Json s = state();
        const bool odd = s.get("drives").items().at(0).getString("name", "") == "one";
        // The fallback is the opposite of what is expected, so a missing "beta" also counts as
        // torn.
        if (s.get("settings").getBool("beta", !odd) != odd) ++torn;
        const Json c = catalog();
        const auto gen = static_cast<std::int64_t>(c.getNumber("gen", 0));
        // The number of the catalog tells which round it is from: 7 must come with one package and
        // 8 with two.
        if (c.get("packages").items().size() != (gen % 2 == 1 ? 1u : 2u)) ++torn;
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
