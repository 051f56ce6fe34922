// Catalog loading on a Manager that never starts, against a loopback HTTPS
// server with a test CA (catalog_server.py) that serves catalog files from a
// folder the test writes and logs every request. The drive is a plain temp
// folder, the log folder (and with it the cache without a drive) another one.
// Then the free rules: merging, the name order, updates and rescans.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/sha256.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/core/text.h"
#include "device/packages/catalog_model.h"
#include "device/packages/downloader.h"
#include "device/packages/release_list.h"
#include "device/packages/tests/https_test_server.h"
#include "device/packages/tests/refusing_port.h"
#include "device/packages/tests/release_signer.h"
#include "device/plugin/catalog_loading.h"
#include "device/plugin/manager.h"
#include "device/plugin/tests/catalog_text.h"
#include "device/plugin/tests/test_support.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;
using vorn::CatalogPackage;
using vorn::CatalogSource;
using vorn::InstalledPlugin;
using vorn::Json;
using vorn::Manager;

std::vector<std::string> namesOf(const std::vector<CatalogPackage>& packages) {
    std::vector<std::string> out;
    for (const CatalogPackage& p : packages) out.push_back(p.name);
    return out;
}

// The loading tests set the release list's keys and folder through a seam of test builds.
#ifdef VORN_TEST_HOOKS

bool havePython() {
    const std::string python = CATALOG_TEST_PYTHON3;
    return !python.empty() && !python.ends_with("NOTFOUND");
}

const std::string& filesRoot() {
    static TempDir folder;
    return folder.path();
}

packagestest::HttpsTestServer& server() {
    static packagestest::HttpsTestServer instance(CATALOG_TEST_PYTHON3, CATALOG_SERVER_SCRIPT, {"--files", filesRoot()});
    return instance;
}

// Where log lines go between the tests' own log folders.
const std::string& quietLogFolder() {
    static TempDir folder;
    return folder.path();
}

using plugintest::CatalogOffer;

// A catalog in the maker's format; a local one (on a drive) names its files
// by relative paths.
std::string catalogText(std::vector<CatalogOffer> offers, bool local = false) {
    for (CatalogOffer& offer : offers)
        offer.url = local ? "pkgs/" + offer.id + ".zip" : "https://127.0.0.1/pkgs/" + offer.id + ".zip";
    return plugintest::catalogText(offers);
}

// A package of the Test Maker's; its folder follows the shown name unless given.
CatalogOffer offer(const std::string& id, const std::string& name = "", const std::string& folder = "") {
    const std::string shown = name.empty() ? id : name;
    return CatalogOffer{
        .id = id, .name = shown, .folder = folder.empty() ? "Test Maker - VST - " + shown : folder, .size = 1000};
}

std::string copyName(const std::string& url) { return vorn::sha256Hex(url).substr(0, 16) + ".json"; }

// A catalog cut short: no JSON.
const char* const kBadJson = "{\"schema\": 1, \"packages\": [";

// "catalog is not valid JSON: <reason> at byte <n>", as the reader words it.
std::string jsonError(const std::string& text) {
    Json ignored;
    std::string error;
    vorn::parseCatalogJson(text, ignored, error);
    return error;
}

class CatalogLoading : public ::testing::Test {
protected:
    void SetUp() override {
        if (!havePython()) GTEST_SKIP() << "python3 was not found in /usr/bin when configuring";
        ASSERT_TRUE(server().running()) << "the test server did not start";
        vorn::SystemPaths::setCaBundles({server().caFile()});
        vorn::SystemPaths::setLogFolder(logFolder_.path());
        vorn::Downloader::instance().load();
        ASSERT_EQ(vorn::Downloader::instance().loadError, "");
        static int count = 0;
        prefix_ = "t" + std::to_string(++count);
        files_ = filesRoot() + "/" + prefix_;
        ASSERT_TRUE(vorn::makeDirs(files_ + "/vydani"));
        mount_ = driveFolder_ / "card";
        ASSERT_TRUE(vorn::makeDirs(mount_));
        vorn::Drive card;
        card.name = "card";
        card.mount = mount_;
        manager_.drives = {card};
        manager_.deviceInfo.cpuKind = vorn::kCpuArm64;
        manager_.slot = 10;
        // Every test names its own release folder, so nothing leaves this machine.
        vorn::setReleaseSourceForTests(testKeys(), url("vydani"));
        serve("vydani/index.json", R"({"ver": 1, "releases": []})");
        const char* text = vorn::Downloader::instance().easyStrerror(vorn::curl::kHttpReturnedError);
        notFound_ = vorn::format("download from 127.0.0.1 failed: %s (HTTP 404)", text ? text : "");
    }

    void TearDown() override {
        vorn::resetReleaseSourceForTests();
        vorn::SystemPaths::setLogFolder(quietLogFolder());
    }

