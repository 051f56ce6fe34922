// Request head parsing, the Host rule and the answer writer.
#include "device/web/http_request.h"

#include <sys/socket.h>

#include <cerrno>

#include "device/core/json.h"
#include "device/core/text.h"

namespace vorn {

namespace {

// Reads a request head into an HttpRequest, judges Host values and writes answers to the socket.
// parseHttpRequest returns false with a reason in error at the first thing it refuses, and the
// request may then be half filled. It stores header names in lower case, so headerValue must be
// asked in lower case. An answer goes out as head, then body, and announces that the connection
// closes. allDigits is true for empty text, so its callers test for that themselves.
bool allDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool sendAll(int socket, const char* bytes, std::size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a connection the client has closed into an error return; otherwise
        // SIGPIPE could end the whole process.
        ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // send may take only part of the bytes, so the loop goes on with the rest.
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool isDottedQuad(std::string_view host) {
    std::vector<std::string> parts = split(host, '.');
    if (parts.size() != 4) return false;
    for (const std::string& part : parts) {
        // Three digits at most reach std::stoi, so it cannot throw; "256" has the right form and
        // fails on its value.
        if (part.empty() || part.size() > 3 || !allDigits(part)) return false;
        if (std::stoi(part) > 255) return false;
    }
    return true;
}

}  // namespace

// An incomplete or invalid escape stays as it is: "%4" and "%zz" come out unchanged.
std::string urlDecode(std::string_view text, bool plusAsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plusAsBlank) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the slash.
            out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
            // Skips both digits, so text is decoded only once: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool parseHttpRequest(std::string_view head, HttpRequest& request, std::string& error) {
    std::vector<std::string> lines = split(head, '\n');
    std::vector<std::string> words = split(trim(lines[0]), ' ');
    if (words.size() != 3 || !startsWith(words[2], "HTTP/1.")) {
        error = "bad request line";
        return false;
    }
    request.method = words[0];
    // Kept undecoded, because planRequest checks the signature over this text.
    request.target = words[1];
    if (request.target.empty() || request.target.size() > kMaxTargetBytes || request.target[0] != '/') {
        error = "bad target";
        return false;
    }
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    // Cut at "?" before decoding, so a "%3F" stays part of the path. A "+" stays a plus here,
    // unlike in the query.
    request.path = urlDecode(target.substr(0, question), false);
    // "%00" decodes to a zero byte, at which a C string made from the path would end early.
    if (request.path.find('\0') != std::string::npos) {
        error = "bad path";
        return false;
    }
    if (question != std::string_view::npos) {
        // Split before decoding, so "%26" and "%3D" can stand inside a value. A part without "="
        // gets an empty value, and a repeated key keeps its last one.
        for (const std::string& part : split(target.substr(question + 1), '&')) {
            if (part.empty()) continue;
            std::size_t equals = part.find('=');
            std::string_view key = std::string_view(part).substr(0, equals);
            std::string_view value =
                equals == std::string::npos ? std::string_view() : std::string_view(part).substr(equals + 1);
            request.query[urlDecode(key, true)] = urlDecode(value, true);
        }
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            error = "bad header";
            return false;
        }
        std::string name = toLower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        auto found = request.headers.find(name);
        if (found != request.headers.end()) {
            // These decide where the body ends and which host was asked, so a second one is
            // refused. For other headers the last value wins.
            if (name == "content-length" || name == "host" || name == "transfer-encoding") {
                error = "duplicate " + name;
                return false;
            }
            found->second = std::move(value);
        } else {
            request.headers.emplace(std::move(name), std::move(value));
        }
        // Counts distinct names, and does so inside the loop, so parsing stops at the first name
        // over the limit.
        if (request.headers.size() > kMaxHeaderNames) {
            error = "too many headers";
            return false;
        }
    }
    // The body's length is taken from Content-Length alone, so any transfer encoding is refused.
    if (!headerValue(request, "transfer-encoding").empty()) {
        error = "chunked bodies are not supported";
        return false;
    }
    const std::string& length = headerValue(request, "content-length");
    request.contentLength = 0;
    if (!length.empty()) {
        // Twelve digits fit easily in 64 bits, so std::stoull cannot throw; signs such as in "-1"
        // fail the digit test.
        if (length.size() > 12 || !allDigits(length)) {
            error = "bad content-length";
            return false;
        }
        request.contentLength = std::stoull(length);
    }
    return true;
}

// Accepts an IPv4 address, a single-label name or one label before ".local", each with an optional
// port. A page whose own domain resolves to this device still sends that domain as Host, so
// "example.com" is refused.
bool isAllowedHost(std::string_view value) {
    std::string h = toLower(trim(value));
    if (h.empty() || h.size() > 255) return false;
    std::size_t colon = h.rfind(':');
    if (colon != std::string::npos) {
        std::string_view port = std::string_view(h).substr(colon + 1);
        // IPv6 literals end here or at the character test: in "[::1]" the text after the last
        // colon is "1]", not a number.
        if (port.empty() || !allDigits(port)) return false;
        h.resize(colon);
    }
    if (isDottedQuad(h)) return true;
    for (char c : h) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!fits) return false;
    }
    std::size_t dot = h.find('.');
    if (dot == std::string::npos) return true;
    // The first dot must be the one of ".local", six characters from the end: "tv.local" has it at
    // 8 - 6 = 2, while "a.tv.local" has it at 1 and fails.
    return endsWith(h, ".local") && dot == h.size() - 6;
}

// The result refers into the request, or to a shared empty string, so it must not outlive the
// request. A missing header and an empty one look the same.
const std::string& headerValue(const HttpRequest& request, std::string_view name) {
    static const std::string empty;
    auto found = request.headers.find(std::string(name));
    return found == request.headers.end() ? empty : found->second;
}

const std::string& queryValue(const HttpRequest& request, std::string_view name) {
    static const std::string empty;
    auto found = request.query.find(std::string(name));
    return found == request.query.end() ? empty : found->second;
}

const char* statusText(std::int32_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // A code without an entry still gets a reason text, so the status line stays complete.
        default: return "Status";
    }
}

void sendJsonError(HttpResponse& answer, std::int32_t status, std::string_view message) {
    answer.status = status;
    answer.contentType = kJsonContentType;
    Json body(Json::Kind::Object);
    body.set("error", Json(message));
    answer.body = body.dump(false);
}

bool writeHttpResponse(int socket, const HttpResponse& answer) {
    std::string head = format(
        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
        "X-Frame-Options: DENY\r\n",
        answer.status, statusText(answer.status), answer.contentType.c_str(), answer.body.size());
    // Names and values go out as they are, so whoever adds a header must keep line breaks out of
    // it.
    for (const HttpHeader& header : answer.headers) head += header.name + ": " + header.value + "\r\n";
    head += "\r\n";
    if (!sendAll(socket, head.data(), head.size())) return false;
    return sendAll(socket, answer.body.data(), answer.body.size());
}

}  // namespace vorn
