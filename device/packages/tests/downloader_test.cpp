// HTTPS downloads against a real server on 127.0.0.1 (https_server.py, on
// python3's ssl module) whose certificate comes from a test CA that openssl
// makes at test time. The libcurl binding is set up once per process, so the
// seams (no bundle, no library, a library without curl) each run in a fresh
// copy of this program.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <stop_token>
#include <mutex>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/system_paths.h"
#include "device/core/tests/child_program.h"
#include "device/core/tests/test_again.h"
#include "device/core/tests/temp_dir.h"
#include "device/packages/downloader.h"
#include "device/packages/tests/https_test_server.h"
#include "device/packages/tests/refusing_port.h"

namespace {

using coretest::readText;
using coretest::TempDir;
using coretest::writeText;
using vorn::Json;

bool insideSeam() { return coretest::startedAgain(); }

bool havePython() {
    const std::string python = TEST_PYTHON3;
    return !python.empty() && !python.ends_with("NOTFOUND");
}

// The bytes /body/<n> sends.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
    return out;
}

// One server process for the whole test program, started on first use and
// stopped when the program ends.
packagestest::HttpsTestServer& server() {
    static packagestest::HttpsTestServer instance(TEST_PYTHON3, HTTPS_SERVER_SCRIPT);
    return instance;
}

// Keeps this program's log lines out of the device's own log folder.
class LogFolder {
public:
    LogFolder() { vorn::SystemPaths::setLogFolder(folder_.path()); }
    const std::string& path() const { return folder_.path(); }

private:
    TempDir folder_;
};

const LogFolder& logFolder() {
    static LogFolder instance;
    return instance;
}

#define NEED_SERVER()                                                                 \
    do {                                                                              \
        if (!havePython()) GTEST_SKIP() << "python3 was not found when configuring"; \
        ASSERT_TRUE(server().running()) << "the test server did not start";           \
    } while (0)

std::string curlText(vorn::curl::Code code) {
    const char* text = vorn::Downloader::instance().easyStrerror(code);
    return text ? text : "";
}

// The test CA is trusted: it goes first in the bundle list before the
// binding is set up.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        logFolder();
        NEED_SERVER();
        vorn::SystemPaths::setCaBundles({server().caFile(), "/etc/ssl/certs/ca-certificates.crt"});
    }

    // A path on the test server, or a whole address.
    std::string fetchText(const std::string& path, std::uint64_t limit, bool& ok, long seconds = 30) {
        std::string text;
        error_.clear();
        transferFailed_ = false;
        const std::string url = path.starts_with("https://") ? path : server().url(path);
        ok = vorn::downloadText(url, text, error_, limit, seconds, nullptr, &transferFailed_);
        return text;
    }

    std::string error_;
    bool transferFailed_ = false;
};

using packagestest::RefusingPort;

TEST_F(Downloads, TheBindingUsesTheFirstReadableBundle) {
    bool ok = false;
    fetchText("/body/1", 1, ok);
    EXPECT_TRUE(ok) << error_;
    const vorn::Downloader& binding = vorn::Downloader::instance();
    EXPECT_TRUE(binding.loaded);
    EXPECT_EQ(binding.loadError, "");
    EXPECT_EQ(binding.caFile, server().caFile());
}

// The limit counts decoded bytes: the gzip bodies are a few hundred bytes on
// the wire. Each case runs through both entry points.
TEST_F(Downloads, ByteLimitInMemoryAndToFile) {
    struct Case {
        std::string path;
        std::uint64_t limit;
        std::string body;  // expected on success
        std::string error;
    };
    const std::string tooLarge = "download is larger than allowed";
    const std::vector<Case> cases = {
        {"/body/1000", 1000, pattern(1000), ""},
        {"/body/1001", 1000, "", tooLarge},
        {"/body/0", 0, "", ""},
        {"/body/1", 0, "", tooLarge},
        {"/body/300000", 300000, pattern(300000), ""},
        {"/body/300000", 299999, "", tooLarge},
        {"/gzip/100000", 100000, std::string(100000, 'a'), ""},
        {"/gzip/100000", 99999, "", tooLarge},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        const std::string label = c.path + " limit " + std::to_string(c.limit);
        bool ok = false;
        const std::string text = fetchText(c.path, c.limit, ok);
        EXPECT_EQ(ok, c.error.empty()) << label << ": " << error_;
        if (ok) {
            EXPECT_EQ(text, c.body) << label;
        } else {
            EXPECT_EQ(error_, c.error) << label;
            EXPECT_FALSE(transferFailed_) << label;  // the device's own limit
        }

        const std::string target = dir / ("file" + std::to_string(++n) + ".zip");
        std::string error;
        ok = vorn::downloadFile(server().url(c.path), target, error, c.limit, nullptr, nullptr);
        EXPECT_EQ(ok, c.error.empty()) << label << ": " << error;
        EXPECT_FALSE(vorn::pathExists(target + ".part")) << label;
        if (ok) {
            EXPECT_EQ(readText(target), c.body) << label;
        } else {
            EXPECT_EQ(error, c.error) << label;
            EXPECT_FALSE(vorn::pathExists(target)) << label;
        }
    }
}