    static vorn::ReleaseKeys testKeys() { return releasetest::testKeys(); }

    std::string path(const std::string& name) const { return "/files/" + prefix_ + "/" + name; }
    std::string url(const std::string& name) const { return server().url(path(name)); }
    void serve(const std::string& name, const std::string& text) const { writeText(files_ + "/" + name, text); }
    std::size_t requests(const std::string& name) const { return server().requestsFor(path(name)).size(); }

    CatalogSource source(const std::string& name, const std::string& file, bool enabled = true,
                         const std::string& type = "vorn") const {
        return CatalogSource{name, type, url(file), enabled};
    }

    std::string cacheFolder() const { return mount_ + "/.velmora/cache"; }

    // The load's own log lines: those after a mark written just before it.
    std::vector<std::string> load() {
        const std::string mark = "test mark " + prefix_ + " " + std::to_string(++loads_);
        vorn::log("%s", mark.c_str());
        manager_.loadCatalogs();
        std::vector<std::string> lines = plugintest::logMessages();
        std::vector<std::string> out;
        for (auto it = lines.rbegin(); it != lines.rend() && *it != mark; ++it) out.insert(out.begin(), *it);
        return out;
    }

    TempDir logFolder_;
    TempDir driveFolder_;
    std::string prefix_;
    std::string files_;
    std::string mount_;
    std::string notFound_;
    int loads_ = 0;
    Manager manager_;
};

// ---- catalog sources: what a load reports and keeps ----

TEST_F(CatalogLoading, SourceAnswersGiveTheirLinesPackagesAndCopies) {
    const std::string good = catalogText({offer("a", "Anvil"), offer("b", "Bell")});
    const std::string older = catalogText({offer("c", "Cello")});
    struct Case {
        const char* what;
        std::optional<std::string> answer;  // none: 404
        std::optional<std::string> copy;    // the cached copy before the load
        const char* type;
        std::vector<std::string> errors;  // "{404}" and "{json}" stand for the two reasons
        std::vector<std::string> names;
        std::optional<std::string> copyAfter;  // none: no copy
    };
    const std::vector<Case> cases = {
        {"fresh", good, std::nullopt, "vorn", {}, {"Anvil", "Bell"}, good},
        {"fresh over an old copy", good, older, "vorn", {}, {"Anvil", "Bell"}, good},
        {"offline with a copy", std::nullopt, older, "vorn",
         {"Community: offline, showing the last copy ({404})"}, {"Cello"}, older},
        {"offline without a copy", std::nullopt, std::nullopt, "vorn", {"Community: {404}"}, {}, std::nullopt},
        {"not JSON replaces the copy", kBadJson, older, "vorn", {"Community: {json}"}, {}, kBadJson},
        {"offline with a rejected copy", std::nullopt, kBadJson, "vorn",
         {"Community: offline, showing the last copy ({404})", "Community: {json}"}, {}, kBadJson},
        {"the other format's reader for every other type", good, std::nullopt, "openmpc",
         {"Community: not an Open MPC catalog"}, {}, good},
        {"the type is matched exactly", good, std::nullopt, "Vorn", {"Community: not an Open MPC catalog"}, {}, good},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = "community" + std::to_string(++n) + ".json";
        if (c.answer) serve(file, *c.answer);
        const CatalogSource community = source("Community", file, true, c.type);
        const std::string copy = cacheFolder() + "/" + copyName(community.url);
        if (c.copy) {
            ASSERT_TRUE(vorn::makeDirs(cacheFolder()));
            writeText(copy, *c.copy);
        }
        manager_.sources = {community};
        const std::vector<std::string> lines = load();

        std::vector<std::string> errors;
        for (std::string e : c.errors) {
            e = vorn::replaceAll(e, "{404}", notFound_);
            errors.push_back(vorn::replaceAll(e, "{json}", jsonError(kBadJson)));
        }
        EXPECT_EQ(manager_.catalogErrors, errors);
        EXPECT_EQ(namesOf(manager_.packages), c.names);
        const std::string logLine = vorn::format("catalog Community: %zu packages for arm64", c.names.size());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), logLine), c.errors.empty() || !c.names.empty() ? 1 : 0);
        if (c.copyAfter) {
            EXPECT_EQ(readText(copy), *c.copyAfter);
        } else {
            EXPECT_FALSE(vorn::pathExists(copy));
        }
        EXPECT_EQ(requests(file), 1u);
    }
    EXPECT_EQ(manager_.catalogGen, static_cast<std::int64_t>(cases.size()));
}

