// Signed GET /api/state round trips against the Manager's own web server on
// 127.0.0.1, one connection per request as the desktop makes them: the
// client (C++ with OpenSSL's HMAC and SHA-256, none of the device's code)
// signs the request, reads the answer to its end, closes, and checks
// X-Vorn-Sign. The state is a realistic one: 3 drives, 30 installed plugins,
// 20 backups, 50 history entries and a catalog of 300 packages.
//
// The server has no peer to compare with; instead every step of a round trip
// is measured as a benchmark of its own, and a table after the benchmark
// output shows each step's time and its share of one round trip. What the
// steps leave over is the hand-over between the two threads (the server's
// wake-ups from poll and accept, the client's from recv) and the router's
// own dispatch. A last run starts the server on the Manager's callbacks
// wrapped in clocks, to show the same steps in place, where caches are cold
// after each wait.
//   web_roundtrip_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/best_time.h"
#include "device/core/system_paths.h"
#include "device/core/tests/temp_dir.h"
#include "device/plugin/manager.h"
#include "device/web/http_request.h"
#include "device/web/session_signing.h"
#include "device/web/tests/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "web_roundtrip_bench: %s\n", what);
    std::exit(1);
}

// ---- the client's crypto: OpenSSL only ----

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

std::string sha256HexOf(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return hexOf(digest, sizeof digest);
}

// The key is the hex text itself, as the device uses it.
std::string hmacHexOf(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), digest, &size) == nullptr) {
        fail("HMAC failed");
    }
    return hexOf(digest, size);
}

std::string randomHexOf(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) fail("RAND_bytes failed");
    return hexOf(raw.data(), raw.size());
}

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- loopback sockets ----

