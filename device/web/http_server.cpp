// The device's small HTTP/1.1 server: one thread, one connection at a time,
// every wait bounded, and no failed connection able to stop it.
#include "device/web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "device/core/clock.h"
#include "device/core/log.h"
#include "device/core/text.h"

namespace vorn {

namespace {

// Accepts connections on one thread and takes each through head, plan, body, digest check, route
// and answer, then drains and closes it. The server loop owns the listening socket and opens it
// again after a failure, while start and stop only set a flag and join. Because the thread is
// joined before the port or the callbacks are replaced, it reads them without a lock. Refusals
// before the plan go straight to the socket; later answers pass through the after-hook. A
// connection that stalls or closes before its request is complete may end with no answer at all.
constexpr int kBacklog = 8;
constexpr std::int64_t kRetryMillis = 5000;
constexpr auto kRetryStep = std::chrono::milliseconds(200);
constexpr int kAcceptPollMillis = 250;
constexpr std::int64_t kHeadMillis = 3000;
constexpr std::size_t kReceiveBytes = 8192;
constexpr std::uint64_t kDefaultMaxBody = 262144;
constexpr std::int64_t kOpenBodyMillis = 6000;
constexpr std::int64_t kBodyMillis = 30000;
// Body time grows with the announced length: 26,200,000 bytes add 100,000 ms to the fixed 30,000,
// and fewer than 262 bytes add nothing.
constexpr std::uint64_t kBodyBytesPerMilli = 262;
constexpr std::int64_t kOpenDrainMillis = 500;
constexpr std::int64_t kDrainMillis = 2000;
constexpr int kDrainPollMillis = 200;
constexpr std::size_t kDrainReadBytes = 16384;
constexpr std::size_t kDrainMaxBytes = 8388608;

// These limits bound a single receive or send, after which the call fails and the reading ends. A
// client sending one byte at a time never meets them, so the head and body deadlines are checked
// separately.
void setTimeouts(int connection, int seconds) {
    timeval limit{};
    limit.tv_sec = seconds;
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One receive; an interrupted one is repeated. 0 or less ends the reading.
ssize_t receiveSome(int connection, char* into, std::size_t most) {
    while (true) {
        ssize_t got = ::recv(connection, into, most, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

// For refusals before the plan has run; the after-hook does not see these answers.
void answerAtOnce(int connection, std::int32_t status, std::string_view message) {
    HttpResponse answer;
    sendJsonError(answer, status, message);
    writeHttpResponse(connection, answer);
}

// Lets the client read the answer before the close: what it still sends is
// dropped, within a small time and byte budget.
void drain(int connection, bool open) {
    ::shutdown(connection, SHUT_WR);
    std::int64_t window = open ? kOpenDrainMillis : kDrainMillis;
    std::int64_t start = nowMillis();
    // Closing a TCP socket with unread input can reset the connection, and the client may then
    // lose an answer it has not read yet.
    std::vector<char> scratch(kDrainReadBytes);
    std::size_t total = 0;
    while (nowMillis() - start < window) {
        pollfd waiting{connection, POLLIN, 0};
        // A silence of 200 ms ends the drain early, so the full window is spent only on a client
        // that keeps sending.
        if (::poll(&waiting, 1, kDrainPollMillis) <= 0) break;
        ssize_t got = receiveSome(connection, scratch.data(), scratch.size());
        if (got <= 0) break;
        total += static_cast<std::size_t>(got);
        if (total >= kDrainMaxBytes) break;
    }
}

}  // namespace

// The hash takes the whole piece before the first write, so after a false result hash and file may
// disagree and both must be given up. A short write continues with the rest, and a length of 0
// succeeds without writing.
bool writeAndHash(Sha256& hash, int fd, const void* bytes, std::size_t length) {
    hash.update(bytes, length);
    const char* at = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t written = ::write(fd, at, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Destroying a std::thread that is still joinable would terminate the program.
WebServer::~WebServer() { stop(); }

void WebServer::start(std::int32_t newPort, Plan newPlan, Route newRoute, After newAfter) {
    std::lock_guard lock(control_);
    stopThread();
    port = newPort;
    plan = std::move(newPlan);
    route = std::move(newRoute);
    after = std::move(newAfter);
    // Cleared only after the old thread was joined; cleared earlier, that thread could miss the
    // request and run on.
    stopRequested.store(false);
    try {
        thread = std::thread(&WebServer::run, this);
    } catch (const std::system_error&) {
        throw std::runtime_error("thread constructor failed");
    }
}

void WebServer::stop() {
    std::lock_guard lock(control_);
    stopThread();
}

// Callers hold control_, so two threads cannot join the same thread at once.
void WebServer::stopThread() {
    stopRequested.store(true);
    if (thread.joinable()) thread.join();
    listening.store(false);
}

void WebServer::run() {
    std::int64_t retryAt = 0;
    while (!stopRequested.load()) {
        if (socket < 0) {
            if (nowMillis() < retryAt) {
                // Sleeping in short steps lets a stop be noticed within about 200 ms instead of
                // after the whole retry delay.
                std::this_thread::sleep_for(kRetryStep);
                continue;
            }
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int failure = fd < 0 ? errno : 0;
            if (fd >= 0) {
                int yes = 1;
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_ANY);
                address.sin_port = htons(static_cast<std::uint16_t>(port));
                // SO_REUSEADDR lets a restarted server bind while old connections on the port are
                // still in TIME_WAIT.
                if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                    ::listen(fd, kBacklog) != 0) {
                    // Saved before the close, which may overwrite errno.
                    failure = errno;
                    ::close(fd);
                }
            }
            if (failure != 0) {
                log("web: port %d busy (%s), retrying", port, std::strerror(failure));
                retryAt = nowMillis() + kRetryMillis;
                continue;
            }
            socket = fd;
#ifdef VORN_TEST_HOOKS
            sockaddr_in bound{};
            socklen_t boundSize = sizeof bound;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0) {
                boundPort.store(ntohs(bound.sin_port));
            }
#endif
            listening.store(true);
            log("web: listening on port %d", port);
        }
        pollfd waiting{socket, POLLIN, 0};
        // The bounded wait brings the loop back to the stop flag about four times a second when no
        // client comes.
        if (::poll(&waiting, 1, kAcceptPollMillis) <= 0) continue;
        sockaddr_in client{};
        socklen_t clientSize = sizeof client;
        int connection = ::accept4(socket, reinterpret_cast<sockaddr*>(&client), &clientSize, SOCK_CLOEXEC);
        if (connection < 0) {
            // Out of descriptors or memory, the connection stays queued and
            // poll reports it again at once: pause rather than spin.
            if (errno != EINTR && errno != ECONNABORTED) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPollMillis));
            }
            continue;
        }
        char dotted[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &client.sin_addr, dotted, sizeof dotted);
        std::string peer = dotted;
        setTimeouts(connection, 3);
        // Stays true until the plan says otherwise, so a connection that fails before then gets
        // the short drain.
        bool open = true;
        // An exception leaving the thread function would end the whole program; caught here, it
        // costs one connection, which is still drained and closed.
        try {
            serveConnection(connection, peer, open);
        } catch (...) {
            log("web: request from %s failed", peer.c_str());
        }
        drain(connection, open);
        ::close(connection);
    }
    // The listening socket outlives single connections and is closed only by this thread, so the
    // next start binds afresh, perhaps to another port.
    if (socket >= 0) ::close(socket);
    socket = -1;
    listening.store(false);
}

void WebServer::serveConnection(int connection, const std::string& peer, bool& open) {
    const std::int64_t started = nowMillis();
    std::string buffer;
    std::size_t headEnd = std::string::npos;
    char piece[kReceiveBytes];
    while (headEnd == std::string::npos) {
        if (stopRequested.load() || nowMillis() - started > kHeadMillis) return;
        ssize_t got = receiveSome(connection, piece, sizeof piece);
        if (got <= 0) return;
        // A piece that came too late makes the head late, even when it completes it.
        if (nowMillis() - started > kHeadMillis) return;
        // The four-byte separator may be split between two pieces, so the search steps back three
        // bytes: with 8192 bytes already held it begins at 8189.
        std::size_t searchFrom = buffer.size() < 3 ? 0 : buffer.size() - 3;
        buffer.append(piece, static_cast<std::size_t>(got));
        headEnd = buffer.find("\r\n\r\n", searchFrom);
        // The blank line of a head at the limit may still be on its way.
        if (headEnd == std::string::npos && buffer.size() > kMaxHeadBytes + 3) {
            // With 16387 bytes held, a head of exactly 16384 could still lack only its last line
            // feed; from 16388 on, no permitted head is possible.
            answerAtOnce(connection, 431, "request head too large");
            return;
        }
    }
    // One piece can carry the buffer past the limit and bring the separator too, so a head that
    // was found still needs its length checked.
    if (headEnd > kMaxHeadBytes) {
        answerAtOnce(connection, 431, "request head too large");
        return;
    }

    HttpRequest request;
    request.peer = peer;
    std::string error;
    if (!parseHttpRequest(std::string_view(buffer).substr(0, headEnd), request, error)) {
        answerAtOnce(connection, 400, error);
        return;
    }
    // Checked before the plan, so no callback sees a request with a refused Host.
    if (!isAllowedHost(headerValue(request, "host"))) {
        answerAtOnce(connection, 403, "use the MPC's IP address");
        return;
    }

    BodyPlan decision;
    if (plan) {
        decision = plan(request);
    } else {
        // Without a plan the body is held in memory, with a higher limit than BodyPlan's own
        // default.
        decision.maxBody = kDefaultMaxBody;
    }
    // Handed to the caller at once, so the drain uses the right window even if something below
    // throws.
    open = decision.open;
    setTimeouts(connection, decision.open ? 3 : 5);

    HttpResponse answer;
    if (decision.status != 0) {
        sendJsonError(answer, decision.status, decision.message);
        sendAnswer(request, answer, connection);
        return;
    }
    // Decided on the announced length before more of the body is received or a file is created. A
    // length equal to the limit passes.
    if (decision.maxBody < request.contentLength) {
        sendJsonError(answer, 413, "too large (max " + formatSize(decision.maxBody) + ")");
        sendAnswer(request, answer, connection);
        return;
    }
    // An explicit length of 0 passes this test. Other methods may omit the header and then have an
    // empty body.
    if ((request.method == "POST" || request.method == "PUT") && headerValue(request, "content-length").empty()) {
        sendJsonError(answer, 411, "Content-Length required");
        sendAnswer(request, answer, connection);
        return;
    }

    // Counted from the start of the connection, so time spent on the head is taken from the body's
    // share.
    const std::int64_t deadline =
        started + (decision.open ? kOpenBodyMillis
                                 : kBodyMillis + static_cast<std::int64_t>(request.contentLength / kBodyBytesPerMilli));
    const std::uint64_t length = request.contentLength;
    // Bytes behind the blank line begin the body; any beyond it are never read.
    std::string_view early = std::string_view(buffer).substr(headEnd + 4);
    // If 12 bytes follow the head but Content-Length is 10, the last two are dropped and reach
    // neither the hash nor the body.
    if (early.size() > length) early = early.substr(0, static_cast<std::size_t>(length));
    Sha256 hash;
    hash.init();
    auto receiveMore = [&](std::uint64_t have) -> ssize_t {
        if (stopRequested.load() || nowMillis() > deadline) return -1;
        // Callers ask only while bytes are missing, so the size is at least 1; a receive of 0
        // bytes would look like a closed connection.
        std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(length - have, kReceiveBytes));
        return receiveSome(connection, piece, most);
    };

