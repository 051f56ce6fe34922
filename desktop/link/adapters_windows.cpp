// The adapter list of GetAdaptersAddresses, IPv4 only.
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include "desktop/base/utf16.h"
#include "desktop/link/netdiag_windows.h"
#include "desktop/packages/text.h"

namespace velmora::netdiag {
namespace {

// The space needed can grow between two calls when adapters appear, so windows_adapters asks
// again, but only this often. After four overflow answers in a row it returns an empty list, not
// an error.
constexpr int most_calls = 4;
constexpr std::size_t longest_text = 512;

// A wide text up to its zero, at most 512 units; a missing one is empty.
std::string wide_text(const wchar_t* text) {
  if (!text) return {};
  std::size_t length = 0;
  while (length < longest_text && text[length] != L'\0') ++length;
  return shell::narrow(std::wstring_view(text, length));
}

Adapter adapter_of(const IP_ADAPTER_ADDRESSES& entry) {
  Adapter a;
  a.friendly_name = wide_text(entry.FriendlyName);
  a.description = wide_text(entry.Description);
  a.adapter_name = entry.AdapterName ? utf8_lossy(entry.AdapterName) : std::string();
  a.if_type = entry.IfType;
  a.up = entry.OperStatus == IfOperStatusUp;
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = entry.FirstUnicastAddress; u; u = u->Next) {
    const SOCKET_ADDRESS& s = u->Address;
    // A sockaddr_in is 16 bytes long, so a shorter record is passed over before its address field
    // is read.
    if (!s.lpSockaddr || s.lpSockaddr->sa_family != AF_INET || s.iSockaddrLength < 16) continue;
    Ipv4 address;
    std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in*>(s.lpSockaddr)->sin_addr, 4);
    a.addresses.emplace_back(address, u->OnLinkPrefixLength);
  }
  return a;
}

}  // namespace

std::expected<std::vector<Adapter>, ULONG> windows_adapters(const AdaptersCall& call) {
  const AdaptersCall ask = call ? call : [](ULONG family, ULONG flags, PIP_ADAPTER_ADDRESSES buffer, PULONG size) {
    return ::GetAdaptersAddresses(family, flags, nullptr, buffer, size);
  };
  constexpr ULONG flags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
  ULONG size = first_adapters_buffer;
  for (int calls = 0; calls < most_calls; ++calls) {
    // 8-byte units keep the records aligned.
    auto buffer = std::make_unique<std::uint64_t[]>(size / 8 + 1);
    auto* first = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get());
    // The call overwrites this with the size it needs, while `size` still tells how much was
    // allocated.
    ULONG asked = size;
    const ULONG result = ask(AF_INET, flags, first, &asked);
    if (result == ERROR_BUFFER_OVERFLOW) {
      // Rounds up to whole 8-byte units and adds one to spare: 1001 asked becomes 1008, then 1016.
      size = (asked + 7) / 8 * 8 + 8;
      continue;
    }
    if (result == ERROR_NO_DATA) return std::vector<Adapter>{};
    if (result != NO_ERROR) return std::unexpected(result);
    std::vector<Adapter> out;
    // The records are linked inside the buffer, which is freed on return. adapter_of copies the
    // texts and addresses, so the list stays valid.
    for (const IP_ADAPTER_ADDRESSES* at = first; at; at = at->Next) out.push_back(adapter_of(*at));
    return out;
  }
  return std::vector<Adapter>{};
}

}  // namespace velmora::netdiag