// The lines as the device page gets them: a download that failed names the
// host, with a status only when an answer brought one.
TEST_F(CatalogLoading, AFailedDownloadsLineNamesTheHostAndNoStatusThatNeverCame) {
    const packagestest::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string nobody = "https://127.0.0.1:" + std::to_string(refusing.port());
    const auto curlText = [](vorn::curl::Code code) {
        const char* text = vorn::Downloader::instance().easyStrerror(code);
        return std::string(text ? text : "");
    };
    const std::string refused = "download from 127.0.0.1 failed: " + curlText(vorn::curl::kCouldntConnect);
    vorn::setReleaseSourceForTests(testKeys(), nobody + "/vydani");
    struct Case {
        CatalogSource source;
        bool copy;  // a copy of the Anvil catalog is kept
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"Refused", "vorn", nobody + "/refused.json", true}, false, "Refused: " + refused},
        {{"Copied", "vorn", nobody + "/copied.json", true}, true,
         "Copied: offline, showing the last copy (" + refused + ")"},
        {{"Silent", "vorn", server().url("/hangup?" + prefix_), true}, false,
         "Silent: download from 127.0.0.1 failed: " + curlText(vorn::curl::kGotNothing)},
        {source("Missing", "missing.json"), false, "Missing: " + notFound_},
        // An address without a host is refused by the library before any connection.
        {{"Nameless", "vorn", "https://", true}, false,
         "Nameless: download failed: " + curlText(vorn::curl::kUrlMalformat)},
    };
    std::vector<std::string> lines = {"Olvo Plugins: " + refused};
    manager_.sources.clear();
    ASSERT_TRUE(vorn::makeDirs(cacheFolder()));
    for (const Case& c : cases) {
        manager_.sources.push_back(c.source);
        if (c.copy) writeText(cacheFolder() + "/" + copyName(c.source.url), catalogText({offer("a", "Anvil")}));
        lines.push_back(c.line);
    }
    load();
    EXPECT_EQ(manager_.catalogErrors, lines);
    EXPECT_EQ(namesOf(manager_.packages), std::vector<std::string>{"Anvil"});
    const Json state = manager_.stateJson();
    std::vector<std::string> shown;
    for (const Json& line : state.get("catalogErrors").items()) shown.push_back(line.text());
    EXPECT_EQ(shown, lines);
    for (const std::string& line : shown) EXPECT_EQ(line.find("(HTTP 0)"), std::string::npos) << line;
}

