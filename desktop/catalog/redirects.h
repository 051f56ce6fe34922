// Redirects of the catalog client, which it follows itself: the target is
// read from the answer's head and judged before any request goes to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::catalog::client {

// The value of a "Location:" header line (name in any case), without the
// blanks around it and the line break; none for any other line.
std::optional<std::string> location_header(std::string_view line);

enum class HopRefusal {
  NotHttps,     // the target does not parse, or is not https
  PrivateHost,  // the target is this computer or its network
};

struct NextHop {
  std::string address;  // resolved; empty when it does not parse
  std::optional<HopRefusal> refusal;
};

// Where a redirect leads: `location` resolved against the address that
// answered. With `check_hosts` the target must also pass is_https_url.
NextHop next_hop(const std::string& current, const std::string& location, bool check_hosts);

}  // namespace velmora::catalog::client
