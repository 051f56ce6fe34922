// The web server over real loopback sockets: a server thread on a free port,
// raw requests byte for byte, and the answers checked for their status, body,
// the fixed headers and an exact Content-Length. Digests are checked against
// OpenSSL.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/core/log.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/web/http_request.h"
#include "device/web/http_server.h"
#include "device/web/tests/raw_client.h"

namespace {

using vorn::BodyPlan;
using vorn::HttpRequest;
using vorn::HttpResponse;
using webtest::parseAnswer;

// Hashes with OpenSSL instead of the project's own SHA-256, so a mistake there cannot hide on both
// sides of a comparison. The result is 64 lower-case hex digits, high half of each byte first:
// 0xa5 becomes "a5".
std::string opensslSha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The message goes in unescaped, so this suits messages without quotes or backslashes.
std::string err(const std::string& message) { return "{\"error\":\"" + message + "\"}"; }

// A GET with Host mpc and the given further header lines.
std::string get(const std::string& target, const std::string& headers = "") {
    // Each line in `headers` has to bring its own CRLF. The last CRLF added here is the blank line
    // that ends the head.
    return "GET " + target + " HTTP/1.1\r\nHost: mpc\r\n" + headers + "\r\n";
}

// Content-Length is counted from the body, so a second one in `headers` would be a duplicate.
// Tests that need a wrong or missing length write the request out or cut this one short.
std::string post(const std::string& target, const std::string& body, const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: mpc\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           headers + "\r\n" + body;
}

// A GET whose head, before the blank line, is exactly `size` bytes.
std::string headOfSize(std::size_t size) {
    // The fixed text is 34 bytes long, so a size of 16384 gets 16350 bytes of padding. The size
    // must be at least 34, because the subtraction is unsigned and would wrap to a huge count.
    std::string head = "GET / HTTP/1.1\r\nHost: mpc\r\nX-Pad: ";
    head += std::string(size - head.size(), 'p');
    return head + "\r\n\r\n";
}

// The names differ by their number, so they count separately. Together with the Host line from
// get(), 63 of these make 64 names.
std::string numberedHeaders(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-N" + std::to_string(i) + ": v\r\n";
    return lines;
}

// Joins the last 50 log lines into one text, which serves both for the search and as the message
// when the search fails.
std::string logTail() {
    std::string all;
    for (const std::string& line : vorn::recentLogLines(50)) all += line + "\n";
    return all;
}

// Each test gets a fresh server and fresh folders. Nothing runs until the test calls startServer()
// or starts server_ itself and then waits for the port.
class ServerTest : public ::testing::Test {
protected:
    // The log folder is set before a server thread exists. The upload file is only named here; it
    // comes into being when a plan points an upload at it.
    void SetUp() override {
        vorn::SystemPaths::setLogFolder(logs_.path());
        uploadPath_ = dir_ / "up.zip";
    }
    // The callbacks capture `this` and run while the server serves, so it must be stopped before
    // the fixture's members go. Two tests have already called stop() by then, so a second call has
    // to be harmless.
    void TearDown() override { server_.stop(); }