TEST_F(CatalogLoading, TheCopyLivesInTheDefaultDrivesStateFolderElseInTheLogFolder) {
    serve("one.json", catalogText({offer("a", "Anvil")}));
    vorn::Drive card = manager_.drives[0];
    vorn::Drive locked = card;
    locked.problem = "read only";
    locked.problemCode = "read_only";
    struct Case {
        const char* what;
        std::vector<vorn::Drive> drives;
        std::string folder;
        std::vector<std::string> names;  // the local catalog's package comes only from a usable drive
    };
    const std::vector<Case> cases = {
        {"usable drive", {card}, mount_ + "/.velmora/cache", {"Anvil", "Local"}},
        {"no drive", {}, logFolder_.path() + "/cache", {"Anvil"}},
        {"only an unusable drive", {locked}, logFolder_.path() + "/cache", {"Anvil"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn::removeTree(mount_ + "/.velmora");
        vorn::removeTree(logFolder_.path() + "/cache");
        ASSERT_TRUE(vorn::makeDirs(mount_ + "/.velmora/local-catalog"));
        writeText(mount_ + "/.velmora/local-catalog/index.json", catalogText({offer("l", "Local")}, true));
        manager_.drives = c.drives;
        manager_.sources = {source("One", "one.json")};
        load();
        EXPECT_EQ(manager_.catalogErrors, std::vector<std::string>{});
        EXPECT_EQ(namesOf(manager_.packages), c.names);
        std::vector<std::string> copies = {copyName(url("one.json")), "releases.json"};
        std::sort(copies.begin(), copies.end());
        EXPECT_EQ(vorn::listDir(c.folder, false), copies);
    }
}

TEST_F(CatalogLoading, ADisabledSourceIsNeitherRequestedNorReported) {
    serve("off.json", catalogText({offer("a", "Anvil")}));
    serve("on.json", catalogText({offer("b", "Bell")}));
    manager_.sources = {source("Off", "off.json", false), source("On", "on.json")};
    const std::int64_t before = vorn::unixMillis();
    load();
    const std::int64_t after = vorn::unixMillis();
    EXPECT_GE(manager_.catalogTime, before);
    EXPECT_LE(manager_.catalogTime, after);
    EXPECT_EQ(requests("off.json"), 0u);
    EXPECT_EQ(requests("on.json"), 1u);
    EXPECT_EQ(manager_.catalogErrors, std::vector<std::string>{});
    EXPECT_EQ(namesOf(manager_.packages), std::vector<std::string>{"Bell"});
    // Each source that was read announced itself on the screen.
    EXPECT_EQ(manager_.label, "Loading catalog: On");
}

TEST_F(CatalogLoading, APipeInPlaceOfACopyIsNoCopy) {
    // The state folder lies on a drive anyone can write: a pipe planted under
    // a copy's name must not hold up the worker.
    const CatalogSource community = source("Community", "gone.json");
    vorn::setReleaseSourceForTests(testKeys(), url("no-releases"));
    ASSERT_TRUE(vorn::makeDirs(cacheFolder()));
    const std::vector<std::string> pipes = {cacheFolder() + "/" + copyName(community.url),
                                            cacheFolder() + "/releases.json"};
    for (const std::string& pipe : pipes) ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0) << pipe;
    manager_.sources = {community};
    std::atomic<bool> done{false};
    std::thread loader([&] {
        load();
        done.store(true);
    });
    const bool finished = plugintest::waitFor([&] { return done.load(); }, 60);
    // Should it wait on a pipe after all, a writer that hangs up at once
    // frees it, for each pipe it comes to.
    while (!done.load()) {
        for (const std::string& pipe : pipes) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    loader.join();
    EXPECT_TRUE(finished) << "the load waited on a pipe";
    EXPECT_EQ(manager_.catalogErrors,
              (std::vector<std::string>{"Olvo Plugins: " + notFound_, "Community: " + notFound_}));
}

// ---- the drive's own catalog ----

TEST_F(CatalogLoading, TheLocalCatalogIsReadFromTheDrive) {
    const std::string folder = mount_ + "/.velmora/local-catalog";
    const std::string index = folder + "/index.json";
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: a file over 8 MiB
        std::vector<std::string> errors;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"read", catalogText({offer("b", "Bell"), offer("a", "Anvil")}, true), {}, {"Anvil", "Bell"}},
        {"too large", std::nullopt, {"This MPC (card): cannot read " + index}, {}},
        {"no catalog", "[]", {"This MPC (card): not a Velmora catalog (schema 1)"}, {}},
    };
    ASSERT_TRUE(vorn::makeDirs(folder));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text) {
            writeText(index, *c.text);
        } else {
            ASSERT_EQ(::truncate(index.c_str(), 8388609), 0);
        }
        const std::vector<std::string> lines = load();
        EXPECT_EQ(manager_.catalogErrors, c.errors);
        EXPECT_EQ(namesOf(manager_.packages), c.names);
        const std::string logLine = vorn::format("catalog This MPC (card): %zu packages for arm64", c.names.size());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), logLine), c.errors.empty() ? 1 : 0);
    }
    // The package files lie beside the catalog.
    writeText(index, catalogText({offer("a", "Anvil")}, true));
    load();
    ASSERT_EQ(manager_.packages.size(), 1u);
    EXPECT_EQ(manager_.packages[0].source, "This MPC (card)");
    EXPECT_EQ(manager_.packages[0].versions[0].localFile, folder + "/pkgs/a.zip");
}

// ---- the signed release list ----

std::string releaseEntry(const std::string& name, const std::string& version = "1.2.3") {
    releasetest::Release r;
    r.id = "olvo-" + vorn::toLower(name);
    r.name = name;
    r.folder = "Olvo Plugins - VST - " + name;
    r.version = version;
    return releasetest::entry(releasetest::manifest(r));
}