TEST_F(Downloads, RequestHeadNamesTheDeviceAndAcceptsEncodings) {
    bool ok = false;
    fetchText("/gzip/10?head", 10, ok);
    ASSERT_TRUE(ok) << error_;
    const std::vector<Json> requests = server().requestsFor("/gzip/10?head");
    ASSERT_EQ(requests.size(), 1u);
    const Json& headers = requests[0].get("headers");
    EXPECT_EQ(headers.getString("User-Agent", ""), "Velmora/0.3.7 (MPC)");
    EXPECT_NE(headers.getString("Accept-Encoding", "").find("gzip"), std::string::npos);
    EXPECT_EQ(requests[0].getString("line", ""), "GET /gzip/10?head HTTP/1.1");
}

// The status that came with an answer is shown; a failure before any answer
// has none to show.
TEST_F(Downloads, HttpErrorsRedirectsAndFailuresWithoutAnAnswer) {
    bool ok = false;
    fetchText("/body/1", 1, ok);  // sets the binding up, for the library's own texts
    ASSERT_TRUE(ok) << error_;
    const RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    struct Case {
        std::string path;
        std::string error;  // "" for success with /body/16's bytes
    };
    const std::vector<Case> cases = {
        {"/missing", curlText(vorn::curl::kHttpReturnedError) + " (HTTP 404)"},
        {"/redirect/1/https", ""},
        {"/redirect/8/https", ""},
        {"/redirect/9/https", curlText(vorn::curl::kTooManyRedirects) + " (HTTP 302)"},
        {"/redirect/1/http", curlText(vorn::curl::kUnsupportedProtocol) + " (HTTP 302)"},
        {"/redirect/3/http", curlText(vorn::curl::kUnsupportedProtocol) + " (HTTP 302)"},
        {"/hangup", curlText(vorn::curl::kGotNothing)},
        {"https://127.0.0.1:" + std::to_string(refusing.port()) + "/body/1", curlText(vorn::curl::kCouldntConnect)},
    };
    for (const Case& c : cases) {
        const std::string text = fetchText(c.path, 1000, ok);
        EXPECT_EQ(ok, c.error.empty()) << c.path << ": " << error_;
        EXPECT_EQ(transferFailed_, !ok) << c.path;
        if (ok) {
            EXPECT_EQ(text, pattern(16)) << c.path;
        } else {
            EXPECT_EQ(error_, c.error) << c.path;
        }
    }
    for (const vorn::curl::Code code : {vorn::curl::kHttpReturnedError, vorn::curl::kGotNothing,
                                        vorn::curl::kCouldntConnect}) {
        EXPECT_FALSE(curlText(code).empty()) << code;
    }
    EXPECT_EQ(server().requestsFor("/hangup").size(), 1u);
    // Eight hops are followed and the ninth is refused before it is asked for.
    EXPECT_EQ(server().requestsFor("/redirect/1/https").size(), 3u);
    EXPECT_EQ(server().requestsFor("/body/16").size(), 2u);
    // A redirect to http is refused without asking for it.
    EXPECT_EQ(server().requestsFor("/redirect/1/http").size(), 1u);
    EXPECT_EQ(server().requestsFor("/redirect/2/http").size(), 0u);
}

