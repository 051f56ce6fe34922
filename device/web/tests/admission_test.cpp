// Admission, page files and uploads of the device web API: the Manager
// in-process with its server on the loopback of private namespaces, against
// the independent Python client, with a page folder of the test's own and,
// for uploads, real ext4 loop drives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/plugin_location.h"
#include "device/core/text.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/tests/plugin_package_fixture.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/namespace_rig.h"
#include "device/plugin/tests/test_support.h"
#include "device/plugin/web_api.h"
#include "device/web/tests/vorn_client.h"

namespace {

using coretest::readText;
using coretest::shell;
using coretest::shellQuoted;
using coretest::writeText;
using vorn::Json;
using vorn::Manager;
using webtest::command;

// Compared as a whole string with the header of the index page, so a changed space or order of
// directives fails PageFiles too.
const std::string kPolicy =
    "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
const std::string kIndex = "<!doctype html><title>Velmora</title><script src=\"app.js\"></script>\n";
const std::string kAppJs = "document.title = 'ready';\n";
const std::string kPairFirst = "{\"error\":\"pair this browser first\"}";
const std::string kNotFound = "{\"error\":\"not found\"}";
const std::string kNoZip = "{\"error\":\"only .zip packages can be uploaded\"}";
const std::string kNoDrive = "{\"error\":\"no drive can take plugins\"}";
constexpr std::size_t kPageLimit = 4194304;

// Builds the same kind of object as command(); the second name only marks nested header objects in
// the tables below.
Json headers(std::initializer_list<std::pair<const char*, Json>> members) { return command(members); }

// A folder that cannot be opened gives an empty list, just like an empty folder, so a comparison
// with an empty list also passes where the uploads folder was not created. The names are sorted
// because readdir promises no order.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// sha256sum's answer: an oracle apart from our own digest code.
std::string sha256sum(const std::string& path) {
    // The sum goes through a file because shell() hands back success, not output. The line starts
    // with the 64 hex digits, followed by the path, which is cut off. A failed command gives an
    // empty string, so callers check the length.
    coretest::TempDir out;
    if (!shell("sha256sum " + shellQuoted(path) + " > " + shellQuoted(out / "sum"))) return "";
    return readText(out / "sum").substr(0, 64);
}

// The peak resident size of this process so far, in KiB (0 when unknown).
long peakResidentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is 6 characters long; atol then skips the blanks before the number and stops
        // at the unit behind it. VmHWM is a high-water mark: memory freed again does not lower it,
        // so two readings show whether the peak rose in between.
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// ---- without a server ----

TEST(PageFiles, ContentTypeByEnding) {
    struct Case {
        const char* name;
        const char* type;
    };
    // The last ending decides, whatever its case: "page.html.gz" is not HTML, "app.jsx" is not
    // taken for ".js", and "js" without a dot has no ending at all. Unknown endings fall back to
    // the plain byte type.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"APP.HTML", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"logo.svg", "image/svg+xml"},
        {"logo.PNG", "image/png"},
        {"strings.json", "application/json; charset=utf-8"},
        {"app.jsx", "application/octet-stream"},
        {"page.html.gz", "application/octet-stream"},
        {"js", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::contentTypeFor(c.name), c.type) << c.name;
}

TEST(UploadNames, OnlyZipNamesAreKept) {
    struct Case {
        std::string text;
        std::string name;
    };
    // An empty expected name means refusal. Folders are cut off at slashes and backslashes before
    // the name is judged. The length limit counts bytes: 196 letters plus ".zip" make 200 and
    // pass, 197 make 201 and fail. Control characters, 0x7f among them, are refused, while the
    // UTF-8 bytes of the accented letter stay.
    const Case cases[] = {
        {"Plugin.ZIP", "Plugin.ZIP"},
        {"../x.zip", "x.zip"},
        {"C:\\Users\\me\\Synth.zip", "Synth.zip"},
        {"Caf\xc3\xa9.zip", "Caf\xc3\xa9.zip"},
        {std::string(196, 'a') + ".zip", std::string(196, 'a') + ".zip"},
        {std::string(197, 'a') + ".zip", ""},
        {".zip", ""},
        {"a.zip.txt", ""},
        {"a\tb.zip", ""},
        {"a\x7f.zip", ""},
        {"zip", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::uploadFileName(c.text), c.name) << c.text;
}

// ---- the Manager with its server and the independent client ----

class WebApi : public plugintest::NamespaceTest {
protected:
    void SetUp() override {
        NamespaceTest::SetUp();
        // A skip or return in the base SetUp leaves only that function, so the state is asked for
        // here before any page is written.
        if (IsSkipped() || !plugintest::insideNamespace()) return;
        writePages();
    }

    void TearDown() override {
        // The Manager must go while the base fixture's surroundings still stand; left to the
        // destructor of the member, it would outlive the base TearDown.
        manager_.reset();
        NamespaceTest::TearDown();
    }

    // The plugin's own folder is a folder of this test, named before anything
    // asks for it (it is looked up once per process); its Content/web holds
    // the page files, Content itself a file that must never be served.
    void writePages() {
        const std::string own = pages_ / "Velmora";
        ::setenv("MPC_PLUGIN_FOLDER", own.c_str(), 1);
        web_ = vorn::webFolder();
        // Since the folder is looked up once per process, an earlier lookup would make the setenv
        // above come too late. This check then stops the test before pages are written into some
        // other folder.
        ASSERT_EQ(web_, own + "/Content/web");
        ASSERT_TRUE(vorn::makeDirs(web_ + "/a"));
        writeText(web_ + "/index.html", kIndex);
        writeText(web_ + "/app.js", kAppJs);
        writeText(web_ + "/style.css", "body{margin:0}");
        // This file and the next ones exist on purpose: PageFiles asks for them and expects a
        // refusal, which must then come from the rule on names and not from a missing file.
        writeText(web_ + "/Index.html", "capital");
        writeText(web_ + "/.env", "hidden");
        writeText(web_ + "/x..y", "dots");
        writeText(web_ + "/a/b.js", "nested");
        writeText(web_ + "/edge.js", std::string(kPageLimit, 'e'));
        writeText(web_ + "/big.js", std::string(kPageLimit + 1, 'b'));
        writeText(own + "/Content/secret.txt", "secret");
    }

    // The Manager with its server on port 8770 of the namespace's loopback,
    // the drives of the mount table, a device of 64-bit ARM (the packages'
    // libraries are built for it), and the client. The refresh does not go
    // to the catalogs and waits while `holdRefresh` is raised.
    void startDevice() {
        manager_ = std::make_unique<Manager>();
        Manager& m = *manager_;
        // The settings and hooks from here on are put in place before start(), so that jobs run
        // after it already meet them.
        m.workerWaitMillis = 5;
        m.deviceInfoReader = [] {
            vorn::DeviceInfo info;
            info.cpuKind = vorn::kCpuArm64;
            return info;
        };
        m.bodies[static_cast<std::size_t>(vorn::JobKind::Refresh)] = [this](Manager& self, const vorn::Job&) {
            while (holdRefresh_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            self.doRefresh(false);
        };
        m.start();
        // The client may connect only once the server listens. Settling afterwards keeps jobs of
        // the start-up out of the history counts and queue checks of the tests.
        ASSERT_TRUE(plugintest::waitFor([&m] { return m.webServer.listening.load(); }));
        settle();
        ASSERT_TRUE(client_.start(VORN_TEST_PYTHON3, VORN_CLIENT_SCRIPT, vorn::kWebPort))
            << "could not start " << VORN_TEST_PYTHON3;
    }

    Json call(const Json& c) { return client_.call(c); }

    // Pairs the client with the PIN on the screen and opens session "s".
    void openSession() {
        std::string pin;
        {
            // The PIN is copied under the Manager's mutex, and the lock ends with this block, so
            // that it is not held while the server answers the calls below.
            std::lock_guard lock(manager_->mutex);
            pin = manager_->pin;
        }
        // The three steps build on each other: pair_start sends the PIN, pair_finish takes no
        // arguments because the client keeps the state of the first step, and the device key it
        // returns opens the session that later "signed" and "upload" operations use.
        Json started = call(command({{"op", "pair_start"}, {"pin", pin}}));
        ASSERT_EQ(started.getNumber("status", 0), 200) << started.getString("body", "");
        Json finished = call(command({{"op", "pair_finish"}}));
        ASSERT_EQ(finished.getNumber("status", 0), 200) << finished.getString("body", "");
        Json opened = call(command({{"op", "session"}, {"deviceKey", finished.getString("deviceKey", "")}}));
        ASSERT_EQ(opened.getNumber("status", 0), 200) << opened.getString("body", "");
    }

    // The device with a session open; false after a fatal failure.
    bool startPaired() {
        // A failed ASSERT leaves only the helper it stands in, so the failure state is asked for
        // after each step; without that, pairing would be tried against a device that did not
        // start.
        startDevice();
        if (!HasFatalFailure()) openSession();
        return !HasFatalFailure();
    }

    // Waits until no job is queued or running. Both conditions are needed, and under one lock: a
    // job being worked on has already left the queue, and only busy still shows it.
    void settle() {
        ASSERT_TRUE(plugintest::waitFor(
            [this] {
                std::lock_guard lock(manager_->mutex);
                return manager_->queue.empty() && !manager_->busy;
            },
            120));
    }

    // Gives the entries added after the first `count`, oldest first, though the history keeps its
    // newest at the front. With 5 entries and count 3, i runs over 3 and 4 and reads indexes 1 and
    // 0. The count comes from historySize(), taken before the action under test.
    std::vector<std::string> historySince(std::size_t count) {
        std::lock_guard lock(manager_->mutex);
        std::vector<std::string> out;
        for (std::size_t i = count; i < manager_->history.size(); ++i) {
            const vorn::JobResult& r = manager_->history[manager_->history.size() - 1 - i];
            out.push_back(std::string(r.ok ? "OK " : "FAIL ") + r.text);
        }
        return out;
    }

    std::size_t historySize() {
        std::lock_guard lock(manager_->mutex);
        return manager_->history.size();
    }

    // Expects the answer of a signed request to carry a valid signature.
    static void expectSigned(const Json& answer) {
        // A missing flag counts as false here, so an answer without signature information fails.
        // Checks for unsigned answers use true as the default for the same reason.
        EXPECT_TRUE(answer.getBool("signed", false)) << answer.dump(false);
        EXPECT_TRUE(answer.getBool("signOk", false)) << answer.dump(false);
    }

    coretest::TempDir pages_;
    std::string web_;
    // Atomic, because the test thread changes it while the refresh body polls it from the
    // Manager's side. It is declared before manager_ and so outlives it, which that body relies
    // on.
    std::atomic<bool> holdRefresh_{false};
    std::unique_ptr<Manager> manager_;
    webtest::VornClient client_;
};

TEST_F(WebApi, HelloIsTheSameForEveryClient) {
    IN_NAMESPACE();
    startDevice();
    if (HasFatalFailure()) return;
    // Compared as exact text, so a new field, another order or a new version number must be
    // changed here and in the AdmissionTable rows. No pairing has taken place in this test, hence
    // "paired" is false.
    const std::string hello = "{\"name\":\"Velmora\",\"version\":\"0.3.7\",\"api\":3,\"paired\":false}";
    Json answer = call(command({{"op", "plain"}, {"target", "/api/hello"}}));
    EXPECT_EQ(answer.getNumber("status", 0), 200);
    EXPECT_EQ(answer.getString("body", ""), hello);
    Json type = answer.get("headers");
    EXPECT_EQ(type.getString("content-type", ""), "application/json; charset=utf-8");
    // curl is a second, optional witness; without it the test ends as passed, since the checks
    // through the Python client are already done.
    if (!plugintest::haveCommand("curl")) {
        std::printf("curl is not installed: the hello is checked by the Python client only\n");
        return;
    }
    coretest::TempDir out;
    ASSERT_TRUE(shell("curl -s http://127.0.0.1:8770/api/hello > " + shellQuoted(out / "hello")));
    EXPECT_EQ(readText(out / "hello"), hello);
}

TEST_F(WebApi, AdmissionTable) {
    IN_NAMESPACE();
    if (!startPaired()) return;
    const Json jsonType = headers({{"Content-Type", "application/json"}});
    // A null origin leaves the header out altogether, which is the "no origin" case and differs
    // from sending an empty one.
    auto pairPost = [](const char* origin, const std::string& body) {
        Json h(Json::Kind::Object);
        h.set("Content-Type", "application/json");
        if (origin != nullptr) h.set("Origin", origin);
        return command({{"op", "plain"}, {"method", "POST"}, {"target", "/api/pair"}, {"headers", h}, {"body", body}});
    };
    // A share that is not a point: refused by pairing itself, so admitted.
    const std::string badShare = "{\"share\":\"00\"}";
    const std::string pairingRefused = "{\"error\":\"bad pairing request\"}";
    const std::string crossSite = "{\"error\":\"cross-site request refused\"}";
    const std::string notAllowed = "{\"error\":\"method not allowed\"}";
    // Bodies of exactly n bytes.
    auto shareOf = [](std::size_t n) { return "{\"share\":\"" + std::string(n - 12, '0') + "\"}"; };
    // The frame around the x's takes 8 bytes, so objectOf(65536) holds 65528 of them; shareOf has
    // a frame of 12. A smaller n would wrap around in size_t and make the string constructor
    // throw.
    auto objectOf = [](std::size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; };

    // signedAnswer speaks of the answer, not of the request: the signed post from another site and
    // the request with the 16-digit seq are both expected to come back unsigned.
    struct Row {
        const char* what;
        Json command;
        int status;
        std::string body;
        bool signedAnswer;
    };
    // Status and body together show which stage answered. A 403 with the cross-site text was
    // stopped by its origin, while a 403 with the pairing text got through admission and failed on
    // the bad share. The size rows lie on both sides of the limits: 2048 bytes pass for pairing
    // and 3000 do not, 65536 pass for a signed post and 70000 do not. The 16-digit seq is treated
    // as no signature at all, so hello answers 200 with "paired" false. All rows share one session
    // and run in this order.
    const Row rows[] = {
        {"unsigned state", command({{"op", "plain"}, {"target", "/api/state"}}), 401, kPairFirst, false},
        {"unsigned page file", command({{"op", "plain"}, {"target", "/app.js"}}), 200, kAppJs, false},
        {"another site", pairPost("http://evil.example", badShare), 403, crossSite, false},
        {"https origin", pairPost("https://127.0.0.1:8770", badShare), 403, crossSite, false},
        {"trailing slash", pairPost("http://127.0.0.1:8770/", badShare), 403, crossSite, false},
        {"another port", pairPost("http://127.0.0.1:8771", badShare), 403, crossSite, false},
        {"no origin", pairPost(nullptr, badShare), 403, pairingRefused, false},
        {"same origin in capitals", pairPost("HTTP://127.0.0.1:8770", badShare), 403, pairingRefused, false},
        {"signed post from another site",
         command({{"op", "signed"}, {"method", "POST"}, {"target", "/api/cancel"}, {"body", "{}"},
                  {"headers", headers({{"Origin", "http://evil.example"}})}}),
         403, crossSite, false},
        {"2048-byte pair body", pairPost(nullptr, shareOf(2048)), 403, pairingRefused, false},
        {"3000-byte pair body", pairPost(nullptr, shareOf(3000)), 413, "{\"error\":\"too large (max 2.0 KB)\"}",
         false},
        {"signed 65536-byte body",
         command({{"op", "signed"}, {"method", "POST"}, {"target", "/api/cancel"}, {"body", objectOf(65536)}}), 200,
         "{\"ok\":true}", true},
        {"signed 70000-byte install",
         command({{"op", "signed"}, {"method", "POST"}, {"target", "/api/install"}, {"body", objectOf(70000)}}), 413,
         "{\"error\":\"too large (max 64.0 KB)\"}", true},
        {"unsigned HEAD /", command({{"op", "plain"}, {"method", "HEAD"}, {"target", "/"}}), 405, notAllowed, false},
        {"unsigned DELETE state", command({{"op", "plain"}, {"method", "DELETE"}, {"target", "/api/state"}}), 405,
         notAllowed, false},
        {"signed HEAD /", command({{"op", "signed"}, {"method", "HEAD"}, {"target", "/"}}), 405, notAllowed, true},
        {"signed DELETE state", command({{"op", "signed"}, {"method", "DELETE"}, {"target", "/api/state"}}), 405,
         notAllowed, true},
        {"16-digit seq", command({{"op", "signed"}, {"seq", "1234567890123456"}}), 200,
         "{\"name\":\"Velmora\",\"version\":\"0.3.7\",\"api\":3,\"paired\":false}", false},
        {"signed hello", command({{"op", "signed"}}), 200,
         "{\"name\":\"Velmora\",\"version\":\"0.3.7\",\"api\":3,\"paired\":true}", true},
        // The signature covers the target as sent: lower-case escapes are not re-encoded first.
        {"signed target with lower-case escapes", command({{"op", "signed"}, {"target", "/api/hello?n=%c3%a9%2f"}}),
         200, "{\"name\":\"Velmora\",\"version\":\"0.3.7\",\"api\":3,\"paired\":true}", true},
        // Pairing comes before the session part, signed or not.
        {"signed pair post",
         command({{"op", "signed"}, {"method", "POST"}, {"target", "/api/pair"}, {"body", badShare}}), 403,
         pairingRefused, true},
        {"signed PUT without a length",
         command({{"op", "signed"}, {"method", "PUT"}, {"target", "/api/state"},
                  {"headers", headers({{"Content-Length", ""}})}}),
         411, "{\"error\":\"Content-Length required\"}", true},
        {"unsigned upload",
         command({{"op", "plain"}, {"method", "POST"}, {"target", "/api/upload?name=a.zip"}, {"body", "PK"}}), 401,
         kPairFirst, false},
        {"unsigned post elsewhere",
         command({{"op", "plain"}, {"method", "POST"}, {"target", "/api/cancel"}, {"headers", jsonType},
                  {"body", "{}"}}),
         401, kPairFirst, false},
    };
    for (const Row& row : rows) {
        // Names the row in a failure message; the checks are EXPECTs, so one bad row does not hide
        // the rows behind it.
        SCOPED_TRACE(row.what);
        Json answer = call(row.command);
        EXPECT_EQ(answer.getNumber("status", 0), row.status);
        EXPECT_EQ(answer.getString("body", ""), row.body);
        if (row.signedAnswer) {
            expectSigned(answer);
        } else {
            // The default is true, so an answer that lacks the flag fails instead of passing for
            // unsigned.
            EXPECT_FALSE(answer.getBool("signed", true));
        }
    }
}

TEST_F(WebApi, PageFiles) {
    IN_NAMESPACE();
    if (!startPaired()) return;
    const std::string html = "text/html; charset=utf-8";
    const std::string json = "application/json; charset=utf-8";
    // A name of page-file bytes too long for any file system's name.
    const std::string longName = "/" + std::string(2000, 'a') + ".js";
    // The target is a bare pointer, so longName, whose text one row points into, has to stay alive
    // and unchanged as long as the rows. The policy flag says whether the answer must carry
    // kPolicy or no such header.
    struct Row {
        const char* target;
        bool sign;
        int status;
        std::string body;
        std::string type;
        bool policy;
    };
    // The split between 404 and 401 is the point of the table. A name without a further slash or
    // two dots in a row is treated as a page file and gets 404 when it may not be served. One that
    // has them after decoding is no page file, falls through to the session part and gets 401; the
    // signed rows at the end show it becoming 404 with a session. Escapes make no difference:
    // "/%2Eenv" fares like "/.env" and "/a%2Fb.js" like "/a/b.js". A zero byte is refused with
    // 400.
    const Row rows[] = {
        {"/", false, 200, kIndex, html, true},
        {"/index.html", false, 200, kIndex, html, true},
        {"/", true, 200, kIndex, html, true},
        {"/app.js", false, 200, kAppJs, "text/javascript; charset=utf-8", false},
        {"/app.js?v=2", false, 200, kAppJs, "text/javascript; charset=utf-8", false},
        {"/style.css", false, 200, "body{margin:0}", "text/css; charset=utf-8", false},
        {"/edge.js", false, 200, std::string(kPageLimit, 'e'), "text/javascript; charset=utf-8", false},
        {"/big.js", false, 404, kNotFound, json, false},
        {"/Index.html", false, 404, kNotFound, json, false},
        {"/.env", false, 404, kNotFound, json, false},
        {"/%2Eenv", false, 404, kNotFound, json, false},
        {"/.", false, 404, kNotFound, json, false},
        {"/%2e", false, 404, kNotFound, json, false},
        {"/app.js%00", false, 400, "{\"error\":\"bad path\"}", json, false},
        {longName.c_str(), false, 404, kNotFound, json, false},
        {"/missing.js", false, 404, kNotFound, json, false},
        {"/a", false, 404, kNotFound, json, false},
        {"/secret.txt", false, 404, kNotFound, json, false},
        {"/app.js%0D%0AX-Evil:%201", false, 404, kNotFound, json, false},
        {"/a/b.js", false, 401, kPairFirst, json, false},
        {"/x..y", false, 401, kPairFirst, json, false},
        {"/..%2Fsecret.txt", false, 401, kPairFirst, json, false},
        {"/%2e%2e%2fsecret.txt", false, 401, kPairFirst, json, false},
        {"/%2e%2e", false, 401, kPairFirst, json, false},
        {"/a%2Fb.js", false, 401, kPairFirst, json, false},
        // With a session they are no page files either.
        {"/a/b.js", true, 404, kNotFound, json, false},
        {"/x..y", true, 404, kNotFound, json, false},
        {"/..%2Fsecret.txt", true, 404, kNotFound, json, false},
        {"/%2e%2e/Content/secret.txt", true, 404, kNotFound, json, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.target) + (row.sign ? " signed" : ""));
        Json answer = call(command({{"op", row.sign ? "signed" : "plain"}, {"target", row.target}}));
        EXPECT_EQ(answer.getNumber("status", 0), row.status);
        const std::string body = answer.getString("body", "");
        // The sizes are compared first and a mismatch prints at most 200 bytes, because EXPECT_EQ
        // on the bodies could print megabytes for edge.js.
        EXPECT_EQ(body.size(), row.body.size());
        EXPECT_TRUE(body == row.body) << body.substr(0, 200);
        if (row.sign) {
            expectSigned(answer);
            continue;  // the signed op does not hand back the headers
        }
        const Json got = answer.get("headers");
        EXPECT_EQ(got.getString("content-type", ""), row.type);
        // The "(none)" default makes a missing header differ from an empty one, so rows without a
        // policy prove that the header is absent.
        EXPECT_EQ(got.getString("content-security-policy", "(none)"), row.policy ? kPolicy : "(none)");
        // One target decodes to a line break followed by "X-Evil: 1"; if the name were copied raw
        // into the answer's head, it would show up here as a header.
        EXPECT_EQ(got.getString("x-evil", "(none)"), "(none)");
        EXPECT_FALSE(answer.getBool("signed", true));
    }
}

// ---- uploads onto real drives ----

class Uploads : public WebApi {
protected:
    // A package zip of the recipe in the test's folder.
    std::string package(const std::string& file, const packagetest::PluginRecipe& recipe) {
        return packagetest::writePackage(work_ / file, recipe);
    }

    // A file of the given size that is no zip archive, for uploads whose transport matters and not
    // their content.
    std::string junk(const std::string& file, std::size_t size) {
        writeText(work_ / file, std::string(size, 'j'));
        return work_ / file;
    }

    // The options are set after the path, so an option of the same key would replace it. Signing
    // and digesting the body is left to the client's "upload" operation.
    Json upload(const std::string& path, std::initializer_list<std::pair<const char*, Json>> options) {
        Json c = command({{"op", "upload"}, {"path", path}});
        for (const auto& [key, value] : options) c.set(key, value);
        return call(c);
    }

    // Acme's plugin of that name, with a uid made of its first four letters.
    static packagetest::PluginRecipe recipe(const std::string& name) {
        packagetest::PluginRecipe r;
        r.manufacturer = "Acme";
        r.name = name;
        r.version = "1.2.0";
        r.id = "acme." + name;
        r.uid = "0x";
        // "Alpha" gives 0x416c7068. Names need at least four characters, and names that share
        // their first four get the same uid. The cast keeps a byte above 0x7f from being widened
        // as a negative number and printed with more than two digits.
        for (std::size_t i = 0; i < 4; ++i) r.uid += vorn::format("%02x", static_cast<unsigned char>(name[i]));
        return r;
    }

    coretest::TempDir work_;
};

TEST_F(Uploads, APackageIsInstalledFromItsUpload) {
    IN_NAMESPACE_WITH_DRIVES();
    MOUNT_IMAGE("card");
    if (!startPaired()) return;
    const std::string uploads = "/media/card/.velmora/uploads";

    struct Accepted {
        const char* name;
        const char* shown;
        const char* plugin;
    };
    // A different plugin for each name, so that each pass is a first installation and its folder
    // cannot be a leftover of the pass before.
    for (const Accepted& c : {Accepted{"Plugin.ZIP", "Plugin.ZIP", "Alpha"}, Accepted{"../x.zip", "x.zip", "Beta"},
                              Accepted{"dir\\Caf\xc3\xa9.zip", "Caf\xc3\xa9.zip", "Gamma"}}) {
        SCOPED_TRACE(c.name);
        // The file on disk is named after the plugin, not after the name sent; the history line
        // can therefore show the cleaned name only if it came from the request.
        const std::string zip = package(std::string(c.plugin) + ".zip", recipe(c.plugin));
        const std::string sum = sha256sum(zip);
        // Stops here if sha256sum failed, before its empty answer is used as the expected digest.
        ASSERT_EQ(sum.size(), 64u);
        const std::size_t before = historySize();
        Json answer = upload(zip, {{"name", c.name}});
        EXPECT_EQ(answer.getNumber("status", 0), 200);
        EXPECT_EQ(answer.getString("body", ""), "{\"ok\":true}");
        expectSigned(answer);
        // The 200 says no more than that the upload was stored and queued; the history, the plugin
        // folder and the emptied uploads folder can be judged only after the job has run.
        settle();
        // The whole list is compared, so the job must leave exactly one entry, with the name as
        // shown and the first 16 digits of the independent digest.
        EXPECT_EQ(historySince(before), std::vector<std::string>{"OK Acme - VST - " + std::string(c.plugin) +
                                                                 " installed from " + c.shown +
                                                                 " on card (sha256 " + sum.substr(0, 16) + "...)"});
        EXPECT_EQ(packagetest::filesOf("/media/card/VST2 Plugins/Acme - VST - " + std::string(c.plugin)),
                  recipe(c.plugin).tree());
        EXPECT_EQ(filesIn(uploads), std::vector<std::string>{});
    }

    // A name of 200 bytes is still one; what it carries is the installer's to refuse.
    const std::string longName = std::string(196, 'n') + ".zip";
    const std::size_t before = historySize();
    // These 1000 bytes are no package, yet the upload is answered with ok: the content is first
    // looked at by the job, and the refusal appears in the history alone. This is also the case
    // that names its drive.
    Json answer = upload(junk("junk.bin", 1000), {{"name", longName}, {"drive", "/media/card"}});
    EXPECT_EQ(answer.getString("body", ""), "{\"ok\":true}");
    settle();
    const std::vector<std::string> refused = historySince(before);
    // Must be an ASSERT, since refused[0] is read next and would be out of range in an empty list.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("FAIL " + longName + ": ")) << refused[0];
    EXPECT_EQ(filesIn(uploads), std::vector<std::string>{});
}

TEST_F(Uploads, RefusedUploadsLeaveNoFile) {
    IN_NAMESPACE_WITH_DRIVES();
    MOUNT_IMAGE("card");
    if (!startPaired()) return;
    const std::string uploads = "/media/card/.velmora/uploads";
    const std::string zip = package("alpha.zip", recipe("Alpha"));
    const std::size_t size = vorn::fileSize(zip);
    // The "cut short" row sends half of this size; the check makes sure that half is a real part
    // of a body and not nothing.
    ASSERT_GT(size, 100u);
    const std::size_t before = historySize();
    // One byte over 700 MiB, sparse; only its head is sent.
    const std::string huge = work_ / "huge.zip";
    ASSERT_TRUE(shell("truncate -s 734003201 " + shellQuoted(huge)));

    struct Row {
        const char* what;
        Json options;
        int status;
        std::string body;
    };
    // The cut option limits how many bytes are sent while the request still announces the full
    // body, which is why those rows end as interrupted. The oversized file is sent with cut 0 and
    // still gets 413, so its announced length alone decides. The drive that is not mounted gives
    // 409, as a conflict with the state of the device and not a malformed request.
    const Row rows[] = {
        {"over 700 MiB", command({{"name", "a.zip"}, {"path", huge}, {"cut", 0}}), 413,
         "{\"error\":\"too large (max 700.0 MB)\"}"},
        {"no name", command({}), 400, kNoZip},
        {"only the ending", command({{"name", ".zip"}}), 400, kNoZip},
        {"another ending", command({{"name", "a.zip.txt"}}), 400, kNoZip},
        {"201 bytes", command({{"name", std::string(197, 'n') + ".zip"}}), 400, kNoZip},
        {"a tab", command({{"name", "a\tb.zip"}}), 400, kNoZip},
        {"a drive not mounted", command({{"name", "a.zip"}, {"drive", "/media/gone"}}), 409, kNoDrive},
        {"cut short", command({{"name", "a.zip"}, {"cut", static_cast<double>(size / 2)}}), 400,
         "{\"error\":\"upload interrupted\"}"},
        {"nothing sent", command({{"name", "a.zip"}, {"cut", 0}}), 400, "{\"error\":\"upload interrupted\"}"},
        {"one digit off", command({{"name", "a.zip"}, {"digest_off", true}}), 400,
         "{\"error\":\"the body was changed on the way\"}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Json c = command({{"op", "upload"}, {"path", zip}});
        // The row's options come after the defaults, which lets the first row replace the path
        // with the huge file.
        for (const auto& [key, value] : row.options.members()) c.set(key, value);
        Json answer = call(c);
        EXPECT_EQ(answer.getNumber("status", 0), row.status);
        EXPECT_EQ(answer.getString("body", ""), row.body);
        expectSigned(answer);
        // Checked after each row, so a leftover is pinned on the refusal that caused it; the rows
        // cut short or with a wrong digest are the ones where part or all of the body was sent.
        EXPECT_EQ(filesIn(uploads), std::vector<std::string>{});
    }

    // A stored body that reaches the router unsigned is deleted with the 401.
    const std::string stray = uploads + "/0123456789abcdef.zip";
    ASSERT_TRUE(vorn::makeDirs(uploads));
    writeText(stray, "PK");
    // Calls the router directly, without the server in front, so the path and query that parsing
    // would yield are filled in by hand. The session key stays empty, which makes the request an
    // unsigned one.
    vorn::HttpRequest unsignedUpload;
    unsignedUpload.method = "POST";
    unsignedUpload.target = "/api/upload?name=a.zip";
    unsignedUpload.path = "/api/upload";
    unsignedUpload.query["name"] = "a.zip";
    unsignedUpload.uploadFile = stray;
    vorn::HttpResponse refusal;
    manager_->routeRequest(unsignedUpload, refusal);
    EXPECT_EQ(refusal.status, 401);
    EXPECT_EQ(refusal.body, kPairFirst);
    EXPECT_EQ(filesIn(uploads), std::vector<std::string>{});

    // A full queue refuses the stored upload, and the router deletes it.
    holdRefresh_.store(true);
    ASSERT_TRUE(manager_->queueRefresh());
    // Waits until the held refresh has left the queue and is running. If it were still queued it
    // would take one of the places, and the count of 50 below would be off by one.
    ASSERT_TRUE(plugintest::waitFor([this] {
        std::lock_guard lock(manager_->mutex);
        return manager_->queue.empty() && manager_->busy;
    }));
    std::string error;
    int queued = 0;
    // Runs until the queue refuses, so the refusal is what ends the loop and leaves its text in
    // `error`. The files named here do not exist; that does not matter, because the jobs are
    // cancelled before they can run.
    while (manager_->queueLocalZip(work_ / ("held" + std::to_string(queued) + ".zip"), "held.zip", "", error)) {
        ++queued;
    }
    EXPECT_EQ(queued, 50);
    EXPECT_EQ(error, "too many jobs queued");
    // The request itself is in order, so the body is stored before queueing fails; the empty
    // folder below shows that the stored file was removed again.
    Json full = upload(zip, {{"name", "alpha.zip"}});
    EXPECT_EQ(full.getNumber("status", 0), 409);
    EXPECT_EQ(full.getString("body", ""), "{\"error\":\"too many jobs queued\"}");
    expectSigned(full);
    EXPECT_EQ(filesIn(uploads), std::vector<std::string>{});
    // Cancelled before the refresh is let go; in the other order the waiting jobs could start as
    // soon as it ends.
    manager_->cancelJobs();
    holdRefresh_.store(false);
    settle();
    // `before` was taken ahead of the first row, so this covers the whole test: no job, refused or
    // cancelled, may have reported success.
    for (const std::string& line : historySince(before)) EXPECT_FALSE(line.starts_with("OK")) << line;
    EXPECT_EQ(filesIn(uploads), std::vector<std::string>{});
    EXPECT_FALSE(vorn::pathExists("/media/card/VST2 Plugins/Acme - VST - Alpha"));
}

TEST_F(Uploads, NoDriveThatCanTakeIt) {
    IN_NAMESPACE_WITH_DRIVES();
    MOUNT_IMAGE("small", 24);  // under 32 MiB free: almost full
    if (!startPaired()) return;
    {
        std::lock_guard lock(manager_->mutex);
        // Shows that the drive is known and has a problem. Without this, the 409 answers below
        // could also come from a drive that was not found at all.
        ASSERT_EQ(manager_->drives.size(), 1u);
        EXPECT_FALSE(manager_->drives[0].problem.empty());
    }
    const std::string zip = package("alpha.zip", recipe("Alpha"));
    // The empty entry stands for a request without the drive option, where the device has to
    // choose; the others name the full drive and one that is not mounted. The answer is the same
    // for the three.
    for (const char* drive : {"", "/media/small", "/media/gone"}) {
        SCOPED_TRACE(drive);
        Json answer = std::string(drive).empty() ? upload(zip, {{"name", "alpha.zip"}})
                                                 : upload(zip, {{"name", "alpha.zip"}, {"drive", drive}});
        EXPECT_EQ(answer.getNumber("status", 0), 409);
        EXPECT_EQ(answer.getString("body", ""), kNoDrive);
        expectSigned(answer);
    }
    // The refusal must come before anything is written: not even the folder for uploads may appear
    // on the full drive.
    EXPECT_FALSE(vorn::pathExists("/media/small/.velmora/uploads"));
}

TEST_F(Uploads, ABigUploadIsStreamedToTheDrive) {
    IN_NAMESPACE_WITH_DRIVES();
    // The image lives on a tmpfs of its own, large enough for the upload.
    coretest::TempDir room;
    ASSERT_TRUE(shell("mount -t tmpfs -o size=400m tmpfs " + shellQuoted(room.path())));
    packagestest::mountLoopImage(room / "big.img", "/media/big", 384, mounted_);
    // The mount helper can fail or skip, and either one returns only from the helper, so both are
    // asked for here.
    if (HasFatalFailure() || IsSkipped()) return;
    if (!startPaired()) return;
    // A sparse file: the client streams it without the test's disk filling up.
    const std::string body = work_ / "big.zip";
    // 256 MiB of zeros that take up almost no room here, but are written out in full on the drive,
    // hence the image of 384 MiB.
    ASSERT_TRUE(shell("truncate -s 256M " + shellQuoted(body)));

    // One small upload first, so every buffer of the path exists before the
    // baseline. The big one's job then waits behind a held refresh: only the
    // streaming is measured, and the install core need not read it all again.
    Json warm = upload(junk("warm.zip", 100000), {{"name", "warm.zip"}});
    EXPECT_EQ(warm.getString("body", ""), "{\"ok\":true}");
    settle();
    holdRefresh_.store(true);
    // Queued ahead of the upload, so the upload's job stays behind it for as long as holdRefresh_
    // is raised, whether or not the refresh has begun.
    ASSERT_TRUE(manager_->queueRefresh());
    const long idle = peakResidentKib();
    ASSERT_GT(idle, 0) << "no VmHWM in /proc/self/status";
    Json answer = upload(body, {{"name", "big.zip"}});
    EXPECT_EQ(answer.getNumber("status", 0), 200);
    EXPECT_EQ(answer.getString("body", ""), "{\"ok\":true}");
    expectSigned(answer);
    const long streamed = peakResidentKib();
    std::printf("peak resident KiB: idle %ld, after the 256 MiB upload %ld\n", idle, streamed);
    // The allowance is 8192 KiB against a body of 262144 KiB, so holding the body in memory, even
    // a sixteenth of it, would break it. The client runs as a process of its own and does not
    // count.
    EXPECT_LT(streamed - idle, 8 * 1024);
    const std::vector<std::string> stored = filesIn("/media/big/.velmora/uploads");
    // The name on the drive is chosen by the device, so the file is found by listing the folder;
    // one entry also proves that the warm-up upload is gone.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(vorn::fileSize("/media/big/.velmora/uploads/" + stored[0]), 256u << 20);
    // Cancelled while it waits, the upload goes with its job.
    manager_->cancelJobs();
    // Lowered after the cancelling above, so that the worker finds no job left to install once the
    // refresh ends.
    holdRefresh_.store(false);
    settle();
    EXPECT_EQ(filesIn("/media/big/.velmora/uploads"), std::vector<std::string>{});
    // The Manager goes first, as it may still use the drive. Then the inner mount is detached
    // before the tmpfs that holds its image, and both before `room` removes its folder at the end
    // of the scope.
    manager_.reset();
    shell("umount -l /media/big");
    shell("umount -l " + shellQuoted(room.path()));
}

}  // namespace