TEST_F(CatalogLoading, TheReleaseListIsKeptOnlyWhenAcceptedAndFallsBackToItsCopy) {
    const std::string two = releasetest::list({releaseEntry("Quellis"), releaseEntry("Ambrel")});
    const std::string one = releasetest::list({releaseEntry("Tessarel")});
    struct Case {
        const char* what;
        std::optional<std::string> answer;  // none: 404
        std::optional<std::string> copy;
        bool keys;
        std::vector<std::string> errors;  // "{404}" stands for the download's reason
        std::optional<std::string> line;  // the "releases: " log line
        std::vector<std::string> names;
        bool checked;
        std::optional<std::string> copyAfter;
    };
    const std::vector<Case> cases = {
        {"accepted", two, std::nullopt, true, {}, "releases: 2 plugins", {"Ambrel", "Quellis"}, true, two},
        {"accepted over a copy", two, one, true, {}, "releases: 2 plugins", {"Ambrel", "Quellis"}, true, two},
        {"missing with a copy", std::nullopt, one, true, {"Olvo Plugins: {404}"},
         "releases: 1 plugins (the list could not be loaded)", {"Tessarel"}, false, one},
        {"another version of the list, with a copy", releasetest::list({releaseEntry("Quellis")}, 2), one, true,
         {"Olvo Plugins: not a list of releases"}, "releases: 1 plugins (the list could not be loaded)",
         {"Tessarel"}, false, one},
        {"not JSON, with a copy", "{\"ver\": 1, \"releases\": [", one, true,
         {"Olvo Plugins: not a list of releases"}, "releases: 1 plugins (the list could not be loaded)",
         {"Tessarel"}, false, one},
        {"missing without a copy", std::nullopt, std::nullopt, true, {"Olvo Plugins: {404}"},
         "releases: 0 plugins (the list could not be loaded)", {}, false, std::nullopt},
        // The line gives why the fresh list failed, not why its copy did.
        {"missing with a rejected copy", std::nullopt, releasetest::list({releaseEntry("Tessarel")}, 2), true,
         {"Olvo Plugins: {404}"}, "releases: 0 plugins (the list could not be loaded)", {}, false,
         releasetest::list({releaseEntry("Tessarel")}, 2)},
        {"no signing keys", two, std::nullopt, false, {}, std::nullopt, {}, true, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "releases" + std::to_string(++n);
        ASSERT_TRUE(vorn::makeDirs(files_ + "/" + folder));
        if (c.answer) serve(folder + "/index.json", *c.answer);
        vorn::setReleaseSourceForTests(c.keys ? testKeys() : vorn::ReleaseKeys{}, url(folder));
        const std::string copy = cacheFolder() + "/releases.json";
        vorn::removeTree(copy);
        if (c.copy) {
            ASSERT_TRUE(vorn::makeDirs(cacheFolder()));
            writeText(copy, *c.copy);
        }
        manager_.label.clear();
        const std::vector<std::string> lines = load();

        // With no sources, the list's own status text is the last one shown.
        EXPECT_EQ(manager_.label, c.keys ? "Looking for new versions" : "");
        std::vector<std::string> errors;
        for (const std::string& e : c.errors) errors.push_back(vorn::replaceAll(e, "{404}", notFound_));
        EXPECT_EQ(manager_.catalogErrors, errors);
        std::vector<std::string> releaseLines;
        for (const std::string& line : lines) {
            if (line.starts_with("releases: ")) releaseLines.push_back(line);
        }
        EXPECT_EQ(releaseLines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
        EXPECT_EQ(namesOf(manager_.packages), c.names);
        EXPECT_EQ(manager_.releasesChecked, c.checked);
        if (c.copyAfter) {
            EXPECT_EQ(readText(copy), *c.copyAfter);
        } else {
            EXPECT_FALSE(vorn::pathExists(copy));
        }
        EXPECT_EQ(requests(folder + "/index.json"), c.keys ? 1u : 0u);
        if (!c.names.empty()) {
            EXPECT_EQ(manager_.packages[0].source, "Olvo Plugins");
        }
    }
}

TEST_F(CatalogLoading, TheDrivesCatalogBeatsTheReleaseListWhichBeatsTheSourcesInTheirOrder) {
    const std::string local = mount_ + "/.velmora/local-catalog";
    ASSERT_TRUE(vorn::makeDirs(local));
    writeText(local + "/index.json",
              catalogText({offer("olvo-quellis", "Local Quellis", "Olvo Plugins - VST - Quellis"),
                           offer("shared", "Local Shared", "Test Maker - VST - Shared")},
                          true));
    serve("vydani/index.json", releasetest::list({releaseEntry("Quellis"), releaseEntry("Ambrel")}));
    serve("first.json", catalogText({offer("shared", "First Shared", "Test Maker - VST - Shared"),
                                     offer("both", "First Both", "Test Maker - VST - Both"),
                                     offer("fake-velmora", "Fake Velmora", "OLVOMPC - VST - Velmora"),
                                     offer("olvo-quellis", "Fake Quellis", "Else - VST - Quellis"),
                                     offer("both-again", "First Both Again", "Test Maker - VST - Both")}));
    serve("second.json", catalogText({offer("both", "Second Both", "Test Maker - VST - Both"),
                                      offer("only", "Second Only", "Test Maker - VST - Only"),
                                      offer("ambrel", "Fake Ambrel", "olvo plugins - VST - Ambrel")}));
    manager_.sources = {source("First", "first.json"), source("Second", "second.json")};
    const std::vector<std::string> lines = load();

    EXPECT_EQ(manager_.catalogErrors, std::vector<std::string>{});
    std::vector<std::string> shown;
    for (const CatalogPackage& p : manager_.packages) shown.push_back(p.source + ": " + p.name);
    EXPECT_EQ(shown, (std::vector<std::string>{"Olvo Plugins: Ambrel", "First: First Both",
                                               "This MPC (card): Local Quellis", "This MPC (card): Local Shared",
                                               "Second: Second Only"}));
    // The counts are those left after the maker's own packages went.
    for (const char* line : {"catalog This MPC (card): 2 packages for arm64", "releases: 2 plugins",
                             "catalog First: 3 packages for arm64", "catalog Second: 2 packages for arm64"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
    EXPECT_TRUE(manager_.releasesChecked);
    EXPECT_EQ(manager_.catalogGen, 1);
}

TEST_F(CatalogLoading, CopiesAndTheLocalCatalogAreReadUpToTheirLimits) {
    // Neither the release list nor the source answers, so only the files on the drive count.
    vorn::setReleaseSourceForTests(testKeys(), url("no-releases"));
    const CatalogSource community = source("Community", "gone.json");
    const std::string releaseCopy = cacheFolder() + "/releases.json";
    const std::string sourceCopy = cacheFolder() + "/" + copyName(community.url);
    const std::string index = mount_ + "/.velmora/local-catalog/index.json";
    const std::string releases = releasetest::list({releaseEntry("Tessarel")});
    const std::string catalog = catalogText({offer("a", "Anvil")});
    const std::string local = catalogText({offer("l", "Local")}, true);
    const std::string releaseLine = "Olvo Plugins: " + notFound_;
    const std::string sourceLine = "Community: " + notFound_;
    const std::string offlineLine = "Community: offline, showing the last copy (" + notFound_ + ")";
    struct Case {
        const char* what;
        std::string file;
        std::string text;  // padded with blanks to `size` bytes
        std::size_t size;
        std::vector<std::string> errors;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"release copy at 4 MiB", releaseCopy, releases, 4194304, {releaseLine, sourceLine}, {"Tessarel"}},
        {"release copy above", releaseCopy, releases, 4194305, {releaseLine, sourceLine}, {}},
        {"source copy at 64 MiB", sourceCopy, catalog, 67108864, {releaseLine, offlineLine}, {"Anvil"}},
        {"source copy above", sourceCopy, catalog, 67108865, {releaseLine, sourceLine}, {}},
        {"local catalog at 8 MiB", index, local, 8388608, {releaseLine, sourceLine}, {"Local"}},
        {"local catalog above", index, local, 8388609,
         {"This MPC (card): cannot read " + index, releaseLine, sourceLine}, {}},
    };
    manager_.sources = {community};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vorn::removeTree(mount_ + "/.velmora");
        ASSERT_TRUE(vorn::makeDirs(cacheFolder()));
        ASSERT_TRUE(vorn::makeDirs(mount_ + "/.velmora/local-catalog"));
        std::string text = c.text;
        text.resize(c.size, ' ');
        writeText(c.file, text);
        load();
        EXPECT_EQ(manager_.catalogErrors, c.errors);
        EXPECT_EQ(namesOf(manager_.packages), c.names);
    }
}

// ---- cancelling ----

TEST_F(CatalogLoading, ACancelBeforeTheReleaseListSkipsItAndEverySource) {
    // Raised before the list is reached (while the local catalog is read, say):
    // nothing further is fetched and no line is added.
    serve("vydani/index.json", releasetest::list({releaseEntry("Quellis")}));
    serve("later.json", catalogText({offer("b", "Bell")}));
    ASSERT_TRUE(vorn::makeDirs(mount_ + "/.velmora/local-catalog"));
    writeText(mount_ + "/.velmora/local-catalog/index.json", catalogText({offer("a", "Anvil")}, true));
    manager_.sources = {source("Later", "later.json")};
    manager_.cancelRequested.store(true);
    const std::vector<std::string> lines = load();
    EXPECT_EQ(requests("vydani/index.json"), 0u);
    EXPECT_EQ(requests("later.json"), 0u);
    EXPECT_EQ(manager_.catalogErrors, std::vector<std::string>{});
    const auto releaseLine = [](const std::string& line) { return line.starts_with("releases: "); };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), releaseLine), 0);
    EXPECT_FALSE(manager_.releasesChecked);
    EXPECT_EQ(namesOf(manager_.packages), std::vector<std::string>{"Anvil"});
    EXPECT_EQ(manager_.catalogGen, 1);
}

