// The device plugin's jobs end to end: the plugin runs in mpchost's library
// form with the entry point of the linked device library, so the test's
// Manager::acquire reaches the plugin's own Manager and queues its jobs as the
// screen and the web service do. Drives are ext4 loop images under /media in
// private mount and network namespaces, the catalog comes from a loopback
// HTTPS server with a test CA (package_server.py, which logs every request),
// and systemctl, systemd-run and sync are scripts in the tool folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/paths.h"
#include "device/core/sha256.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/text.h"
#include "device/packages/downloader.h"
#include "device/packages/folder_rules.h"
#include "device/packages/release_list.h"
#include "device/packages/tests/https_test_server.h"
#include "device/packages/tests/plugin_package_fixture.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/catalog_text.h"
#include "device/plugin/tests/job_rig.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/plugin/velmora_plugin.h"
#include "tools/mpchost/host.h"

namespace {

using coretest::readText;
using coretest::shell;
using coretest::writeText;
using packagetest::PluginRecipe;
using vorn::Manager;

// The recipes' folder name is built from manufacturer and name, here Acme and Alpha. It is the
// name below VST2 Plugins and below .velmora/backup, and the text by which removal, restore and
// upload results call the plugin.
const std::string kFolder = "Acme - VST - Alpha";
const std::string kA = "/media/a";
const std::string kB = "/media/b";

// The path is fixed when the build is configured; CMake's find_program leaves a value ending in
// NOTFOUND if it finds nothing.
bool havePython() {
    const std::string python = JOB_TEST_PYTHON3;
    return !python.empty() && !python.ends_with("NOTFOUND");
}

// Created on first use and kept until the process ends. server() asks for it while building its
// own static, so the folder is finished before the server and, as statics go in reverse order,
// removed after it.
const std::string& filesRoot() {
    static coretest::TempDir folder;
    return folder.path();
}

// One server for the tests of this process, started by the first call. Tests keep apart by the
// folder prefix in their addresses.
packagestest::HttpsTestServer& server() {
    static packagestest::HttpsTestServer instance(JOB_TEST_PYTHON3, PACKAGE_SERVER_SCRIPT, {"--files", filesRoot()});
    return instance;
}


// The Manager's seams, set on the plugin's Manager before it starts.
std::atomic<int> scans{0};
// While true, the scanner in prepare() throws instead of answering. It outlives a test, so
// TearDown sets it back. The three values are atomic because the plugin's thread uses them while
// the test changes or reads them.
std::atomic<bool> scannerThrows{false};
std::atomic<std::int64_t> fakeNow{5000000};

// The hook of the Jobs fixture. It replaces the clock, the device information and the drive
// scanner; the scanner still returns the real drives and adds a count, which run() turns into the
// number of scans a job caused.
void prepare(Manager& m) {
    m.clock = [] { return fakeNow.load(); };
    // The recipes' libraries are built for 64-bit ARM.
    m.deviceInfoReader = [] {
        vorn::DeviceInfo info = vorn::readDeviceInfo();
        info.cpuKind = vorn::kCpuArm64;
        return info;
    };
    m.driveScanner = [] {
        // Counted before the throw, so a scan that fails is counted as well.
        ++scans;
        if (scannerThrows.load()) throw std::runtime_error("the drive scan broke");
        return vorn::scanDrives();
    };
}

// An older package without plugin.json; installing it gives a warning.
std::string writeOldAlpha(const std::string& path, const std::string& version) {
    // The folder holds no plugin.json, so the installer has to generate one from the XML, which
    // leads to the text in kOldWarning. The version comes from mpc-plugin.json.
    const std::map<std::string, std::string> files = {
        {"plugin-meta.xml", "<PLUGIN name=\"Alpha\" manufacturer=\"Acme\" uid=\"41636D61\" "
                            "file=\"%payload-path%/Acme - VST - Alpha/Alpha.so\"/>"},
        {"mpc-plugin.json", "{\"version\": \"" + version + "\"}"},
        {"Alpha.so", packagetest::arm64LibraryHeader()},
        {"Plugin Skins/TUI.json", "{}"}};
    packagetest::writeZip(path, packagetest::zipItems(files, kFolder + "/"));
    return path;
}

const std::string kOldWarning = "older package: plugin.json was generated from plugin-meta.xml";

// One version of one catalog package: Acme's Alpha unless the test says else.
struct Offer : plugintest::CatalogOffer {
    // The defaults describe Alpha 1.4.0 without digest, size or address. served() fills those in
    // from a real file, and a test changes what it wants to differ.
    Offer() {
        id = "acme.alpha";
        name = "Alpha";
        manufacturer = "Acme";
        folder = kFolder;
        version = "1.4.0";
        sha256.clear();
    }
};

using plugintest::alphaRecipe;
using plugintest::catalogText;

std::string digestOf(const std::string& path) { return vorn::sha256Hex(readText(path)); }

// sha256sum's answer, as an oracle independent of our own digest code.
std::string sha256sum(const std::string& path) {
    // The tool prints the digest, then the file name, so the first 64 characters are the hex
    // digest. An empty string means that the tool failed; the caller checks the length before
    // using it.
    coretest::TempDir out;
    if (!shell("sha256sum " + coretest::shellQuoted(path) + " > " + out.path() + "/sum")) return "";
    return readText(out / "sum").substr(0, 64);
}

// Names that start with a dot are left out. A missing folder gives the same empty list as an empty
// one, so a check for leftovers passes in both cases. The names are sorted because readdir
// promises no order.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link counts as present even if its target is
    // gone.
    return ::lstat(path.c_str(), &st) == 0;
}

// Both fixtures load the plugin into the host with a Manager the hook
// prepares, wait for its queue to drain, and take it down again.
void settleJobs(Manager* m) {
    ASSERT_TRUE(plugintest::waitFor([&] {
        std::lock_guard lock(m->mutex);
        return m->queue.empty() && !m->busy;
    }, 120));
}

// The hook goes in first, then the plugin is attached and resumed, and acquire() takes the test's
// own hold on the Manager. The last step waits for the jobs of the start, so a test begins with a
// finished scan. If attach fails, m stays as it was, null in both fixtures.
void startPlugin(mpchost::Host& host, Manager*& m, void (*hook)(Manager&)) {
    Manager::creationHook = hook;
    ASSERT_TRUE(host.attach(velmoraMain)) << host.error();
    host.resume();
    m = Manager::acquire();
    settleJobs(m);
}

// Copes with a start that broke off halfway, when m is still null or the host has no plugin. The
// hold on the Manager is given back before the host closes the plugin.
void stopPlugin(mpchost::Host& host, Manager* m) {
    if (m != nullptr) Manager::release();
    if (host.loaded()) host.close();
    Manager::creationHook = nullptr;
}

