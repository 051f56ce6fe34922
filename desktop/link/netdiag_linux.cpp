// The diagnosis's facts on Linux: getifaddrs and /sys/class/net for the
// adapters and NetworkManager (over D-Bus, when it runs) for the SSID.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gio/gio.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "desktop/base/log.h"
#include "desktop/link/api_calls.h"
#include "desktop/link/netdiag.h"

namespace velmora::netdiag {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty string, which the callers treat as an
// unknown value.
std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::uint8_t prefix_of(const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET) return 0;
  const auto* in = reinterpret_cast<const sockaddr_in*>(mask);
  return static_cast<std::uint8_t>(std::popcount(ntohl(in->sin_addr.s_addr)));
}

Ipv4 ipv4_of(const sockaddr* address) {
  Ipv4 out;
  // The address is already in network byte order, so copying the bytes puts the first octet first.
  std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  return out;
}

// ARPHRD types of /sys/class/net/<n>/type as IANA ifTypes.
std::uint32_t if_type_of(const fs::path& dir) {
  // With an error code the file system calls do not throw; an entry that cannot be checked counts
  // as absent.
  std::error_code ec;
  const std::string type = first_line(dir / "type");
  if (type == "1") {
    // Wireless interfaces also report type 1, so the wireless entries in their directory are what
    // tells 71 from 6.
    return fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec) ? 71 : 6;
  }
  if (type == "512") return 23;
  // These are link types without a hardware header and tunnel types; 131 makes adapter_kind answer
  // Vpn whatever the name.
  if (type == "65534" || type == "768" || type == "776" || type == "778" || type == "823") return 131;
  // Loopback. adapter_kind has no rule for 24, so the names decide there.
  if (type == "772") return 24;
  return 1;
}

// The link kind (uevent's DEVTYPE, "tun" for tun/tap devices) and the driver.
std::string description_of(const fs::path& dir) {
  std::string kind;
  std::ifstream uevent(dir / "uevent");
  for (std::string line; std::getline(uevent, line);) {
    // The value starts after the eight characters of "DEVTYPE=". "DEVTYPE=wlan" gives "wlan", one
    // of the words adapter_kind looks for.
    if (line.starts_with("DEVTYPE=")) kind = line.substr(8);
  }
  std::error_code ec;
  if (kind.empty() && fs::exists(dir / "tun_flags", ec)) kind = "tun";
  // The link's last component is the driver's name. Interfaces with no device behind them have no
  // such link; ec is then set and the kind stands alone. A wireless card may give "wlan iwlwifi".
  const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  std::string out = kind;
  if (!ec && !driver.filename().empty()) out += (out.empty() ? "" : " ") + driver.filename().string();
  return out;
}