TEST_F(CatalogLoading, ACancelDuringASourceFallsBackToItsCopyAndSkipsTheRest) {
    const std::string stall = "/stall?" + prefix_;
    serve("vydani/index.json", releasetest::list({releaseEntry("Quellis")}));
    serve("later.json", catalogText({offer("b", "Bell")}));
    const CatalogSource slow{"Slow", "vorn", server().url(stall), true};
    ASSERT_TRUE(vorn::makeDirs(cacheFolder()));
    writeText(cacheFolder() + "/" + copyName(slow.url), catalogText({offer("a", "Anvil")}));
    manager_.sources = {slow, source("Later", "later.json")};
    std::thread canceller([this, stall] {
        plugintest::waitFor([&] { return !server().requestsFor(stall).empty(); }, 120);
        manager_.cancelRequested.store(true);
    });
    load();
    canceller.join();
    EXPECT_EQ(manager_.catalogErrors, std::vector<std::string>{"Slow: offline, showing the last copy (cancelled)"});
    EXPECT_EQ(namesOf(manager_.packages), (std::vector<std::string>{"Anvil", "Quellis"}));
    EXPECT_EQ(requests("later.json"), 0u);
    EXPECT_TRUE(manager_.releasesChecked);
    EXPECT_EQ(manager_.catalogGen, 1);
}