class Jobs : public plugintest::NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        // The fixture also runs where the test was skipped or is still outside the namespaces.
        // Nothing is mounted or started then, and m_ stays null, which stopPlugin allows for.
        if (IsSkipped() || !plugintest::insideNamespace()) return;
        if (!havePython()) SKIP_INSIDE("python3 was not found in /usr/bin when configuring");
        ASSERT_TRUE(server().running()) << "the test server did not start";
        MOUNT_IMAGE("a");
        MOUNT_IMAGE("b");
        // The answer is an error text; empty means that the tool scripts and the test server are
        // in place.
        ASSERT_EQ(plugintest::useTestSystem(tools_.path(), server()), "");
        // Gives the tests of one process the prefixes j1, j2 and so on. Each has its own folder on
        // the shared server, so request counts taken by path do not mix.
        static int count = 0;
        prefix_ = "j" + std::to_string(++count);
        files_ = filesRoot() + "/" + prefix_;
        ASSERT_TRUE(vorn::makeDirs(files_));
        // An empty catalog must be there before the plugin starts, or its first load would end in
        // an error.
        serveCatalog({});
        vorn::Json source(vorn::Json::Kind::Object);
        source.set("name", "Test");
        source.set("type", "vorn");
        source.set("url", server().url("/files/" + prefix_ + "/catalog.json"));
        vorn::Json list(vorn::Json::Kind::Array);
        list.push(std::move(source));
        vorn::Json config(vorn::Json::Kind::Object);
        config.set("sources", std::move(list));
        config.set("web", false);
        // The settings lie on drive A and must be written before startPlugin, as the Manager reads
        // them while starting. They name one source, Test, the name install() uses, and turn the
        // web service off.
        ASSERT_TRUE(vorn::makeDirs(kA + "/.velmora"));
        writeText(kA + "/.velmora/config.json", config.dump(true));

        startPlugin(host_, m_, prepare);
    }

    // The plugin is stopped first, while the test's release source and paths are still set.
    // Resetting them earlier could let a last job work with the real ones.
    void TearDown() override {
        stopPlugin(host_, m_);
        scannerThrows.store(false);
        vorn::resetReleaseSourceForTests();
        vorn::SystemPaths::reset();
        NamespaceTest::TearDown();
    }

    void settle() { settleJobs(m_); }

    std::string path(const std::string& name) const { return "/files/" + prefix_ + "/" + name; }
    std::string url(const std::string& name) const { return server().url(path(name)); }
    std::size_t requests(const std::string& urlPath) const { return server().requestsFor(urlPath).size(); }

    // The catalog the source answers from now on; the next Refresh loads it.
    void serveCatalog(const std::vector<plugintest::CatalogOffer>& offers) {
        writeText(files_ + "/catalog.json", catalogText(offers));
    }
    // Writes the catalog, then queues a Refresh and waits for it. On return the Manager's package
    // list matches the offers, so an install queued next is checked against them.
    void reload(const std::vector<plugintest::CatalogOffer>& offers) {
        serveCatalog(offers);
        ASSERT_TRUE(m_->queueRefresh());
        settle();
    }
    // A package zip on the server, offered at the given address path.
    Offer served(const std::string& file, const std::string& version, bool held = false) {
        // Digest and size are measured from the file as it is now, so it must be written before
        // this call. A test that changes the file afterwards gets an offer that no longer matches
        // it. With held, the address points to the server's waiting path instead.
        Offer offer;
        offer.version = version;
        offer.url = server().url((held ? "/held/" : "/files/") + prefix_ + "/" + file);
        offer.sha256 = digestOf(files_ + "/" + file);
        offer.size = vorn::fileSize(files_ + "/" + file);
        return offer;
    }
    // Writes the zip before offering it. The name carries the version, so two versions can be on
    // the server at once: alpha-1.4.0.zip and alpha-1.5.0.zip.
    Offer servedAlpha(const std::string& version, bool held = false) {
        packagetest::writePackage(files_ + "/alpha-" + version + ".zip", alphaRecipe(version));
        return served("alpha-" + version + ".zip", version, held);
    }
    // A package of its own whose download waits until the test releases it.
    Offer gateOffer(const std::string& version) {
        // It has an id, uid and name of its own, so it is not taken for a copy of Alpha. While its
        // download is held the worker stays busy, and whatever is queued next has to wait behind
        // it.
        PluginRecipe gate = alphaRecipe(version);
        gate.name = "Gate";
        gate.id = "acme.gate";
        gate.uid = "0x47617465";
        packagetest::writePackage(files_ + "/gate-" + version + ".zip", gate);
        Offer offer = served("gate-" + version + ".zip", version, true);
        offer.id = gate.id;
        offer.name = gate.name;
        offer.folder = gate.folder();
        return offer;
    }
    // Lets a held download go on: the sign is an empty file beside the zip, named like it with .go
    // added.
    void release(const std::string& file) { writeText(files_ + "/" + file + ".go", ""); }

    // A plugin folder laid out by hand, as a cable copy leaves it.
    void layOut(const std::string& mount, const PluginRecipe& recipe, const std::string& folder = "") {
        // An optional other folder name gives a second copy of the same plugin, as in C - VST - X.
        // No install record is written, so the scan has just the files to go by.
        const std::string root = mount + "/VST2 Plugins/" + (folder.empty() ? recipe.folder() : folder);
        for (const auto& [name, bytes] : recipe.tree()) {
            const std::string file = root + "/" + name;
            // The names in the tree can hold subfolders such as Plugin Skins, so the parent is
            // made for each file.
            ASSERT_TRUE(vorn::makeDirs(file.substr(0, file.rfind('/'))));
            writeText(file, bytes);
        }
    }

    // What a few queued jobs record: the new history lines, oldest first, as
    // "OK text" or "FAIL text", with the drive scans they caused.
    template <typename Queue>
    std::vector<std::string> run(Queue queue) {
        {
            // The history is emptied so that just the new lines are left at the end. The lock ends
            // before queue() runs, because helpers called there, such as waitForLabel, take the
            // same mutex.
            std::lock_guard lock(m_->mutex);
            m_->history.clear();
        }
        const int scansBefore = scans.load();
        queue();
        settle();
        // The count includes scans made by anything queued inside, a Refresh as well as a job's
        // closing rescan. It is valid until the next run().
        scansRun_ = scans.load() - scansBefore;
        std::vector<std::string> out;
        std::lock_guard lock(m_->mutex);
        // The history is newest first.
        for (auto r = m_->history.rbegin(); r != m_->history.rend(); ++r) {
            out.push_back((r->ok ? "OK " : "FAIL ") + r->text);
        }
        return out;
    }

    // Notes a refusal by the enqueuer as a test failure, with its reason, and lets the test go on.
    // Acceptance says nothing of the job's result, which run() returns.
    bool queued(bool accepted, const std::string& error) {
        EXPECT_TRUE(accepted) << error;
        return accepted;
    }
    // An empty version or drive leaves the choice to the plugin: a stable version, and the copy's
    // drive, the target setting or the default drive.
    void install(const std::string& id, const std::string& version = "", const std::string& drive = "") {
        std::string error;
        queued(m_->queueInstall("Test", id, version, drive, error), error);
    }
    // Returns while the job is still running, which lets a test act in the middle of it. With a
    // held download the label stays until release() or a cancel, so the wait cannot miss it.
    void waitForLabel(const std::string& text) {
        ASSERT_TRUE(plugintest::waitFor([&] {
            std::lock_guard lock(m_->mutex);
            return m_->label == text;
        }, 120)) << text;
    }
    bool needsRestart() {
        std::lock_guard lock(m_->mutex);
        return m_->needsRestart;
    }
    void clearRestart() {
        std::lock_guard lock(m_->mutex);
        m_->needsRestart = false;
    }
    // Reads the version from plugin.json on the drive and not from the Manager, so it shows what
    // was really written. Empty if the file is missing or is not JSON.
    std::string installedVersion(const std::string& mount) {
        vorn::Json json;
        if (!vorn::Json::parse(readText(mount + "/VST2 Plugins/" + kFolder + "/plugin.json"), json)) return "";
        return json.getString("version", "");
    }
    // Back to an empty drive A, rescanned.
    void clearDrives() {
        // Both drives are cleared, but .velmora/config.json stays, so the source Test goes on
        // working. A local catalog, uploads and the cache stay too; a test that uses them cleans
        // up by itself.
        for (const std::string& mount : {kA, kB}) {
            vorn::removeTree(mount + "/VST2 Plugins");
            vorn::removeTree(mount + "/.velmora/backup");
            vorn::removeTree(mount + "/.velmora/downloads");
        }
        ASSERT_TRUE(m_->queueRefresh());
        settle();
        // The flag stays set after an install, so without this a later row could not show that its
        // own job left it alone.
        clearRestart();
    }

    mpchost::Host host_;
    Manager* m_ = nullptr;
    coretest::TempDir tools_;
    std::string prefix_;
    std::string files_;
    int scansRun_ = 0;
};

