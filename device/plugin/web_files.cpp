// The device's web page files, served from the web folder.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/plugin_location.h"
#include "device/core/text.h"
#include "device/plugin/web_api.h"

namespace vorn {

namespace {

// Answers requests for page files out of one flat folder. serveStaticFile checks the name before
// it touches the disk, reads the file up to a size limit and gives the same 404 for a refused name
// as for a failed read. The ending of the name decides the content type.
constexpr std::size_t kMaxPageFile = 4194304;

// Scripts and connections are limited to the device itself, so inline script in a page does not
// run; inline styles do, and images may also come from any https address.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; img-src 'self' https: data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// One flat folder of lower-case names: no path separator, no hidden file and
// no byte that could reach a header or another folder.
bool isPageFileName(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

std::string contentTypeFor(const std::string& name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".json", "application/json; charset=utf-8"},
    }};
    // The table holds lower-case endings, so "A.PNG" also finds image/png.
    const std::string lower = toLower(name);
    for (const auto& [ending, type] : kTypes) {
        if (endsWith(lower, ending)) return std::string(type);
    }
    // writeHttpResponse sends nosniff, so the browser keeps to this type and does not guess
    // another.
    return "application/octet-stream";
}

void serveStaticFile(const std::string& name, HttpResponse& answer) {
    std::string content;
    if (!isPageFileName(name) || !readFile(joinPath(webFolder(), name), content, kMaxPageFile)) {
        sendJsonError(answer, 404, "not found");
        return;
    }
    answer.status = 200;
    answer.contentType = contentTypeFor(name);
    answer.body = std::move(content);
    // isPageFileName has let only lower-case names through, so an exact comparison is enough here.
    if (endsWith(name, ".html")) answer.headers.push_back({"Content-Security-Policy", std::string(kPagePolicy)});
}

}  // namespace vorn
