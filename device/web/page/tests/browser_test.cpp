// The device's web page in a real browser: headless Chromium, driven by
// browser.mjs (Node with playwright-core), against the device plugin in
// mpchost's library form with its web server on 127.0.0.1:8770. Each test
// runs in private mount and network namespaces of its own, with an ext4 loop
// drive at /media/a, a loopback HTTPS catalog with a test CA and fake
// systemctl, systemd-run and sync, as the job tests have them. The browser
// and the Node script run inside the same namespaces.
//
// The script asks this program for what only the device side knows (the PIN
// on the screen, a new catalog, a held download let go, the sessions
// dropped) with one JSON line per request on its fd 3 and reads
// one JSON line per answer on its fd 4. It reads tokens.json, the log and
// the fake tools' calls straight from the files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/sha256.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/downloader.h"
#include "device/packages/release_list.h"
#include "device/packages/tests/https_test_server.h"
#include "device/packages/tests/plugin_package_fixture.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/catalog_text.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/plugin/velmora_plugin.h"
#include "tools/mpchost/host.h"
#include "device/plugin/tests/job_rig.h"

namespace {

using coretest::readText;
using coretest::writeText;
using vorn::Json;
using vorn::Manager;

constexpr std::int32_t kPinControl = 4;

bool found(const std::string& program) { return !program.empty() && !program.ends_with("NOTFOUND"); }

void prepare(Manager& m) {
    // The test packages carry 64-bit ARM libraries.
    m.deviceInfoReader = [] {
        vorn::DeviceInfo info = vorn::readDeviceInfo();
        info.cpuKind = vorn::kCpuArm64;
        info.model = "MPC Test Rig";
        info.address = "127.0.0.1";
        return info;
    };
}

class PageBrowser : public plugintest::NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        if (IsSkipped() || !plugintest::insideNamespace()) return;
        if (::access("/usr/bin/chromium", X_OK) != 0) SKIP_INSIDE("/usr/bin/chromium is missing (Debian's chromium package)");
        if (!found(PAGE_TEST_NODE)) SKIP_INSIDE("node was not found when configuring");
        if (!found(PAGE_TEST_PYTHON3)) SKIP_INSIDE("python3 was not found in /usr/bin when configuring");
        if (::access(PAGE_TEST_FOLDER "/node_modules/playwright-core/package.json", F_OK) != 0) {
            SKIP_INSIDE("playwright-core is not installed: run npm ci in device/web/page/tests");
        }
        server_ = std::make_unique<packagestest::HttpsTestServer>(PAGE_TEST_PYTHON3, PACKAGE_SERVER_SCRIPT,
                                                                  std::vector<std::string>{"--files", files_.path()});
        ASSERT_TRUE(server_->running()) << "the package server did not start";
        MOUNT_IMAGE("a");
        ASSERT_EQ(plugintest::useTestSystem(tools_.path(), *server_), "");

        // The page files as the build lays them out in the plugin folder.
        const std::string web = plugin_ / "Content/web";
        ASSERT_TRUE(vorn::makeDirs(web));
        for (const auto& entry : std::filesystem::directory_iterator(PAGE_WEB_FOLDER)) {
            if (!entry.is_regular_file()) continue;
            std::filesystem::copy_file(entry.path(), web + "/" + entry.path().filename().string());
        }
        ASSERT_EQ(::setenv("MPC_PLUGIN_FOLDER", plugin_.path().c_str(), 1), 0);

        Json source(Json::Kind::Object);
        source.set("name", "Test");
        source.set("type", "vorn");
        source.set("url", server_->url("/files/catalog.json"));
        source.set("enabled", true);
        Json sources(Json::Kind::Array);
        sources.push(std::move(source));
        Json config(Json::Kind::Object);
        config.set("sources", std::move(sources));
        config.set("web", true);
        ASSERT_TRUE(vorn::makeDirs("/media/a/.velmora"));
        writeText("/media/a/.velmora/config.json", config.dump(true));
        writeText(files_ / "catalog.json", plugintest::catalogText({}));

