// The web API's action endpoints end to end: the Manager in-process with its
// server on the loopback of private mount and network namespaces, two ext4
// loop drives under /media, the catalog from the loopback HTTPS package
// server with a test CA, and systemctl, systemd-run and sync as scripts in
// the tool folder. Every request goes through the independent Python client,
// which checks the answer's signature; the jobs they queue really run, and
// their results are read back from /api/state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/core/device_info.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/name_rules.h"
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
#include "device/web/tests/vorn_client.h"

namespace {

using coretest::readText;
using coretest::writeText;
using vorn::Json;
using vorn::Manager;
using plugintest::alphaRecipe;
using webtest::command;

const std::string kA = "/media/a";
const std::string kFolder = "Acme - VST - Alpha";
const std::string kOk = "{\"ok\":true}";
// The cancel row sends this same text twice: once as the install that fills the queue, and again
// to show that an install already waiting is answered with success instead of being refused. The
// drive and version are spelled out so both requests ask for exactly the same job.
const char* const kQueuedInstall = R"({"source":"Test","id":"acme.alpha","version":"1.5.0","drive":"/media/a"})";

// CMake leaves a value ending in NOTFOUND when it cannot find a program, so both that and an empty
// path count as having no interpreter.
bool havePython() {
    const std::string python = VORN_TEST_PYTHON3;
    return !python.empty() && !python.ends_with("NOTFOUND");
}

// The text goes in unescaped, so this suits messages without quotes, backslashes or control bytes.
// For "not installed" it gives {"error":"not installed"}.
std::string errorBody(const std::string& text) { return "{\"error\":\"" + text + "\"}"; }

// A parse failure is recorded against the test but does not stop it; the caller then goes on with
// whatever the parser left in the value.
Json parsed(const std::string& text) {
    Json out;
    EXPECT_TRUE(Json::parse(text, out)) << text;
    return out;
}

// Reads the version from the plugin.json on the drive, not from the API, so a check can tell what
// was really installed from what the state claims. A missing or unreadable file and a missing
// version all give "".
std::string installedVersion(const std::string& mount) {
    Json json;
    if (!Json::parse(readText(mount + "/VST2 Plugins/" + kFolder + "/plugin.json"), json)) return "";
    return json.getString("version", "");
}

// Fixture that owns the package server, the Manager and the signing client. SetUp must build them
// in that order: the catalog holds the server's address, the Manager starts with the configuration
// already on the drive, and the client connects once the web server listens. The three atomics
// form a one-time gate on the restart job, with which a test can keep the job worker occupied
// while it examines the queue.
class Endpoints : public plugintest::NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        // When the base class has skipped the test, or this process is not the one inside the
        // namespace, nothing is built and the pointers stay null. TearDown still runs then, and
        // resetting an empty unique_ptr does nothing.
        if (IsSkipped() || !plugintest::insideNamespace()) return;
        if (!havePython()) SKIP_INSIDE("python3 was not found in /usr/bin when configuring");
        server_ = std::make_unique<packagestest::HttpsTestServer>(
            VORN_TEST_PYTHON3, PACKAGE_SERVER_SCRIPT, std::vector<std::string>{"--files", files_.path()});
        ASSERT_TRUE(server_->running()) << "the package server did not start";
        MOUNT_IMAGE("a");
        MOUNT_IMAGE("b");
        // An empty string means success; any other text is the reason and shows up in the failure
        // message. It takes the server's address, so the server has to be running first.
        ASSERT_EQ(plugintest::useTestSystem(tools_.path(), *server_), "");
        serveAlpha("1.4.0");

        // The catalog source, on the drive the settings are read from.
        Json source(Json::Kind::Object);
        // Requests name their package by this source name, which is why "Test" appears in the
        // install bodies and "Other" is refused as unknown.
        source.set("name", "Test");
        source.set("type", "vorn");
        source.set("url", server_->url("/files/catalog.json"));
        Json sources(Json::Kind::Array);
        sources.push(std::move(source));
        Json config(Json::Kind::Object);
        config.set("sources", std::move(sources));
        // The settings are written before the Manager is created and started, so its first load
        // already knows the test catalog.
        ASSERT_TRUE(vorn::makeDirs(kA + "/.velmora"));
        writeText(kA + "/.velmora/config.json", config.dump(true));
        // Velmora's own folder, as the MPC finds it.
        packagetest::PluginRecipe self;
        // Without this folder on drive a, the refusal to remove Velmora itself could not be
        // reached: the same request for drive b, where nothing was written, is answered with "not
        // installed".
        self.id = "olvompc-velmora";
        self.uid = "";
        const std::string own = kA + "/VST2 Plugins/" + std::string(vorn::kOwnFolderName);
        for (const auto& [name, bytes] : self.tree()) {
            // The tree's names may contain subfolders, so the parent of each file is made before
            // the file is written.
            ASSERT_TRUE(vorn::makeDirs(vorn::parentPath(own + "/" + name)));
            writeText(own + "/" + name, bytes);
        }

