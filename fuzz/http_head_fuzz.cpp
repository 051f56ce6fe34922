// Feeds any bytes to the request head parser, then its Host value to the
// Host rule, then the input to the URL decoder. An accepted head must hold
// only what the parser promises; decoding never grows a text and leaves a
// text without "%" and "+" alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/core/text.h"
#include "device/web/http_request.h"
#include "fuzz/check.h"

namespace {

using fuzz::check;

constexpr std::string_view kErrors[] = {
    "bad request line", "bad target", "bad path", "bad header", "duplicate content-length", "duplicate host",
    "duplicate transfer-encoding", "too many headers", "chunked bodies are not supported", "bad content-length",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    vorn::HttpRequest request;
    std::string error;
    if (vorn::parseHttpRequest(input, request, error)) {
        check(!request.target.empty() && request.target.size() <= vorn::kMaxTargetBytes);
        check(request.target[0] == '/');
        check(request.path.find('\0') == std::string::npos);
        check(request.headers.size() <= vorn::kMaxHeaderNames);
        for (const auto& [name, value] : request.headers) {
            for (char c : name) check(!(c >= 'A' && c <= 'Z'));
            check(value == vorn::trim(value));
        }
        check(vorn::headerValue(request, "transfer-encoding").empty());
        check(request.contentLength <= 999999999999ULL);
        const std::string& host = vorn::headerValue(request, "host");
        if (vorn::isAllowedHost(host)) check(!host.empty() && host.size() <= 255);
    } else {
        bool known = false;
        for (std::string_view e : kErrors) known = known || error == e;
        check(known);
    }
    vorn::isAllowedHost(input);
    for (bool plus : {false, true}) {
        const std::string decoded = vorn::urlDecode(input, plus);
        check(decoded.size() <= input.size());
        if (input.find_first_of("%+") == std::string_view::npos) check(decoded == input);
    }
    return 0;
}