        Manager::creationHook = prepare;
        ASSERT_TRUE(host_.attach(velmoraMain)) << host_.error();
        host_.resume();
        m_ = Manager::acquire();
        settle();
        ASSERT_TRUE(plugintest::waitFor([&] { return m_->webRunning.load(); }, 60)) << "the web server did not start";
    }

    void TearDown() override {
        if (m_ != nullptr) Manager::release();
        if (host_.loaded()) host_.close();
        Manager::creationHook = nullptr;
        vorn::resetReleaseSourceForTests();
        vorn::SystemPaths::reset();
        server_.reset();
        NamespaceTest::TearDown();
    }

    void settle() {
        ASSERT_TRUE(plugintest::waitFor([&] {
            std::lock_guard lock(m_->mutex);
            return m_->queue.empty() && !m_->busy;
        }, 120));
    }

    // A package zip of Acme's plugin on the server and its catalog entry.
    Json offer(const Json& want) {
        plugintest::CatalogOffer o;
        o.id = want.getString("id", "acme.alpha");
        o.name = want.getString("name", "Alpha");
        o.manufacturer = want.getString("manufacturer", "Acme");
        o.kind = want.getString("kind", "instrument");
        o.version = want.getString("version", "1.0.0");
        packagetest::PluginRecipe recipe;
        recipe.manufacturer = "Acme";
        recipe.name = want.getString("plugin", "Alpha");
        recipe.version = o.version;
        recipe.id = o.id;
        recipe.uid = want.getString("uid", "0x41636d61");
        o.folder = recipe.folder();
        const std::string file = o.id + "-" + o.version + ".zip";
        packagetest::writePackage(files_ / file, recipe);
        o.url = server_->url((want.getBool("held", false) ? "/held/" : "/files/") + file);
        o.sha256 = vorn::sha256Hex(readText(files_ / file));
        o.size = vorn::fileSize(files_ / file);
        Json package = plugintest::offerJson(o);
        for (const char* key : {"summary", "homepage", "screenshot", "author", "license"}) {
            if (const Json* value = want.find(key)) package.set(key, *value);
        }
        if (const Json* tags = want.find("tags")) package.set("tags", *tags);
        return package;
    }

    // One request of the script, one answer.
    Json answer(const Json& request) {
        Json out(Json::Kind::Object);
        const std::string op = request.getString("op", "");
        if (op == "pin") {
            out.set("pin", host_.paramDisplay(kPinControl));
        } else if (op == "catalog") {
            Json packages(Json::Kind::Array);
            for (const Json& want : request.get("offers").items()) packages.push(offer(want));
            Json root(Json::Kind::Object);
            root.set("schema", 1);
            root.set("packages", std::move(packages));
            writeText(files_ / "catalog.json", root.dump(true));
        } else if (op == "release") {
            writeText(files_ / (request.getString("file", "") + ".go"), "");
        } else if (op == "dropSessions") {
            m_->clearSessions();
        } else if (op == "idle") {
            settle();
        } else {
            out.set("error", "unknown request " + op);
        }
        return out;
    }

    // Runs browser.mjs with the scenario and serves its requests until it ends.
    void runScenario(const std::string& scenario) {
        int toUs[2];
        int toIt[2];
        ASSERT_EQ(::pipe2(toUs, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(toIt, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, toUs[1], 3);
        posix_spawn_file_actions_adddup2(&actions, toIt[0], 4);
        std::vector<std::string> args = {PAGE_TEST_NODE, PAGE_TEST_FOLDER "/browser.mjs", scenario};
        std::vector<std::string> env = {
            "PAGE_LOG=/tmp/velmora/vorn.log",
            "PAGE_TOKENS=/media/a/.velmora/tokens.json",
            "PAGE_CALLS=" + (tools_ / "calls"),
            "PAGE_PYTHON=" PAGE_TEST_PYTHON3,
            "PAGE_CLIENT=" PAGE_CLIENT_SCRIPT,
            "PAGE_SERVER=" + server_->url(""),
            "HOME=" + home_.path(),
            "PATH=/usr/bin:/bin",
        };
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(toUs[1]);
        ::close(toIt[0]);
        if (spawned != 0) {
            ::close(toUs[0]);
            ::close(toIt[1]);
            FAIL() << "node could not be started";
        }
        FILE* requests = ::fdopen(toUs[0], "r");
        char* lineBuffer = nullptr;
        std::size_t capacity = 0;
        while (::getline(&lineBuffer, &capacity, requests) > 0) {
            Json request;
            Json reply;
            if (!Json::parse(lineBuffer, request) || !request.isObject()) {
                reply = Json(Json::Kind::Object);
                reply.set("error", "not a JSON object");
            } else {
                reply = answer(request);
            }
            const std::string text = reply.dump(false) + "\n";
            if (::write(toIt[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
        }
        std::free(lineBuffer);
        std::fclose(requests);
        ::close(toIt[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "browser.mjs ended by signal";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "browser.mjs " << scenario << " failed (its output is above)";
    }

    mpchost::Host host_;
    Manager* m_ = nullptr;
    std::unique_ptr<packagestest::HttpsTestServer> server_;
    coretest::TempDir tools_;
    coretest::TempDir files_;
    coretest::TempDir plugin_;
    coretest::TempDir home_;
};

// Loading, pairing by PIN (wrong PINs, the lockout), a reload with the kept
// key, two tabs, and the PIN asked again after every device is forgotten.
TEST_F(PageBrowser, PairsByPinAndComesBack) {
    IN_NAMESPACE_WITH_DRIVES();
    runScenario("pairing");
}

// Check, install with its progress, update all, remove, restore, delete a
// backup, restart, settings, the log and forgetting this browser; catalog
// texts as outside input.
TEST_F(PageBrowser, ManagesTheMpc) {
    IN_NAMESPACE_WITH_DRIVES();
    runScenario("actions");
}

// Answers changed on the way, a dropped session, refusals and a lost
// connection.
TEST_F(PageBrowser, RefusesAlteredAnswers) {
    IN_NAMESPACE_WITH_DRIVES();
    runScenario("tampering");
}

}  // namespace