TEST_F(Downloads, OnlyHttpsAddressesReachTheNetwork) {
    const std::string port = std::to_string(server().port());
    const std::size_t before = server().events().size();
    TempDir dir;
    for (const std::string& url : {"http://127.0.0.1:" + port + "/body/1", "HTTPS://127.0.0.1:" + port + "/body/1",
                                  "Https://127.0.0.1:" + port + "/body/1", "ftp://127.0.0.1:" + port + "/body/1",
                                  " https://127.0.0.1:" + port + "/body/1", std::string("https:/127.0.0.1"),
                                  std::string()}) {
        std::string text = "old";
        std::string error;
        bool transferFailed = true;
        EXPECT_FALSE(vorn::downloadText(url, text, error, 100, 10, nullptr, &transferFailed)) << url;
        EXPECT_EQ(error, "only https:// URLs are allowed") << url;
        EXPECT_FALSE(transferFailed) << url;
        EXPECT_EQ(text, "");
        error.clear();
        EXPECT_FALSE(vorn::downloadFile(url, dir / "t.zip", error, 100, nullptr, nullptr)) << url;
        EXPECT_EQ(error, "only https:// URLs are allowed") << url;
    }
    EXPECT_TRUE(vorn::listDir(dir.path(), false).empty());
    // The server logs every accepted connection, so nothing reached it.
    EXPECT_EQ(server().events().size(), before);
}

TEST_F(Downloads, TimeLimitEndsAStalledTextDownload) {
    const std::int64_t start = vorn::nowMillis();
    bool ok = true;
    fetchText("/stall?limit", 2000000, ok, 1);
    const std::int64_t elapsed = vorn::nowMillis() - start;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error_.ends_with(" (HTTP 200)")) << error_;
    EXPECT_EQ(error_.rfind(curlText(vorn::curl::kOperationTimedOut), 0), 0u) << error_;  // the library's time-out
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 15000);
}

// Progress of a stalled file download, recorded by the test's callback.
struct Report {
    std::int64_t at;
    std::uint64_t done;
    std::uint64_t total;
};

// Raises the flag from another thread after the given time, as the device's
// worker is cancelled from the screen or web thread.
class CancelTimer {
public:
    CancelTimer(std::atomic<bool>& flag, int millis)
        : thread_([&flag, millis](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              wake.wait_for(lock, stop, std::chrono::milliseconds(millis), [] { return false; });
              if (!stop.stop_requested()) flag.store(true, std::memory_order_release);
          }) {}

private:
    std::jthread thread_;
};

static_assert(std::atomic<bool>::is_always_lock_free);

TEST_F(Downloads, CancelEndsAStalledTransfer) {
    TempDir dir;
    const std::string target = dir / "stalled.zip";
    std::atomic<bool> cancel{false};
    std::vector<Report> reports;
    const vorn::DownloadProgress progress = [&](std::uint64_t done, std::uint64_t total) {
        reports.push_back({vorn::nowMillis(), done, total});
    };
    std::string error;
    const std::int64_t start = vorn::nowMillis();
    bool ok = true;
    {
        CancelTimer timer(cancel, 500);
        ok = vorn::downloadFile(server().url("/stall"), target, error, 2000000, progress, &cancel);
    }
    const std::int64_t elapsed = vorn::nowMillis() - start;
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cancelled");
    EXPECT_TRUE(cancel.load());
    EXPECT_GE(elapsed, 500);
    // libcurl looks in about once a second while nothing arrives; the bound
    // leaves room for emulation and a busy machine.
    EXPECT_LT(elapsed, 4000);
    EXPECT_FALSE(vorn::pathExists(target + ".part"));
    EXPECT_FALSE(vorn::pathExists(target));
    for (const Report& r : reports) {
        EXPECT_EQ(r.done, 0u);
        EXPECT_TRUE(r.total == 0 || r.total == 1000000) << r.total;
    }
}

TEST_F(Downloads, ProgressIsThrottledAndCarriesTheAnnouncedTotal) {
    TempDir dir;
    const std::string target = dir / "trickle.zip";
    std::vector<Report> reports;
    const vorn::DownloadProgress progress = [&](std::uint64_t done, std::uint64_t total) {
        reports.push_back({vorn::nowMillis(), done, total});
    };
    std::atomic<bool> cancel{false};
    std::string error;
    // 15 pieces of 100 bytes, one every 100 ms.
    ASSERT_TRUE(vorn::downloadFile(server().url("/trickle/15/100"), target, error, 1500, progress, &cancel)) << error;
    EXPECT_EQ(readText(target), std::string(1500, 't'));
    ASSERT_GE(reports.size(), 3u);
    bool sawTotal = false;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_TRUE(reports[i].total == 0 || reports[i].total == 1500) << i << ": " << reports[i].total;
        sawTotal = sawTotal || reports[i].total == 1500;
        EXPECT_LE(reports[i].done, 1500u);
        if (i == 0) continue;
        // The callback reads the clock a moment after the throttle did, and
        // under the emulator a first call can lag by a millisecond or more;
        // the exact edge is checked on the callback alone.
        EXPECT_GE(reports[i].at - reports[i - 1].at, 240) << "report " << i;
        EXPECT_GE(reports[i].done, reports[i - 1].done) << "report " << i;
    }
    EXPECT_TRUE(sawTotal);
}

