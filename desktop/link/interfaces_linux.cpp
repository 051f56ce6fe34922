// The computer's interface addresses on Linux, through getifaddrs.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "desktop/link/discovery.h"

namespace velmora::discovery {

// Each getifaddrs entry gives one element, so an interface with two IPv4 addresses appears twice,
// and an entry of another family still appears with its name but no IPv4.
std::optional<std::vector<InterfaceAddress>> list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* at = list; at; at = at->ifa_next) {
    // getifaddrs may leave ifa_addr null, so this comes before the family is read.
    if (!at->ifa_addr) continue;
    InterfaceAddress entry{at->ifa_name ? at->ifa_name : "", std::nullopt};
    if (at->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
      Ipv4 address;
      std::memcpy(address.data(), &in->sin_addr, 4);
      entry.ipv4 = address;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace velmora::discovery