    if (!decision.uploadFile.empty()) {
        // An existing file of that name is emptied first.
        int file = ::open(decision.uploadFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file < 0) {
            sendJsonError(answer, 500, "cannot store the upload");
            sendAnswer(request, answer, connection);
            return;
        }
        std::uint64_t written = early.size();
        bool ok = writeAndHash(hash, file, early.data(), early.size());
        while (ok && written < length) {
            ssize_t got = receiveMore(written);
            // The test on got comes first, because a negative result cast to size_t would become a
            // huge length.
            ok = got > 0 && writeAndHash(hash, file, piece, static_cast<std::size_t>(got));
            if (ok) written += static_cast<std::uint64_t>(got);
        }
        // The close stands on the left so that it runs after a failure too, and its own result
        // counts because a write error may surface only there.
        ok = ::close(file) == 0 && ok;
        if (!ok) {
            ::unlink(decision.uploadFile.c_str());
            sendJsonError(answer, 400, "upload interrupted");
            sendAnswer(request, answer, connection);
            return;
        }
        // Set only once the file is complete, so the route never gets the name of a partial
        // upload.
        request.uploadFile = decision.uploadFile;
    } else {
        request.body.assign(early);
        while (request.body.size() < length) {
            ssize_t got = receiveMore(request.body.size());
            if (got <= 0) return;  // an incomplete JSON body gets no answer
            request.body.append(piece, static_cast<std::size_t>(got));
        }
        hash.update(request.body.data(), request.body.size());
    }

    // An empty body has a digest too, that of empty input, so this field is filled for each
    // request that reaches the route.
    request.bodyDigest = hash.final();
    // The texts are compared exactly, so the expected digest must be lower-case hex as well. A
    // mismatch removes the stored file and the route does not run.
    if (!decision.expectedDigest.empty() && decision.expectedDigest != request.bodyDigest) {
        if (!request.uploadFile.empty()) ::unlink(request.uploadFile.c_str());
        sendJsonError(answer, 400, "the body was changed on the way");
        sendAnswer(request, answer, connection);
        return;
    }
    try {
        if (route) route(request, answer);
    } catch (...) {
        // Starting afresh drops the headers and text the route had set before it threw.
        answer = HttpResponse();
        answer.status = 500;
        answer.body = "internal error";
    }
    sendAnswer(request, answer, connection);
}

void WebServer::sendAnswer(const HttpRequest& request, HttpResponse& answer, int connection) {
    // Runs before anything is written, so the hook can still change the status, headers or body.
    // If it throws, no answer is sent and the server loop logs the failure.
    if (after) after(request, answer);
    writeHttpResponse(connection, answer);
}

}  // namespace vorn