TEST_F(Downloads, FilesAppearOnlyUnderTheirFinalName) {
    TempDir dir;
    std::string error;
    // A leftover ".part" and an older target are both replaced.
    const std::string target = dir / "pkg.zip";
    writeText(target + ".part", std::string(5000, 'x'));
    writeText(target, "old version");
    ASSERT_TRUE(vorn::downloadFile(server().url("/body/300"), target, error, 300, nullptr, nullptr)) << error;
    EXPECT_EQ(readText(target), pattern(300));
    EXPECT_EQ(vorn::listDir(dir.path(), false), std::vector<std::string>{"pkg.zip"});
    EXPECT_EQ(coretest::modeOf(target) & ~0644u, 0u);

    // A failed transfer keeps the older target as it was.
    error.clear();
    EXPECT_FALSE(vorn::downloadFile(server().url("/missing"), target, error, 300, nullptr, nullptr));
    EXPECT_TRUE(error.ends_with(" (HTTP 404)")) << error;
    EXPECT_EQ(readText(target), pattern(300));
    EXPECT_EQ(vorn::listDir(dir.path(), false), std::vector<std::string>{"pkg.zip"});
}

TEST_F(Downloads, FilesThatCannotBeWritten) {
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_TRUE(vorn::makeDirs(outside));
    const std::string victim = outside + "/victim";
    writeText(victim, "keep me");
    ASSERT_TRUE(vorn::makeDirs(dir / "downloads"));
    // A drive prepared elsewhere may hold links under the names a catalog chooses.
    const std::string linked = dir / "downloads/linked.zip";
    ASSERT_EQ(::symlink(victim.c_str(), (linked + ".part").c_str()), 0);
    const std::string dangling = dir / "downloads/dangling.zip";
    ASSERT_EQ(::symlink((outside + "/created").c_str(), (dangling + ".part").c_str()), 0);
    const std::string folderTarget = dir / "downloads/folder.zip";
    ASSERT_TRUE(vorn::makeDirs(folderTarget + "/inside"));
    // Pipes under the name: one that somebody reads, which a plain open would
    // write into, and one that nobody reads, which a plain open would wait on
    // for good.
    const std::string readPipe = dir / "downloads/read-pipe.zip";
    ASSERT_EQ(::mkfifo((readPipe + ".part").c_str(), 0644), 0);
    const int reader = ::open((readPipe + ".part").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string lonePipe = dir / "downloads/lone-pipe.zip";
    ASSERT_EQ(::mkfifo((lonePipe + ".part").c_str(), 0644), 0);

    struct Case {
        std::string target;
        std::string error;
        bool partRemains;  // a planted link is left for the start-up clean-up
    };
    const std::vector<Case> cases = {
        {dir / "missing/pkg.zip", "cannot write " + dir / "missing/pkg.zip.part", false},
        {linked, "cannot write " + linked + ".part", true},
        {dangling, "cannot write " + dangling + ".part", true},
        {folderTarget, "rename " + folderTarget + ".part -> " + folderTarget + ": Is a directory", false},
        {readPipe, "cannot write " + readPipe + ".part", true},
        {lonePipe, "cannot write " + lonePipe + ".part", true},
    };
    // Should an open wait on the lone pipe after all, a late reader frees it
    // and the test fails instead of hanging.
    std::atomic<bool> rescued{false};
    int lateReader = -1;
    {
        std::jthread watchdog([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
            if (stop.stop_requested()) return;
            rescued.store(true);
            lateReader = ::open((lonePipe + ".part").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        });
        for (const Case& c : cases) {
            std::string error;
            EXPECT_FALSE(vorn::downloadFile(server().url("/body/10"), c.target, error, 100, nullptr, nullptr))
                << c.target;
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(vorn::pathExists(c.target + ".part"), c.partRemains) << c.target;
        }
    }
    EXPECT_FALSE(rescued.load()) << "the download waited on a pipe that nobody reads";
    if (lateReader >= 0) ::close(lateReader);
    EXPECT_EQ(readText(victim), "keep me");
    EXPECT_FALSE(vorn::pathExists(outside + "/created"));
    EXPECT_EQ(vorn::listDir(outside, false), std::vector<std::string>{"victim"});
    EXPECT_TRUE(vorn::isRealDirectory(folderTarget + "/inside"));
    EXPECT_FALSE(vorn::pathExists(dir / "missing"));
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes went into the pipe";
    ::close(reader);
    EXPECT_FALSE(vorn::pathExists(readPipe));
    EXPECT_FALSE(vorn::pathExists(lonePipe));
}

// The two callbacks on their own, where a transfer cannot place the limits
// exactly: the byte limit at the largest counts, and the progress throttle
// at its 250 ms edge.
TEST(DownloadAddresses, TheHostIsTheAuthorityWithoutUserOrPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://catalog.example/index.json", "catalog.example"},
        {"https://catalog.example", "catalog.example"},
        {"https://catalog.example:8443/a/b", "catalog.example"},
        {"https://user:secret@catalog.example/x", "catalog.example"},
        {"https://catalog.example?q=a@b:1", "catalog.example"},
        {"https://catalog.example#part", "catalog.example"},
        {"https://127.0.0.1:4443/files/x", "127.0.0.1"},
        {"https://[::1]:4443/x", "[::1]"},
        {"https://[::1/x", ""},
        {"https://", ""},
        {"https:///x", ""},
        {"catalog.example/x", ""},
        {"", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(vorn::urlHost(url), host) << url;
}

TEST(DownloadCallbacks, WriteBodyAcceptsExactlyTheLimitAndNeverWraps) {
    const std::uint64_t max = UINT64_MAX;
    struct Case {
        std::uint64_t limit;
        std::uint64_t written;
        std::size_t n;
        bool accepted;
    };
    for (const Case& c : {Case{10, 7, 3, true}, Case{10, 7, 4, false}, Case{10, 10, 1, false}, Case{0, 0, 1, false},
                          Case{0, 0, 0, true}, Case{max, max - 3, 3, true}, Case{max, max - 1, 2, false},
                          Case{max, max, 1, false}}) {
        const std::string label = std::to_string(c.limit) + " " + std::to_string(c.written) + " " + std::to_string(c.n);
        std::string text;
        vorn::DownloadSink sink;
        sink.text = &text;
        sink.limit = c.limit;
        sink.written = c.written;
        char bytes[4] = {'a', 'b', 'c', 'd'};
        EXPECT_EQ(vorn::Downloader::writeBody(bytes, 1, c.n, &sink), c.accepted ? c.n : 0u) << label;
        EXPECT_EQ(text, c.accepted ? std::string(bytes, c.n) : "") << label;
        EXPECT_EQ(sink.tooLarge, !c.accepted) << label;
        EXPECT_EQ(sink.written, c.accepted ? c.written + c.n : c.written) << label;
    }
}

TEST(DownloadCallbacks, ProgressWaitsMoreThan250MillisAndCancelComesFirst) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    const vorn::DownloadProgress progress = [&](std::uint64_t done, std::uint64_t total) {
        calls.emplace_back(done, total);
    };
    std::atomic<bool> cancel{false};
    vorn::DownloadSink sink;
    sink.progress = &progress;
    sink.cancel = &cancel;

    // Long enough ago: reported as (done, total), the time noted; unknown
    // (negative) counts read as 0.
    sink.lastProgressAt = vorn::nowMillis() - 1000;
    const std::int64_t before = vorn::nowMillis();
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, 900, 7, 0, 0), 0);
    EXPECT_GE(sink.lastProgressAt, before);
    sink.lastProgressAt = 0;
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, -1, -1, 0, 0), 0);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reported = {{7, 900}, {0, 0}};
    EXPECT_EQ(calls, reported);

    // 251 ms ago is past the edge; just now is not.
    calls.clear();
    sink.lastProgressAt = vorn::nowMillis() - 251;
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, 10, 5, 0, 0), 0);
    EXPECT_EQ(calls.size(), 1u);
    calls.clear();
    const std::int64_t noted = sink.lastProgressAt;
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, 10, 6, 0, 0), 0);
    if (vorn::nowMillis() - noted <= 250) {  // unless this thread was held up that long
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(sink.lastProgressAt, noted);
    }
    // Exactly 250 ms ago is not reported. The clock may tick during the call,
    // so a round counts only when it did not.
    int rounds = 0;
    for (int i = 0; i < 1000 && rounds < 20; ++i) {
        calls.clear();
        const std::int64_t at = vorn::nowMillis();
        sink.lastProgressAt = at - 250;
        vorn::Downloader::reportProgress(&sink, 10, 7, 0, 0);
        if (vorn::nowMillis() != at) continue;
        ++rounds;
        EXPECT_TRUE(calls.empty()) << "reported after exactly 250 ms";
    }
    EXPECT_GT(rounds, 0);

    // A raised flag stops the transfer before any report, with or without a
    // progress callback.
    calls.clear();
    cancel.store(true);
    sink.lastProgressAt = 0;
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, 10, 8, 0, 0), 1);
    sink.progress = nullptr;
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, 10, 8, 0, 0), 1);
    EXPECT_TRUE(calls.empty());
    cancel.store(false);
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, 10, 8, 0, 0), 0);
    const vorn::DownloadProgress none;
    sink.progress = &none;
    EXPECT_EQ(vorn::Downloader::reportProgress(&sink, 10, 8, 0, 0), 0);
}