        manager_ = std::make_unique<Manager>();
        Manager& m = *manager_;
        // The packages' libraries are built for 64-bit ARM.
        m.deviceInfoReader = [] {
            // The other fields keep their real readings and only the processor kind is replaced.
            // This is set before start(), so no job can see the host's own processor.
            vorn::DeviceInfo info = vorn::readDeviceInfo();
            info.cpuKind = vorn::kCpuArm64;
            return info;
        };
        // A restart can be held in its body, so the queue behind it fills.
        auto restart = m.bodies[static_cast<std::size_t>(vorn::JobKind::Restart)];
        // The original body is captured as a copy. Looking it up in the table at call time would
        // find this wrapper again and recurse without end.
        m.bodies[static_cast<std::size_t>(vorn::JobKind::Restart)] = [this, restart](Manager& mm, const vorn::Job& j) {
            // exchange(false) takes the request to hold, so one restart is held and the later ones
            // pass straight through. held_ is raised before the wait begins, which tells fillQueue
            // that the worker is now inside the body.
            if (holdNext_.exchange(false)) {
                held_.store(true);
                plugintest::waitFor([this] { return letGo_.load(); }, 600);
            }
            restart(mm, j);
        };
        m.start();
        // Wait for the listening socket before the client is started, and let whatever start() set
        // going finish, so the tests begin with an idle worker and an empty queue.
        ASSERT_TRUE(plugintest::waitFor([&m] { return m.webServer.listening.load(); }));
        settle();
        ASSERT_TRUE(client_.start(VORN_TEST_PYTHON3, VORN_CLIENT_SCRIPT, vorn::kWebPort))
            << "could not start " << VORN_TEST_PYTHON3;
        // The key is kept under its label because the tokens file is later compared with it word
        // for word.
        deviceKeys_["a"] = pairDevice("a");
        openSession(deviceKeys_["a"], "a");
    }

    void TearDown() override {
        // Open the gate first: a test that ended early may have left a restart waiting in its
        // body, and the Manager would be torn down with that job still running. The Manager then
        // goes before the release source and system paths are put back, as it works with both.
        letGo_.store(true);
        manager_.reset();
        vorn::resetReleaseSourceForTests();
        vorn::SystemPaths::reset();
        NamespaceTest::TearDown();
    }

    // The catalog offers Alpha at this version, and only it.
    void serveAlpha(const std::string& version, const std::string& name = "Alpha") {
        const std::string file = "alpha-" + version + ".zip";
        // The package is written before the catalog that describes it. Its hash and size are then
        // taken from the file on disk, so they match the bytes the server hands out.
        packagetest::writePackage(files_ / file, alphaRecipe(version));
        plugintest::CatalogOffer offer;
        offer.id = "acme.alpha";
        offer.name = name;
        offer.manufacturer = "Acme";
        offer.folder = kFolder;
        offer.version = version;
        offer.url = server_->url("/files/" + file);
        offer.sha256 = vorn::sha256Hex(readText(files_ / file));
        offer.size = readText(files_ / file).size();
        // The catalog is replaced as a whole, while older zips stay in the folder. A running
        // Manager does not notice by itself; rows that change the offer follow it with
        // /api/refresh.
        writeText(files_ / "catalog.json", plugintest::catalogText({offer}));
    }

    // Waits until no job is waiting and none is running, reading both under one lock so that they
    // belong to the same moment. The fatal assertion returns from this helper alone, so callers
    // that must stop on a timeout check HasFatalFailure() themselves.
    void settle() {
        ASSERT_TRUE(plugintest::waitFor([this] {
            std::lock_guard lock(manager_->mutex);
            return manager_->queue.empty() && !manager_->busy;
        }, 120));
    }

    // Asks the Manager where its state lives each time instead of assuming a drive, and holds its
    // mutex over both the lookup and the read.
    std::string stateFile(const std::string& name) {
        std::lock_guard lock(manager_->mutex);
        return readText(vorn::joinPath(manager_->stateFolder(), name));
    }

    Json call(const Json& cmd) { return client_.call(cmd); }

    std::string pairDevice(const std::string& label) {
        std::string pin;
        {
            // The lock covers just the copy of the PIN. Holding it during the requests below could
            // block the server's own threads when they need the same mutex.
            std::lock_guard lock(manager_->mutex);
            pin = manager_->pin;
        }
        Json started = call(command({{"op", "pair_start"}, {"pin", pin}, {"label", label}}));
        EXPECT_EQ(started.getNumber("status", 0), 200) << started.getString("body", "");
        // The label ties the two halves of the pairing together in the client. A failure is
        // recorded but not fatal, and the key returned is then "".
        Json finished = call(command({{"op", "pair_finish"}, {"label", label}}));
        EXPECT_EQ(finished.getNumber("status", 0), 200) << finished.getString("body", "");
        return finished.getString("deviceKey", "");
    }

    // The client files the session under the label, and signed requests pick it by that label. A
    // device must be paired first, since its key opens the session.
    void openSession(const std::string& deviceKey, const std::string& label) {
        Json opened = call(command({{"op", "session"}, {"deviceKey", deviceKey}, {"label", label}}));
        ASSERT_EQ(opened.getNumber("status", 0), 200) << opened.getString("body", "");
    }

    // A signed request; its answer must carry a valid signature whatever its status.
    // `headers` adds headers or, with null, drops one (the JSON content type of a POST).
    Json send(const std::string& method, const std::string& target, const std::string& body,
              const Json& headers = Json(Json::Kind::Object), const std::string& label = "") {
        // With no label given, the request goes out under stateLabel_. A row can thus change which
        // computer is speaking by changing that one field.
        Json answer = call(command({{"op", "signed"},
                                    {"label", label.empty() ? stateLabel_ : label},
                                    {"method", method},
                                    {"target", target},
                                    {"body", body},
                                    {"headers", headers}}));
        // A missing signOk counts as a bad signature. Devices that have been forgotten are
        // therefore tested through call() directly, since no signed answer can be expected for
        // them.
        EXPECT_TRUE(answer.getBool("signOk", false))
            << method << " " << target << " answered " << answer.getNumber("status", 0) << " "
            << answer.getString("body", "");
        return answer;
    }

    // Uses the session named by stateLabel_, so a row that forgets that device has to switch to
    // another label before the state is read again.
    Json state() {
        Json answer = send("GET", "/api/state", "");
        EXPECT_EQ(answer.getNumber("status", 0), 200);
        return parsed(answer.getString("body", ""));
    }

    // The job history as /api/state shows it, oldest first, each "OK text" or "FAIL text".
    static std::vector<std::string> historyOf(const Json& state) {
        std::vector<std::string> out;
        const Json::Items& items = state.get("history").items();
        // The state lists the newest result first, so it is walked backwards. A list of failed "y"
        // above successful "x" becomes "OK x", "FAIL y".
        for (auto r = items.rbegin(); r != items.rend(); ++r) {
            out.push_back((r->getBool("ok", false) ? "OK " : "FAIL ") + r->getString("text", ""));
        }
        return out;
    }

    // The path of the backup of Alpha at this version.
    static std::string backupPath(const Json& state, const std::string& version) {
        // Folder and version must both match. An empty result means there is no such backup, and
        // the rows use it to check for presence as well as absence.
        for (const Json& entry : state.get("backups").items()) {
            if (entry.getString("folder", "") == kFolder && entry.getString("version", "") == version) {
                return entry.getString("path", "");
            }
        }
        return "";
    }

    // The message stands in exactly one line of the ring and of vorn.log, and
    // no line of either holds a control byte.
    static void expectOneLogLine(const std::string& message) {
        // The message is given as the log writes it, with control bytes already turned into text
        // such as \x0a, and not as the history shows it.
        EXPECT_EQ(plugintest::countLog(message), 1);
        const std::vector<std::string> file =
            vorn::split(readText(vorn::joinPath(vorn::SystemPaths::logFolder(), "vorn.log")), '\n');
        // Two spaces part the timestamp from the message. Matching them together with the line's
        // end demands that the message is the whole entry, not a piece of a longer one.
        EXPECT_EQ(std::count_if(file.begin(), file.end(),
                                [&](const std::string& line) { return line.ends_with("  " + message); }),
                  1);
        for (const std::vector<std::string>& lines : {vorn::recentLogLines(400), file}) {
            for (const std::string& line : lines) EXPECT_FALSE(vorn::hasAsciiControls(line)) << line;
        }
    }

    // A 409 refusal: signed, with its text, and nothing queued or recorded.
    void expectRefused(const std::string& target, const std::string& body, const std::string& error) {
        SCOPED_TRACE(target + " " + body);
        // Counted before the request, so that a job queued in spite of the 409 shows up as an
        // extra history line once it has run.
        const std::size_t recorded = historyOf(state()).size();
        Json answer = send("POST", target, body);
        EXPECT_EQ(answer.getNumber("status", 0), 409);
        EXPECT_EQ(answer.getString("body", ""), errorBody(error));
        // While a restart is held the queue cannot drain.
        if (!held_.load() || letGo_.load()) settle();
        EXPECT_EQ(historyOf(state()).size(), recorded);
    }

    // Holds a restart in its body and fills the queue behind it to its
    // limit, the last of them an install through the API.
    void fillQueue() {
        // The flag has to be up before the restart is posted, or the worker could run through the
        // body without stopping.
        holdNext_.store(true);
        EXPECT_EQ(send("POST", "/api/restart", "{}").getString("body", ""), kOk);
        // Wait until the worker is inside the body. Until then the first restart could still be in
        // the queue and take up one of the places counted below.
        ASSERT_TRUE(plugintest::waitFor([this] { return held_.load(); }, 120));
        // Starting at 1 leaves one place free: with a limit of 50 this queues 49 restarts, and the
        // install below becomes the 50th waiting job. The held restart is running and is not
        // counted.
        for (std::size_t i = 1; i < vorn::kQueueLimit; ++i) {
            std::string error;
            ASSERT_TRUE(manager_->queueRestart(error)) << error;
        }
        EXPECT_EQ(send("POST", "/api/install", kQueuedInstall).getString("body", ""), kOk);
    }

    coretest::TempDir files_;
    coretest::TempDir tools_;
    std::unique_ptr<packagestest::HttpsTestServer> server_;
    std::unique_ptr<Manager> manager_;
    webtest::VornClient client_;
    // Device keys by the label they were paired under, for comparison with tokens.json.
    std::map<std::string, std::string> deviceKeys_;
    std::string stateLabel_ = "a";  // the session that reads the state
    // Raised by fillQueue and taken back by the next restart that runs.
    std::atomic<bool> holdNext_{false};
    // Set when a restart has stopped at the gate, and never cleared afterwards.
    std::atomic<bool> held_{false};
    // Opens the gate and stays set, so a restart can be held once per fixture.
    std::atomic<bool> letGo_{false};
};

