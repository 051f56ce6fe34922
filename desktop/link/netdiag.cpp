/*
 * Turns the raw facts that a Platform supplies into a NetworkReport, and that report into JSON.
 * The diagnosis asks for its facts one after another in the caller's thread, except the network
 * category, which a detached thread fetches under a time limit. Kinds are kept in a list parallel
 * to the adapters, and the route and LAN choices are indices into both, so the two must keep the
 * same order and length. The LAN adapter is settled before the Wi-Fi and category lookups because
 * its name is their key. The connect and route helpers do not use a Platform; platform layers call
 * them instead.
 */
#include "desktop/link/netdiag.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "desktop/base/log.h"
#include "desktop/link/sockets.h"
#include "desktop/packages/text.h"

namespace velmora::netdiag {
namespace {

// These words match anywhere in the description or the friendly name. They are compared with
// lower-cased text, so a new entry must be lower case too.
constexpr std::array vpn_words{"wireguard", "nordlynx",    "nordvpn",       "tap-windows", "tap-nordvpn", "tap-protonvpn",
                               "tap adapter", "wintun",    "openvpn",       "tailscale",   "zerotier",    "vpn",
                               "ipsec",     "anyconnect",  "globalprotect", "pangp",       "fortinet",    "forticlient",
                               "pulse secure", "sonicwall", "wan miniport", "tunnel"};
// Prefixes are tested against the start of the friendly name alone: "tun0" matches, while a name
// that merely contains "tun" further in does not.
constexpr std::array vpn_prefixes{"utun", "tun", "tap", "ipsec", "ppp", "wg", "zt", "gpd", "nordlynx", "proton"};
constexpr std::array virtual_words{"hyper-v", "vethernet", "virtualbox", "vboxnet", "vmware",          "vmnet",
                                   "docker",  "wsl",       "loopback",   "npcap",   "virtual adapter", "virtual ethernet"};
constexpr std::array virtual_prefixes{"bridge", "vmenet", "vnic", "vboxnet", "vmnet", "docker", "veth"};
constexpr std::array wifi_words{"wi-fi", "wifi", "wireless", "wlan", "802.11", "airport"};
// The leading space in " lan" asks for a word start: "intel lan" matches, "wlan0" does not.
constexpr std::array ethernet_words{"ethernet", "thunderbolt", " lan", "gigabit", "realtek pcie", "usb 10/100"};

std::string lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8 characters
  // pass through intact.
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

template <std::size_t N>
bool contains_any(const std::string& d, const std::string& f, const std::array<const char*, N>& words) {
  for (const char* w : words) {
    if (d.find(w) != std::string::npos || f.find(w) != std::string::npos) return true;
  }
  return false;
}

template <std::size_t N>
bool starts_with_any(const std::string& f, const std::array<const char*, N>& prefixes) {
  for (const char* p : prefixes) {
    if (f.starts_with(p)) return true;
  }
  return false;
}

// Besides the three private ranges, link-local 169.254.x.x counts. The mask 0xf0 keeps the upper
// four bits of the second octet, so 172.16 to 172.31 pass (31 & 0xf0 is 16) and 172.32 does not
// (32 & 0xf0 is 32).
bool is_private(const Ipv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

// Tells whether the adapter can serve as the LAN adapter: it is up, neither VPN nor virtual, and
// has at least one private address. The kind is passed in because the caller has already worked it
// out.
bool eligible(const Adapter& a, AdapterKind kind) {
  if (!a.up || kind == AdapterKind::Vpn || kind == AdapterKind::Virtual) return false;
  return std::any_of(a.addresses.begin(), a.addresses.end(), [](const auto& p) { return is_private(p.first); });
}

// Only the adapter's private addresses count, so a host inside the network of a public address is
// not held by it.
bool holds_host(const Adapter& a, const Ipv4& host) {
  return std::any_of(a.addresses.begin(), a.addresses.end(),
                     [&](const auto& p) { return is_private(p.first) && in_network(host, p.first, p.second); });
}

// Expects lookup already upper-cased, since only the listed names are converted here. Every
// failure, from a thread that cannot start to a name that is not listed, ends as Unknown, so the
// diagnosis goes on without the category.
NetworkCategory ask_category(Platform& platform, const std::string& lookup, std::chrono::milliseconds wait) {
  auto worker = platform.category_worker();
  // The promise is shared because the worker may finish after this function has returned; its copy
  // of the pointer keeps the promise alive for that late set_value.
  auto channel = std::make_shared<std::promise<CategoryList>>();
  auto answer = channel->get_future();
  // Fixed before the thread starts, so the time to start it counts toward the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  try {
    std::thread thread([channel, worker = std::move(worker)]() mutable {
      // Linux limits a thread name to 15 characters; this one has 12.
      pthread_setname_np(pthread_self(), "nlm-category");
      CategoryList list = worker ? worker() : CategoryList{};
      // Nobody may be waiting any more; the late answer is dropped.
      channel->set_value(std::move(list));
    });
    // Joining would wait for a stalled query and defeat the deadline, so the thread is left to end
    // by itself.
    thread.detach();
  } catch (const std::system_error&) {
    // std::thread throws this when the system cannot create a thread.
    return NetworkCategory::Unknown;
  }
  if (answer.wait_until(deadline) != std::future_status::ready) {
    logging::warn(kLogTarget, "the Network List Manager did not answer within 3 s");
    return NetworkCategory::Unknown;
  }
  CategoryList list = answer.get();
  if (!list) {
    logging::warn(kLogTarget, "the Network List Manager query failed", {logging::text("error", list.error())});
    return NetworkCategory::Unknown;
  }
  for (const auto& [name, category] : *list) {
    // The first matching name decides when an adapter is listed more than once.
    if (upper(name) == lookup) return category;
  }
  return NetworkCategory::Unknown;
}

std::string bool_text(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "absent"; }

}  // namespace

// A connect that has already ended is judged at once; only a pending one is waited for, and its
// result is then read from the socket.
HostProbe connect_probe(const Ipv4& host, std::uint16_t port) {
  sockets::Started started = sockets::start_connect(host, port);
  sockets::Outcome outcome = started.outcome;
  if (outcome == sockets::Outcome::Pending) {
    // The handle is borrowed from started, which stays in scope until the outcome has been read.
    const sockets::Native native = started.socket.get();
    std::vector<bool> ended;
    if (!sockets::wait_connects(std::span(&native, 1), std::chrono::seconds(3), ended)) {
      outcome = sockets::Outcome::Failed;
    } else {
      // A flag still false after a successful wait means that the connect did not end within the
      // limit.
      outcome = ended[0] ? sockets::connect_outcome(native) : sockets::Outcome::TimedOut;
    }
  }
  switch (outcome) {
    case sockets::Outcome::Connected:
      return HostProbe::Ok;
    case sockets::Outcome::Refused:
      return HostProbe::Refused;
    case sockets::Outcome::TimedOut:
    // Pending reaches this point only when connect_outcome returns it, and then counts as a
    // timeout.
    case sockets::Outcome::Pending:
      return HostProbe::Timeout;
    case sockets::Outcome::Failed:
      break;
  }
  return HostProbe::Unreachable;
}

std::optional<Ipv4> internet_route_source() { return sockets::route_source({1, 1, 1, 1}, 53); }

std::string_view kind_text(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::Wifi: return "wifi";
    case AdapterKind::Ethernet: return "ethernet";
    case AdapterKind::Vpn: return "vpn";
    case AdapterKind::Virtual: return "virtual";
    case AdapterKind::Other: break;
  }
  return "other";
}