TEST_F(CatalogLoading, ACancelDuringTheReleaseListSkipsEverySource) {
    const std::string folder = "/stall?" + prefix_;
    vorn::setReleaseSourceForTests(testKeys(), server().url(folder));
    serve("later.json", catalogText({offer("b", "Bell")}));
    const std::string index = mount_ + "/.velmora/local-catalog/index.json";
    ASSERT_TRUE(vorn::makeDirs(mount_ + "/.velmora/local-catalog"));
    writeText(index, catalogText({offer("a", "Anvil")}, true));
    manager_.sources = {source("Later", "later.json")};
    std::thread canceller([this, folder] {
        plugintest::waitFor([&] { return !server().requestsFor(folder + "/index.json").empty(); }, 120);
        manager_.cancelRequested.store(true);
    });
    load();
    canceller.join();
    EXPECT_EQ(manager_.catalogErrors, std::vector<std::string>{"Olvo Plugins: cancelled"});
    EXPECT_EQ(requests("later.json"), 0u);
    EXPECT_FALSE(manager_.releasesChecked);
    // What was gathered before the cancel is still shown.
    EXPECT_EQ(namesOf(manager_.packages), std::vector<std::string>{"Anvil"});
    EXPECT_EQ(manager_.catalogGen, 1);
    EXPECT_GT(manager_.catalogTime, 0);
}

#endif  // VORN_TEST_HOOKS

// ---- the free rules ----

CatalogPackage named(const std::string& name, const std::string& folder = "", const std::string& source = "") {
    CatalogPackage p;
    p.name = name;
    p.folder = folder.empty() ? name : folder;
    p.source = source;
    return p;
}

TEST(CatalogRules, NamesSortWithoutCaseThenShorterFirst) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"Alpha", "alpha2", true}, {"alpha2", "beta", true}, {"beta", "Alpha", false},
        {"alpha", "ALPHA", false},  // equal without case: neither goes first
        {"ab", "abc", true},        {"abc", "ab", false},
        {"zeta", "\xc3\xa9t\xc3\xa9", true},  // bytes above 127 compare unsigned
        {"[x", "Ax", true},                   // folded to lower case: "[" (0x5b) sorts before "a", after "A"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::packageNameLess(named(c.a), named(c.b)), c.less) << c.a << " < " << c.b;
    }
    std::vector<CatalogPackage> list = {named("beta"), named("Alpha"), named("alpha2")};
    std::sort(list.begin(), list.end(), vorn::packageNameLess);
    EXPECT_EQ(namesOf(list), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
}