// Outside: runs the current test again in a fresh process (after the given
// command words, such as "unshare -m") and takes over its result.
void runSeam(const std::string& prefix = "") {
    coretest::runThisTestAgain(prefix, DOWNLOADER_TESTS_EMULATOR, DOWNLOADER_TESTS_PROGRAM);
}

std::size_t logLinesEndingWith(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : vorn::recentLogLines(400)) {
        if (line.ends_with("  " + text)) ++n;
    }
    return n;
}

TEST(DownloadSeams, WithoutAReadableBundleTheTestCaIsNotTrusted) {
    if (!insideSeam()) return runSeam();
    logFolder();
    NEED_SERVER();
    TempDir dir;
    vorn::SystemPaths::setCaBundles({dir / "none.pem", dir / "nothing/either.pem"});
    std::string text;
    std::string error;
    bool transferFailed = false;
    EXPECT_FALSE(
        vorn::downloadText(server().url("/body/10?untrusted"), text, error, 100, 30, nullptr, &transferFailed));
    // No answer came, so no status either.
    EXPECT_EQ(error, curlText(vorn::curl::kPeerFailedVerification));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(transferFailed);
    EXPECT_TRUE(vorn::Downloader::instance().loaded);
    EXPECT_EQ(vorn::Downloader::instance().caFile, "");
    // The connection reached the server and ended in the handshake; the
    // server may note that a moment after the client has given up.
    bool refused = false;
    for (int waited = 0; !refused && waited < 10000; waited += 50) {
        for (const Json& e : server().events()) refused = refused || e.getString("event", "") == "handshake-failed";
        if (!refused) ::usleep(50000);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(server().requestsFor("/body/10?untrusted").empty());
}

TEST(DownloadSeams, AMissingLibraryIsReportedAndNeverLoadedAgain) {
    if (!insideSeam()) return runSeam();
    logFolder();
    TempDir dir;
    const std::string missing = dir / "libcurl.so.4";
    // The loader's own words for the same name.
    ASSERT_EQ(::dlopen(missing.c_str(), RTLD_NOW), nullptr);
    const std::string expected = "libcurl.so.4 not available: " + std::string(::dlerror());
    vorn::SystemPaths::setCurlLibrary(missing);
    std::string text;
    std::string error;
    EXPECT_FALSE(vorn::downloadText("https://127.0.0.1:9/", text, error, 100, 5, nullptr));
    EXPECT_EQ(error, expected);
    EXPECT_EQ(logLinesEndingWith(expected), 1u);
    EXPECT_NE(readText(logFolder().path() + "/vorn.log").find(expected), std::string::npos);

    // The real library is there now, but the binding does not try again.
    vorn::SystemPaths::setCurlLibrary("libcurl.so.4");
    error.clear();
    EXPECT_FALSE(vorn::downloadText("https://127.0.0.1:9/", text, error, 100, 5, nullptr));
    EXPECT_EQ(error, expected);
    error.clear();
    EXPECT_FALSE(vorn::downloadFile("https://127.0.0.1:9/", dir / "pkg.zip", error, 100, nullptr, nullptr));
    EXPECT_EQ(error, expected);
    EXPECT_TRUE(vorn::listDir(dir.path(), false).empty());
    EXPECT_EQ(logLinesEndingWith(expected), 1u);
    EXPECT_FALSE(vorn::Downloader::instance().loaded);
    EXPECT_EQ(vorn::Downloader::instance().caFile, "");
}

TEST(DownloadSeams, ALibraryWithoutTheCurlFunctions) {
    if (!insideSeam()) return runSeam();
    logFolder();
    vorn::SystemPaths::setCurlLibrary("libz.so.1");
    for (int i = 0; i < 2; ++i) {
        std::string text;
        std::string error;
        EXPECT_FALSE(vorn::downloadText("https://127.0.0.1:9/", text, error, 100, 5, nullptr));
        EXPECT_EQ(error, "libcurl is missing functions");
    }
    EXPECT_FALSE(vorn::Downloader::instance().loaded);
}

}  // namespace