void setTimeouts(int fd, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool readExactly(int fd, std::size_t count, std::string& out) {
    out.resize(count);
    std::size_t have = 0;
    while (have < count) {
        ssize_t got = ::recv(fd, out.data() + have, count - have, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// A listening socket of the benchmark's own on 127.0.0.1, for the steps
// that need a connection but not the server.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            fail("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    // As the server takes a connection: poll, accept, its time-outs.
    int take() const {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) <= 0) return -1;
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) setTimeouts(fd, 3);
        return fd;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that nothing listens on now, for the server (which binds every
// local address, as on the device).
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        fail("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// ---- the device: a Manager with a realistic state and its server ----

constexpr int kDrives = 3;
constexpr int kInstalled = 30;
constexpr int kBackups = 20;
constexpr int kHistory = 50;
constexpr int kPackages = 300;

void fillState(vorn::Manager& m) {
    std::lock_guard lock(m.mutex);
    m.deviceInfo.model = "MPC Live II";
    m.deviceInfo.mpcVersion = "3.4.1";
    m.deviceInfo.hostName = "mpc-live-ii";
    m.deviceInfo.cpuKind = vorn::kCpuArm64;
    m.deviceInfo.machine = "aarch64";
    m.deviceInfo.address = "192.168.1.20";

    const char* mounts[kDrives] = {"/media/az01-internal", "/media/MPC-SD", "/media/USB-STICK"};
    for (int i = 0; i < kDrives; ++i) {
        vorn::Drive d;
        d.mount = mounts[i];
        d.name = d.mount.substr(7);
        d.fsType = i == 0 ? "ext4" : "exfat";
        d.device = "/dev/sd" + std::string(1, static_cast<char>('a' + i)) + "1";
        d.internal = i == 0;
        d.preferred = i == 0;
        d.total = (std::uint64_t{16} << 30) << i;
        d.free = d.total / 3;
        if (i == 2) {
            d.readOnly = true;
            d.problem = "read-only";
            d.problemCode = "read_only";
        }
        m.drives.push_back(d);
    }
    m.target = mounts[1];

    const char* kinds[] = {"instrument", "effect", "midi"};
    for (int i = 0; i < kPackages; ++i) {
        vorn::CatalogPackage p;
        p.id = "pkg-" + std::to_string(1000 + i);
        p.source = i % 3 == 0 ? "Open MPC" : "Community";
        p.name = std::string(1, static_cast<char>('A' + i % 26)) + (i % 2 ? "rpeggio " : "nalog Synth ") +
                 std::to_string(i);
        p.manufacturer = "Maker " + std::to_string(i % 40);
        p.author = "Author " + std::to_string(i % 25);
        p.kind = kinds[i % 3];
        p.summary = "A plugin with a summary long enough to be split over the two lines of the details page.";
        p.license = "MIT";
        p.homepage = "https://example.org/" + p.id;
        p.screenshot = "https://example.org/" + p.id + ".png";
        p.tags = {"synth", "vintage"};
        p.folder = p.manufacturer + " - VST - " + p.name;
        for (int v = 0; v < 3; ++v) {
            vorn::CatalogVersion version;
            version.version = "1." + std::to_string(4 - v) + ".0";
            version.beta = v == 0 && i % 10 == 0;
            version.date = "2026-1" + std::to_string(v) + "-01";
            version.notes = "Fixes and small improvements.";
            version.url = "https://example.org/" + p.id + "-" + version.version + ".zip";
            version.sha256 = std::string(64, 'a');
            version.size = 1048576 + static_cast<std::uint64_t>(i);
            p.versions.push_back(version);
        }
        m.packages.push_back(p);
    }

    // Two thirds of the plugins come from the catalog (some behind its
    // newest version), the rest were uploaded by hand.
    for (int i = 0; i < kInstalled; ++i) {
        vorn::InstalledPlugin plugin;
        const vorn::Drive& drive = m.drives[static_cast<std::size_t>(i % 2)];
        plugin.drive = drive.mount;
        plugin.driveName = drive.name;
        if (i < 20) {
            const vorn::CatalogPackage& p = m.packages[static_cast<std::size_t>(i * 13)];
            plugin.folder = p.folder;
            plugin.manifest.name = p.name;
            plugin.manifest.manufacturer = p.manufacturer;
            plugin.manifest.kind = p.kind;
            plugin.manifest.id = p.id;
            plugin.manifest.version = i % 3 == 0 ? "1.2.0" : "1.3.0";
            plugin.source = p.source;
            plugin.recordId = p.id;
            plugin.recordVersion = plugin.manifest.version;
        } else {
            plugin.folder = "Home Made - VST - Effect " + std::to_string(i);
            plugin.manifest.name = "Effect " + std::to_string(i);
            plugin.manifest.manufacturer = "Home Made";
            plugin.manifest.kind = "effect";
            plugin.manifest.version = "0.9";
            plugin.source = "upload";
        }
        plugin.path = drive.mount + "/VST2 Plugins/" + plugin.folder;
        plugin.libraryFound = i != 25;
        if (i == 25) {
            plugin.problem = "no build for this MPC";
            plugin.problemCode = "no_build_for_cpu";
            plugin.problemArch = "arm64";
        }
        m.installed.push_back(plugin);
    }
    for (int i = 0; i < kBackups; ++i) {
        vorn::BackupEntry entry;
        const vorn::InstalledPlugin& plugin = m.installed[static_cast<std::size_t>(i)];
        entry.drive = plugin.drive;
        entry.folder = plugin.folder;
        entry.version = "1.1.0";
        entry.takenAt = "2026-12-0" + std::to_string(1 + i % 9) + "T10:00:00Z";
        entry.sequence = i + 1;
        entry.path = plugin.drive + "/.velmora/backups/" + plugin.folder + "~20261201T100000Z~1.1.0~" +
                     std::to_string(i + 1);
        m.backups.push_back(entry);
    }
    for (int i = 0; i < kHistory; ++i) {
        const vorn::InstalledPlugin& plugin = m.installed[static_cast<std::size_t>(i % kInstalled)];
        vorn::JobResult result;
        result.time = 1798700000000 - std::int64_t{i} * 60000;
        result.ok = i % 7 != 3;
        result.text = result.ok ? plugin.folder + " 1.3.0 installed on " + plugin.driveName
                                : "download failed: " + plugin.folder + " (timed out)";
        m.history.push_back(result);
    }
    m.busy = true;
    m.label = "Downloading Analog Synth 12 (42%)";
    m.percent = 42;
    m.needsRestart = true;
    m.catalogGen = 7;
    m.catalogTime = 1798700000;
    m.releasesChecked = true;
    m.catalogErrors = {"Studio Catalog: download failed (timed out)"};
    m.sources = vorn::defaultSources();
    m.sources.push_back({"Studio Catalog", "vorn", "https://catalog.example.org/vorn.json", true});
}

void waitForListening(vorn::Manager& m) {
    for (int i = 0; i < 500 && !m.webServer.listening.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!m.webServer.listening.load()) fail("the web server does not listen");
}

// The device, its session and the client's side of it, made once.
struct Rig {
    coretest::TempDir logs;
    vorn::Manager manager;
    int port = 0;
    std::string sessionId;
    std::string sessionKey;
    std::uint64_t nextSeq = 1;

    Rig() {
        if (logs.path().empty()) fail("cannot make a temporary folder");
        vorn::SystemPaths::setLogFolder(logs.path());
        fillState(manager);
        openSession();
        port = freePort();
        manager.testWebPort = port;
        manager.applyWebState();
        waitForListening(manager);
    }

    // A paired device key, then the client's half of the session handshake
    // done here and the device's half by the Manager itself.
    void openSession() {
        const std::string deviceKey = randomHexOf(32);
        {
            std::lock_guard lock(manager.mutex);
            manager.pairedDevices = {deviceKey};
        }
        const std::string keyId = sha256HexOf("id|" + deviceKey).substr(0, 16);
        const std::string nonce = randomHexOf(16);
        std::string deviceNonce;
        std::string deviceProof;
        if (!manager.openSession(keyId, nonce, hmacHexOf(deviceKey, "open|" + nonce), sessionId, deviceNonce,
                                 deviceProof)) {
            fail("the device refused to open a session");
        }
        if (!sameText(deviceProof, hmacHexOf(deviceKey, "vorn|" + nonce + "|" + deviceNonce))) {
            fail("the device's session proof is wrong");
        }
        sessionKey = hmacHexOf(deviceKey, "session|" + nonce + "|" + deviceNonce);
    }

    // The whole request head of a signed GET with a fresh seq.
    std::string signedGet(std::string_view target, std::uint64_t& seq) {
        seq = nextSeq++;
        const std::string bodyDigest = sha256HexOf("");
        const std::string seqText = std::to_string(seq);
        std::string asked = "ask\nGET\n";
        asked.append(target).append("\n").append(seqText).append("\n").append(bodyDigest);
        std::string head = "GET ";
        head.append(target)
            .append(" HTTP/1.1\r\nHost: 127.0.0.1:")
            .append(std::to_string(port))
            .append("\r\nUser-Agent: Velmora Desktop\r\nAccept: application/json\r\nX-Vorn-Session: ")
            .append(sessionId)
            .append("\r\nX-Vorn-Seq: ")
            .append(seqText)
            .append("\r\nX-Vorn-Body: ")
            .append(bodyDigest)
            .append("\r\nX-Vorn-Sign: ")
            .append(hmacHexOf(sessionKey, asked))
            .append("\r\n\r\n");
        return head;
    }

    // The answer's status is 200, its Content-Length its body's and its
    // X-Vorn-Sign the session's signature over seq, status and body.
    bool answerIsSound(const std::string& answer, std::uint64_t seq) const {
        const std::size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd == std::string::npos || !answer.starts_with("HTTP/1.1 200 ")) return false;
        const std::string_view head(answer.data(), headEnd);
        const std::string_view body = std::string_view(answer).substr(headEnd + 4);
        auto header = [&head](std::string_view name) -> std::string {
            std::size_t at = head.find(std::string("\r\n").append(name).append(": "));
            if (at == std::string_view::npos) return "";
            at += name.size() + 4;
            return std::string(head.substr(at, head.find("\r\n", at) - at));
        };
        if (header("Content-Length") != std::to_string(body.size())) return false;
        const std::string expected =
            hmacHexOf(sessionKey, "answer\n" + std::to_string(seq) + "\n200\n" + sha256HexOf(body));
        return sameText(header("X-Vorn-Sign"), expected);
    }

    // The server's side of a parsed signed request, as the plan leaves it.
    vorn::HttpRequest parsed(const std::string& head) const {
        vorn::HttpRequest request;
        request.peer = "127.0.0.1";
        std::string error;
        if (!vorn::parseHttpRequest(std::string_view(head).substr(0, head.size() - 4), request, error)) {
            fail("the request head does not parse");
        }
        return request;
    }
};

Rig& rig() {
    static Rig* made = new Rig();
    return *made;
}

// ---- the round trip ----

// The client's view of one round trip: until the head is sent, until the
// answer's first bytes, until the server's close.
struct Timeline {
    double sending = 0;
    double waiting = 0;
    double reading = 0;
};

// One signed GET /api/state as the desktop makes it; the answer read to the
// server's close and checked. Null, or what went wrong.
const char* roundTrip(Rig& r, std::string& answer, Timeline* timeline) {
    const auto start = Clock::now();
    std::uint64_t seq = 0;
    const std::string head = r.signedGet("/api/state", seq);
    int fd = webtest::connectLoopback(r.port);
    if (fd < 0 || !webtest::sendAll(fd, head)) {
        if (fd >= 0) ::close(fd);
        return "cannot reach the server";
    }
    const auto sent = Clock::now();
    if (timeline != nullptr) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 10000);
    }
    const auto first = Clock::now();
    answer = webtest::readAll(fd);
    ::close(fd);
    if (timeline != nullptr) {
        const auto end = Clock::now();
        timeline->sending += std::chrono::duration<double>(sent - start).count();
        timeline->waiting += std::chrono::duration<double>(first - sent).count();
        timeline->reading += std::chrono::duration<double>(end - first).count();
    }
    return r.answerIsSound(answer, seq) ? nullptr : "the answer is not a signed 200";
}

void BM_RoundTrip(benchmark::State& state) {
    Rig& r = rig();
    std::string answer;
    for (auto _ : state) {
        if (const char* error = roundTrip(r, answer, nullptr)) {
            state.SkipWithError(error);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);

// ---- its steps, each alone ----

void BM_ClientSign(benchmark::State& state) {
    Rig& r = rig();
    const std::uint64_t saved = r.nextSeq;  // these requests are never sent
    for (auto _ : state) {
        std::uint64_t seq = 0;
        benchmark::DoNotOptimize(r.signedGet("/api/state", seq));
    }
    r.nextSeq = saved;
}
BENCHMARK(BM_ClientSign)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// The client's connect and send, and the server's poll, accept and receive
// of the head.
void BM_ConnectAndSend(benchmark::State& state) {
    Rig& r = rig();
    Listener listener;
    std::uint64_t seq = 0;
    const std::string head = r.signedGet("/api/state", seq);
    char piece[8192];
    for (auto _ : state) {
        const auto start = Clock::now();
        int client = webtest::connectLoopback(listener.port());
        bool sent = client >= 0 && webtest::sendAll(client, head);
        int server = sent ? listener.take() : -1;
        std::size_t have = 0;
        while (server >= 0 && have < head.size()) {
            ssize_t got = ::recv(server, piece, sizeof piece, 0);
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        state.SetIterationTime(secondsSince(start));
        if (server >= 0) ::close(server);
        if (client >= 0) ::close(client);
        if (have != head.size()) {
            state.SkipWithError("the head did not arrive");
            break;
        }
    }
}
BENCHMARK(BM_ConnectAndSend)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(3);

void BM_HeadParse(benchmark::State& state) {
    Rig& r = rig();
    std::uint64_t seq = 0;
    const std::string head = r.signedGet("/api/state", seq);
    const std::string_view text = std::string_view(head).substr(0, head.size() - 4);
    for (auto _ : state) {
        vorn::HttpRequest request;
        std::string error;
        request.peer = "127.0.0.1";
        if (!vorn::parseHttpRequest(text, request, error)) {
            state.SkipWithError("the head does not parse");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_HeadParse)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// planRequest with its signature check; each request has a fresh seq, signed
// and parsed outside the measured time.
void BM_Admission(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state) {
        std::uint64_t seq = 0;
        vorn::HttpRequest request = r.parsed(r.signedGet("/api/state", seq));
        const auto start = Clock::now();
        vorn::BodyPlan plan = r.manager.planRequest(request);
        state.SetIterationTime(secondsSince(start));
        if (plan.status != 0 || request.sessionKey.empty() || request.seq != seq) {
            state.SkipWithError("the signed request was not admitted");
            break;
        }
    }
}
BENCHMARK(BM_Admission)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(3);

void BM_StateJson(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state) benchmark::DoNotOptimize(r.manager.stateJson());
}
BENCHMARK(BM_StateJson)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// Not part of the round trip: the other answer built under the mutex, over
// the same 30 plugins and 300 packages.
void BM_CatalogJson(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state) benchmark::DoNotOptimize(r.manager.catalogJson());
}
BENCHMARK(BM_CatalogJson)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void BM_Dump(benchmark::State& state) {
    Rig& r = rig();
    const vorn::Json answer = r.manager.stateJson();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = answer.dump(false);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// A signed request as admission leaves it, and the state answer to it.
struct SignedExchange {
    vorn::HttpRequest request;
    vorn::HttpResponse answer;

    explicit SignedExchange(Rig& r) {
        request.sessionKey = r.sessionKey;
        request.seq = 12345;
        answer.body = r.manager.stateJson().dump(false);
    }
};

void BM_SignAnswer(benchmark::State& state) {
    SignedExchange exchange(rig());
    vorn::HttpResponse& answer = exchange.answer;
    for (auto _ : state) {
        answer.headers.clear();
        vorn::signAnswer(exchange.request, answer);
    }
    if (answer.headers.size() != 1 || answer.headers[0].name != "X-Vorn-Sign") {
        state.SkipWithError("the answer was not signed");
    }
}
BENCHMARK(BM_SignAnswer)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// The signed answer written to a loopback connection; the client reads it
// out of the way outside the measured time.
void BM_Write(benchmark::State& state) {
    SignedExchange exchange(rig());
    const vorn::HttpResponse& answer = exchange.answer;
    vorn::signAnswer(exchange.request, exchange.answer);
    Listener listener;
    // Its size on the wire, from one answer written and read to the close.
    std::size_t wireBytes = 0;
    {
        int client = webtest::connectLoopback(listener.port());
        int server = client >= 0 ? listener.take() : -1;
        if (server < 0 || !vorn::writeHttpResponse(server, answer)) fail("cannot write an answer");
        ::shutdown(server, SHUT_WR);
        const std::string all = webtest::readAll(client);
        wireBytes = all.size();
        ::close(server);
        ::close(client);
    }
    int client = webtest::connectLoopback(listener.port());
    int server = client >= 0 ? listener.take() : -1;
    if (server < 0) fail("cannot connect");
    std::string received;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool written = vorn::writeHttpResponse(server, answer);
        state.SetIterationTime(secondsSince(start));
        if (!written || !readExactly(client, wireBytes, received)) {
            state.SkipWithError("the answer did not get through");
            break;
        }
    }
    ::close(server);
    ::close(client);
    state.counters["wire_bytes"] = static_cast<double>(wireBytes);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(3);

// The server's end of a connection, as it ends every one: its sending side
// shut, the client reading to the end and closing, the server polling and
// reading that close, then closing too.
void BM_DrainAndClose(benchmark::State& state) {
    Listener listener;
    std::vector<char> scratch(16384);
    char piece[256];
    for (auto _ : state) {
        int client = webtest::connectLoopback(listener.port());
        int server = client >= 0 ? listener.take() : -1;
        if (server < 0) {
            if (client >= 0) ::close(client);
            state.SkipWithError("cannot connect");
            break;
        }
        const auto start = Clock::now();
        ::shutdown(server, SHUT_WR);
        while (::recv(client, piece, sizeof piece, 0) > 0) {
        }
        ::close(client);
        pollfd waiting{server, POLLIN, 0};
        if (::poll(&waiting, 1, 200) > 0) {
            while (::recv(server, scratch.data(), scratch.size(), 0) > 0) {
            }
        }
        ::close(server);
        state.SetIterationTime(secondsSince(start));
    }
}
BENCHMARK(BM_DrainAndClose)->Unit(benchmark::kMicrosecond)->UseManualTime()->Repetitions(3);

// The client's check of the answer (SHA-256 of the body and the HMAC).
void BM_ClientCheck(benchmark::State& state) {
    Rig& r = rig();
    std::string answer;
    if (const char* error = roundTrip(r, answer, nullptr)) fail(error);
    const std::uint64_t seq = r.nextSeq - 1;
    for (auto _ : state) {
        if (!r.answerIsSound(answer, seq)) {
            state.SkipWithError("the answer is not a signed 200");
            break;
        }
    }
}
BENCHMARK(BM_ClientCheck)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// The same round trips with the server started on the Manager's own three
// callbacks wrapped in clocks, to see the server's steps in place (cold
// caches and all) beside the figures of the steps alone.
struct InPlace {
    double plan = 0;
    double route = 0;
    double after = 0;
    std::int64_t count = 0;  // answers signed
    Timeline timeline;       // the client's view
    benchmark::IterationCount trips = 0;
    bool measured = false;
};
InPlace inPlace;

void BM_RoundTripTimedInPlace(benchmark::State& state) {
    Rig& r = rig();
    vorn::Manager& m = r.manager;
    // Written on the server thread only; read here after its stop (a join).
    InPlace sums;
    m.webServer.stop();
    m.webRunning.store(false);
    m.webServer.start(
        r.port,
        [&m, &sums](vorn::HttpRequest& request) {
            const auto start = Clock::now();
            vorn::BodyPlan plan = m.planRequest(request);
            sums.plan += secondsSince(start);
            return plan;
        },
        [&m, &sums](vorn::HttpRequest& request, vorn::HttpResponse& answer) {
            const auto start = Clock::now();
            m.routeRequest(request, answer);
            sums.route += secondsSince(start);
        },
        [&sums](const vorn::HttpRequest& request, vorn::HttpResponse& answer) {
            const auto start = Clock::now();
            vorn::signAnswer(request, answer);
            sums.after += secondsSince(start);
            ++sums.count;
        });
    waitForListening(m);
    std::string answer;
    Timeline timeline;
    for (auto _ : state) {
        if (const char* error = roundTrip(r, answer, &timeline)) {
            state.SkipWithError(error);
            break;
        }
    }
    m.webServer.stop();
    // Back to the Manager's own server for whatever runs next.
    m.applyWebState();
    if (sums.count > 0) {
        inPlace = sums;
        inPlace.timeline = timeline;
        inPlace.trips = state.iterations();
        inPlace.measured = true;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripTimedInPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printSplit(const std::map<std::string, double>& best) {
    struct Row {
        const char* name;
        const char* what;
    };
    const Row rows[] = {
        {"BM_ClientSign", "client signing (SHA-256, HMAC, head)"},
        {"BM_ConnectAndSend", "connect and send (to the server's receive)"},
        {"BM_HeadParse", "head parse (parseHttpRequest)"},
        {"BM_Admission", "admission with the signature check"},
        {"BM_StateJson", "stateJson under the mutex"},
        {"BM_Dump", "the dump (compact)"},
        {"BM_SignAnswer", "answer signing (signAnswer)"},
        {"BM_Write", "the write (writeHttpResponse)"},
        {"BM_DrainAndClose", "the drain and close"},
        {"BM_ClientCheck", "client check of X-Vorn-Sign"},
    };
    if (!best.count("BM_RoundTrip")) return;
    const double trip = best.at("BM_RoundTrip") * 1e6;
    std::printf("\nsigned GET /api/state, one connection each (%d drives, %d installed, %d backups, %d history, "
                "%d packages):\n  %.0f round trips per second, %.1f us each\n\n",
                kDrives, kInstalled, kBackups, kHistory, kPackages, 1e6 / trip, trip);
    std::printf("  %-46s %10s %8s\n", "step", "us", "share");
    double sum = 0;
    for (const Row& row : rows) {
        if (!best.count(row.name)) continue;
        const double us = best.at(row.name) * 1e6;
        sum += us;
        std::printf("  %-46s %10.2f %7.1f%%\n", row.what, us, 100.0 * us / trip);
    }
    std::printf("  %-46s %10.2f %7.1f%%\n", "rest (thread wake-ups, routing, reads)", trip - sum,
                100.0 * (trip - sum) / trip);
    std::printf("  %-46s %10.2f %7.1f%%\n", "one round trip", trip, 100.0);
    if (!inPlace.measured || !best.count("BM_RoundTripTimedInPlace")) return;
    const double timedTrip = best.at("BM_RoundTripTimedInPlace") * 1e6;
    const double count = static_cast<double>(inPlace.count);
    const double plan = inPlace.plan * 1e6 / count;
    const double route = inPlace.route * 1e6 / count;
    const double after = inPlace.after * 1e6 / count;
    std::printf("\n  the server's callbacks timed in place (%.1f us a round trip there):\n", timedTrip);
    std::printf("  %-46s %10.2f %7.1f%%\n", "admission (planRequest)", plan, 100.0 * plan / timedTrip);
    std::printf("  %-46s %10.2f %7.1f%%\n", "route: stateJson, the dump, the dispatch", route,
                100.0 * route / timedTrip);
    std::printf("  %-46s %10.2f %7.1f%%\n", "answer signing (signAnswer)", after, 100.0 * after / timedTrip);
    std::printf("  %-46s %10.2f %7.1f%%\n", "everything else", timedTrip - plan - route - after,
                100.0 * (timedTrip - plan - route - after) / timedTrip);
    const double trips = static_cast<double>(inPlace.trips);
    const Timeline& t = inPlace.timeline;
    std::printf("  the client meanwhile: %.1f us signing, connecting and sending, %.1f us waiting for the first "
                "bytes, %.1f us reading to the close and closing\n",
                t.sending * 1e6 / trips, t.waiting * 1e6 / trips, t.reading * 1e6 / trips);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printSplit(reporter.best);
    benchmark::Shutdown();
    delete &rig();
    return 0;
}
