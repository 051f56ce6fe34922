// The web API's router: which method and path do what, and the answers of
// hello, pairing, sessions and forgetting devices.
#include <string>

#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/velmora_version.h"
#include "device/plugin/manager.h"
#include "device/plugin/web_api.h"

namespace vorn {

namespace {

// Turns a parsed request into an answer. routeRequest first serves what works without a session:
// pairing, opening a session, hello and page files. It then refuses whatever carries no session
// key, which planRequest sets when the signature is valid, and goes on to the signed GETs and
// POSTs. Most POST actions hand over to a queue call and report through sendJobResult.
constexpr const char* kPairFirst = "pair this browser first";

void sendJson(HttpResponse& answer, std::int32_t status, const Json& body) {
    answer.status = status;
    answer.contentType = std::string(kJsonContentType);
    answer.body = body.dump(false);
}

Json object() { return Json(Json::Kind::Object); }

}  // namespace

bool readJsonBody(const HttpRequest& request, Json& out, HttpResponse& answer) {
    // An empty body skips the content type check, so an action without fields, such as
    // /api/cancel, needs no such header.
    if (request.body.empty()) {
        out = object();
        return true;
    }
    // Looks for the type anywhere in the value, so "application/json; charset=utf-8" passes.
    if (headerValue(request, "content-type").find("application/json") == std::string::npos) {
        sendJsonError(answer, 400, "send JSON");
        return false;
    }
    Json parsed;
    std::string error;
    // Callers read fields by name, so valid JSON that is not an object, such as [1], is refused
    // too.
    if (!Json::parse(request.body, parsed, &error) || !parsed.isObject()) {
        sendJsonError(answer, 400, "bad JSON: " + error);
        return false;
    }
    out = std::move(parsed);
    return true;
}

void sendJobResult(HttpResponse& answer, bool ok, const std::string& error) {
    if (!ok) {
        sendJsonError(answer, 409, error);
        return;
    }
    Json body = object();
    body.set("ok", true);
    sendJson(answer, 200, body);
}

// Call it without the mutex, since pairingLockSeconds takes it. The lock time is read after the
// failed step, so the fifth wrong PIN already brings lockSeconds with its own answer.
void Manager::sendPairingError(HttpResponse& answer, const std::string& error) {
    Json body = object();
    body.set("error", error);
    const std::int32_t lockSeconds = pairingLockSeconds();
    if (lockSeconds != 0) body.set("lockSeconds", lockSeconds);
    sendJson(answer, 403, body);
}

void Manager::routeRequest(HttpRequest& request, HttpResponse& answer) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    if (method == "POST" && path == "/api/pair") {
        Json body;
        if (!readJsonBody(request, body, answer)) return;
        const std::string share = body.getString("share", "");
        std::string error;
        // Both pairing steps share this path: a body with a share is the first step, one without
        // it the second.
        if (!share.empty()) {
            std::string id;
            std::string deviceShare;
            if (!pairStart(share, id, deviceShare, error)) return sendPairingError(answer, error);
            Json reply = object();
            reply.set("id", id);
            reply.set("share", deviceShare);
            return sendJson(answer, 200, reply);
        }
        std::string confirm;
        // Missing fields read as "". An empty id matches no pending pairing and ends as one that
        // took too long.
        if (!pairConfirm(body.getString("id", ""), body.getString("confirm", ""), headerValue(request, "user-agent"),
                         confirm, error)) {
            return sendPairingError(answer, error);
        }
        Json reply = object();
        // Lets the browser check in turn that the device knew the same PIN.
        reply.set("confirm", confirm);
        return sendJson(answer, 200, reply);
    }
    if (method == "POST" && path == "/api/session") {
        Json body;
        if (!readJsonBody(request, body, answer)) return;
        std::string id;
        std::string nonce;
        std::string proof;
        // Whatever failed, the client learns only that it must pair.
        if (!openSession(body.getString("key", ""), body.getString("nonce", ""), body.getString("proof", ""), id,
                         nonce, proof)) {
            return sendJsonError(answer, 401, kPairFirst);
        }
        Json reply = object();
        reply.set("session", id);
        reply.set("nonce", nonce);
        reply.set("proof", proof);
        return sendJson(answer, 200, reply);
    }
    if (method == "GET") {
        // "/" has no file name of its own, so it is mapped to the index page.
        if (path == "/" || path == "/index.html") return serveStaticFile("index.html", answer);
        if (path == "/api/hello") {
            Json reply = object();
            reply.set("name", "Velmora");
            reply.set("version", kVelmoraVersion);
            reply.set("api", 3);
            // True only when this very request was signed with a live session, so a client can
            // test its session here.
            reply.set("paired", !request.sessionKey.empty());
            return sendJson(answer, 200, reply);
        }
        // parseHttpRequest accepts only targets that start with "/", so substr(1) drops just that
        // slash. Unknown /api/ paths fall through and get 401 or 404 below.
        if (!path.starts_with("/api/") && isOpenPath(request)) return serveStaticFile(path.substr(1), answer);
    } else if (method != "POST") {
        // planRequest lets other methods pass without an error so that they are answered here,
        // signed or not.
        return sendJsonError(answer, 405, "method not allowed");
    }