// Reads one property and returns its value, which the caller must unref, or null on failure. A
// call waits at most 1000 ms and does not start NetworkManager if it is not running.
GVariant* nm_call(GDBusConnection* bus, const char* path, const char* interface, const char* property) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
      nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return nullptr;
  }
  GVariant* value = nullptr;
  // Get answers with a tuple around a variant. This unpacks the inner value with a reference of
  // its own, so the reply can be released.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform(std::function<std::optional<std::vector<std::uint16_t>>()> usb, std::string sys)
      : usb_(std::move(usb)), sys_(std::move(sys)) {}

  std::optional<std::vector<Adapter>> adapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
      logging::warn(kLogTarget, "getifaddrs failed", {logging::display("code", errno)});
      return std::nullopt;
    }
    std::vector<Adapter> out;
    std::map<std::string, std::size_t> index;
    for (const ifaddrs* at = list; at; at = at->ifa_next) {
      if (!at->ifa_name) continue;
      const std::string name = at->ifa_name;
      // getifaddrs lists an interface once per address, so the map leads later entries back to the
      // adapter made for the first. The files under /sys are thus read once per interface.
      auto [it, added] = index.emplace(name, out.size());
      if (added) {
        const fs::path dir = fs::path(sys_) / name;
        Adapter a;
        a.friendly_name = name;
        a.adapter_name = name;
        a.description = description_of(dir);
        a.if_type = if_type_of(dir);
        const std::string state = first_line(dir / "operstate");
        // Drivers that do not track the link state say "unknown"; a running
        // interface of theirs carries traffic all the same.
        a.up = state == "up" || (state == "unknown" && (at->ifa_flags & IFF_RUNNING) && (at->ifa_flags & IFF_UP));
        out.push_back(std::move(a));
      }
      if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET) {
        // The adapter is found by index because out may move its elements as it grows.
        out[it->second].addresses.emplace_back(ipv4_of(at->ifa_addr), prefix_of(at->ifa_netmask));
      }
    }
    ::freeifaddrs(list);
    return out;
  }

  std::optional<Ipv4> route_source() override { return internet_route_source(); }

  std::optional<std::vector<std::uint16_t>> usb_vendors() override { return usb_ ? usb_() : std::nullopt; }

  HostProbe probe(const Ipv4& host, std::uint16_t port) override { return connect_probe(host, port); }

  Result<std::string> hello(vornapi::VornClient& link, std::string_view host) override {
    auto answer = vornapi::hello_blocking(link, host);
    if (!answer) return std::unexpected(answer.error());
    return answer->version;
  }

  std::optional<std::vector<WifiLink>> wifi_links() override {
    GError* error = nullptr;
    // Gives a reference to a shared connection; each return below has to drop it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
      logging::debug(kLogTarget, "the system bus cannot be reached (no Wi-Fi service?)",
                     {logging::text("code", error ? error->message : "")});
      if (error) g_error_free(error);
      return std::nullopt;
    }
    GVariant* devices = nm_call(bus, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Devices");
    if (!devices) {
      logging::debug(kLogTarget, "NetworkManager does not answer (no Wi-Fi service?)");
      g_object_unref(bus);
      return std::nullopt;
    }
    std::vector<WifiLink> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, devices);
    const char* device = nullptr;
    int looked = 0;
    // "&o" lends the path from devices without a copy, so devices is released only after the loop.
    // The limit of 64 counts wireless devices alone, since looked grows after that test.
    while (looked < 64 && g_variant_iter_next(&iter, "&o", &device)) {
      GVariant* type = nm_call(bus, device, "org.freedesktop.NetworkManager.Device", "DeviceType");
      // The type is checked first because g_variant_get_uint32 requires a uint32. In
      // NetworkManager's numbering device type 2 is Wi-Fi, and state 100 below is activated.
      const bool wireless = type && g_variant_is_of_type(type, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(type) == 2;
      if (type) g_variant_unref(type);
      if (!wireless) continue;
      ++looked;
      GVariant* state = nm_call(bus, device, "org.freedesktop.NetworkManager.Device", "State");
      const bool connected = state && g_variant_is_of_type(state, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(state) == 100;
      if (state) g_variant_unref(state);
      if (!connected) continue;
      GVariant* name = nm_call(bus, device, "org.freedesktop.NetworkManager.Device", "Interface");
      GVariant* ap = nm_call(bus, device, "org.freedesktop.NetworkManager.Device.Wireless", "ActiveAccessPoint");
      if (name && ap && g_variant_is_of_type(name, G_VARIANT_TYPE_STRING) &&
          g_variant_is_of_type(ap, G_VARIANT_TYPE_OBJECT_PATH)) {
        GVariant* ssid = nm_call(bus, g_variant_get_string(ap, nullptr), "org.freedesktop.NetworkManager.AccessPoint", "Ssid");
        if (ssid && g_variant_is_of_type(ssid, G_VARIANT_TYPE_BYTESTRING)) {
          gsize length = 0;
          const void* bytes = g_variant_get_fixed_array(ssid, &length, 1);
          // An SSID is raw bytes and may contain zeros, so it is copied by length. The copy must
          // be made before ssid is released.
          out.push_back({g_variant_get_string(name, nullptr), std::string(static_cast<const char*>(bytes), length)});
        } else {
          logging::debug(kLogTarget, "the access point's SSID cannot be read");
        }
        if (ssid) g_variant_unref(ssid);
      }
      if (name) g_variant_unref(name);
      if (ap) g_variant_unref(ap);
    }
    g_variant_unref(devices);
    g_object_unref(bus);
    return out;
  }

  // Linux keeps no network categories: an empty list, so "unknown".
  std::function<CategoryList()> category_worker() override {
    // The empty list is a successful answer, so ask_category finds no match and returns Unknown
    // without logging a failure.
    return [] { return CategoryList{}; };
  }

 private:
  std::function<std::optional<std::vector<std::uint16_t>>()> usb_;
  std::string sys_;
};

}  // namespace

std::unique_ptr<Platform> linux_platform(std::function<std::optional<std::vector<std::uint16_t>>()> usb_vendors,
                                         std::string sys_class_net) {
  // Both arguments are moved into the platform, which owns them from here on.
  return std::make_unique<LinuxPlatform>(std::move(usb_vendors), std::move(sys_class_net));
}

}  // namespace velmora::netdiag
