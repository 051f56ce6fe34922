// The network diagnosis: facts about the computer's adapters, the route
// toward the internet, the way to a device address, Wi-Fi name and network
// category, gathered from a platform layer and judged by fixed rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/link/address.h"
#include "desktop/link/vorn_client.h"

namespace velmora::netdiag {

using vornapi::Ipv4;

inline constexpr std::string_view kLogTarget = "vorndesk_core::netdiag";

enum class AdapterKind : std::uint8_t { Wifi, Ethernet, Vpn, Virtual, Other };
enum class HostProbe : std::uint8_t { Ok, Refused, Timeout, Unreachable, Denied };
enum class NetworkCategory : std::uint8_t { Public, Private, Domain, Unknown };

std::string_view kind_text(AdapterKind kind);
std::string_view probe_text(HostProbe probe);
std::string_view category_text(NetworkCategory category);

struct Adapter {
  std::string friendly_name;
  std::string description;
  std::string adapter_name;  // the name the Wi-Fi and category lookups use
  std::uint32_t if_type = 1;  // IANA ifType: 6 ethernet, 23 ppp, 71 802.11, 131 tunnel
  bool up = false;
  std::vector<std::pair<Ipv4, std::uint8_t>> addresses;
};

struct InterfaceReport {
  std::string name;
  std::string ipv4;
  std::uint8_t prefix = 0;
  bool is_private = false;
  AdapterKind kind = AdapterKind::Other;
  bool up = false;
};

struct NetworkReport {
  std::string os;
  std::vector<InterfaceReport> interfaces;
  bool vpn_active = false;
  bool vpn_default_route = false;
  bool no_lan_address = true;
  std::optional<bool> host_on_local_subnet;
  std::optional<HostProbe> host_probe;
  std::optional<bool> hello_ok;
  std::optional<std::string> vorn_version;
  std::optional<NetworkCategory> network_category;
  std::optional<std::string> wifi_name;
  std::optional<bool> mpc_on_cable;
  std::uint64_t scan_hosts = 0;
  std::uint64_t scan_ms = 0;

  // Compact-ready JSON in the report's fixed key order; absent facts left out.
  nlohmann::ordered_json to_json() const;
};

// One connected wireless interface: the lookup name of its adapter and the
// SSID bytes as the system gave them.
struct WifiLink {
  std::string adapter_name;
  std::string ssid;
};

// The network list's answer: (adapter lookup name, category) per
// connection, or the system's error text.
using CategoryList = std::expected<std::vector<std::pair<std::string, NetworkCategory>>, std::string>;

// What the rules ask of the system. Each fact may be missing.
class Platform {
 public:
  virtual ~Platform() = default;
  // None when the list cannot be had (already logged).
  virtual std::optional<std::vector<Adapter>> adapters() = 0;
  // The local address the system would use toward the internet.
  virtual std::optional<Ipv4> route_source() = 0;
  // USB vendor ids of present devices; none when the list cannot be read.
  virtual std::optional<std::vector<std::uint16_t>> usb_vendors() = 0;
  virtual HostProbe probe(const Ipv4& host, std::uint16_t port) = 0;
  // The version that the device's hello answered.
  virtual Result<std::string> hello(vornapi::VornClient& link, std::string_view host) = 0;
  // None when the Wi-Fi service cannot be asked (already logged).
  virtual std::optional<std::vector<WifiLink>> wifi_links() = 0;
  // Runs on a thread of its own and may outlive the diagnosis, so it must
  // own all it uses.
  virtual std::function<CategoryList()> category_worker() = 0;
};

// The kind by the adapter's type and its lower-cased names.
AdapterKind adapter_kind(const Adapter& adapter);
// The host lies in the network of `address`/`prefix`.
bool in_network(const Ipv4& host, const Ipv4& address, std::uint8_t prefix);
// The SSID as text: at most 32 bytes, lossy UTF-8, controls dropped, trimmed.
std::optional<std::string> ssid_text(std::string_view bytes);

// A TCP connect to host:port that waits at most 3 s; nothing is sent.
HostProbe connect_probe(const Ipv4& host, std::uint16_t port);
// The local address of a UDP socket connected toward a public resolver: the
// route the system would take to the internet (connecting sends nothing).
std::optional<Ipv4> internet_route_source();

struct DiagnoseOptions {
  std::string os;  // the report's "os": the build's system name
  std::chrono::milliseconds category_wait{3000};
};

// The whole diagnosis; the only failure is a host that the address check refuses.
Result<NetworkReport> diagnose(Platform& platform, vornapi::VornClient& link, std::optional<std::string_view> host,
                               std::uint64_t scan_hosts, std::uint64_t scan_ms, DiagnoseOptions options = {});

#ifndef _WIN32
// The Linux layer: getifaddrs and /sys/class/net, a UDP route probe, a
// non-blocking connect, NetworkManager for the SSID. USB vendors come from
// the given reader.
std::unique_ptr<Platform> linux_platform(std::function<std::optional<std::vector<std::uint16_t>>()> usb_vendors,
                                         std::string sys_class_net = "/sys/class/net");
#endif

#ifdef _WIN32
// The Windows layer: GetAdaptersAddresses, native Wi-Fi for the SSID and the
// Network List Manager for the category.
std::unique_ptr<Platform> windows_platform(std::function<std::optional<std::vector<std::uint16_t>>()> usb_vendors);
#endif

}  // namespace velmora::netdiag