TEST(CatalogRules, MergingKeepsTheFirstPackageOfEveryFolder) {
    std::vector<CatalogPackage> merged = {named("A", "f1", "first")};
    std::vector<CatalogPackage> list = {named("A2", "f1", "second"), named("B", "f2", "second"),
                                        named("B2", "f2", "second"), named("C", "F1", "second")};
    vorn::mergePackages(merged, list);
    // Folders compare byte for byte, so "F1" is another folder.
    EXPECT_EQ(namesOf(merged), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(merged[0].source, "first");
}

InstalledPlugin plugin(const std::string& drive, const std::string& folder, const std::string& version,
                       const std::string& recordVersion = "") {
    InstalledPlugin p;
    p.drive = drive;
    p.folder = folder;
    p.path = drive + "/VST2 Plugins/" + folder;
    p.manifest.version = version;
    p.recordVersion = recordVersion;
    return p;
}

CatalogPackage offering(const std::string& id, const std::string& folder,
                        const std::vector<std::pair<std::string, bool>>& versions) {
    CatalogPackage p;
    p.id = id;
    p.name = id;
    p.folder = folder;
    for (const auto& [text, beta] : versions) {
        vorn::CatalogVersion v;
        v.version = text;
        v.beta = beta;
        p.versions.push_back(v);
    }
    return p;
}

TEST(CatalogRules, UpdatesAreNewerCatalogVersionsOffOurSystemStorage) {
    const std::string folder = "Test Maker - VST - Anvil";
    vorn::Drive card;
    card.mount = "/media/card";
    vorn::Drive system;
    system.mount = "/media/az01-internal";
    system.system = true;
    struct Case {
        const char* what;
        InstalledPlugin installed;
        std::vector<std::pair<std::string, bool>> versions;
        bool beta;
        bool update;
    };
    const std::vector<Case> cases = {
        {"newer", plugin("/media/card", folder, "1.0.0"), {{"1.1.0", false}}, false, true},
        {"equal", plugin("/media/card", folder, "1.1.0"), {{"1.1.0", false}}, false, false},
        {"equal in another form", plugin("/media/card", folder, "1.1"), {{"1.1.0", false}}, false, false},
        {"older", plugin("/media/card", folder, "1.2.0"), {{"1.1.0", false}}, false, false},
        {"no installed version", plugin("/media/card", folder, ""), {{"1.1.0", false}}, false, false},
        {"the record's version", plugin("/media/card", folder, "", "1.0.0"), {{"1.1.0", false}}, false, true},
        {"the manifest before the record", plugin("/media/card", folder, "1.1.0", "1.0.0"), {{"1.1.0", false}},
         false, false},
        {"system storage", plugin("/media/az01-internal", folder, "1.0.0"), {{"1.1.0", false}}, false, false},
        {"a drive not in the list", plugin("/media/gone", folder, "1.0.0"), {{"1.1.0", false}}, false, true},
        {"beta off", plugin("/media/card", folder, "1.0.0"), {{"2.0.0", true}, {"1.0.0", false}}, false, false},
        {"beta on", plugin("/media/card", folder, "1.0.0"), {{"2.0.0", true}, {"1.0.0", false}}, true, true},
        {"only betas, beta off", plugin("/media/card", folder, "1.0.0"), {{"2.0.0", true}}, false, false},
        {"another folder", plugin("/media/card", "Else - VST - Bell", "1.0.0"), {{"1.1.0", false}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Manager m;
        m.drives = {card, system};
        m.beta = c.beta;
        m.installed = {c.installed};
        m.packages = {offering("anvil", folder, c.versions)};
        const vorn::UpdateList updates = m.findUpdates();
        ASSERT_EQ(updates.size(), c.update ? 1u : 0u);
        if (c.update) {
            EXPECT_EQ(updates[0].drive, c.installed.drive);
            EXPECT_EQ(updates[0].folder, c.installed.folder);
        }
    }
}

TEST(CatalogRules, UpdatesFollowTheInstalledListAndMatchByFolderBeforeId) {
    Manager m;
    InstalledPlugin current = plugin("/media/stick", "Test Maker - VST - Anvil", "1.5.0");
    current.recordId = "bell";
    InstalledPlugin renamed = plugin("/media/card", "Old Name - VST - Bell", "1.0.0");
    renamed.recordId = "bell";
    m.installed = {current, renamed, plugin("/media/card", "Test Maker - VST - Anvil", "1.0.0")};
    // The first plugin would match Bell by its id, and Anvil's second
    // package by its folder: the first package of the folder counts.
    m.packages = {offering("bell", "Test Maker - VST - Bell", {{"2.0.0", false}}),
                  offering("anvil", "Test Maker - VST - Anvil", {{"1.5.0", false}}),
                  offering("x", "Test Maker - VST - Anvil", {{"0.1.0", false}})};
    const vorn::UpdateList updates = m.findUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].folder, "Old Name - VST - Bell");
    EXPECT_EQ(updates[1].drive, "/media/card");
    EXPECT_EQ(updates[1].folder, "Test Maker - VST - Anvil");

    EXPECT_EQ(m.findInstalled("/media/card", "Test Maker - VST - Anvil"), &m.installed[2]);
    EXPECT_EQ(m.findInstalled("/media/card", "test maker - vst - anvil"), nullptr);
    EXPECT_EQ(m.findInstalled("/media/other", "Test Maker - VST - Anvil"), nullptr);
}

TEST(CatalogRules, TheInstalledListChangesWithItsFoldersDrivesAndVersionsOnly) {
    const std::vector<InstalledPlugin> before = {plugin("/media/card", "A - VST - A", "1.0"),
                                                 plugin("/media/stick", "A - VST - A", "2.0"),
                                                 plugin("/media/card", "B - VST - B", "", "3.0")};
    auto edited = [&](auto change) {
        std::vector<InstalledPlugin> after = before;
        change(after);
        return after;
    };
    using List = std::vector<InstalledPlugin>;
    struct Case {
        const char* what;
        List after;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"same", before, false},
        {"reordered", edited([](List& l) { std::swap(l[0], l[2]); }), false},
        {"other fields", edited([](List& l) {
             l[0].path = "/elsewhere";
             l[0].source = "Community";
             l[0].problem = "binary_missing";
         }),
         false},
        {"the record's version moved into the manifest", edited([](List& l) { l[2] = plugin(l[2].drive, l[2].folder, "3.0"); }),
         false},
        {"a version changed", edited([](List& l) { l[1].manifest.version = "2.1"; }), true},
        {"versions swapped between drives", edited([](List& l) { std::swap(l[0].manifest, l[1].manifest); }), true},
        {"moved to another drive", edited([](List& l) { l[2].drive = "/media/stick"; }), true},
        {"one more", edited([](List& l) { l.push_back(l[0]); }), true},
        {"one fewer", edited([](List& l) { l.pop_back(); }), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::installedListChanged(before, c.after), c.changed) << c.what;
    }
}

}  // namespace