// The rows form one story and depend on their order: 1.4.0 is installed, 1.5.0 is offered and
// replaces it, is removed, restored, and the last backup is deleted. The later rows use up the
// queue gate and the pairings. Moving or dropping a row changes the versions, backups and sessions
// that the next ones rely on.
TEST_F(Endpoints, EachActionQueuesItsJobAndItsResultIsInTheState) {
    IN_NAMESPACE_WITH_DRIVES();

    // Refusals first: each names what it refused and changes nothing.
    struct Refusal {
        const char* target;
        const char* body;
        const char* error;
    };
    const Refusal refusals[] = {
        {"/api/install", R"({"source":"Test","id":"acme.beta"})", "unknown package"},
        {"/api/install", R"({"source":"Other","id":"acme.alpha"})", "unknown package"},
        {"/api/install", R"({"source":"Test","id":"acme.alpha","drive":"/media/none"})",
         "that drive cannot take plugins"},
        {"/api/remove", R"({"drive":"/media/a","folder":"Nobody - VST - Nothing"})", "not installed"},
        {"/api/remove", R"({"drive":"/media/b","folder":"OLVOMPC - VST - Velmora"})", "not installed"},
        {"/api/remove", R"({"drive":"/media/a","folder":"OLVOMPC - VST - Velmora"})",
         "Velmora cannot remove itself; delete its folder by cable"},
        {"/api/restore", R"({"path":"/media/a/.velmora/backup/x"})", "unknown backup"},
        {"/api/backup/delete", R"({"path":"/media/a/.velmora/backup/x"})", "unknown backup"},
        {"/api/backup/delete", R"({})", "unknown backup"},
        {"/api/settings", R"({"sources":"Test"})", "sources must be a list"},
        {"/api/settings", R"({"sources":[{"name":"x","type":"vorn","url":"http://a"}]})",
         "a source is invalid (name, type vorn/openmpc, https URL)"},
        {"/api/settings", R"({"target":"/media/none","beta":true})", "that drive cannot take plugins"},
    };
    for (const Refusal& r : refusals) expectRefused(r.target, r.body, r.error);
    // Of the two requests for this folder, the one on drive a alone gets as far as the refusal
    // that is logged; on drive b the folder does not exist.
    EXPECT_EQ(plugintest::countLog("remove: refused OLVOMPC - VST - Velmora (Velmora itself)"), 1);
    {
        const Json settings = state().get("settings");
        // The refused request carried "beta":true beside a bad target, so this shows that a
        // request is not applied in part. The default of true makes a missing key fail as well.
        EXPECT_FALSE(settings.getBool("beta", true));  // the refused settings left it alone
        EXPECT_EQ(settings.get("sources").items().size(), 1u);
    }

    struct Row {
        const char* what;
        const char* method;
        const char* target;
        std::string body;        // "{backup <version>}" stands for that backup's path
        Json headers;            // added to the request; null drops one
        std::string answer;      // the exact answer; empty: left to `check`
        std::vector<std::string> results;  // the history lines the row adds, oldest first
        // Runs before the starting state is read, so the history lines it causes do not count
        // among the row's results.
        std::function<void()> before;
        std::function<void()> after;  // once answered, before the jobs settle
        // Gets the answer, and the state as read after the jobs have settled.
        std::function<void(const Json& answer, const Json& state)> check;
    };
    const Json none(Json::Kind::Object);
    Json noType(Json::Kind::Object);
    // A null value tells the client to leave the header out, which is different from sending it
    // empty.
    noType.set("Content-Type", Json());
    const Row rows[] = {
        {"install", "POST", "/api/install", R"({"source":"Test","id":"acme.alpha","version":"","drive":""})", none,
         kOk, {"OK Alpha 1.4.0 installed on a"}, nullptr, nullptr,
         [](const Json&, const Json& s) {
             // The empty version and drive in the request leave the choice to the Manager, which
             // takes 1.4.0, the one version on offer, and drive a.
             EXPECT_EQ(installedVersion(kA), "1.4.0");
             EXPECT_TRUE(s.getBool("needsRestart", false));
             EXPECT_EQ(s.getNumber("updates", -1), 0);
         }},
        // A version that would forge a log line of its own.
        {"a line feed in a version", "POST", "/api/install",
         R"({"source":"Test","id":"acme.alpha","version":"1.0\n2026-01-01T00:00:00Z  web: paired a device"})", none,
         kOk, {"FAIL Alpha: no 1.0\n2026-01-01T00:00:00Z  web: paired a device version for this MPC"}, nullptr,
         nullptr,
         [](const Json&, const Json&) {
             // The JSON escape in the request becomes a real line feed. The history keeps it as it
             // is, while the log must show it as the four characters \x0a, so the text behind it
             // cannot start a line of its own.
             expectOneLogLine("FAIL Alpha: no 1.0\\x0a2026-01-01T00:00:00Z  web: paired a device version for this MPC");
         }},
        {"refresh", "POST", "/api/refresh", "{}", none, kOk, {}, [this] { serveAlpha("1.5.0"); }, nullptr,
         [](const Json&, const Json& s) {
             // Drive a still has 1.4.0, so the new offer counts as one update. A refresh adds no
             // history line, hence the row's empty results.
             EXPECT_EQ(s.getNumber("updates", 0), 1);  // the reloaded catalog offers 1.5.0
             EXPECT_NE(s.getString("catalogTime", ""), "");
         }},
        {"update all", "POST", "/api/update-all", R"({"ignored":1})", none, kOk,
         {"OK Alpha updated 1.4.0 -> 1.5.0 on a"}, nullptr, nullptr,
         [](const Json&, const Json& s) {
             EXPECT_EQ(installedVersion(kA), "1.5.0");
             EXPECT_EQ(s.getNumber("updates", -1), 0);
             // Updating keeps the replaced version as a backup; the row that deletes a backup
             // needs this one.
             EXPECT_NE(backupPath(s, "1.4.0"), "");
         }},
        {"catalog", "GET", "/api/catalog", "", none, "", {}, nullptr, nullptr,
         [](const Json& answer, const Json&) {
             const Json catalog = parsed(answer.getString("body", ""));
             // The assertion guards the indexing below, which needs at least one package.
             ASSERT_EQ(catalog.get("packages").items().size(), 1u);
             const Json& alpha = catalog.get("packages").items()[0];
             EXPECT_EQ(alpha.getString("source", ""), "Test");
             EXPECT_EQ(alpha.getString("id", ""), "acme.alpha");
             EXPECT_EQ(alpha.getString("latest", ""), "1.5.0");
             EXPECT_EQ(alpha.getString("installed", ""), "1.5.0");
         }},
        {"remove", "POST", "/api/remove", R"({"drive":"/media/a","folder":"Acme - VST - Alpha"})", none, kOk,
         {"OK " + kFolder + " removed (a backup is kept)"}, nullptr, nullptr,
         [](const Json&, const Json& s) {
             EXPECT_FALSE(vorn::pathExists(kA + "/VST2 Plugins/" + kFolder));
             // Removal makes the 1.5.0 backup whose path the restore row puts into its request.
             EXPECT_NE(backupPath(s, "1.5.0"), "");
             for (const Json& plugin : s.get("installed").items()) EXPECT_NE(plugin.getString("folder", ""), kFolder);
         }},
        {"restore", "POST", "/api/restore", R"({"path":"{backup 1.5.0}"})", none, kOk,
         {"OK " + kFolder + " 1.5.0 restored"}, nullptr, nullptr,
         [](const Json&, const Json& s) {
             EXPECT_EQ(installedVersion(kA), "1.5.0");
             // Restoring uses the backup up: the version is back in the plugin folder and no
             // longer listed, which leaves 1.4.0 as the only backup.
             EXPECT_EQ(backupPath(s, "1.5.0"), "");
         }},
        {"delete a backup", "POST", "/api/backup/delete", R"({"path":"{backup 1.4.0}"})", none, kOk,
         {"OK backup of " + kFolder + " 1.4.0 deleted"}, nullptr, nullptr,
         [](const Json&, const Json& s) {
             // This was the last backup, so Alpha's folder among the backups has to go along with
             // it.
             EXPECT_EQ(s.get("backups").items().size(), 0u);
             EXPECT_FALSE(vorn::pathExists(kA + "/.velmora/backup/" + kFolder));
         }},
        {"restart", "POST", "/api/restart", "{}", none, kOk, {"OK MPC is restarting"}, nullptr, nullptr,
         [this](const Json&, const Json&) {
             // The tool scripts note each call as a line in this file. Fixed positions work
             // because no earlier row runs any of these tools; a new row that does would shift
             // them. The sync has to stand before systemd-run, so that data is on the drive before
             // the restart is launched.
             const std::vector<std::string> calls = vorn::split(readText(tools_ / "calls"), '\n');
             ASSERT_GE(calls.size(), 3u);
             EXPECT_EQ(calls[0], "systemctl is-active acvs");
             EXPECT_EQ(calls[1], "sync");
             EXPECT_TRUE(calls[2].starts_with("systemd-run ")) << calls[2];
         }},
        // Sent with an empty body and no content type, while a restart is held
        // and 50 jobs wait: only the held one records its result.
        {"cancel", "POST", "/api/cancel", "", noType, kOk, {"OK MPC is restarting"},
         [this] {
             // The history is read after this, while the restart is still held, so the result it
             // records later belongs to this row. The check that follows is needed because a fatal
             // failure inside fillQueue ends just that function.
             fillQueue();
             if (testing::Test::HasFatalFailure()) return;
             for (const char* target : {"/api/restart", "/api/refresh", "/api/update-all"}) {
                 expectRefused(target, "{}", "too many jobs queued");
             }
             // Without a drive and version this is not the same job as the install already
             // waiting, so it needs a place of its own and is refused.
             expectRefused("/api/install", R"({"source":"Test","id":"acme.alpha"})", "too many jobs queued");
             // The same install again is already waiting: a success, and still 50.
             EXPECT_EQ(send("POST", "/api/install", kQueuedInstall).getString("body", ""), kOk);
             expectRefused("/api/remove", R"({"drive":"/media/a","folder":"Acme - VST - Alpha"})",
                           "too many jobs queued");
             const Json job = state().get("job");
             // The held restart makes the worker busy, and the 50 jobs behind it are counted apart
             // from it.
             EXPECT_TRUE(job.getBool("busy", false));
             EXPECT_EQ(job.getNumber("queued", 0), 50);
         },
         [this] {
             // Has to be read before the gate opens. Afterwards the worker could empty the queue
             // by itself, and a zero would no longer show that cancel did it.
             EXPECT_EQ(state().get("job").getNumber("queued", -1), 0);
             letGo_.store(true);
         },
         nullptr},
        {"settings", "POST", "/api/settings", R"({"target":"/media/b","beta":true,"other":1})", none, kOk, {},
         nullptr, nullptr,
         [this](const Json&, const Json& s) {
             const Json settings = s.get("settings");
             EXPECT_EQ(settings.getString("target", ""), "/media/b");
             EXPECT_TRUE(settings.getBool("beta", false));
             // The settings are checked in the saved file too, so a change that lived in memory
             // alone would fail. The unknown key "other" does not stand in the way.
             const Json saved = parsed(stateFile("config.json"));
             EXPECT_EQ(saved.getString("target", ""), "/media/b");
             EXPECT_TRUE(saved.getBool("beta", false));
         }},
        {"state", "GET", "/api/state", "", none, "", {}, nullptr, nullptr,
         [](const Json& answer, const Json&) {
             const Json whole = parsed(answer.getString("body", ""));
             std::vector<std::string> keys;
             for (const auto& [key, value] : whole.members()) keys.push_back(key);
             // Compares names and order exactly, so a key added to, dropped from or moved within
             // the state has to be changed here as well.
             EXPECT_EQ(keys, (std::vector<std::string>{"device", "drives", "installed", "backups", "job", "history",
                                                       "needsRestart", "updates", "catalogGen", "catalogTime",
                                                       "releasesChecked", "catalogErrors", "settings"}));
         }},
        // From a second paired computer, which forgets only itself.
        {"forget this device", "POST", "/api/forget-device", "{}", none, kOk, {},
         [this] {
             // A second device is paired and made the speaker, so the request to forget "this"
             // device comes from b while a stays paired.
             deviceKeys_["b"] = pairDevice("b");
             openSession(deviceKeys_["b"], "b");
             stateLabel_ = "b";
         },
         [this] { stateLabel_ = "a"; },
         [this](const Json&, const Json&) {
             // The file must hold a's key and nothing else. The default of true below makes an
             // answer without the field fail.
             EXPECT_EQ(stateFile("tokens.json"), "[\"" + deviceKeys_["a"] + "\"]");
             EXPECT_FALSE(call(command({{"op", "signed"}, {"label", "b"}})).getBool("signed", true));
         }},
        {"forget all devices", "POST", "/api/forget-devices", "{}", none, kOk, {}, nullptr,
         [this] {
             // These checks belong here and not in `check`: the loop needs a paired session to
             // read the state, and pairing c writes a new key, after which the list would not be
             // empty.
             EXPECT_EQ(stateFile("tokens.json"), "[]");
             EXPECT_FALSE(call(command({{"op", "signed"}, {"label", "a"}})).getBool("signed", true));
             // Paired anew, to read the state.
             deviceKeys_["c"] = pairDevice("c");
             openSession(deviceKeys_["c"], "c");
             stateLabel_ = "c";
         },
         nullptr},
        // A catalog name that would colour the terminal showing the log.
        {"an escape in a package name", "POST", "/api/install",
         R"({"source":"Test","id":"acme.alpha","version":"9.9"})", none, kOk, {"FAIL A\x1b[31mB: no 9.9 version for this MPC"},
         [this] {
             // The refresh is sent and settled before the row's own request, because the failure
             // text takes its name from the catalog the Manager has loaded.
             serveAlpha("1.5.0", "A\x1b[31mB");
             EXPECT_EQ(send("POST", "/api/refresh", "{}").getString("body", ""), kOk);
             settle();
         },
         nullptr,
         [](const Json&, const Json&) { expectOneLogLine("FAIL A\\x1b[31mB: no 9.9 version for this MPC"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.before) row.before();
        if (HasFatalFailure()) return;
        const Json before = state();
        const std::vector<std::string> earlier = historyOf(before);
        std::string body = row.body;
        // Paths are known only at run time, so they are filled in from the state just read. A body
        // without a placeholder is left as it is.
        for (const char* version : {"1.4.0", "1.5.0"}) {
            body = vorn::replaceAll(body, std::string("{backup ") + version + "}", backupPath(before, version));
        }
        const Json answer = send(row.method, row.target, body, row.headers);
        EXPECT_EQ(answer.getNumber("status", 0), 200) << answer.getString("body", "");
        if (!row.answer.empty()) {
            EXPECT_EQ(answer.getString("body", ""), row.answer);
        }
        // Runs while the jobs may still be waiting or running, which the cancel row depends on.
        if (row.after) row.after();
        settle();
        if (HasFatalFailure()) return;
        const Json after = state();
        std::vector<std::string> results = historyOf(after);
        // At its limit the history could drop its oldest entries to make room, and the comparison
        // with the earlier lines would no longer hold.
        ASSERT_LT(results.size(), vorn::kHistoryLimit);
        ASSERT_GE(results.size(), earlier.size());
        // The earlier lines must still be there, unchanged and in front. They are then cut off, so
        // with 3 lines before and 4 after, just the fourth is compared with the row's results.
        EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), results.begin()));
        results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(earlier.size()));
        EXPECT_EQ(results, row.results);
        if (row.check) row.check(answer, after);
    }
}