namespace {

// A library without the protocol options ends every download before any
// transfer, and each handle it made is given back.
TEST(DownloadSeams, ALibraryTooOldToRestrictProtocols) {
    if (!insideSeam()) return runSeam();
    logFolder();
    vorn::SystemPaths::setCurlLibrary(OLD_CURL_STUB);
    TempDir dir;
    writeText(dir / "second.pem", "");
    vorn::SystemPaths::setCaBundles({dir / "first.pem", dir / "second.pem", dir / "third.pem"});
    std::string text;
    std::string error;
    EXPECT_FALSE(vorn::downloadText("https://127.0.0.1:9/", text, error, 100, 5, nullptr));
    EXPECT_EQ(error, "curl_easy_init failed");
    // The first bundle that can be read, past a missing one.
    EXPECT_EQ(vorn::Downloader::instance().caFile, dir / "second.pem");
    for (int i = 0; i < 2; ++i) {
        error.clear();
        EXPECT_FALSE(vorn::downloadFile("https://127.0.0.1:9/", dir / "pkg.zip", error, 100, nullptr, nullptr));
        EXPECT_EQ(error, "this libcurl cannot restrict protocols to HTTPS");
    }
    EXPECT_EQ(vorn::listDir(dir.path(), false), std::vector<std::string>{"second.pem"});
    EXPECT_TRUE(vorn::Downloader::instance().loaded);
    void* stub = ::dlopen(OLD_CURL_STUB, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(stub, nullptr);
    const auto counter = [&](const char* name) { return reinterpret_cast<int (*)()>(::dlsym(stub, name))(); };
    EXPECT_EQ(counter("old_curl_stub_handles"), 3);
    EXPECT_EQ(counter("old_curl_stub_cleanups"), 2);
    // The second handle refused only the protocol option, the third only the
    // redirect one: neither went on to a transfer.
    EXPECT_EQ(counter("old_curl_stub_performs"), 0);
}

// The options of one transfer as the recording stand-in library saw them,
// in order, with the value passed for each.
std::vector<std::string> recordedCalls(void* stub) {
    const auto calls = reinterpret_cast<int (*)()>(::dlsym(stub, "old_curl_stub_calls"));
    const auto call = reinterpret_cast<const char* (*)(int)>(::dlsym(stub, "old_curl_stub_call"));
    std::vector<std::string> out;
    for (int i = 0; i < calls(); ++i) out.push_back(call(i));
    return out;
}

std::vector<std::string> expectedCalls(const std::string& url, long seconds, const std::string& caFile) {
    std::vector<std::string> out = {"10318 \"https\"", "10319 \"https\"", "10002 \"" + url + "\"",
                                    "10018 \"Velmora/0.3.7 (MPC)\"", "52 1", "68 8", "45 1", "99 1", "78 15"};
    if (seconds >= 1) out.push_back("13 " + std::to_string(seconds));
    for (const char* call : {"19 512", "20 30", "10102 \"\""}) out.push_back(call);
    if (!caFile.empty()) out.push_back("10065 \"" + caFile + "\"");
    for (const char* call : {"20011 function", "10001 data", "43 0", "20219 function", "10057 data"})
        out.push_back(call);
    return out;
}

// Every option of a transfer, in order and with its value, for both entry
// points; the total time limit only from one second up, the bundle only
// when one could be read.
void checkRecordedOptions(const std::string& caFile) {
    TempDir dir;
    void* stub = ::dlopen(OLD_CURL_STUB, RTLD_NOW);
    ASSERT_NE(stub, nullptr) << ::dlerror();
    const auto record = reinterpret_cast<void (*)()>(::dlsym(stub, "old_curl_stub_record"));
    const auto pointer = reinterpret_cast<const void* (*)(int)>(::dlsym(stub, "old_curl_stub_pointer"));
    vorn::SystemPaths::setCurlLibrary(OLD_CURL_STUB);
    const std::string url = "https://127.0.0.1:9/catalog.json";
    for (const long seconds : {1L, 0L, 60L}) {
        record();
        std::string text;
        std::string error;
        EXPECT_TRUE(vorn::downloadText(url, text, error, 100, seconds, nullptr)) << error;
        EXPECT_EQ(recordedCalls(stub), expectedCalls(url, seconds, caFile)) << seconds << " s";
    }
    EXPECT_EQ(vorn::Downloader::instance().caFile, caFile);

    record();
    std::string error;
    EXPECT_TRUE(vorn::downloadFile(url, dir / "pkg.zip", error, 100, nullptr, nullptr)) << error;
    const std::vector<std::string> calls = recordedCalls(stub);
    EXPECT_EQ(calls, expectedCalls(url, 0, caFile));
    // Both callbacks are ours, and both get the same sink.
    const auto at = [&](const std::string& call) {
        return static_cast<int>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    };
    EXPECT_EQ(pointer(at("20011 function")), reinterpret_cast<const void*>(&vorn::Downloader::writeBody));
    EXPECT_EQ(pointer(at("20219 function")), reinterpret_cast<const void*>(&vorn::Downloader::reportProgress));
    EXPECT_NE(pointer(at("10001 data")), nullptr);
    EXPECT_EQ(pointer(at("10001 data")), pointer(at("10057 data")));
}

TEST(DownloadSeams, OptionsInOrderWithTheBundle) {
    if (!insideSeam()) return runSeam();
    logFolder();
    TempDir dir;
    writeText(dir / "bundle.pem", "");
    vorn::SystemPaths::setCaBundles({dir / "missing.pem", dir / "bundle.pem"});
    checkRecordedOptions(dir / "bundle.pem");
}

TEST(DownloadSeams, OptionsInOrderWithoutABundle) {
    if (!insideSeam()) return runSeam();
    logFolder();
    TempDir dir;
    vorn::SystemPaths::setCaBundles({dir / "missing.pem", dir / "nothing/either.pem"});
    checkRecordedOptions("");
}

using coretest::shell;

// A full card: the transfer's own write fails for a large body, and for a
// small one only the final flush does. Neither leaves a file.
TEST(DownloadSeams, AFullDriveLeavesNothingBehind) {
    if (!insideSeam()) {
        if (::geteuid() != 0) GTEST_SKIP() << "a full drive needs root (a tmpfs in a private mount namespace)";
        if (!shell("unshare -m true >/dev/null 2>&1")) GTEST_SKIP() << "unshare -m refused: no private mount namespace";
        return runSeam("unshare -m ");
    }
    logFolder();
    NEED_SERVER();
    vorn::SystemPaths::setCaBundles({server().caFile()});
    TempDir drive;
    if (!shell("mount --make-rprivate / && mount -t tmpfs -o size=64k tmpfs " + coretest::shellQuoted(drive.path()))) {
        SKIP_INSIDE("tmpfs could not be mounted in the namespace");
    }
    // Gone before its folder is removed, whatever the checks find.
    struct Unmount {
        std::string path;
        ~Unmount() { shell("umount " + coretest::shellQuoted(path)); }
    } unmount{drive.path()};
    writeText(drive / "filler", std::string(1 << 20, 'f'));
    std::uint64_t freeBytes = 1;
    std::uint64_t totalBytes = 0;
    ASSERT_TRUE(vorn::diskUsage(drive.path(), freeBytes, totalBytes));
    ASSERT_EQ(freeBytes, 0u);

    std::string text;
    std::string error;
    ASSERT_TRUE(vorn::downloadText(server().url("/body/1"), text, error, 1, 30, nullptr)) << error;
    const std::string writeFailed = curlText(vorn::curl::kWriteError) + " (HTTP 200)";
    for (const auto& [path, expected] : {std::pair<std::string, std::string>{"/body/300000", writeFailed},
                                         std::pair<std::string, std::string>{"/body/100", "write error"}}) {
        error.clear();
        EXPECT_FALSE(vorn::downloadFile(server().url(path), drive / "pkg.zip", error, 300000, nullptr, nullptr));
        EXPECT_EQ(error, expected) << path;
        EXPECT_EQ(vorn::listDir(drive.path(), false), std::vector<std::string>{"filler"}) << path;
    }
}

}  // namespace