TEST_F(Jobs, NetworkInstallShowsItsProgressAndKeepsTheScreenAnswering) {
    IN_NAMESPACE_WITH_DRIVES();
    // The zip is offered on the held path, so the download stands still after its first byte until
    // release().
    reload({servedAlpha("1.4.0", true)});
    // Every label and percentage the screen could read, seen from another thread.
    std::atomic<bool> watching{true};
    std::atomic<bool> counted{false};  // a percentage of a known size was seen
    std::vector<std::pair<std::string, std::int32_t>> seen;
    std::thread watcher([&] {
        while (watching.load()) {
            std::pair<std::string, std::int32_t> now;
            {
                std::lock_guard lock(m_->mutex);
                now = {m_->label, m_->percent};
            }
            // Only changes are kept, so the list shows the order of states without thousands of
            // equal entries.
            if (seen.empty() || seen.back() != now) seen.push_back(now);
            // Before the answer's head the size is unknown (-1); the held
            // download has its head and one byte.
            if (seen.size() > 1 && seen[seen.size() - 2].second == -1 && now.second >= 0) counted.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::vector<std::string> results = run([&] {
        install("acme.alpha");
        waitForLabel("Downloading Alpha 1.4.0");
        // The download holds no lock: the display texts answer from the host's thread.
        auto texts = std::async(std::launch::async, [&] {
            std::string all;
            for (int i = 0; i < host_.numParams(); ++i) all += host_.paramDisplay(i);
            return all;
        });
        EXPECT_EQ(texts.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The download is released only after the watcher has seen a percentage of a known size.
        // Otherwise a fast download could finish between two looks and leave no percentage to
        // check below.
        EXPECT_TRUE(plugintest::waitFor([&] { return counted.load(); }, 60));
        release("alpha-1.4.0.zip");
    });
    // The watcher must have ended before seen is read, since the list has no lock of its own.
    watching.store(false);
    watcher.join();
    EXPECT_EQ(results, std::vector<std::string>{"OK Alpha 1.4.0 installed on a"});
    EXPECT_EQ(installedVersion(kA), "1.4.0");
    EXPECT_TRUE(needsRestart());
    EXPECT_EQ(filesIn(kA + "/.velmora/downloads"), std::vector<std::string>{});
    // The install ends with one rescan, which is also what puts the plugin into the installed list
    // checked at the end.
    EXPECT_EQ(scansRun_, 1);
    std::vector<std::int32_t> percents;
    for (const auto& [label, percent] : seen) {
        if (label == "Downloading Alpha 1.4.0") percents.push_back(percent);
    }
    // 0 when the download starts (too brief to be sure of seeing), -1 until
    // the size is known, then done x 100 / expected: 0 for one byte.
    std::erase(percents, -1);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 0);
    // Sorted percentages mean that the progress never went back.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_LE(percents.back(), 100);
    std::lock_guard lock(m_->mutex);
    ASSERT_EQ(m_->installed.size(), 1u);
    EXPECT_EQ(m_->installed[0].folder, kFolder);
}

TEST_F(Jobs, InstallFailures) {
    IN_NAMESPACE_WITH_DRIVES();
    // Size changes the catalog's size alone; Oversized and OtherBytes change the file after its
    // digest was taken. Stalled uses the held path. The Left cases put a zip into the downloads
    // folder beforehand, and the Local cases take the package from the drive's own catalog instead
    // of the server.
    enum class Setup { Size, Oversized, OtherBytes, Stalled, LeftRight, LeftWrong, LocalOther, LocalMissing };
    struct Case {
        const char* what;
        Setup setup;
        std::uint64_t size;  // the catalog's size, 0: the file's
        std::string result;
        std::size_t requests;  // for the package's address
    };
    const std::string failed = "FAIL Alpha 1.4.0: ";
    // 734003200 is 700 x 1024 x 1024. One byte more is refused before any request. At the limit a
    // small zip still installs, so the listed size bounds the download and need not equal it.
    const Case cases[] = {
        {"one byte too large", Setup::Size, 734003201, failed + "package too large", 0},
        {"the largest size", Setup::Size, 734003200, "OK Alpha 1.4.0 installed on a", 1},
        {"more bytes than the size allows", Setup::Oversized, 1000,
         failed + "download failed: download is larger than allowed", 1},
        {"other bytes", Setup::OtherBytes, 0,
         failed + "checksum mismatch: the download is not the file the catalog lists", 1},
        {"a stalled download cancelled", Setup::Stalled, 0, failed + "download failed: cancelled", 1},
        {"the right zip left in downloads", Setup::LeftRight, 0, "OK Alpha 1.4.0 installed on a", 0},
        {"a wrong zip left in downloads", Setup::LeftWrong, 0, "OK Alpha 1.4.0 installed on a", 1},
        {"a local file with another digest", Setup::LocalOther, 0,
         failed + "the package does not match its checksum in the local catalog", 0},
        {"a local file missing", Setup::LocalMissing, 0, failed + "package file missing in the local catalog", 0},
    };
    const std::string local = kA + "/.velmora/local-catalog";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearDrives();
        // clearDrives() leaves the local catalog alone, and one left over from an earlier row
        // would add a second package to the list.
        vorn::removeTree(local);
        // A name of its own for each row, alpha1.zip, alpha2.zip and so on, keeps the addresses
        // and request counts of the rows apart.
        const std::string file = "alpha" + std::to_string(++n) + ".zip";
        packagetest::writePackage(files_ + "/" + file, alphaRecipe("1.4.0"));
        // The offer has to be made before the file is changed below: its digest then belongs to
        // the old bytes, which is the mismatch OtherBytes needs.
        Offer offer = served(file, "1.4.0", c.setup == Setup::Stalled);
        std::string urlPath = (c.setup == Setup::Stalled ? "/held/" : "/files/") + prefix_ + "/" + file;
        if (c.size != 0) offer.size = c.size;
        // 2025 bytes against a listed size of 1000. The download stops for its length, so the
        // wrong digest is never what the result names.
        if (c.setup == Setup::Oversized) writeText(files_ + "/" + file, std::string(2025, 'z'));
        if (c.setup == Setup::OtherBytes) packagetest::writePackage(files_ + "/" + file, alphaRecipe("9.9.9"));
        // A finished download is kept under its digest. A zip with the right bytes under that name
        // is used without a request; one with other bytes is not trusted for its name, and the
        // package is fetched once.
        const std::string left = kA + "/.velmora/downloads/" + offer.sha256 + ".zip";
        if (c.setup == Setup::LeftRight || c.setup == Setup::LeftWrong) {
            ASSERT_TRUE(vorn::makeDirs(kA + "/.velmora/downloads"));
            packagetest::writePackage(left, alphaRecipe(c.setup == Setup::LeftRight ? "1.4.0" : "0.0.1"));
        }
        const bool isLocal = c.setup == Setup::LocalOther || c.setup == Setup::LocalMissing;
        std::string localZip;
        if (isLocal) {
            ASSERT_TRUE(vorn::makeDirs(local + "/pkgs"));
            localZip = local + "/pkgs/" + file;
            // The offer keeps the digest of the 1.4.0 zip on the server, so a local file of
            // version 1.4.1 cannot match it. For LocalMissing the right file is written and then
            // deleted, after the index has named it.
            packagetest::writePackage(localZip, alphaRecipe(c.setup == Setup::LocalOther ? "1.4.1" : "1.4.0"));
            offer.url = "pkgs/" + file;
            writeText(local + "/index.json", catalogText({offer}));
            if (c.setup == Setup::LocalMissing) ::unlink(localZip.c_str());
            // The server's catalog is emptied, so the one package in the list comes from the local
            // catalog.
            reload({});
        } else {
            reload({offer});
        }
        std::string source = "Test";
        {
            std::lock_guard lock(m_->mutex);
            ASSERT_EQ(m_->packages.size(), 1u);
            // A local catalog has a source name made by the plugin, so it is read from the list
            // instead of being written out here.
            source = m_->packages[0].source;
        }
        // The server's log keeps growing, so a row compares the count before and after its job.
        const std::size_t requestsBefore = requests(urlPath);
        const std::vector<std::string> results = run([&] {
            std::string error;
            queued(m_->queueInstall(source, "acme.alpha", "", "", error), error);
            if (c.setup == Setup::Stalled) {
                waitForLabel("Downloading Alpha 1.4.0");
                // Cancelled once the server holds the answer.
                EXPECT_TRUE(plugintest::waitFor([&] { return requests(urlPath) > requestsBefore; }, 60));
                m_->cancelJobs();
            }
        });
        // The job has already ended as cancelled; this lets the request that the server still
        // holds come to its end.
        if (c.setup == Setup::Stalled) release(file);
        EXPECT_EQ(results, std::vector<std::string>{c.result});
        EXPECT_EQ(requests(urlPath) - requestsBefore, c.requests);
        const bool ok = c.result.starts_with("OK");
        EXPECT_EQ(needsRestart(), ok);
        EXPECT_EQ(exists(kA + "/VST2 Plugins/" + kFolder), ok);
        // Whatever the outcome, no zip may stay in downloads: not after an install, a wrong
        // digest, a cancel or a refused size.
        EXPECT_EQ(filesIn(kA + "/.velmora/downloads"), std::vector<std::string>{});
        // The clean-up covers the plugin's own downloads. A zip in the local catalog belongs to
        // the drive's owner and must survive a failed checksum.
        if (c.setup == Setup::LocalOther) {
            EXPECT_TRUE(exists(localZip));
        }
    }
}

TEST_F(Jobs, InstallChoosesItsDrive) {
    IN_NAMESPACE_WITH_DRIVES();
    // The install is queued while a held download keeps the worker busy;
    // `change` runs before a Refresh that is queued ahead of it.
    const auto behindARefresh = [&](const std::string& gateVersion, const auto& change, const std::string& drive) {
        reload({gateOffer(gateVersion), servedAlpha("1.4.0")});
        std::vector<std::string> results = run([&] {
            // The order matters. The gate must be running before change() alters the world; then
            // the Refresh and the install of Alpha are queued. Alpha is accepted against the old
            // state, but its job runs after the Refresh and has to look everything up again.
            install("acme.gate");
            waitForLabel("Downloading Gate " + gateVersion);
            change();
            ASSERT_TRUE(m_->queueRefresh());
            install("acme.alpha", "", drive);
            release("gate-" + gateVersion + ".zip");
        });
        EXPECT_EQ(scansRun_, 2);  // the gate's rescan and the Refresh; none after the refusal
        return results;
    };
    EXPECT_EQ(behindARefresh("0.1", [&] { serveCatalog({}); }, ""),
              (std::vector<std::string>{"OK Gate 0.1 installed on a",
                                        "FAIL package acme.alpha is no longer in the catalog"}));
    clearDrives();
    {
        SCOPED_TRACE("only betas");
        Offer beta = servedAlpha("1.5.0");
        // Without a version only stable ones count, so the install finds none. Naming 1.5.0
        // installs the same beta, and naming a version the catalog lacks gives an error with that
        // number.
        beta.channel = "beta";
        reload({beta});
        EXPECT_EQ(run([&] { install("acme.alpha"); }),
                  std::vector<std::string>{"FAIL Alpha: no stable version for this MPC"});
        // A refusal before any change needs no closing rescan.
        EXPECT_EQ(scansRun_, 0);
        EXPECT_EQ(run([&] { install("acme.alpha", "1.5.0"); }),
                  std::vector<std::string>{"OK Alpha 1.5.0 installed on a"});
        EXPECT_EQ(run([&] { install("acme.alpha", "2.0"); }),
                  std::vector<std::string>{"FAIL Alpha: no 2.0 version for this MPC"});
    }
    // The `target` setting, passed over for the default drive when its drive has a problem.
    for (const auto& [problem, result] : {std::pair{"", "OK Alpha 1.4.0 installed on b"},
                                          std::pair{"not_writable", "OK Alpha 1.4.0 installed on a"}}) {
        SCOPED_TRACE(std::string("the target setting, problem: ") + problem);
        clearDrives();
        reload({servedAlpha("1.4.0")});
        {
            std::lock_guard lock(m_->mutex);
            // Target and problem are written straight into the Manager. No Refresh may come
            // between this and the install, because a scan would replace the drive list and with
            // it the problem set by hand.
            m_->target = kB;
            for (vorn::Drive& d : m_->drives) {
                if (d.mount == kB) d.problem = problem;
            }
        }
        EXPECT_EQ(run([&] { install("acme.alpha"); }), std::vector<std::string>{result});
        std::lock_guard lock(m_->mutex);
        // The setting would otherwise steer the installs further down to drive B.
        m_->target.clear();
    }
    clearDrives();
    // With -l the mount is detached even if something still has it open. The drive was named when
    // the install was queued, so after the Refresh has dropped it the job fails.
    EXPECT_EQ(behindARefresh("0.2", [&] { ASSERT_TRUE(shell("umount -l " + kB)); }, kB),
              (std::vector<std::string>{"OK Gate 0.2 installed on a", "FAIL Alpha: no drive can take plugins"}));
    // A drive the user chose is not swapped for another one: nothing may appear on drive A.
    EXPECT_FALSE(exists(kA + "/VST2 Plugins/" + kFolder));
}

TEST_F(Jobs, AnInstalledCopyKeepsItsDrive) {
    IN_NAMESPACE_WITH_DRIVES();
    layOut(kB, alphaRecipe("1.3.0"));
    reload({servedAlpha("1.4.0")});
    // Drive A is asked for, but the copy on B decides. Installing on A would leave two copies of
    // one plugin on the device.
    EXPECT_EQ(run([&] { install("acme.alpha", "", kA); }),
              std::vector<std::string>{"OK Alpha updated 1.3.0 -> 1.4.0 on b"});
    EXPECT_EQ(installedVersion(kB), "1.4.0");
    EXPECT_FALSE(exists(kA + "/VST2 Plugins/" + kFolder));

    // The copy's drive turns read-only: the install names its problem and touches nothing.
    ASSERT_TRUE(shell("mount -o remount,ro " + kB));
    ASSERT_TRUE(m_->queueRefresh());
    settle();
    std::string problem;
    {
        std::lock_guard lock(m_->mutex);
        const vorn::Drive* b = vorn::findDrive(m_->drives, kB);
        ASSERT_NE(b, nullptr);
        // The text is taken from the scan instead of being spelled out. The check that it is not
        // empty keeps the expected line below from passing without a reason in it.
        problem = b->problem;
    }
    ASSERT_NE(problem, "");
    EXPECT_EQ(run([&] { install("acme.alpha"); }), std::vector<std::string>{"FAIL Alpha: b " + problem});
    EXPECT_EQ(scansRun_, 0);
    // The drive is made writable again before the fixture is taken down.
    ASSERT_TRUE(shell("mount -o remount,rw " + kB));
}

TEST_F(Jobs, UpdateAll) {
    IN_NAMESPACE_WITH_DRIVES();
    EXPECT_EQ(run([&] {
                  std::string error;
                  queued(m_->queueUpdateAll(error), error);
              }),
              std::vector<std::string>{"OK Everything is up to date"});
    EXPECT_EQ(scansRun_, 0);

    // Alpha 1.2.0, and the same plugin in a folder of another name, which is
    // an update of its own in the list; the first update replaces it, and it
    // is not updated a second time.
    layOut(kA, alphaRecipe("1.2.0"));
    // Same id, other folder name. The list therefore holds two updates for one plugin, C - VST - X
    // and the real folder, though one install deals with both.
    layOut(kA, alphaRecipe("1.2.0"), "C - VST - X");
    writeOldAlpha(files_ + "/old-alpha.zip", "1.3.0");
    // A package of another folder that carries Alpha's id and comes first: the
    // package of the installed folder goes before it.
    Offer decoy;
    decoy.name = "Aardvark";
    decoy.folder = "Acme - VST - Aardvark";
    decoy.version = "9.0";
    // The test writes no zip of this name, so picking the decoy would show as a failed download,
    // even though its version 9.0 is the higher one.
    decoy.url = url("aardvark.zip");
    decoy.sha256 = vorn::sha256Hex("");
    decoy.size = 1000;
    reload({decoy, served("old-alpha.zip", "1.3.0")});
    EXPECT_EQ(run([&] {
                  std::string error;
                  queued(m_->queueUpdateAll(error), error);
              }),
              std::vector<std::string>{"OK Alpha updated 1.2.0 -> 1.3.0 (replaces C - VST - X) (" + kOldWarning +
                                       ") on a"});
    // One rescan closes the whole job, not one per update.
    EXPECT_EQ(scansRun_, 1);
    EXPECT_TRUE(needsRestart());
    EXPECT_FALSE(exists(kA + "/VST2 Plugins/C - VST - X"));
    // The second update is looked up again when its turn comes. Its folder went with the first
    // one, so it is passed over with a log line and adds nothing to the history.
    EXPECT_EQ(plugintest::countLog("update: C - VST - X is gone from a; skipped"), 1);

    // A cancel during the first of two updates: the second is not tried, the rescan still runs.
    clearDrives();
    layOut(kA, alphaRecipe("1.2.0"));
    PluginRecipe beta;
    beta.manufacturer = "Acme";
    beta.name = "Beta";
    beta.version = "1.0";
    beta.id = "acme.beta";
    beta.uid = "0x42657461";
    layOut(kA, beta);
    Offer alphaOffer = servedAlpha("1.3.0", true);
    // The recipe was laid out as 1.0 above and is raised here for the package, which makes Beta an
    // update from 1.0 to 2.0.
    beta.version = "2.0";
    packagetest::writePackage(files_ + "/beta.zip", beta);
    Offer betaOffer = served("beta.zip", "2.0");
    betaOffer.id = "acme.beta";
    betaOffer.name = "Beta";
    betaOffer.folder = beta.folder();
    reload({alphaOffer, betaOffer});
    const std::vector<std::string> results = run([&] {
        std::string error;
        queued(m_->queueUpdateAll(error), error);
        // The cancel has to fall into the first download. The held zip keeps Alpha there, with
        // Beta still to come in the same job.
        waitForLabel("Downloading Alpha 1.3.0");
        m_->cancelJobs();
    });
    release("alpha-1.3.0.zip");
    EXPECT_EQ(results, std::vector<std::string>{"FAIL Alpha 1.3.0: download failed: cancelled"});
    // No request for beta.zip proves that the second update was never begun, which the history
    // alone would not show.
    EXPECT_EQ(requests(path("beta.zip")), 0u);
    EXPECT_EQ(scansRun_, 1);
    EXPECT_FALSE(needsRestart());
}

TEST_F(Jobs, RemoveRestoreAndDeleteBackup) {
    IN_NAMESPACE_WITH_DRIVES();
    layOut(kA, alphaRecipe("1.2.0"));
    PluginRecipe self;
    // The plugin's own folder lies on the drive like any other, so the removal has something real
    // to refuse.
    self.id = "olvompc-velmora";
    self.uid = "";
    layOut(kA, self, std::string(vorn::kOwnFolderName));
    ASSERT_TRUE(m_->queueRefresh());
    settle();
    std::string error;
    EXPECT_EQ(run([&] { queued(m_->queueRemove(kA, kFolder, error), error); }),
              std::vector<std::string>{"OK " + kFolder + " removed (a backup is kept)"});
    EXPECT_TRUE(needsRestart());
    EXPECT_FALSE(exists(kA + "/VST2 Plugins/" + kFolder));
    std::string backup;
    {
        std::lock_guard lock(m_->mutex);
        // The path is copied while the lock is held; the jobs that follow replace the list.
        ASSERT_EQ(m_->backups.size(), 1u);
        backup = m_->backups[0].path;
        EXPECT_EQ(m_->backups[0].version, "1.2.0");
    }

    // Refusals the queue would catch earlier, straight from the bodies.
    clearRestart();
    const std::string own(vorn::kOwnFolderName);
    // doRemove and the other bodies run here on the test's own thread. That works because run() is
    // used with an empty queue, so no job is under way at the same time.
    EXPECT_EQ(run([&] { m_->doRemove(kA, own); }),
              std::vector<std::string>{"FAIL " + own + ": Velmora cannot remove itself; delete its folder by cable"});
    EXPECT_EQ(scansRun_, 0);
    EXPECT_FALSE(needsRestart());
    EXPECT_TRUE(exists(kA + "/VST2 Plugins/" + own + "/plugin.json"));
    EXPECT_EQ(run([&] { m_->doRemove("/media/gone", kFolder); }),
              std::vector<std::string>{"FAIL drive /media/gone is gone"});
    EXPECT_EQ(run([&] { m_->doRestore("/media/a/nothing"); }), std::vector<std::string>{"FAIL backup not found"});
    EXPECT_EQ(run([&] { m_->doDeleteBackup("/media/a/nothing"); }),
              std::vector<std::string>{"FAIL backup not found"});
    {
        std::lock_guard lock(m_->mutex);
        // Marks A alone as the system drive, in the Manager's list only. The backup on the disk is
        // unchanged, so the refusal can come from nothing but this flag.
        for (vorn::Drive& drive : m_->drives) drive.system = drive.mount == kA;
    }
    EXPECT_EQ(run([&] { m_->doRestore(backup); }),
              std::vector<std::string>{"FAIL " + kFolder + ": backups on the system partition are left alone"});
    EXPECT_EQ(scansRun_, 0);
    EXPECT_TRUE(exists(backup));
    // The entry's drive is gone from the list: so is the entry.
    {
        std::lock_guard lock(m_->mutex);
        std::erase_if(m_->drives, [](const vorn::Drive& drive) { return drive.mount == kA; });
    }
    EXPECT_EQ(run([&] { m_->doRestore(backup); }), std::vector<std::string>{"FAIL backup not found"});
    EXPECT_EQ(scansRun_, 0);
    EXPECT_TRUE(exists(backup));

    // The rescan above put the drive back as it is.
    ASSERT_TRUE(m_->queueRefresh());
    settle();
    EXPECT_EQ(run([&] { queued(m_->queueRestore(backup, error), error); }),
              std::vector<std::string>{"OK " + kFolder + " 1.2.0 restored"});
    EXPECT_TRUE(needsRestart());
    // Read from the restored folder itself: the backup held version 1.2.0, the one that was
    // removed.
    EXPECT_EQ(installedVersion(kA), "1.2.0");

    // Remove again, then delete the backup.
    EXPECT_EQ(run([&] { queued(m_->queueRemove(kA, kFolder, error), error); }).size(), 1u);
    {
        std::lock_guard lock(m_->mutex);
        ASSERT_FALSE(m_->backups.empty());
        backup = m_->backups[0].path;
    }
    // The second removal set the flag again. It is cleared so that the check at the end of this
    // step shows that deleting a backup asks for no restart.
    clearRestart();
    EXPECT_EQ(run([&] { queued(m_->queueDeleteBackup(backup, error), error); }),
              std::vector<std::string>{"OK backup of " + kFolder + " 1.2.0 deleted"});
    EXPECT_EQ(scansRun_, 1);
    EXPECT_FALSE(exists(backup));
    EXPECT_FALSE(needsRestart());
    // An entry outside the backups folder: the removal's own refusal is the whole line.
    const std::string stray = kA + "/VST2 Plugins";
    {
        std::lock_guard lock(m_->mutex);
        // The entry is made up: it is in the list, so the enqueuer accepts it, but its path is the
        // plugin folder. The job must check the path itself, or it would delete the plugins on
        // drive A.
        m_->backups.push_back(vorn::BackupEntry{kA, kFolder, stray, "1.2.0", "", 1});
    }
    const std::vector<std::string> failedDelete = run([&] { queued(m_->queueDeleteBackup(stray, error), error); });
    ASSERT_EQ(failedDelete.size(), 1u);
    EXPECT_EQ(failedDelete[0], "FAIL not a backup");
    // Unlike the refusals above, a deletion that was tried and failed is followed by a rescan.
    EXPECT_EQ(scansRun_, 1);
    EXPECT_TRUE(exists(stray + "/" + own));
}

TEST_F(Jobs, LocalZip) {
    IN_NAMESPACE_WITH_DRIVES();
    // Does what an upload does: asks the plugin for a path on the drive, then writes the zip
    // there. It returns the path, which is then queued with the name the user gave the file.
    const auto upload = [&](const std::string& drive, const auto& write) {
        std::string error;
        std::string zip;
        EXPECT_TRUE(m_->prepareUpload(drive, error, zip)) << error;
        write(zip);
        return zip;
    };
    std::string error;

    // A new plugin onto the default drive.
    std::string zip = upload("", [](const std::string& p) { packagetest::writePackage(p, alphaRecipe("1.2.0")); });
    // Taken before the job is queued, because the job deletes the zip. The result line shows the
    // first 16 of the 64 digits.
    const std::string sum = sha256sum(zip);
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_EQ(run([&] { queued(m_->queueLocalZip(zip, "alpha.zip", "", error), error); }),
              std::vector<std::string>{"OK " + kFolder + " installed from alpha.zip on a (sha256 " + sum.substr(0, 16) +
                                       "...)"});
    EXPECT_FALSE(exists(zip));
    EXPECT_TRUE(needsRestart());
    EXPECT_EQ(scansRun_, 1);

    // An update that replaces a second folder and warns, uploaded for drive B: it goes where the copy is.
    PluginRecipe other = alphaRecipe("1.0");
    // The second folder has no id, yet it is still recognised as Alpha and replaced.
    other.id = "";
    layOut(kA, other, "C - VST - X");
    ASSERT_TRUE(m_->queueRefresh());
    settle();
    zip = upload(kB, [](const std::string& p) { writeOldAlpha(p, "1.3.0"); });
    const std::string oldSum = sha256sum(zip);
    const std::string note = "upload: " + kFolder + " is installed on /media/a; updated there, not on /media/b";
    // The log keeps earlier lines, so the test looks for one more than before.
    const int notes = plugintest::countLog(note);
    EXPECT_EQ(run([&] { queued(m_->queueLocalZip(zip, "old.zip", kB, error), error); }),
              std::vector<std::string>{"OK " + kFolder + " updated from 1.2.0 from old.zip on a (sha256 " +
                                       oldSum.substr(0, 16) + "...) (replaces C - VST - X) (" + kOldWarning + ")"});
    EXPECT_EQ(plugintest::countLog(note), notes + 1);
    EXPECT_FALSE(exists(zip));
    EXPECT_FALSE(exists(kB + "/VST2 Plugins/" + kFolder));

    // No drive: the zip still goes, and nothing is rescanned.
    zip = upload(kA, [](const std::string& p) { packagetest::writePackage(p, PluginRecipe{}); });
    // The enqueuer takes the unknown drive; the job is what finds no place for the zip, and it
    // still has to delete it.
    EXPECT_EQ(run([&] { queued(m_->queueLocalZip(zip, "new.zip", "/media/gone", error), error); }),
              std::vector<std::string>{"FAIL new.zip: no drive can take plugins"});
    EXPECT_EQ(scansRun_, 0);
    EXPECT_FALSE(exists(zip));

    // A zip the install core refuses goes too.
    zip = upload(kA, [](const std::string& p) { writeText(p, "no zip at all"); });
    const std::vector<std::string> refused = run([&] { queued(m_->queueLocalZip(zip, "junk.zip", "", error), error); });
    ASSERT_EQ(refused.size(), 1u);
    // Only the start is compared, because the rest is the zip reader's own wording.
    EXPECT_TRUE(refused[0].starts_with("FAIL junk.zip: ")) << refused[0];
    EXPECT_FALSE(exists(zip));

    // An upload still waiting when the jobs are cancelled is deleted with its job.
    reload({servedAlpha("3.0", true)});
    zip = upload(kA, [](const std::string& p) { packagetest::writePackage(p, alphaRecipe("2.0")); });
    run([&] {
        install("acme.alpha");
        waitForLabel("Downloading Alpha 3.0");
        queued(m_->queueLocalZip(zip, "late.zip", "", error), error);
        // The running download is cancelled and the waiting upload is dropped. The zip must be
        // gone when cancelJobs() returns, so it is checked here and not after run() has waited for
        // the queue.
        m_->cancelJobs();
        EXPECT_FALSE(exists(zip));
    });
    release("alpha-3.0.zip");
    EXPECT_EQ(filesIn(kA + "/.velmora/uploads"), std::vector<std::string>{});
}

// A drive prepared by hand with a symbolic link in its state folder, or in
// place of it or of its plugin folder, pointing at another folder of the same
// drive or at one outside it: every operation that would write there refuses,
// with the link in its text (or, for the top folders, the drive's problem
// refuses it first), and drive A and the outside tree stay as they were,
// the plugin, its backups and installed.json included.
TEST_F(Jobs, SymbolicLinksOnADriveAreNeverFollowed) {
    IN_NAMESPACE_WITH_DRIVES();
    reload({servedAlpha("1.4.0")});
    // A folder outside both drives, so a write that followed a link would land where the second
    // snapshot sees it.
    const std::string outside = images_ / "outside";
    ASSERT_TRUE(vorn::makeDirs(outside));
    const std::string backupFolder = ".velmora/backup/" + kFolder;
    // One place that is replaced by a link. The top folders .velmora and VST2 Plugins turn into a
    // problem of the whole drive; the deeper ones leave the drive usable and are refused by the
    // operation that meets them.
    struct Row {
        std::string link;  // below drive A
        bool sameDrive;    // the link points into drive A; else outside it
    };
    const Row rows[] = {
        {".velmora", true},           {".velmora", false},          {"VST2 Plugins", true},
        {"VST2 Plugins", false},      {".velmora/staging", false},  {".velmora/backup", true},
        {backupFolder, false},        {".velmora/cache", true},     {".velmora/downloads", false},
        {".velmora/uploads", true},   {".velmora/installed.json", false},
    };
    // What each operation answered: a history line, a refusal by its enqueuer, or what it logged.
    using Operation = std::function<std::string()>;
    // Expects exactly one history line and returns it. Any other number becomes a text such as
    // lines: 2, which then fails the comparison with the count in view.
    const auto line = [&](const auto& queue) {
        const std::vector<std::string> lines = run(queue);
        return lines.size() == 1 ? lines[0] : "lines: " + std::to_string(lines.size());
    };
    // A refusal can come at two points: from the enqueuer, which leaves no history, or from the
    // job, as a FAIL line. The prefix refused: tells the first from the second.
    const auto enqueued = [&](const std::function<bool(std::string&)>& enqueue) {
        std::string error;
        std::string refused;
        std::string result = line([&] {
            if (!enqueue(error)) refused = "refused: " + error;
        });
        return refused.empty() ? result : refused;
    };
    // Compares the count before and after, since the same message can already be in the log from
    // an earlier operation.
    const auto newLog = [](const std::string& message, const std::function<void()>& work) {
        const int before = plugintest::countLog(message);
        work();
        return plugintest::countLog(message) > before ? "logged: " + message : std::string("nothing logged");
    };
    const auto backupPath = [&] {
        std::lock_guard lock(m_->mutex);
        return m_->backups.empty() ? std::string() : m_->backups.front().path;
    };
    const auto driveA = [&] {
        std::lock_guard lock(m_->mutex);
        const vorn::Drive* found = vorn::findDrive(m_->drives, kA);
        return found != nullptr ? *found : vorn::Drive{};
    };
    // Joins code and text with a space, so a drive without a problem gives a single space. That is
    // the value expected for the deeper links.
    const auto problemOfA = [&] {
        const vorn::Json state = m_->stateJson();
        for (const vorn::Json& drive : state.get("drives").items()) {
            if (drive.getString("mount", "") == kA) {
                return drive.getString("problemCode", "") + " " + drive.getString("problem", "");
            }
        }
        return std::string("no drive a");
    };
    const std::string zip = files_ + "/upload.zip";

    for (const Row& row : rows) {
        const std::string where = row.link + (row.sameDrive ? " -> drive a" : " -> outside");
        SCOPED_TRACE(where);
        clearDrives();
        // The plugin with two backups and its record, and what a crash leaves behind.
        layOut(kA, alphaRecipe("1.2.0"));
        // The files of both are those of 1.1.0; the version and the order are in the folder names.
        // Two entries leave the pruning with something to remove, so an unchanged drive means
        // something.
        for (const char* entry : {"000001_20240101-120000_1.0.0", "000002_20240102-120000_1.1.0"}) {
            const std::string root = kA + "/" + backupFolder + "/" + entry;
            for (const auto& [name, bytes] : alphaRecipe("1.1.0").tree()) {
                ASSERT_TRUE(vorn::makeDirs(vorn::parentPath(root + "/" + name)));
                writeText(root + "/" + name, bytes);
            }
        }
        writeText(kA + "/.velmora/installed.json",
                  "{\n  \"" + kFolder + "\": {\n    \"id\": \"acme.alpha\",\n    \"version\": \"1.2.0\"\n  }\n}\n");
        // These give the clean-up work to do: without them it would change nothing even if it did
        // follow the link.
        for (const char* folder : {"staging/0123456789ab/x", "downloads", "uploads", "cache"}) {
            ASSERT_TRUE(vorn::makeDirs(kA + "/.velmora/" + folder));
        }
        writeText(kA + "/.velmora/downloads/b.zip.part", "half");
        writeText(kA + "/.velmora/uploads/u.zip", "upload");
        writeText(kA + "/.velmora/cache/old.json", "{}");

        // The entry moves to where the link points.
        const std::string linkPath = kA + "/" + row.link;
        // The content moves to a folder named moved and the link takes its place, so reading
        // through the link finds everything as before and only the link itself is new.
        const std::string target = (row.sameDrive ? kA : outside) + "/moved";
        ASSERT_TRUE(shell("mv " + coretest::shellQuoted(linkPath) + " " + coretest::shellQuoted(target)));
        ASSERT_EQ(::symlink(target.c_str(), linkPath.c_str()), 0);
        // Lets the Manager see the link before the snapshots are taken. Without a catalog load
        // nothing is written to the cache here.
        run([&] { m_->doRefresh(false); });
        const std::string backup = backupPath();
        // The backups are still listed through the link. Restore and DeleteBackup need this path,
        // or they would fail for want of an entry and not because of the link.
        ASSERT_FALSE(backup.empty());
        const auto driveBefore = packagetest::snapshot(kA);
        const auto outsideBefore = packagetest::snapshot(outside);

        const bool top = row.link == ".velmora" || row.link == "VST2 Plugins";
        // The text names the link and not the place it points to, so the owner of the drive knows
        // what to remove.
        const std::string refusal = "Velmora does not follow the symbolic link " + linkPath;
        EXPECT_EQ(problemOfA(), top ? "symbolic_link " + row.link + " is a symbolic link" : " ");
        const std::string problem = top ? "/media/a cannot take plugins: " + row.link + " is a symbolic link" : refusal;
        // Each entry has an operation and the answer it must give. With a top link Install and
        // Upload are refused before a job exists, and LocalZip names the drive's problem;
        // UpdateAll, Remove, Restore and DeleteBackup give the link's own refusal in both cases.
        const std::pair<const char*, std::pair<Operation, std::string>> operations[] = {
            {"Install",
             {[&] {
                  return enqueued([&](std::string& e) { return m_->queueInstall("Test", "acme.alpha", "", kA, e); });
              },
              top ? "refused: that drive cannot take plugins" : "FAIL Alpha 1.4.0: " + refusal}},
            {"UpdateAll", {[&] { return enqueued([&](std::string& e) { return m_->queueUpdateAll(e); }); },
                           "FAIL Alpha 1.4.0: " + refusal}},
            {"Remove", {[&] { return enqueued([&](std::string& e) { return m_->queueRemove(kA, kFolder, e); }); },
                        "FAIL " + kFolder + ": " + refusal}},
            {"Restore", {[&] { return enqueued([&](std::string& e) { return m_->queueRestore(backup, e); }); },
                         "FAIL " + kFolder + ": " + refusal}},
            {"DeleteBackup",
             {[&] { return enqueued([&](std::string& e) { return m_->queueDeleteBackup(backup, e); }); },
              "FAIL " + refusal}},
            {"Upload",
             {[&] {
                  std::string error;
                  std::string path;
                  return m_->prepareUpload(kA, error, path) ? "prepared " + path : "refused: " + error;
              },
              top ? "refused: no drive can take plugins" : "refused: " + refusal}},
            {"LocalZip",
             {[&] {
                  // Written anew for each row because the job deletes the zip. It lies in the
                  // server's folder and not on the drive, so it does not disturb the snapshots.
                  packagetest::writePackage(zip, alphaRecipe("1.5.0"));
                  return enqueued([&](std::string& e) { return m_->queueLocalZip(zip, "alpha.zip", kA, e); });
              },
              "FAIL alpha.zip: " + problem}},
            {"Pruning",
             {[&] {
                  return newLog("backups of " + kFolder + " not pruned: " + refusal,
                                [&] { vorn::pruneBackups(driveA(), kFolder, 1); });
              },
              "logged: backups of " + kFolder + " not pruned: " + refusal}},
            {"Catalog cache",
             {[&] {
                  // The history is of no interest here: a cache that cannot be written is reported
                  // among the catalog errors, and the Refresh itself goes on.
                  line([&] { ASSERT_TRUE(m_->queueRefresh()); });
                  std::lock_guard lock(m_->mutex);
                  for (const std::string& error : m_->catalogErrors) {
                      if (error.starts_with("catalog cache")) return error;
                  }
                  return std::string("copies kept");
              },
              // A drive with a problem is no home for the copies: they are kept on b.
              top ? "copies kept" : "catalog cache: " + refusal}},
            {"Start-up clean-up",
             {[&] {
                  return newLog("start-up clean-up of " + kA + " skipped: " + refusal,
                                [&] { m_->cleanDownloadsAtStart(); });
              },
              // A drive with a problem is skipped without a word, as ever.
              top ? "nothing logged" : "logged: start-up clean-up of " + kA + " skipped: " + refusal}},
        };
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            // The operations run one after another on the same drive with nothing repaired in
            // between. Comparing both trees after each shows which one wrote something.
            EXPECT_EQ(operation.first(), operation.second);
            EXPECT_EQ(packagetest::snapshot(kA), driveBefore);
            EXPECT_EQ(packagetest::snapshot(outside), outsideBefore);
        }
        // A refused upload is deleted like any other, and none of the refusals may ask for a
        // restart.
        EXPECT_FALSE(exists(zip));
        EXPECT_FALSE(needsRestart());

        // unlink removes the link and leaves its target alone. The content is then moved back, so
        // the clearDrives() of the next row works on real folders.
        ASSERT_EQ(::unlink(linkPath.c_str()), 0);
        ASSERT_TRUE(shell("mv " + coretest::shellQuoted(target) + " " + coretest::shellQuoted(linkPath)));
    }
}

TEST_F(Jobs, RefreshCountsChangesOfTheInstalledSet) {
    IN_NAMESPACE_WITH_DRIVES();
    const auto generation = [&] {
        std::lock_guard lock(m_->mutex);
        return m_->catalogGen;
    };
    const std::int64_t before = generation();
    {
        std::lock_guard lock(m_->mutex);
        // A false value put in by hand: it can only disappear if the rescan reads the device
        // information again.
        m_->deviceInfo.model = "stale";
    }
    // A body's closing rescan: no catalog load, no result, and nothing changed.
    EXPECT_EQ(run([&] { m_->doRefresh(false); }), std::vector<std::string>{});
    EXPECT_EQ(scansRun_, 1);
    EXPECT_EQ(generation(), before);
    {
        std::lock_guard lock(m_->mutex);
        EXPECT_EQ(m_->deviceInfo.model, vorn::readDeviceInfo().model);
    }
    // A plugin copied on by cable changes the installed set.
    layOut(kB, alphaRecipe("1.2.0"));
    EXPECT_EQ(run([&] { m_->doRefresh(false); }), std::vector<std::string>{});
    // The new folder raises the number by one, while the rescan before it, which found the same
    // set, left it alone.
    EXPECT_EQ(generation(), before + 1);
    {
        std::lock_guard lock(m_->mutex);
        ASSERT_EQ(m_->installed.size(), 1u);
        EXPECT_EQ(m_->installed[0].drive, kB);
    }
    // The Refresh job also loads the catalogs, which raise it once.
    EXPECT_EQ(run([&] { ASSERT_TRUE(m_->queueRefresh()); }), std::vector<std::string>{});
    // The set is the same as in the last scan, so just the loaded catalogs count this time: one
    // for the copy, one for the catalogs.
    EXPECT_EQ(generation(), before + 2);
}

TEST_F(Jobs, RestartAndAFailingBody) {
    IN_NAMESPACE_WITH_DRIVES();
    std::string error;
    EXPECT_EQ(run([&] { queued(m_->queueRestart(error), error); }), std::vector<std::string>{"OK MPC is restarting"});
    std::vector<std::string> calls = vorn::split(readText(tools_ / "calls"), '\n');
    // Each tool script adds its call as a line. Three calls, each ended by a line break, split
    // into four parts.
    ASSERT_EQ(calls.size(), 4u);  // the last line is empty
    EXPECT_EQ(calls[0], "systemctl is-active acvs");
    EXPECT_EQ(calls[1], "sync");
    // The unit name ends in six hex digits that change, hence a pattern. systemd-run puts the
    // command into a unit of its own, so stopping acvs does not stop the shell that is to start it
    // again.
    const std::regex unitCall(R"(systemd-run \[--collect\] \[--unit=velmora-restart-[0-9a-f]{6}\] )"
                              R"(\[/bin/sh\] \[-c\] \[sleep 2; systemctl restart acvs\])");
    EXPECT_TRUE(std::regex_match(calls[2], unitCall)) << calls[2];

    // The scan throws inside the job. The exception has to end as a result line with its text, and
    // the queue has to drain, or run() would wait in vain.
    scannerThrows.store(true);
    EXPECT_EQ(run([&] { ASSERT_TRUE(m_->queueRefresh()); }),
              std::vector<std::string>{"FAIL Job failed: the drive scan broke"});
    scannerThrows.store(false);
}

// ---- without root: the drive is a plain folder through the scanner seam ----

std::string folderDrive;

// Takes the clock and the CPU kind from prepare() and then replaces its scanner, so scans are
// neither counted nor made to fail here. The hook is a plain function without captures, which is
// why the folder's path comes from a variable outside it.
void prepareFolder(Manager& m) {
    prepare(m);
    m.driveScanner = [] {
        vorn::Drive drive;
        drive.name = vorn::baseName(folderDrive);
        drive.mount = folderDrive;
        drive.internal = true;
        return std::vector<vorn::Drive>{drive};
    };
}

// Where root or namespaces are missing this is what runs: no loop drives and
// no network namespace, so the drive's settings name no catalog source and
// the release list is asked of a port on 127.0.0.1 that refuses connections.
class JobsOnAFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The opposite condition to the Jobs fixture: these tests run in the outer process and
        // need neither mounts nor root.
        if (plugintest::insideNamespace()) GTEST_SKIP() << "runs outside the namespaces";
        // Must be set before startPlugin, since the scanner reads it as soon as the Manager scans.
        folderDrive = drive_.path();
        vorn::SystemPaths::setLogFolder(log_.path());
        // The socket is bound but never listens, so a connection to its port is refused at once.
        // Keeping it open holds the port, so no other program can take it and answer.
        refusing_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(refusing_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // sin_port was left at 0, so the system chose a free port; this reads back which one it
        // was.
        ASSERT_EQ(::getsockname(refusing_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        vorn::setReleaseSourceForTests(vorn::releaseSigningKeys(),
                                       "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/releases");
        const std::string local = drive_ / ".velmora/local-catalog";
        ASSERT_TRUE(vorn::makeDirs(local + "/pkgs"));
        // With no source in the settings, the package can come only from the local catalog built
        // below.
        writeText(drive_ / ".velmora/config.json", R"({"sources": [], "web": false})");
        Offer offer;
        offer.url = "pkgs/alpha.zip";
        packagetest::writePackage(local + "/pkgs/alpha.zip", alphaRecipe("1.4.0"));
        offer.sha256 = digestOf(local + "/pkgs/alpha.zip");
        offer.size = vorn::fileSize(local + "/pkgs/alpha.zip");
        writeText(local + "/index.json", catalogText({offer}));

        startPlugin(host_, m_, prepareFolder);
    }
    void TearDown() override {
        // The plugin ends before the socket is closed, so the port goes on refusing for as long as
        // the plugin could ask.
        stopPlugin(host_, m_);
        if (refusing_ >= 0) ::close(refusing_);
        vorn::resetReleaseSourceForTests();
        vorn::SystemPaths::reset();
    }
    void settle() { settleJobs(m_); }
    // The history is newest first, so its front is the result of the last job. Empty if no job has
    // recorded anything yet.
    std::string last() {
        std::lock_guard lock(m_->mutex);
        return m_->history.empty() ? "" : (m_->history.front().ok ? "OK " : "FAIL ") + m_->history.front().text;
    }

    coretest::TempDir drive_;
    coretest::TempDir log_;
    int refusing_ = -1;
    mpchost::Host host_;
    Manager* m_ = nullptr;
};

TEST_F(JobsOnAFolder, InstallUpdateAndRemove) {
    const std::string name = vorn::baseName(drive_.path());
    std::string source;
    {
        std::lock_guard lock(m_->mutex);
        ASSERT_EQ(m_->packages.size(), 1u);
        source = m_->packages[0].source;
        // The local catalog's source name holds the drive's name, here the last part of the
        // temporary folder's path.
        EXPECT_EQ(source, "This MPC (" + name + ")");
    }
    std::string error;
    ASSERT_TRUE(m_->queueInstall(source, "acme.alpha", "", "", error)) << error;
    settle();
    EXPECT_EQ(last(), "OK Alpha 1.4.0 installed on " + name);

    std::string zip;
    ASSERT_TRUE(m_->prepareUpload("", error, zip)) << error;
    packagetest::writePackage(zip, alphaRecipe("1.5.0"));
    // As the job deletes the upload, the digest has to be taken before it is queued.
    const std::string sum = sha256sum(zip);
    ASSERT_TRUE(m_->queueLocalZip(zip, "alpha.zip", "", error)) << error;
    settle();
    EXPECT_EQ(last(), "OK " + kFolder + " updated from 1.4.0 from alpha.zip on " + name + " (sha256 " +
                          sum.substr(0, 16) + "...)");
    EXPECT_FALSE(exists(zip));

    // Removes the 1.5.0 copy that the upload put in the place of 1.4.0, so the three steps work on
    // one folder in turn.
    ASSERT_TRUE(m_->queueRemove(drive_.path(), kFolder, error)) << error;
    settle();
    EXPECT_EQ(last(), "OK " + kFolder + " removed (a backup is kept)");
    EXPECT_FALSE(exists(drive_ / ("VST2 Plugins/" + kFolder)));
}

}  // namespace
