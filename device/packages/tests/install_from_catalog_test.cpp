// Catalog installs end to end below the Manager: package zips served by a
// loopback HTTPS server with a test CA (its request log tells whether a
// download happened), or taken from a drive's local catalog, installed onto
// a folder standing in for a drive. Every call must record exactly one
// result and leave the drive's downloads folder empty.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/core/fault_hook.h"
#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/sha256.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/install.h"
#include "device/packages/install_from_catalog.h"
#include "device/packages/tests/https_test_server.h"
#include "device/packages/tests/plugin_package_fixture.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;
using packagetest::PluginRecipe;
using vorn::CatalogPackage;
using vorn::CatalogVersion;
using vorn::Drive;

// Both bounds feed the tables below: kMax is the largest package accepted, kU64Max the value where
// an addition must stop instead of wrapping.
constexpr std::uint64_t kMax = vorn::kMaxPackageBytes;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct Status {
    std::string text;
    // In published statuses -1 stands for "no percentage". The results list reuses this field as 1
    // or 0 for the outcome.
    std::int32_t percent;
    // The tests compare whole vectors of Status, so one EXPECT_EQ covers the number of entries,
    // their order and their content.
    bool operator==(const Status&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Status& s) { return out << '"' << s.text << "\" " << s.percent; }

TEST(CatalogInstallFigures, LimitSaturatesAndPercentTruncatesIn64Bits) {
    // A listed size gets 1024 bytes of slack, and size 0, an unknown size, falls back to kMax.
    // kU64Max - 1024 is the last size whose sum still fits. One more would wrap to 0 and refuse
    // every byte, so the limit stays at kU64Max.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> limits = {
        {0, kMax}, {1, 1025}, {1000, 2024}, {kMax, kMax + 1024}, {kU64Max - 1024, kU64Max}, {kU64Max - 1023, kU64Max},
        {kU64Max, kU64Max}};
    for (const auto& [size, limit] : limits) EXPECT_EQ(vorn::downloadByteLimit(size), limit) << size;

    struct Case {
        // An expected size of 0 gives -1, as there is nothing to divide by. Otherwise the division
        // truncates: 2 of 3 is 66. Nothing caps the figure at 100, so 2025 of 1000 gives 202, and
        // only the range of int32 stops kMax of 1, at 2147483647.
        std::uint64_t done, expected;
        std::int32_t percent;
    };
    // 734003199 x 100 is past 32 bits: a narrower product would wrap.
    const std::vector<Case> cases = {{0, 0, -1},       {5000, 0, -1},         {0, 3, 0},
                                     {1, 3, 33},       {2, 3, 66},            {3, 3, 100},
                                     {1, kMax, 0},     {kMax - 1, kMax, 99},  {kMax, kMax, 100},
                                     {2025, 1000, 202}, {kMax, 1, 2147483647}};
    std::vector<Status> published;
    const vorn::DownloadProgress progress = vorn::downloadProgressCallback(
        [&](const std::string& text, std::int32_t percent) { published.push_back({text, percent}); }, "Alpha 1.4.0");
    for (const Case& c : cases) {
        EXPECT_EQ(vorn::downloadPercent(c.done, c.expected), c.percent) << c.done << " of " << c.expected;
        // Clearing before each call makes the comparison below prove that one progress report
        // publishes exactly one status.
        published.clear();
        progress(c.done, c.expected);
        EXPECT_EQ(published, std::vector<Status>({{"Downloading Alpha 1.4.0", c.percent}}));
    }

    // The install's and the upload's step texts go out as they are, without a percentage.
    published.clear();
    const auto publisher = [&](const std::string& text, std::int32_t percent) { published.push_back({text, percent}); };
    vorn::installStatusCallback(publisher)("Unpacking X");
    vorn::uploadStatusCallback(publisher)("Validating Y");
    EXPECT_EQ(published, std::vector<Status>({{"Unpacking X", -1}, {"Validating Y", -1}}));
}

bool havePython() {
    // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing, so that ending
    // counts as missing just like an empty path. Only the text is judged; no interpreter is
    // started here.
    const std::string python = CATALOG_TEST_PYTHON3;
    return !python.empty() && !python.ends_with("NOTFOUND");
}

