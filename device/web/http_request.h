// The HTTP/1.1 request and answer values of the device's web server, the
// strict request head parser, the Host rule and the answer writer. Nothing
// here knows the web API itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct HttpHeader {
    std::string name;
    std::string value;
};

// One request, built by parseHttpRequest and completed by the server and the plan.
struct HttpRequest {
    std::string method;                          // first word of the request line, as sent
    std::string target;                          // second word, undecoded, query included
    std::string path;                            // target up to its first "?", decoded
    std::map<std::string, std::string> query;    // decoded query parameters
    std::map<std::string, std::string> headers;  // names lower-cased and trimmed, values trimmed
    std::string body;                            // the body when held in memory
    std::string uploadFile;                      // the file holding the body when it was streamed
    std::uint64_t contentLength = 0;             // 0 without a Content-Length
    std::string peer;                            // the client's IPv4 address, dotted
    std::string bodyDigest;                      // SHA-256 of the received body, lower-case hex
    std::string sessionKey;                      // set by the plan for a validly signed request
    std::uint64_t seq = 0;                       // the signed sequence number, with sessionKey
};

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

struct HttpResponse {
    std::int32_t status = 200;
    std::string contentType{kJsonContentType};
    std::string body;
    std::vector<HttpHeader> headers;  // extra headers, written in this order
};

// The plan's decision on a request whose head has been read, before any body byte.
struct BodyPlan {
    std::int32_t status = 0;       // 0: go on; otherwise refused with this status
    std::string message;           // the refusal text, sent as {"error": message}
    std::string uploadFile;        // the body streams into this file; empty: held in memory
    std::uint64_t maxBody = 65536;  // a larger Content-Length is refused with 413
    std::string expectedDigest;    // when set, the body's SHA-256 hex must equal it
    bool open = false;             // unauthenticated: shorter time-outs, deadline and drain
};

inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxTargetBytes = 2048;
inline constexpr std::size_t kMaxHeaderNames = 64;

// False with the reason in `error` ("bad request line", "bad target", ...).
// `head` is the request head without its blank line.
bool parseHttpRequest(std::string_view head, HttpRequest& request, std::string& error);
// "%XX" becomes its byte; "+" a blank when plusAsBlank; anything else stays.
std::string urlDecode(std::string_view text, bool plusAsBlank);
// A dotted IPv4 address or a local name (one label, or one label + ".local"),
// with an optional port.
bool isAllowedHost(std::string_view value);
// The value of a lower-case header name, or the empty text.
const std::string& headerValue(const HttpRequest& request, std::string_view name);
// The decoded query parameter of that name, or the empty text.
const std::string& queryValue(const HttpRequest& request, std::string_view name);

// The status line's reason text; "Status" for codes without one.
const char* statusText(std::int32_t status);
// status, the JSON content type and the body {"error": message}.
void sendJsonError(HttpResponse& answer, std::int32_t status, std::string_view message);
// The whole answer with its fixed headers. False when a send failed; what
// was left is dropped. Never raises SIGPIPE.
bool writeHttpResponse(int socket, const HttpResponse& answer);

}  // namespace vorn
