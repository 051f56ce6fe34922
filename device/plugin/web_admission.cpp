// Admission of a request whose head has been read: who is asking (a valid
// signature marks it with its session key) and how much body it may send.
#include <cstdint>

#include "device/core/paths.h"
#include "device/core/text.h"
#include "device/plugin/manager.h"
#include "device/plugin/web_api.h"

namespace vorn {

namespace {

constexpr std::uint64_t kOpenMaxBody = 2048;
constexpr std::uint64_t kUploadMaxBody = 734003200;  // 700 MiB

// 1 to 15 decimal digits; more could pass 2^53 and a client's own number type.
bool readSeq(const std::string& text, std::uint64_t& seq) {
    if (text.empty() || text.size() > 15) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    seq = value;
    return true;
}

}  // namespace

bool isSameOrigin(const HttpRequest& request) {
    const std::string& origin = headerValue(request, "origin");
    if (origin.empty()) return true;
    return toLower(origin) == "http://" + toLower(headerValue(request, "host"));
}

std::string uploadFileName(const std::string& text) {
    std::string name = baseName(replaceAll(text, "\\", "/"));
    if (name.empty() || name.size() > 200 || name.front() == '.' || !toLower(name).ends_with(".zip")) return "";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) return "";
    }
    return name;
}

bool isOpenPath(const HttpRequest& request) {
    const std::string& path = request.path;
    if (request.method == "POST") return path == "/api/session" || path == "/api/pair";
    if (path.empty() || path == "/" || path == "/api/hello") return true;
    return path.find('/', 1) == std::string::npos && path.find("..") == std::string::npos;
}

BodyPlan Manager::planRequest(HttpRequest& request) {
    BodyPlan plan;
    request.sessionKey.clear();
    request.seq = 0;
    // Before any signature check: a page of another site may not post here at all.
    if (request.method == "POST" && !isSameOrigin(request)) {
        plan.open = true;
        plan.status = 403;
        plan.message = "cross-site request refused";
        return plan;
    }
    const std::string& sessionId = headerValue(request, "x-vorn-session");
    std::uint64_t seq = 0;
    if (!sessionId.empty() && readSeq(headerValue(request, "x-vorn-seq"), seq)) {
        const std::string& digest = headerValue(request, "x-vorn-body");
        std::string key = verifySignedRequest(sessionId, request.method, request.target, seq, digest,
                                              headerValue(request, "x-vorn-sign"));
        if (!key.empty()) {
            request.sessionKey = std::move(key);
            request.seq = seq;
            plan.expectedDigest = digest;
        }
    }
    if (!request.sessionKey.empty()) {
        if (request.method == "POST" && request.path == "/api/upload") {
            if (uploadFileName(queryValue(request, "name")).empty()) {
                plan.status = 400;
                plan.message = "only .zip packages can be uploaded";
                return plan;
            }
            std::string error;
            std::string path;
            if (!prepareUpload(queryValue(request, "drive"), error, path)) {
                plan.status = 409;
                plan.message = error;
                return plan;
            }
            plan.uploadFile = path;
            plan.maxBody = kUploadMaxBody;
        }
        // Every other signed request keeps the plan it started with: in memory, at most 64 KiB.
        return plan;
    }
    plan.open = true;
    plan.maxBody = kOpenMaxBody;
    if (isOpenPath(request)) return plan;
    // Other methods go on: the router answers them 405.
    if (request.method == "POST" || request.method == "GET") {
        plan.status = 401;
        plan.message = "pair this browser first";
    }
    return plan;
}

}  // namespace vorn
