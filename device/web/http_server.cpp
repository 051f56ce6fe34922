// The device's small HTTP/1.1 server.
#include "device/web/http_server.h"

namespace vorn {

WebServer::~WebServer() { stop(); }

void WebServer::start(std::int32_t newPort, Plan newPlan, Route newRoute, After newAfter) {
    stop();
    port = newPort;
    plan = std::move(newPlan);
    route = std::move(newRoute);
    after = std::move(newAfter);
}

void WebServer::stop() {
    stopRequested.store(true);
    if (thread.joinable()) thread.join();
    listening.store(false);
}

void WebServer::run() {}

void WebServer::serveConnection(int, const std::string&, bool&) {}

void WebServer::sendAnswer(const HttpRequest& request, HttpResponse& answer, int connection) {
    if (after) after(request, answer);
    writeHttpResponse(connection, answer);
}

bool writeAndHash(Sha256&, int, const void*, std::size_t) { return false; }

}  // namespace vorn
