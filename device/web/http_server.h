// The device's small HTTP/1.1 server: one thread, one connection at a time,
// one request per connection. Three callbacks decide what it does with a
// request: the plan (how much body, and where it goes), the route (the
// answer) and the after-hook (added to every answer from the plan on).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "device/core/sha256.h"
#include "device/web/http_request.h"

namespace vorn {

class WebServer {
public:
    using Plan = std::function<BodyPlan(HttpRequest&)>;
    using Route = std::function<void(HttpRequest&, HttpResponse&)>;
    using After = std::function<void(const HttpRequest&, HttpResponse&)>;

    WebServer() = default;
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Stops a running server, keeps the port and copies of the callbacks and
    // starts the server thread. Throws "thread constructor failed".
    void start(std::int32_t port, Plan plan, Route route, After after);
    // Ends the server thread (the request in hand finishes or ends at its
    // next check) and returns once it has ended. Any thread may call it.
    void stop();
    // The server thread's body.
    void run();
    // Serves one accepted connection; `open` tells the drain which window applies.
    void serveConnection(int connection, const std::string& peer, bool& open);
    // The after-hook (when set), then the answer.
    void sendAnswer(const HttpRequest& request, HttpResponse& answer, int connection);

    std::thread thread;
    std::atomic<bool> stopRequested{false};  // asks the thread and its connection to end
    std::atomic<bool> listening{false};
    std::int32_t port = 0;
    int socket = -1;  // the listening socket
    Plan plan;
    Route route;
    After after;
#ifdef VORN_TEST_HOOKS
    // The port actually bound, for tests that start on port 0.
    std::atomic<std::int32_t> boundPort{0};
#endif

private:
    void stopThread();
    std::mutex control_;  // start and stop may come from different threads
};

// Feeds the bytes to the body hash, then writes them all to the file.
bool writeAndHash(Sha256& hash, int fd, const void* bytes, std::size_t length);

}  // namespace vorn