    // The echoing test API: the plan by path, the route writes what it got.
    void startServer() {
        // Port 0 lets the system pick a free port, which waitForPort() then reads back. The
        // callbacks follow in the order of their use: the plan, the route and the after-hook.
        server_.start(
            0,
            [this](HttpRequest& request) {
                BodyPlan plan;
                // A path not named below gets the plan as constructed, whose body limit shows up
                // in the tests as "max 64.0 KB".
                const std::string& p = request.path;
                if (p == "/refused") {
                    // A status set in the plan refuses the request, and the message comes back as
                    // the JSON error.
                    plan.status = 409;
                    plan.message = "no drive can take plugins";
                } else if (p == "/upload" || p == "/checked-upload") {
                    plan.uploadFile = uploadPath_;
                    // This is 700 * 1024 * 1024, far above the 100000 bytes the tests upload, so
                    // the limit plays no part in those rows.
                    plan.maxBody = 734003200;
                } else if (p == "/upload-nowhere") {
                    // The folder "missing" is not created by the fixture, so the file cannot be
                    // opened and the answer is a 500.
                    plan.uploadFile = dir_ / "missing/up.zip";
                } else if (p == "/open") {
                    plan.open = true;
                    // 2048 bytes is what the answer words as "max 2.0 KB"; the row for it sends
                    // 3000.
                    plan.maxBody = 2048;
                } else if (p == "/plan-throws") {
                    // A throw here ends the connection without an answer, while a throw from the
                    // route below still gets a 500.
                    throw std::runtime_error("plan failed");
                }
                // The expected digest is that of "hello" whatever the client sends. "hellp" has
                // the same length, so it can fail on nothing but the digest.
                if (p == "/checked" || p == "/checked-upload") plan.expectedDigest = opensslSha256("hello");
                return plan;
            },
            [this](HttpRequest& request, HttpResponse& answer) {
                if (request.path == "/route-throws") {
                    // The body and a header are filled in before the throw, so the test can see
                    // that neither reaches the client.
                    answer.body = "half";
                    answer.headers.push_back({"X-Half", "1"});
                    throw std::runtime_error("route failed");
                }
                if (request.path == "/slow") {
                    // The flag is raised before the sleep, so a test that sees it has 400 ms to
                    // call stop() while the request is still in the route.
                    inRoute_ = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
                answer.contentType = "text/plain";
                std::string& b = answer.body;
                // Each value ends with a newline, so a row can pin its end: "path=/\n" does not
                // match "path=/ttt". Rows that match several lines at once, such as body, digest
                // and length, depend on this order.
                b += "method=" + request.method + "\npath=" + request.path + "\nbody=" + request.body +
                     "\ndigest=" + request.bodyDigest + "\nlength=" + std::to_string(request.contentLength) +
                     "\nupload=" + request.uploadFile + "\nua=" + vorn::headerValue(request, "user-agent") +
                     "\npeer=" + request.peer + "\n";
                // The repeated key c in the query row is expected to appear once, as "q.c=y"
                // directly after "q.b=", so the later value has replaced "x".
                for (const auto& [key, value] : request.query) b += "q." + key + "=" + value + "\n";
            },
            [](const HttpRequest&, HttpResponse& answer) { answer.headers.push_back({"X-After", "1"}); });
        ASSERT_TRUE(waitForPort());
    }

    // Polls for up to 2000 * 10 ms = 20 s. boundPort is read after the wait, and listening is read
    // once more so that a time-out returns false.
    bool waitForPort() {
        for (int i = 0; i < 2000 && !server_.listening.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = server_.boundPort.load();
        return server_.listening.load() && port_ > 0;
    }

    webtest::Answer ask(const std::string& request) { return parseAnswer(webtest::exchange(port_, request)); }

    coretest::TempDir logs_;
    coretest::TempDir dir_;
    std::string uploadPath_;
    // Declared after the folders and so destroyed before them. port_ and inRoute_ are destroyed
    // before the server, one more reason why TearDown stops it first.
    vorn::WebServer server_;
    int port_ = 0;
    // Set by the route on the server's side and polled by the test thread, hence atomic.
    std::atomic<bool> inRoute_{false};
};

// One request and what must come back. The name appears in the trace of a failing row.
struct Row {
    const char* name;
    std::string request;
    int status;          // 0: closed without an answer
    std::string body;    // exact when it begins with "{" or is "internal error", else a part of it
    bool afterHook;      // the after-hook ran on the answer
};

TEST_F(ServerTest, RawRequests) {
    startServer();
    const std::string hello = opensslSha256("hello");
    // At 100000 bytes the upload is larger than the 64 KB limit of a plain plan, so its success
    // shows that the plan's own maxBody applies.
    const std::string bigUpload(100000, 'z');
    const Row rows[] = {
        // the head and its size
        {"head of 16384 bytes", headOfSize(16384), 200, "path=/\n", true},
        {"head of 16385 bytes", headOfSize(16385), 431, err("request head too large"), false},
        {"no blank line in 20000 bytes", "GET / HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p'), 431,
         err("request head too large"), false},
        {"head cut short", "GET / HTTP/1.1\r\nHost: mpc\r\n", 0, "", false},
        // the request line and target
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: mpc\r\n\r\n", 200, "method=GET\n", true},
        {"HTTP/2", "GET / HTTP/2\r\nHost: mpc\r\n\r\n", 400, err("bad request line"), false},
        {"two blanks in a row", "GET  / HTTP/1.1\r\nHost: mpc\r\n\r\n", 400, err("bad request line"), false},
        {"two words", "GET /\r\nHost: mpc\r\n\r\n", 400, err("bad request line"), false},
        {"target of 2048 bytes", get("/" + std::string(2047, 't')), 200, "path=/ttt", true},
        {"target of 2049 bytes", get("/" + std::string(2048, 't')), 400, err("bad target"), false},
        {"target *", "OPTIONS * HTTP/1.1\r\nHost: mpc\r\n\r\n", 400, err("bad target"), false},
        {"%00 in the path", get("/a%00b"), 400, err("bad path"), false},
        {"%2F decoded in the path", get("/a%2Fb"), 200, "path=/a/b\n", true},
        {"bad escapes stay", get("/a%zzb+%4"), 200, "path=/a%zzb+%4\n", true},
        {"query", get("/q?a=1+2%26&&b&c=x&c=y"), 200, "path=/q\nbody=", true},
        {"query values", get("/q?a=1+2%26&&b&c=x&c=y"), 200, "q.a=1 2&\nq.b=\nq.c=y\n", true},
        // header lines
        {"header without a colon", get("/", "NoColon\r\n"), 400, err("bad header"), false},
        {"header beginning with a colon", get("/", ": x\r\n"), 400, err("bad header"), false},
        {"two Host headers", get("/", "host: mpc\r\n"), 400, err("duplicate host"), false},
        {"two Content-Length headers", get("/", "Content-Length: 0\r\ncontent-length: 0\r\n"), 400,
         err("duplicate content-length"), false},
        {"two Transfer-Encoding headers", get("/", "Transfer-Encoding: x\r\nTRANSFER-ENCODING: x\r\n"), 400,
         err("duplicate transfer-encoding"), false},
        {"second User-Agent wins", get("/", "User-Agent: one\r\nuser-agent:  two \r\n"), 200, "ua=two\n", true},
        {"64 header names", get("/", numberedHeaders(63)), 200, "path=/\n", true},
        {"65 header names", get("/", numberedHeaders(64)), 400, err("too many headers"), false},
        {"chunked", get("/", "Transfer-Encoding: chunked\r\n"), 400, err("chunked bodies are not supported"),
         false},
        {"Content-Length of 13 digits", get("/", "Content-Length: 1234567890123\r\n"), 400,
         err("bad content-length"), false},
        {"Content-Length with a sign", get("/", "Content-Length: +5\r\n"), 400, err("bad content-length"), false},
        {"Content-Length with a blank inside", get("/", "Content-Length: 1 2\r\n"), 400,
         err("bad content-length"), false},
        {"Content-Length of 12 digits", get("/", "Content-Length: 999999999999\r\n"), 413,
         err("too large (max 64.0 KB)"), true},
        // the plan and the body
        {"plan refuses", post("/refused", "hello"), 409, err("no drive can take plugins"), true},
        {"open plan limit", post("/open", std::string(3000, 'o')), 413, err("too large (max 2.0 KB)"), true},
        {"POST without Content-Length", "POST / HTTP/1.1\r\nHost: mpc\r\n\r\n", 411,
         err("Content-Length required"), true},
        {"PUT with an empty Content-Length", "PUT / HTTP/1.1\r\nHost: mpc\r\nContent-Length:\r\n\r\n", 411,
         err("Content-Length required"), true},
        {"GET without Content-Length", get("/"), 200, "body=\ndigest=" + opensslSha256("") + "\nlength=0\n", true},
        {"POST body", post("/", "hello"), 200, "body=hello\ndigest=" + hello + "\nlength=5\n", true},
        {"bytes beyond Content-Length", post("/", "hello") + "GET / HTTP/1.1\r\n\r\n", 200, "body=hello\n", true},
        {"JSON body cut short", post("/", "hello").substr(0, post("/", "hello").size() - 2), 0, "", false},
        {"digest as announced", post("/checked", "hello"), 200, "body=hello\n", true},
        {"digest differs", post("/checked", "hellp"), 400, err("the body was changed on the way"), true},
        {"upload", post("/upload", bigUpload), 200, "body=\ndigest=" + opensslSha256(bigUpload) + "\nlength=100000\nupload=" + uploadPath_ + "\n", true},
        {"upload cut short", post("/upload", bigUpload).substr(0, 50000), 400, err("upload interrupted"), true},
        {"upload digest differs", post("/checked-upload", "hellp"), 400, err("the body was changed on the way"), true},
        {"upload file cannot be made", post("/upload-nowhere", "hello"), 500, err("cannot store the upload"), true},
        {"route throws", get("/route-throws"), 500, "internal error", true},
        {"plan throws", get("/plan-throws"), 0, "", false},
        {"peer", get("/"), 200, "peer=127.0.0.1\n", true},
    };
    // The rows share one server and run in order, so a request that upset it would show in the
    // rows after it. The upload path is cleared each time; otherwise the file of the accepted
    // upload would count against later rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(uploadPath_.c_str());
        webtest::Answer a = ask(row.request);
        // For these rows the absence of an answer is the whole expectation, so the checks on
        // status and headers are skipped.
        if (row.status == 0) {
            EXPECT_FALSE(a.present) << a.statusLine;
            continue;
        }
        ASSERT_TRUE(a.present);
        EXPECT_EQ(a.fault, "");
        EXPECT_EQ(a.status, row.status) << a.body;
        // Error bodies are compared whole. The echo holds more lines than a row cares about, so
        // there a part is enough.
        if (row.body.starts_with("{") || row.body == "internal error") {
            EXPECT_EQ(a.body, row.body);
            // The 500 from a throwing route is held to the same content type as the JSON errors,
            // although its body is plain text.
            if (row.status != 200) {
                EXPECT_EQ(a.headers.find("Content-Type")->second, "application/json; charset=utf-8");
            }
        } else {
            EXPECT_NE(a.body.find(row.body), std::string::npos) << a.body;
        }
        // Refusals made while the head is checked bypass the hook. Once a plan has been returned
        // the hook runs on errors too, as on the 409, 411 and 413 rows.
        EXPECT_EQ(a.headers.count("X-After"), row.afterHook ? 1u : 0u);
        EXPECT_EQ(a.headers.count("X-Half"), 0u);  // a throwing route leaves nothing of its answer
        // A body that failed leaves no file behind; an accepted upload keeps it.
        struct stat st {};
        bool kept = ::stat(uploadPath_.c_str(), &st) == 0;
        // The blank after "/upload" keeps "/upload-nowhere" out of the match. The upload cut short
        // does match the prefix, and its status of 400 rules it out.
        EXPECT_EQ(kept, row.status == 200 && row.request.starts_with("POST /upload ")) << uploadPath_;
        if (kept) {
            EXPECT_EQ(coretest::readText(uploadPath_), bigUpload);
        }
    }
    // The failed connection was logged and the server goes on serving.
    EXPECT_NE(logTail().find("web: request from 127.0.0.1 failed"), std::string::npos) << logTail();
    EXPECT_EQ(ask(get("/")).status, 200);
}

TEST_F(ServerTest, HostRule) {
    startServer();
    // A name without dots passes, as does a single label before ".local" in either case, while
    // "a.b.local" does not. An empty name passes with a port (":8770") but not without one.
    const std::pair<const char*, bool> hosts[] = {
        {"192.168.1.20", true},  {"192.168.1.20:8770", true}, {"mpc", true},           {"mpc-live.local", true},
        {"MPC.LOCAL", true},     {":8770", true},             {"example.com", false},  {"a.b.local", false},
        {"256.1.1.1", false},    {"[::1]", false},            {"", false},             {"mpc:", false},
        {"mpc:80a", false},      {"1.2.3", false},            {"mpc_1", false},        {"xlocal", true},
    };
    for (const auto& [host, allowed] : hosts) {
        SCOPED_TRACE(host);
        // The rule is checked by itself and then through a request, so a server that did not apply
        // it would fail as well.
        EXPECT_EQ(vorn::isAllowedHost(host), allowed);
        webtest::Answer a = ask(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
        EXPECT_EQ(a.fault, "");
        if (allowed) {
            EXPECT_EQ(a.status, 200);
        } else {
            EXPECT_EQ(a.status, 403);
            EXPECT_EQ(a.body, err("use the MPC's IP address"));
            // Refused before the plan: no session is known, so the after-hook never sees it.
            EXPECT_EQ(a.headers.count("X-After"), 0u);
        }
    }
    // 250 letters and the 6 bytes of ":87700" make 256, one more than allowed.
    EXPECT_FALSE(vorn::isAllowedHost(std::string(250, 'a') + ":87700"));  // over 255 bytes
    // A missing Host is answered exactly like one that is not allowed.
    webtest::Answer noHost = ask("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(noHost.status, 403);
    EXPECT_EQ(noHost.body, err("use the MPC's IP address"));
    EXPECT_EQ(noHost.headers.count("X-After"), 0u);
}

// The head must be complete within 3000 ms of the connection's start, even
// when every piece arrives well within the receive time-out.
TEST_F(ServerTest, TrickledHeadIsClosedWithoutAnAnswer) {
    startServer();
    const std::string head = get("/", "User-Agent: trickle\r\n");
    struct Trickle {
        const char* name;
        // The second number is an end offset, not a length: {0, 10} and {1600, 20} send bytes 0 to
        // 9 and then 10 to 19.
        std::vector<std::pair<int, std::size_t>> pieces;  // at (ms), the head up to this byte
    };
    // The first late piece comes at 3200 ms, 200 ms past the limit, which leaves room for small
    // delays. In the first case it stops two bytes before the end, so the head is still incomplete
    // at that point.
    const Trickle trickles[] = {
        {"a piece after 3000 ms that leaves the head open",
         {{0, 10}, {1600, 20}, {3200, head.size() - 2}, {3400, head.size()}}},
        {"the piece that completes the head after 3000 ms", {{0, 10}, {1600, 20}, {4000, head.size()}}},
    };
    for (const Trickle& trickle : trickles) {
        SCOPED_TRACE(trickle.name);
        int fd = webtest::connectLoopback(port_);
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        for (const auto& [at, upTo] : trickle.pieces) {
            // All times count from one start, so time spent sending does not add up and push the
            // later pieces back.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
            // A failed send means the server has already closed the connection. That is the
            // outcome looked for, so it ends the loop without failing the test.
            if (!webtest::sendAll(fd, head.substr(sent, upTo - sent))) break;
            sent = upTo;
        }
        std::string answer = webtest::readAll(fd);
        ::close(fd);
        EXPECT_EQ(answer, "");
    }
    EXPECT_EQ(ask(get("/")).status, 200);
}

// Stopping while a request is in the route lets it finish and be answered.
TEST_F(ServerTest, StopLetsTheRequestInHandFinish) {
    startServer();
    int fd = webtest::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(webtest::sendAll(fd, get("/slow")));
    // Waits up to 10 s for the route to be entered. A stop before that could meet the request at
    // an earlier stage and test something else.
    for (int i = 0; i < 2000 && !inRoute_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(inRoute_.load());
    // stop() gets a thread of its own so that this one can read the answer meanwhile. The join
    // below comes before the last checks, which need stop() to have returned.
    std::thread stopper([this] { server_.stop(); });
    webtest::Answer a = parseAnswer(webtest::readAll(fd));
    ::close(fd);
    stopper.join();
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("path=/slow\n"), std::string::npos);
    EXPECT_FALSE(server_.listening.load());
    EXPECT_EQ(webtest::connectLoopback(port_), -1);
}

// Stopping during an upload ends it at its next receive, although the client
// is still sending: the file goes and the answer says so.
TEST_F(ServerTest, StopEndsAnUploadInHand) {
    startServer();
    int fd = webtest::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    // 150 pieces at 20 ms apart take about 3 s. The stop comes with piece 20, after some 400 ms,
    // so most of the announced 150000 bytes are still to come.
    const std::string piece(1000, 'u');
    const int pieces = 150;
    ASSERT_TRUE(webtest::sendAll(fd, "POST /upload HTTP/1.1\r\nHost: mpc\r\nContent-Length: " +
                                         std::to_string(pieces * piece.size()) + "\r\n\r\n"));
    std::thread stopper;
    for (int i = 0; i < pieces; ++i) {
        pollfd answered{fd, POLLIN, 0};
        // The poll does not wait; it looks for an answer that is already there. Sending ends as
        // soon as there is one, or when the server no longer takes the data.
        if (::poll(&answered, 1, 0) > 0 || !webtest::sendAll(fd, piece)) break;
        if (i == 20) stopper = std::thread([this] { server_.stop(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(fd, SHUT_WR);
    webtest::Answer a = parseAnswer(webtest::readAll(fd));
    ::close(fd);
    // If the loop broke off before piece 20, no thread was started and there is nothing to join.
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(a.fault, "");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, err("upload interrupted"));
    struct stat st {};
    EXPECT_NE(::stat(uploadPath_.c_str(), &st), 0) << uploadPath_;
}

// After the answer the server goes on reading what the client still sends,
// within its window, so a client that sends on meets no reset.
TEST_F(ServerTest, DrainReadsWhatTheClientStillSends) {
    startServer();
    int fd = webtest::connectLoopback(port_);
    ASSERT_GE(fd, 0);
    // The 100000 bytes announced are over the plain plan's limit, so the head alone is enough for
    // the 413.
    ASSERT_TRUE(webtest::sendAll(fd, "POST / HTTP/1.1\r\nHost: mpc\r\nContent-Length: 100000\r\n\r\n"));
    pollfd answered{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 20000), 1);  // the 413 goes out before any body byte is read
    // A closed server resets the connection at the first piece; the next one then fails.
    bool sent = true;
    // The pieces go out at about 0, 40 and 80 ms. Several are needed because a send to a closed
    // peer can still succeed; the reset shows at a later one.
    for (int i = 0; i < 3 && sent; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));  // well within a drain poll of 200 ms
        sent = webtest::sendAll(fd, std::string(1000, 'b'));
    }
    EXPECT_TRUE(sent);
    ::shutdown(fd, SHUT_WR);
    // The answer is read after the sends on purpose: a reset in between could have discarded it
    // unread.
    webtest::Answer a = parseAnswer(webtest::readAll(fd));
    ::close(fd);
    EXPECT_EQ(a.fault, "");
    EXPECT_EQ(a.status, 413);
}

// With no descriptor left for accept, the waiting connection stays queued:
// the server thread waits instead of spinning on it, and serves it once
// descriptors are free again.
TEST_F(ServerTest, NoDescriptorLeftForAcceptIsWaitedOut) {
    startServer();
    // The client's socket is made while descriptors can still be had. connect() below reuses it
    // and needs no new one.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval limit{};
    // If the server did not come back to the connection, the read would give up after 20 s instead
    // of hanging the test.
    limit.tv_sec = 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    clockid_t serverClock{};
    // This clock counts the processor time used by the server's thread, so a thread that sleeps
    // hardly moves it however long the test waits.
    ASSERT_EQ(::pthread_getcpuclockid(server_.thread.native_handle(), &serverClock), 0);
    // Every free descriptor below a low limit taken: accept gets EMFILE.
    rlimit low = saved;
    // The soft limit alone is lowered. The hard one keeps its value, so the process may raise the
    // soft limit again afterwards. A low number also keeps the filling loop short.
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // dup() hands out the lowest free descriptor, so the loop fills each gap below the limit and
    // ends when none is left.
    for (int f = ::dup(fd); f >= 0; f = ::dup(fd)) fillers.push_back(f);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for the listening socket before accept is called, so this
    // can succeed now. The result is asserted after the limit is restored, so that a failure does
    // not leave the process without descriptors.
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    timespec before{}, after{};
    ::clock_gettime(serverClock, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ::clock_gettime(serverClock, &after);
    for (int f : fillers) ::close(f);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    // The nanosecond part may be negative and is made up by the seconds: from 2.9 s to 3.1 s gives
    // 1 - 0.8 = 0.2.
    const double cpuSeconds = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    EXPECT_LT(cpuSeconds, 0.3);  // a spinning thread burns the whole second
    ASSERT_TRUE(webtest::sendAll(fd, get("/")));
    ::shutdown(fd, SHUT_WR);
    webtest::Answer a = parseAnswer(webtest::readAll(fd));
    ::close(fd);
    EXPECT_EQ(a.status, 200);
}

// Without callbacks: the default plan (262144 bytes in memory) and an empty 200.
TEST_F(ServerTest, WithoutCallbacks) {
    // The three empty functions stand for a server without plan, route or after-hook.
    server_.start(0, {}, {}, {});
    ASSERT_TRUE(waitForPort());
    webtest::Answer a = ask(get("/"));
    EXPECT_EQ(a.fault, "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    // The length is announced but no body is sent, since the refusal needs the head alone. 262145
    // is one byte over; the next line sends exactly 262144 and is served.
    EXPECT_EQ(ask(get("/", "Content-Length: 262145\r\n")).body, err("too large (max 256.0 KB)"));
    EXPECT_EQ(ask(post("/", std::string(262144, 'b'))).status, 200);
}

TEST(HttpAnswer, StatusTexts) {
    // The last entry, 418, is a code without a text of its own and shows the fallback "Status".
    const std::pair<int, const char*> texts[] = {
        {200, "OK"}, {204, "No Content"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"}, {411, "Length Required"},
        {413, "Payload Too Large"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"}, {503, "Service Unavailable"}, {418, "Status"},
    };
    for (const auto& [status, text] : texts) EXPECT_STREQ(vorn::statusText(status), text) << status;
}

TEST(HttpAnswer, JsonErrorEscapesTheMessage) {
    HttpResponse answer;
    // Set to another type first, to show that sendJsonError() replaces it.
    answer.contentType = "text/html";
    vorn::sendJsonError(answer, 409, "cannot create /media/a \"b\"");
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    // The quotes around b arrive with a backslash each, so the message cannot end the JSON string
    // early.
    EXPECT_EQ(answer.body, "{\"error\":\"cannot create /media/a \\\"b\\\"\"}");
}

}  // namespace