std::string_view probe_text(HostProbe probe) {
  switch (probe) {
    case HostProbe::Ok: return "ok";
    case HostProbe::Refused: return "refused";
    case HostProbe::Timeout: return "timeout";
    case HostProbe::Unreachable: return "unreachable";
    case HostProbe::Denied: break;
  }
  return "denied";
}

std::string_view category_text(NetworkCategory category) {
  switch (category) {
    case NetworkCategory::Public: return "public";
    case NetworkCategory::Private: return "private";
    case NetworkCategory::Domain: return "domain";
    case NetworkCategory::Unknown: break;
  }
  return "unknown";
}

// The order of the tests decides, because names overlap. "vEthernet (WSL)" with type 6 contains
// "ethernet", yet the virtual words are tried first and make it Virtual. In the same way a
// "TAP-Windows Adapter" with type 6 is Vpn.
AdapterKind adapter_kind(const Adapter& adapter) {
  const std::string d = lower(adapter.description);
  const std::string f = lower(adapter.friendly_name);
  if (adapter.if_type == 23 || adapter.if_type == 131) return AdapterKind::Vpn;
  if (contains_any(d, f, vpn_words) || starts_with_any(f, vpn_prefixes)) return AdapterKind::Vpn;
  if (contains_any(d, f, virtual_words) || starts_with_any(f, virtual_prefixes)) return AdapterKind::Virtual;
  // Comes before the type tests, so a Bluetooth network adapter that reports type 6 becomes Other
  // rather than Ethernet.
  if (contains_any(d, f, std::array{"bluetooth"})) return AdapterKind::Other;
  if (adapter.if_type == 71 || contains_any(d, f, wifi_words)) return AdapterKind::Wifi;
  if (adapter.if_type == 6 || contains_any(d, f, ethernet_words)) return AdapterKind::Ethernet;
  return AdapterKind::Other;
}

