// Feeds any bytes to the host reader that names a server in a failed
// download's line: catalog source addresses come from the web API and from
// config.json on a drive. The host is always a piece of the address, never
// holds a user, a port or a path, and is empty for anything but an address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/packages/downloader.h"
#include "fuzz/check.h"

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    const std::string host = vorn::urlHost(url);
    if (host.empty()) return 0;
    const std::size_t scheme = url.find("://");
    check(scheme != std::string::npos);
    // It lies in the authority, before any path, query or fragment.
    const std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
    check(authority.find(host) != std::string::npos);
    check(host.find_first_of("/?#@") == std::string::npos);
    if (host.front() == '[') {
        check(host.back() == ']' && host.find(']') == host.size() - 1);
    } else {
        check(host.find(':') == std::string::npos);
    }
    // Read once more from an address made of it alone, it stays the same.
    check(vorn::urlHost("https://" + host + "/") == host);
    return 0;
}
