// Redirect targets from an answer's head: any header line and any address
// are judged without a crash; a followed hop is always an https address,
// and with the host check one that is_https_url accepts.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/catalog/redirects.h"
#include "desktop/packages/url_rules.h"
#include "fuzz/check.h"

using namespace velmora::catalog::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the address that answered, the rest the header line.
  const std::size_t split = text.find('\n');
  const std::string current = "https://" + std::string(text.substr(0, split));
  const std::string line = split == std::string_view::npos ? std::string() : std::string(text.substr(split + 1));

  for (const std::string& header : {line, "Location: " + line}) {
    const std::optional<std::string> location = location_header(header);
    if (!location) continue;
    if (!location->empty()) {
      fuzz::check(location->front() != ' ' && location->front() != '\t');
      fuzz::check(std::string_view(" \t\r\n").find(location->back()) == std::string_view::npos);
    }
    for (const bool check_hosts : {false, true}) {
      const NextHop hop = next_hop(current, *location, check_hosts);
      if (hop.refusal) continue;
      fuzz::check(hop.address.starts_with("https://"));
      if (check_hosts) fuzz::check(velmora::is_https_url(hop.address));
    }
  }
  return 0;
}