// The table pins the order of the checks on a POST: content type first, then the JSON, then the
// path. That is why a POST of the state gives 404 with good JSON but 400 with a text type or a
// broken body. The second half compares /api/log with the ring in memory.
TEST_F(Endpoints, BodiesPathsAndTheLog) {
    IN_NAMESPACE_WITH_DRIVES();
    struct Case {
        const char* what;
        const char* method;
        const char* target;
        const char* body;
        const char* contentType;  // nullptr: none
        int status;
        const char* answer;  // ends with "*": the answer begins with the rest
    };
    const char* json = "application/json";
    // A valid install on purpose: if a content type were let through by mistake, Alpha would
    // really be installed and the checks after the table would notice.
    const char* install = R"({"source":"Test","id":"acme.alpha"})";
    const Case cases[] = {
        {"no content type", "POST", "/api/install", install, nullptr, 400, "{\"error\":\"send JSON\"}"},
        {"a text body", "POST", "/api/install", install, "text/plain", 400, "{\"error\":\"send JSON\"}"},
        {"capital letters", "POST", "/api/install", install, "Application/JSON", 400, "{\"error\":\"send JSON\"}"},
        {"an array", "POST", "/api/install", "[]", json, 400, "{\"error\":\"bad JSON: \"}"},
        {"a text value", "POST", "/api/settings", "\"beta\"", json, 400, "{\"error\":\"bad JSON: \"}"},
        {"cut short", "POST", "/api/install", "{\"source\":", json, 400, "{\"error\":\"bad JSON: *"},
        {"GET of an action", "GET", "/api/refresh", "", nullptr, 404, "{\"error\":\"not found\"}"},
        {"GET of another API path", "GET", "/api/nothing", "", nullptr, 404, "{\"error\":\"not found\"}"},
        {"POST of the state", "POST", "/api/state", "{}", json, 404, "{\"error\":\"not found\"}"},
        {"POST of the catalog", "POST", "/api/catalog", "", json, 404, "{\"error\":\"not found\"}"},
        {"POST of the state, not JSON", "POST", "/api/state", "{}", "text/plain", 400, "{\"error\":\"send JSON\"}"},
        {"POST of the state, bad JSON", "POST", "/api/state", "nope", json, 400, "{\"error\":\"bad JSON: *"},
        {"the body's charset", "POST", "/api/refresh", "{}", "application/json; charset=utf-8", 200, "{\"ok\":true}"},
        {"JSON named inside", "POST", "/api/cancel", "{}", "text/x-application/json", 200, "{\"ok\":true}"},
    };
    const std::size_t recorded = historyOf(state()).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json headers(Json::Kind::Object);
        // Null drops the header, so the request goes out with no content type at all.
        headers.set("Content-Type", c.contentType == nullptr ? Json() : Json(c.contentType));
        const Json answer = send(c.method, c.target, c.body, headers);
        EXPECT_EQ(answer.getNumber("status", 0), c.status);
        const std::string expected = c.answer;
        const std::string body = answer.getString("body", "");
        if (expected.ends_with("*")) {
            // The star itself is cut off before comparing. This form is for answers that end in
            // the parser's own wording, which the test does not fix.
            EXPECT_TRUE(body.starts_with(expected.substr(0, expected.size() - 1)) && body.size() > expected.size())
                << body;
        } else {
            EXPECT_EQ(body, expected);
        }
    }
    // None of them queued an install or changed a setting.
    settle();
    // The two accepted requests, refresh and cancel, leave no history line, so the count must be
    // the same as before the table.
    const Json after = state();
    EXPECT_EQ(historyOf(after).size(), recorded);
    EXPECT_FALSE(vorn::pathExists(kA + "/VST2 Plugins/" + kFolder));
    EXPECT_FALSE(after.get("settings").getBool("beta", true));

    // The log: the newest 300 lines, oldest first, each unchanged.
    for (int i = 0; i < 350; ++i) vorn::log("endpoints: line %d \"quoted\"", i);
    const Json answer = send("GET", "/api/log", "");
    ASSERT_EQ(answer.getNumber("status", 0), 200);
    // Asks for more than 300 lines, because lines logged since the answer was made would otherwise
    // push its first ones out of this copy.
    const std::vector<std::string> ring = vorn::recentLogLines(400);
    const Json log = parsed(answer.getString("body", ""));
    std::vector<std::string> lines;
    for (const Json& line : log.get("lines").items()) lines.push_back(line.text());
    ASSERT_EQ(lines.size(), 300u);
    // A run of the ring as it stands after the answer.
    const auto start = std::find(ring.begin(), ring.end(), lines.front());
    // Protects the comparison below, which reads as many lines from the ring as the answer has. If
    // the first line was not found, the distance is 0 and the test stops here.
    ASSERT_GE(ring.end() - start, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), start));
    std::vector<int> numbers;
    for (const std::string& line : lines) {
        const std::size_t at = line.find("endpoints: line ");
        // 16 is the length of "endpoints: line ", so atoi starts at the number and stops at the
        // space after it.
        if (at != std::string::npos) numbers.push_back(std::atoi(line.c_str() + at + 16));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 349);
    // Other log lines may stand in between and are skipped above; the numbered ones must rise by
    // one without a gap or a repeat.
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    // The quotes in the message show that the text survives being written as JSON and parsed
    // again. The line must also appear just once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.ends_with("  endpoints: line 349 \"quoted\""); }),
              1);
}

}  // namespace