bool in_network(const Ipv4& host, const Ipv4& address, std::uint8_t prefix) {
  auto value = [](const Ipv4& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  };
  // Prefix 0 covers every host. It must be handled apart, since shifting a 32-bit value by 32 is
  // undefined.
  if (prefix == 0) return true;
  if (prefix >= 32) return value(host) == value(address);
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
  return (value(host) & mask) == (value(address) & mask);
}

std::optional<std::string> ssid_text(std::string_view bytes) {
  const std::string decoded = utf8_lossy(bytes.substr(0, std::min<std::size_t>(bytes.size(), 32)));
  std::string kept;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto b = static_cast<unsigned char>(decoded[i]);
    if (b < 0x20 || b == 0x7f) continue;
    // In UTF-8 the control characters U+0080 to U+009F are the byte 0xc2 followed by 0x80 to 0x9f.
    // Both bytes must go, or a lone half would leave invalid text.
    if (b == 0xc2 && i + 1 < decoded.size()) {
      const auto next = static_cast<unsigned char>(decoded[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    kept += decoded[i];
  }
  const std::string trimmed(trim_unicode_blanks(kept));
  // An SSID that is empty, or holds only blanks and controls, counts as having no name.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

nlohmann::ordered_json NetworkReport::to_json() const {
  nlohmann::ordered_json out;
  out["os"] = os;
  auto list = nlohmann::ordered_json::array();
  for (const auto& i : interfaces) {
    nlohmann::ordered_json e;
    e["name"] = i.name;
    e["ipv4"] = i.ipv4;
    e["prefix"] = i.prefix;
    e["private"] = i.is_private;
    e["kind"] = kind_text(i.kind);
    e["up"] = i.up;
    list.push_back(std::move(e));
  }
  out["interfaces"] = std::move(list);
  out["vpnActive"] = vpn_active;
  out["vpnDefaultRoute"] = vpn_default_route;
  out["noLanAddress"] = no_lan_address;
  // An unknown fact gets no key, while a false one is written. After diagnose, helloOk is absent
  // when no host was given and false when the device did not answer.
  if (host_on_local_subnet) out["hostOnLocalSubnet"] = *host_on_local_subnet;
  if (host_probe) out["hostProbe"] = probe_text(*host_probe);
  if (hello_ok) out["helloOk"] = *hello_ok;
  if (vorn_version) out["vornVersion"] = *vorn_version;
  if (network_category) out["windowsNetworkCategory"] = category_text(*network_category);
  if (wifi_name) out["wifiName"] = *wifi_name;
  if (mpc_on_cable) out["mpcOnCable"] = *mpc_on_cable;
  nlohmann::ordered_json tried;
  tried["hosts"] = scan_hosts;
  tried["ms"] = scan_ms;
  out["scanTried"] = std::move(tried);
  return out;
}

Result<NetworkReport> diagnose(Platform& platform, vornapi::VornClient& link, std::optional<std::string_view> host_text,
                               std::uint64_t scan_hosts, std::uint64_t scan_ms, DiagnoseOptions options) {
  logging::Span span(logging::Level::Info, kLogTarget, "diagnose",
                     {logging::text("host", host_text.value_or(std::string_view{}))});
  // 1. Host.
  std::optional<Ipv4> host;
  if (host_text) {
    const std::string_view trimmed = trim_unicode_blanks(*host_text);
    if (!trimmed.empty()) {
      auto checked = vornapi::check_address(trimmed, link.allow_loopback);
      // A refused address ends the diagnosis before the platform is asked for anything.
      if (!checked) return std::unexpected(checked.error());
      host = *checked;
    }
  }
  NetworkReport report;
  report.os = options.os;
  report.scan_hosts = scan_hosts;
  report.scan_ms = scan_ms;

  // 2-5. Adapters, route, kinds, interfaces.
  const std::vector<Adapter> adapters = platform.adapters().value_or(std::vector<Adapter>{});
  const std::optional<Ipv4> route = platform.route_source();
  std::vector<AdapterKind> kinds;
  for (const auto& a : adapters) {
    kinds.push_back(adapter_kind(a));
    for (const auto& [address, prefix] : a.addresses) {
      // Loopback and unset addresses are left out of the report only; the adapter keeps its entry
      // in kinds, which the index lookups below rely on.
      if (address[0] == 127 || address == Ipv4{0, 0, 0, 0}) continue;
      report.interfaces.push_back(
          {a.friendly_name, vornapi::ipv4_text(address), prefix, is_private(address), kinds.back(), a.up});
    }
  }

  // 6. Derived facts.
  std::optional<std::size_t> route_adapter;
  // The adapter that owns the source address of the internet route is taken as the one carrying
  // the default route.
  if (route) {
    for (std::size_t i = 0; i < adapters.size() && !route_adapter; ++i) {
      for (const auto& p : adapters[i].addresses) {
        if (p.first == *route) {
          route_adapter = i;
          break;
        }
      }
    }
  }
  report.vpn_default_route = route_adapter && kinds[*route_adapter] == AdapterKind::Vpn;
  report.vpn_active = report.vpn_default_route;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    // Without the default route, a VPN counts as active only when its adapter is up and has an
    // address, so an installed but idle one does not.
    if (kinds[i] == AdapterKind::Vpn && adapters[i].up && !adapters[i].addresses.empty()) report.vpn_active = true;
  }
  if (host) {
    // VPN and virtual adapters count here as well, unlike in the choice of the LAN adapter below.
    report.host_on_local_subnet = std::any_of(adapters.begin(), adapters.end(),
                                              [&](const Adapter& a) { return a.up && holds_host(a, *host); });
  }
  std::optional<std::size_t> lan;
  if (host) {
    for (std::size_t i = 0; i < adapters.size() && !lan; ++i) {
      if (eligible(adapters[i], kinds[i]) && holds_host(adapters[i], *host)) lan = i;
    }
  }
  if (!lan && route_adapter && eligible(adapters[*route_adapter], kinds[*route_adapter])) lan = route_adapter;
  for (std::size_t i = 0; i < adapters.size() && !lan; ++i) {
    if (eligible(adapters[i], kinds[i])) lan = i;
  }
  report.no_lan_address = true;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (eligible(adapters[i], kinds[i])) report.no_lan_address = false;
  }

  // 7. Device on USB.
  if (auto vendors = platform.usb_vendors()) {
    // The fact stays absent when the USB list cannot be read, and is false only when the list was
    // read and lacks this vendor.
    report.mpc_on_cable = std::find(vendors->begin(), vendors->end(), 0x09e8) != vendors->end();
  }

  // 8. Host probe and hello.
  if (host) {
    report.host_probe = platform.probe(*host, link.port);
    // Set first, so that a failed probe or a failed hello both leave false.
    report.hello_ok = false;
    if (*report.host_probe == HostProbe::Ok) {
      if (auto version = platform.hello(link, vornapi::ipv4_text(*host))) {
        report.hello_ok = true;
        report.vorn_version = *version;
      }
    }
  }

  // 9. Name for the lookups.
  std::optional<std::string> lookup;
  // Upper-cased because both lookups compare names without regard to case.
  if (lan && !adapters[*lan].adapter_name.empty()) lookup = upper(adapters[*lan].adapter_name);

  // 10. Wi-Fi name: the LAN adapter's network, else the first connected one.
  if (auto links = platform.wifi_links()) {
    std::optional<std::string> first;
    for (const auto& w : *links) {
      auto ssid = ssid_text(w.ssid);
      if (!ssid) continue;
      // Kept as the fallback for when no link belongs to the LAN adapter. Links without a readable
      // name were skipped above, so they never take this place.
      if (!first) first = ssid;
      if (lookup && upper(w.adapter_name) == *lookup) {
        report.wifi_name = ssid;
        break;
      }
    }
    if (!report.wifi_name) report.wifi_name = first;
  }

  // 11. Network category.
  report.network_category =
      lookup ? ask_category(platform, *lookup, options.category_wait) : NetworkCategory::Unknown;

  // 12. Log and result.
  logging::info(kLogTarget, "network diagnosed",
                {logging::display("interfaces", report.interfaces.size()),
                 logging::display("vpn", report.vpn_active),
                 logging::display("vpn_route", report.vpn_default_route),
                 logging::display("no_lan", report.no_lan_address),
                 logging::display("probe", report.host_probe ? probe_text(*report.host_probe) : "absent"),
                 logging::display("hello", bool_text(report.hello_ok)),
                 logging::display("category", category_text(*report.network_category)),
                 logging::display("mpc_on_cable", bool_text(report.mpc_on_cable)),
                 logging::display("wifi_name_known", report.wifi_name.has_value())});
  return report;
}

}  // namespace velmora::netdiag