// One server for the program; /files/<name> serves the files of its folder.
struct Served {
    // Members are built in this order and destroyed in reverse: the folder has to exist before the
    // server is given its path, and it outlives the server.
    TempDir files;
    TempDir logs;
    packagestest::HttpsTestServer server{CATALOG_TEST_PYTHON3, CATALOG_SERVER_SCRIPT, {"--files", files.path()}};
};

Served& served() {
    // Built on the first call, so the server starts only once a test gets past the Python check.
    // It then serves all later tests, and its request log keeps growing across them.
    static Served instance;
    return instance;
}

// Numbers the served zips and the missing addresses from one counter, so no two of them share a
// path or a request count.
int fileCount = 0;

// A drive folder with everything the callbacks were given.
struct Target {
    explicit Target(const std::string& mount) {
        drive.mount = mount;
        // The last part of the mount path becomes the name seen in result texts: ".../usbA" gives
        // "installed on usbA".
        drive.name = vorn::baseName(mount);
        drive.fsType = "ext4";
        // Only the mount folder is made here. The state and plugin folders are left to the code
        // under test, or to a case that wants something else in their place.
        vorn::makeDirs(mount);
    }

    // Each call gets a new context, but statuses, results and restarts add up over the calls on
    // one Target. A test that installs repeatedly has to clear what it compares. A null cancel
    // means the install runs without a cancel flag.
    bool install(const CatalogPackage& package, const CatalogVersion& version,
                 const std::atomic<bool>* cancel = nullptr) {
        vorn::CatalogInstallContext context;
        context.cpuKind = vorn::kCpuArm64;
        context.cancel = cancel;
        context.publish = [this](const std::string& text, std::int32_t percent) {
            statuses.push_back({text, percent});
        };
        // The outcome goes into the percent field, so comparing results with a one-element list
        // checks the text, the outcome and that it was recorded once.
        context.record = [this](bool ok, const std::string& text) { results.push_back({text, ok ? 1 : 0}); };
        context.restartNeeded = [this] { ++restarts; };
        return vorn::installFromCatalog(package, version, drive, context);
    }

    std::string downloads() const { return vorn::joinPath(drive.stateFolder(), "downloads"); }
    std::string pluginPath(const std::string& folder) const { return vorn::joinPath(drive.pluginFolder(), folder); }

    Drive drive;
    std::vector<Status> statuses;
    std::vector<Status> results;  // the text and 1 for a success
    int restarts = 0;
};

class CatalogInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to come before served() is first called, because building the server runs the
        // Python script. A skip or a failed assertion in SetUp also keeps the test body from
        // running.
        if (!havePython()) GTEST_SKIP() << "python3 was not found when configuring";
        ASSERT_TRUE(served().server.running()) << "the test server did not start";
        vorn::SystemPaths::setLogFolder(served().logs.path());
        // The server's certificate comes from a test CA, so the downloader has to be pointed at
        // that CA's file for the HTTPS connection to verify.
        vorn::SystemPaths::setCaBundles({served().server.caFile()});
    }

    static PluginRecipe alpha(const std::string& version = "1.4.0") {
        PluginRecipe recipe;
        recipe.manufacturer = "Olvo";
        recipe.name = "Alpha";
        // The id stays the same for every version, which makes an older alpha the same plugin and
        // a newer one its update.
        recipe.id = "olvo.alpha";
        recipe.version = version;
        return recipe;
    }

    static CatalogPackage packageOf(const PluginRecipe& recipe) {
        CatalogPackage package;
        package.id = recipe.id;
        package.source = "Olvo";
        package.name = recipe.name;
        package.folder = recipe.folder();
        return package;
    }

    // The recipe's zip, served under a name of its own; the version lists it.
    static CatalogVersion servedVersion(const PluginRecipe& recipe, std::string& zipBytes) {
        const std::string name = "pkg-" + std::to_string(++fileCount) + ".zip";
        packagetest::writePackage(served().files / name, recipe);
        zipBytes = readText(served().files / name);
        CatalogVersion version;
        // The catalog entry says 1.4.0 even when the recipe packs another version. The digest and
        // size, in contrast, are taken from the bytes really written, so an unaltered entry passes
        // the checks.
        version.version = "1.4.0";
        version.url = served().server.url("/files/" + name);
        version.sha256 = vorn::sha256Hex(zipBytes);
        version.size = zipBytes.size();
        return version;
    }

    // A version whose address serves one of the server's fixed bodies, no zip.
    static CatalogVersion patternVersion(const std::string& path, std::uint64_t size) {
        CatalogVersion version;
        version.version = "1.4.0";
        version.url = served().server.url(path);
        // A well-formed digest gets past the check for a valid checksum, and the served body does
        // not hash to it. A download that completes therefore always ends in a checksum mismatch.
        version.sha256 = std::string(64, 'a');
        version.size = size;
        return version;
    }

    static std::size_t requestsFor(const std::string& url) {
        // The log is asked by path, so the server's base address is cut off the front of the url.
        // The count covers the whole life of the server, which is why callers compare it with an
        // earlier count.
        const std::string prefix = served().server.url("");
        return served().server.requestsFor(url.substr(prefix.size())).size();
    }

    // Nothing of a download may stay, whatever happened.
    static void expectNoDownloads(const Target& target) {
        // An install refused early may have no downloads folder at all, as when a file sits where
        // the state folder belongs. An empty list has to cover that case too.
        EXPECT_EQ(vorn::listDir(target.downloads(), false), std::vector<std::string>{});
    }

    // Holds packages that must lie outside the drive, so they never show up in the checks of its
    // folders.
    TempDir work_;
};

