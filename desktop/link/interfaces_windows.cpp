// The computer's interface addresses on Windows: the IPv4 addresses of the
// adapter list, each under its adapter's friendly name.
#include "desktop/link/discovery.h"
#include "desktop/link/netdiag_windows.h"

namespace velmora::discovery {

std::optional<std::vector<InterfaceAddress>> list_interfaces() {
  auto adapters = netdiag::windows_adapters();
  if (!adapters) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (const auto& adapter : *adapters) {
    for (const auto& [address, prefix] : adapter.addresses) out.push_back({adapter.friendly_name, address});
  }
  return out;
}

}  // namespace velmora::discovery