    // Everything else needs a session.
    if (request.sessionKey.empty()) {
        // No job will take over the stored file on this path, so it has to be removed here.
        if (!request.uploadFile.empty()) removeTree(request.uploadFile);
        return sendJsonError(answer, 401, kPairFirst);
    }
    if (method == "GET") {
        if (path == "/api/state") return sendJson(answer, 200, stateJson());
        if (path == "/api/catalog") return sendJson(answer, 200, catalogJson());
        if (path == "/api/log") {
            Json lines(Json::Kind::Array);
            for (const std::string& line : recentLogLines(300)) lines.push(line);
            Json reply = object();
            reply.set("lines", std::move(lines));
            return sendJson(answer, 200, reply);
        }
        return sendJsonError(answer, 404, "not found");
    }
    // Must come before readJsonBody: an upload's body is a package in a file, not JSON in memory.
    if (path == "/api/upload") return routeUpload(request, answer);
    Json body;
    if (!readJsonBody(request, body, answer)) return;
    // A missing field, or one left out by the client, becomes "" and is left to the called action
    // to judge.
    auto text = [&body](const char* key) { return body.getString(key, ""); };
    std::string error;
    bool ok = false;
    if (path == "/api/refresh") {
        ok = queueRefresh();
        // A full queue is a refresh's only refusal.
        if (!ok) error = "too many jobs queued";
    } else if (path == "/api/install") {
        ok = queueInstall(text("source"), text("id"), text("version"), text("drive"), error);
    } else if (path == "/api/update-all") {
        ok = queueUpdateAll(error);
    } else if (path == "/api/remove") {
        ok = queueRemove(text("drive"), text("folder"), error);
    } else if (path == "/api/restore") {
        ok = queueRestore(text("path"), error);
    } else if (path == "/api/backup/delete") {
        ok = queueDeleteBackup(text("path"), error);
    } else if (path == "/api/restart") {
        ok = queueRestart(error);
    } else if (path == "/api/cancel") {
        // This action reports no failure, so the answer is 200 even when there was nothing to
        // cancel.
        cancelJobs();
        ok = true;
    } else if (path == "/api/settings") {
        ok = applySettings(body, error);
    } else if (path == "/api/forget-devices") {
        forgetAllDevices();
        ok = true;
    } else if (path == "/api/forget-device") {
        // The caller's own session goes too. This answer still reaches it, but its next signed
        // request finds no session and gets 401.
        forgetCallingDevice(request.sessionKey);
        ok = true;
    } else {
        return sendJsonError(answer, 404, "not found");
    }
    sendJobResult(answer, ok, error);
}

// The body is the package itself, already stored in the upload file and
// checked against its digest; the queued job owns the file from then on.
void Manager::routeUpload(HttpRequest& request, HttpResponse& answer) {
    // planRequest has refused names that come out empty here, so this repeats the cleaning to get
    // the bare file name.
    const std::string name = uploadFileName(queryValue(request, "name"));
    std::string error;
    bool ok = false;
    // Without a stored file nothing is queued, and the empty error becomes "upload failed" below.
    if (!request.uploadFile.empty()) {
        ok = queueLocalZip(request.uploadFile, name, queryValue(request, "drive"), error);
        // A refused job does not take the file over, so it is still this method's to remove.
        if (!ok) removeTree(request.uploadFile);
    }
    // Also set when the job was queued, which does no harm: sendJobResult reads the error only
    // when ok is false.
    if (error.empty()) error = "upload failed";
    sendJobResult(answer, ok, error);
}

}  // namespace vorn