// One network install per case, each onto a fresh drive.
TEST_F(CatalogInstall, NetworkCasesRecordOneResultAndLeaveNoDownload) {
    const PluginRecipe recipe = alpha();
    const std::string folder = recipe.folder();
    std::string zip;
    std::string other;
    const CatalogVersion good = servedVersion(recipe, zip);
    // A valid package whose bytes differ from the good one. Its address and its bytes stand in for
    // the wrong file in the cases below.
    const CatalogVersion changed = servedVersion(alpha("1.3.0"), other);
    const std::string downloading = "Downloading Alpha 1.4.0";
    const std::string failed = "Alpha 1.4.0: download failed: ";
    const std::string mismatch = "Alpha 1.4.0: checksum mismatch: the download is not the file the catalog lists";

    struct Case {
        std::string name;
        // Alters the case's own copies of the package, the version and the drive just before the
        // install. An empty function leaves them as they are.
        std::function<void(CatalogPackage&, CatalogVersion&, Target&)> setUp;
        std::string result;  // the text, or its start when it ends in "..."
        bool ok;
        std::size_t requests;
        bool downloadStatus;  // "Downloading <label>" at 0 came first
    };
    const auto leave = [](const std::string& bytes) {
        // The bytes are captured by value because the returned function outlives this call. The
        // file is named after the listed digest, the name under which the installer looks for an
        // earlier download.
        return [bytes](CatalogPackage&, CatalogVersion& version, Target& target) {
            vorn::makeDirs(target.downloads());
            writeText(vorn::joinPath(target.downloads(), version.sha256 + ".zip"), bytes);
        };
    };
    const auto gone = [&](CatalogPackage&, CatalogVersion& version, Target&) {
        // A new number each time gives an address that was never requested, and a file that does
        // not exist in the served folder.
        version.url = served().server.url("/files/gone-" + std::to_string(++fileCount) + ".zip");
    };
    const std::vector<Case> cases = {
        {"fresh install", {}, "Alpha 1.4.0 installed on usbA", true, 1, true},
        {"largest size", [](auto&, CatalogVersion& v, auto&) { v.size = kMax; }, "Alpha 1.4.0 installed on usbA", true,
         1, true},
        {"one byte too large", [](auto&, CatalogVersion& v, auto&) { v.size = kMax + 1; },
         "Alpha 1.4.0: package too large", false, 0, false},
        {"exactly the limit",
         [](auto&, CatalogVersion& v, auto&) {
             // A listed size of 1000 allows 1000 + 1024 = 2024 bytes. This body just fits, so it
             // is downloaded completely and fails only at the digest.
             v.size = 1000;
             v.url = served().server.url("/body/2024");
         },
         mismatch, false, 1, true},
        {"one byte over the limit",
         [](auto&, CatalogVersion& v, auto&) {
             // The same limit of 2024 is passed by a single byte, so the transfer itself fails and
             // the digest is never the reason given.
             v.size = 1000;
             v.url = served().server.url("/body/2025");
         },
         failed + "download is larger than allowed", false, 1, true},
        {"other bytes served", [&](auto&, CatalogVersion& v, auto&) { v.url = changed.url; }, mismatch, false, 1, true},
        {"missing on the server", gone, failed + "...", false, 1, true},
        {"right zip left behind",
         [&](CatalogPackage& p, CatalogVersion& v, Target& t) {
             // The address is dead, so success is only possible from the file already on the
             // drive. That file must be gone afterwards, just like a fresh download.
             leave(zip)(p, v, t);
             gone(p, v, t);
         },
         "Alpha 1.4.0 installed on usbA", true, 0, false},
        {"wrong zip left behind", leave(other), "Alpha 1.4.0 installed on usbA", true, 1, true},
        {"wrong zip left behind, download fails",
         [&](CatalogPackage& p, CatalogVersion& v, Target& t) {
             // The leftover fails its digest and its replacement cannot be fetched. The install
             // must fail, and the useless leftover must still be removed.
             leave(other)(p, v, t);
             gone(p, v, t);
         },
         failed + "...", false, 1, true},
        {"drive cannot take plugins", [](auto&, auto&, Target& t) { t.drive.problem = "is read-only"; },
         "Alpha 1.4.0: " + std::string("@mount") + " cannot take plugins: is read-only", false, 1, true},
        {"no state folder", [](auto&, auto&, Target& t) { writeText(t.drive.stateFolder(), "a file"); },
         "Alpha 1.4.0: cannot write to usbA", false, 0, false},
        {"folder climbing out", [](CatalogPackage& p, auto&, auto&) { p.folder = "../../Olvo - VST - Alpha"; },
         "Alpha 1.4.0: the catalog names a plugin folder that is not allowed", false, 0, false},
        {"no folder", [](CatalogPackage& p, auto&, auto&) { p.folder.clear(); },
         "Alpha 1.4.0: the catalog names a plugin folder that is not allowed", false, 0, false},
        {"digest climbing out", [](auto&, CatalogVersion& v, auto&) { v.sha256 = "../../../escaped"; },
         "Alpha 1.4.0: the catalog gives no valid checksum for the package", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new drive for each case keeps an installed plugin or a leftover file from deciding the
        // next one.
        TempDir drives;
        Target target(drives / "usbA");
        CatalogPackage package = packageOf(recipe);
        CatalogVersion version = good;
        if (c.setUp) c.setUp(package, version, target);
        // Counted after setUp, which may have changed the address. Several cases share the good
        // address, so only the difference belongs to this case.
        const std::size_t before = requestsFor(version.url);

        EXPECT_EQ(target.install(package, version), c.ok);

        // Fatal, because the lines below read results[0].
        ASSERT_EQ(target.results.size(), 1u);
        std::string expected = c.result;
        // The mount path lies in a temporary folder and is known only now, so the table holds a
        // six-character placeholder for it.
        if (const auto at = expected.find("@mount"); at != std::string::npos) expected.replace(at, 6, target.drive.mount);
        if (expected.ends_with("...")) {
            // Here only the start is fixed; the rest of the text depends on how the download
            // failed.
            EXPECT_TRUE(target.results[0].text.starts_with(expected.substr(0, expected.size() - 3)))
                << target.results[0].text;
        } else {
            EXPECT_EQ(target.results[0].text, expected);
        }
        EXPECT_EQ(target.results[0].percent, c.ok ? 1 : 0);
        EXPECT_EQ(target.restarts, c.ok ? 1 : 0);
        EXPECT_EQ(requestsFor(version.url) - before, c.requests);
        // Comparing two truth values checks both directions: the status must come first where a
        // download is expected and must not come first elsewhere.
        EXPECT_EQ(!target.statuses.empty() && target.statuses[0] == (Status{downloading, 0}), c.downloadStatus);
        // A refusal made before any request must be silent on the status line. The reused zip also
        // makes no request but installs, so it is left out here.
        if (c.requests == 0 && !c.ok) {
            EXPECT_EQ(target.statuses, std::vector<Status>{});
        }
        EXPECT_EQ(vorn::isDirectory(target.pluginPath(folder)), c.ok);
        expectNoDownloads(target);
        // Nothing was written outside the drive's own folders.
        EXPECT_EQ(vorn::listDir(drives.path(), false), std::vector<std::string>{"usbA"});
    }
}

// The status line while a download trickles in and the install starts:
// "Downloading" at 0, then done x 100 / expected as the bytes arrive (-1
// before the server has given the size), then the install's own steps.
TEST_F(CatalogInstall, StatusTextsInOrderDuringADownload) {
    TempDir drives;
    Target target(drives / "usbA");
    const CatalogVersion version = patternVersion("/trickle/20/100", 2000);

    EXPECT_FALSE(target.install(packageOf(alpha()), version));

    ASSERT_GE(target.statuses.size(), 2u);
    EXPECT_EQ(target.statuses.front(), (Status{"Downloading Alpha 1.4.0", 0}));
    // The index outlives the loop: it ends at the first status that is not about downloading,
    // where the install's own steps begin.
    std::size_t i = 1;
    std::int32_t last = 0;
    for (; i < target.statuses.size() && target.statuses[i].text == "Downloading Alpha 1.4.0"; ++i) {
        const std::int32_t percent = target.statuses[i].percent;
        // Reports without a known size may be mixed in and say nothing about the order, so they
        // leave last untouched.
        if (percent == -1) continue;
        // 100-byte pieces of 2000 bytes: whole multiples of 5.
        EXPECT_EQ(percent % 5, 0) << percent;
        EXPECT_GE(percent, last);
        EXPECT_LE(percent, 100);
        last = percent;
    }
    EXPECT_GT(last, 0) << "no progress with a size was published";
    const std::vector<Status> rest(target.statuses.begin() + static_cast<std::ptrdiff_t>(i), target.statuses.end());
    // The digest does not match, so the steps stop at the check and no unpacking is announced.
    EXPECT_EQ(rest, std::vector<Status>({{"Checking the package", -1}}));
    EXPECT_EQ(target.results,
              std::vector<Status>({{"Alpha 1.4.0: checksum mismatch: the download is not the file the catalog lists", 0}}));
    expectNoDownloads(target);
}

// A server that sends its head and then nothing: the cancel flag, raised
// from another thread once the request has arrived, ends the download.
TEST_F(CatalogInstall, CancelDuringAStalledDownload) {
    TempDir drives;
    Target target(drives / "usbA");
    const CatalogVersion version = patternVersion("/stall", 1000000);
    // Taken before the thread starts. Read later, it could already include this install's request,
    // and the thread would wait for one more.
    const std::size_t before = requestsFor(version.url);
    std::atomic<bool> cancel{false};
    // Polls every 20 ms until the request is logged, so the flag is raised during the stalled
    // transfer and not before it. The stop token ends the wait if the install returns without any
    // request; otherwise joining the thread would hang.
    std::jthread canceller([&](std::stop_token stop) {
        while (!stop.stop_requested() && requestsFor(version.url) == before) ::usleep(20000);
        cancel.store(true);
    });

    EXPECT_FALSE(target.install(packageOf(alpha()), version, &cancel));
    canceller.request_stop();

    EXPECT_EQ(target.results, std::vector<Status>({{"Alpha 1.4.0: download failed: cancelled", 0}}));
    EXPECT_EQ(target.restarts, 0);
    EXPECT_FALSE(vorn::isDirectory(target.pluginPath(alpha().folder())));
    expectNoDownloads(target);
}

// The drive's own catalog: no network, the file checked by size and digest
// and never deleted, whatever happens.
TEST_F(CatalogInstall, LocalCatalogCases) {
    const PluginRecipe recipe = alpha();
    struct Case {
        std::string name;
        // Runs after the package is written and its digest taken, so a case can spoil the file or
        // the catalog entry independently.
        std::function<void(const std::string& file, CatalogVersion&, Target&)> setUp;
        std::string result;
        bool ok;
        bool withoutUid = false;  // the package's plugin.json has none: a warning
    };
    const std::vector<Case> cases = {
        {"installs", {}, "Alpha 1.4.0 installed on az01-internal-sd", true},
        {"updates and names what it replaced",
         [](const std::string&, CatalogVersion&, Target& t) {
             // The same plugin under another folder name, a version before.
             PluginRecipe old = alpha("1.2.0");
             for (const auto& [path, bytes] : old.tree()) {
                 const std::string file = t.pluginPath("Olvo - VST - Alpha Old/" + path);
                 // The tree's paths may lead into subfolders, so each file's parent is made first.
                 vorn::makeDirs(vorn::parentPath(file));
                 writeText(file, bytes);
             }
         },
         "Alpha updated 1.2.0 -> 1.4.0 (replaces Olvo - VST - Alpha Old) (plugin.json has no valid uid: saved projects "
         "may not find this plugin) on az01-internal-sd",
         true, true},
        {"another digest",
         [](const std::string&, CatalogVersion& v, Target&) { v.sha256 = vorn::sha256Hex("another package"); },
         "Alpha 1.4.0: the package does not match its checksum in the local catalog", false},
        {"digest in capitals",
         [](const std::string&, CatalogVersion& v, Target&) {
             // Digests are compared as exact lower-case text, so the right digest in capitals is
             // refused. The cast keeps toupper's argument in its defined range when char is
             // signed.
             for (char& c : v.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "Alpha 1.4.0: the package does not match its checksum in the local catalog", false},
        {"missing file", [](const std::string& f, CatalogVersion&, Target&) { ::unlink(f.c_str()); },
         "Alpha 1.4.0: package file missing in the local catalog", false},
        {"a folder in its place",
         [](const std::string& f, CatalogVersion&, Target&) {
             ::unlink(f.c_str());
             // The file has to be unlinked first, as a folder cannot be made under a name already
             // in use.
             vorn::makeDirs(f);
         },
         "Alpha 1.4.0: package file missing in the local catalog", false},
        // A sparse file: its size alone refuses it, before any byte is read.
        {"file one byte too large", [](const std::string& f, CatalogVersion&, Target&) { ::truncate(f.c_str(), kMax + 1); },
         "Alpha 1.4.0: package too large", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir drives;
        Target target(drives / "az01-internal-sd");
        PluginRecipe packaged = recipe;
        // Removed before the package is written, so the digest taken below matches the package
        // without a uid.
        if (c.withoutUid) packaged.uid.clear();
        const std::string file = vorn::joinPath(target.drive.stateFolder(), "local-catalog/pkgs/alpha.zip");
        vorn::makeDirs(vorn::parentPath(file));
        packagetest::writePackage(file, packaged);
        CatalogVersion version;
        version.version = "1.4.0";
        // A version with a local file and no url is what sends the install down the local path.
        version.localFile = file;
        version.sha256 = vorn::sha256Hex(readText(file));
        version.size = 10;  // the catalog's figure; the file's own size is what counts
        if (c.setUp) c.setUp(file, version, target);
        // Sums up the file as its size and contents, so any change, removal or replacement shows
        // up. From 1000000 bytes on only the size is kept, which avoids reading the huge sparse
        // file into memory.
        const auto kept = [&file] {
            const std::uint64_t size = vorn::fileSize(file);
            if (!vorn::isRegularFile(file)) return std::string(vorn::pathExists(file) ? "not a file" : "none");
            return std::to_string(size) + " " + (size < 1000000 ? readText(file) : "");
        };
        // Taken after setUp, so a file that the case itself removed or replaced counts as the
        // starting state.
        const std::string before = kept();

        EXPECT_EQ(target.install(packageOf(recipe), version), c.ok);

        EXPECT_EQ(target.results, std::vector<Status>({{c.result, c.ok ? 1 : 0}}));
        EXPECT_EQ(target.restarts, c.ok ? 1 : 0);
        ASSERT_FALSE(target.statuses.empty());
        // The first status comes even when the file turns out to be missing or too large, as it is
        // published before those checks report.
        EXPECT_EQ(target.statuses[0], (Status{"Checking Alpha 1.4.0", -1}));
        if (c.ok) {
            // Compares every file and its bytes with the package, so a partly copied plugin does
            // not pass.
            EXPECT_EQ(packagetest::filesOf(target.pluginPath(recipe.folder())), packaged.tree());
            EXPECT_FALSE(vorn::pathExists(target.pluginPath("Olvo - VST - Alpha Old")));
        }
        EXPECT_EQ(kept(), before) << "the local file changed";
        // A local install reads the package where it lies and must not even create the downloads
        // folder.
        EXPECT_FALSE(vorn::pathExists(target.downloads()));
    }
}

// The fault plan: the mutating file call numbered `failAt` is refused.
int calls = 0;
// Counts from 1. The plan lives in globals because the hook is given nothing but the operation's
// name.
int failAt = 0;
std::string failedOperation;

int faultAtN(const char* operation) {
    // Zero lets the call go ahead and an errno value refuses it. Counting goes on after the
    // refusal, so calls ends up as the total for the run.
    if (++calls != failAt) return 0;
    failedOperation = operation;
    return EIO;
}

// An update downloaded and installed with each mutating file call refused
// in turn, until a run has no call left to refuse: every run records one
// result, the plugin is the old or the new version complete, a ".part" never
// stays, and a download stays only when its own removal was refused.
TEST_F(CatalogInstall, RefusedFileCallsLeaveOneResultAndNoDownload) {
    TempDir drives;
    Target target(drives / "usbA");
    const PluginRecipe old = alpha("1.2.0");
    const PluginRecipe recipe = alpha();
    // Installs directly from a zip outside the drive, without catalog or network. It serves both
    // as the starting point and as the way back from 1.4.0 to 1.2.0.
    const auto installOld = [&] {
        vorn::InstallRequest request;
        request.zipPath = packagetest::writePackage(work_ / "old.zip", old);
        request.drive = target.drive;
        request.cpuKind = vorn::kCpuArm64;
        return vorn::installPackage(request).ok;
    };
    ASSERT_TRUE(installOld());
    std::string zip;
    const CatalogVersion version = servedVersion(recipe, zip);
    const CatalogPackage package = packageOf(recipe);
    const std::string left = vorn::joinPath(target.downloads(), version.sha256 + ".zip");
    bool finished = false;
    int n = 1;
    for (; n < 400 && !finished; ++n) {
        SCOPED_TRACE("refused call " + std::to_string(n));
        target.results.clear();
        target.restarts = 0;
        calls = 0;
        failAt = n;
        failedOperation.clear();
        // The hook is set only around the install. The checks, the clean-up and the reinstall of
        // the old version also touch files and must neither be refused nor counted.
        vorn::setFaultHook(faultAtN);
        const bool ok = target.install(package, version);
        vorn::setFaultHook(nullptr);
        // Fewer calls than n means that nothing was refused. If an install makes 30 calls, runs 1
        // to 30 each lose one, and run 31 ends with 30 < 31.
        finished = calls < n;

        ASSERT_EQ(target.results.size(), 1u);
        EXPECT_EQ(target.results[0].percent, ok ? 1 : 0) << target.results[0].text;
        EXPECT_EQ(target.restarts, ok ? 1 : 0);
        if (finished) {
            EXPECT_TRUE(ok) << target.results[0].text;
        }
        const auto tree = packagetest::filesOf(target.pluginPath(recipe.folder()));
        // The recorded outcome and the files must agree: a success means the new tree complete, a
        // failure the old tree untouched.
        EXPECT_TRUE(tree == (ok ? recipe.tree() : old.tree())) << target.results[0].text;
        std::vector<std::string> downloads = vorn::listDir(target.downloads(), false);
        // Both conditions are needed, since the refused unlink may have concerned another file.
        // What stays must be the complete zip. It is removed here because the next run would find
        // it by its digest and skip the download.
        if (failedOperation == "unlink" && downloads == std::vector<std::string>{vorn::baseName(left)}) {
            EXPECT_EQ(readText(left), zip);
            vorn::removeTree(left);
        } else {
            EXPECT_EQ(downloads, std::vector<std::string>{}) << "refused: " << failedOperation;
        }
        // After a failed run the old version is still in place, so only a successful one needs
        // resetting. The last run is not followed by another.
        if (ok && !finished) {
            // A harmless refusal let the update through: back to the old version for the next run.
            ASSERT_TRUE(installOld());
        }
    }
    EXPECT_TRUE(finished) << "the runs never got past every refusal";
    // The download's move, the install's steps and the zip's removal were all refused once.
    EXPECT_GT(n, 20);
}

}  // namespace
