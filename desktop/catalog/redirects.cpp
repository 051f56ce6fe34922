/*
 * Pulls the target out of a raw header line, then resolves it against the answering address and
 * attaches a refusal when it must not be followed.
 */
#include "desktop/catalog/redirects.h"

#include <strings.h>

#include "desktop/packages/url.h"
#include "desktop/packages/url_rules.h"

namespace velmora::catalog::client {

std::optional<std::string> location_header(std::string_view line) {
  constexpr std::string_view name = "location:";
  if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) return std::nullopt;
  line.remove_prefix(name.size());
  const std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string();
  const std::size_t last = line.find_last_not_of(" \t\r\n");
  // For "Location: \r\n" the first search stops at the \r and the last finds nothing, giving an
  // empty value rather than none.
  if (last == std::string_view::npos || last < first) return std::string();
  return std::string(line.substr(first, last - first + 1));
}

NextHop next_hop(const std::string& current, const std::string& location, bool check_hosts) {
  // Read as a browser reads a Location, against the address that answered.
  const auto base = parse_url(current);
  if (!base) return {{}, HopRefusal::NotHttps};
  const auto target = parse_url(location, *base);
  if (!target) return {{}, HopRefusal::NotHttps};
  NextHop hop{target->href(), std::nullopt};
  // Tested before the host rule, so turning check_hosts off still leaves https required.
  if (target->scheme != "https" || !hop.address.starts_with("https://")) {
    hop.refusal = HopRefusal::NotHttps;
  } else if (check_hosts && !is_https_url(hop.address)) {
    hop.refusal = HopRefusal::PrivateHost;
  }
  return hop;
}

}  // namespace velmora::catalog::client
