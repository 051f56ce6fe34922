// The diagnosis's facts on Windows: GetAdaptersAddresses for the adapters,
// native Wi-Fi for the SSID of each connected wireless interface and the
// Network List Manager (COM, on the worker's own thread) for the category.
#include "desktop/link/netdiag_windows.h"

#include <initguid.h>
#include <objbase.h>
#include <netlistmgr.h>

#include <fmt/format.h>

#include <algorithm>

#include "desktop/base/log.h"
#include "desktop/base/system_error.h"
#include "desktop/link/api_calls.h"

namespace velmora::netdiag {
namespace {

constexpr DWORD wlan_client_version = 2;
constexpr DWORD most_wireless = 64;
// Bounds the enumeration even if the system keeps returning connections.
constexpr std::size_t most_connections = 256;
// A whole WLAN_CONNECTION_ATTRIBUTES record.
constexpr DWORD connection_record = 604;
// wifi_links reads a record only when it has at least this size, so the number must agree with the
// structure it is read as.
static_assert(sizeof(WLAN_CONNECTION_ATTRIBUTES) == connection_record);

std::string hresult_text(HRESULT result) {
  // HRESULT is signed; the cast makes the code print as eight hex digits, so E_POINTER starts with
  // "0x80004003".
  return fmt::format("0x{:08X} {}", static_cast<std::uint32_t>(result),
                     shell::windows_error_text(static_cast<unsigned long>(result)));
}

NetworkCategory category_of(NLM_NETWORK_CATEGORY category) {
  switch (category) {
    case NLM_NETWORK_CATEGORY_PUBLIC:
      return NetworkCategory::Public;
    case NLM_NETWORK_CATEGORY_PRIVATE:
      return NetworkCategory::Private;
    case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED:
      return NetworkCategory::Domain;
  }
  // Reached for a value outside the three known ones.
  return NetworkCategory::Unknown;
}

// Releases a COM interface pointer when it goes.
template <typename T>
struct Held {
  // Owned by this holder, which must not be copied: both copies would release the same pointer.
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
  // For calls that store an interface pointer. It does not release an earlier one, so it is meant
  // for an empty holder.
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Needs COM initialised on the calling thread, which network_categories does. Keeping the work in
// a function of its own makes each Held release its pointer before COM is shut down. One failing
// call discards the whole list and returns the error.
CategoryList query_categories() {
  Held<INetworkListManager> manager;
  HRESULT result = ::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_INPROC_SERVER, IID_INetworkListManager,
                                      reinterpret_cast<void**>(manager.out()));
  // A success code with a null pointer is reported as E_POINTER, so the error text never describes
  // a success.
  if (FAILED(result) || !manager.p) return std::unexpected(hresult_text(FAILED(result) ? result : E_POINTER));
  Held<IEnumNetworkConnections> connections;
  result = manager->GetNetworkConnections(connections.out());
  if (FAILED(result) || !connections.p) return std::unexpected(hresult_text(FAILED(result) ? result : E_POINTER));
  std::vector<std::pair<std::string, NetworkCategory>> out;
  while (out.size() < most_connections) {
    // Declared inside the loop, so each connection is released before the next is fetched.
    Held<INetworkConnection> connection;
    ULONG fetched = 0;
    result = connections->Next(1, connection.out(), &fetched);
    if (FAILED(result)) return std::unexpected(hresult_text(result));
    // At the end Next returns S_FALSE, which is a success code; FAILED does not catch it and this
    // test ends the loop.
    if (result != S_OK || fetched < 1) break;
    if (!connection.p) return std::unexpected(hresult_text(E_POINTER));
    GUID adapter{};
    if (result = connection->GetAdapterId(&adapter); FAILED(result)) return std::unexpected(hresult_text(result));
    Held<INetwork> network;
    result = connection->GetNetwork(network.out());
    if (FAILED(result) || !network.p) return std::unexpected(hresult_text(FAILED(result) ? result : E_POINTER));
    NLM_NETWORK_CATEGORY category{};
    if (result = network->GetCategory(&category); FAILED(result)) return std::unexpected(hresult_text(result));
    // The name has the same form as the one wifi_links gives, so one lookup name can serve both.
    out.emplace_back(guid_text(adapter), category_of(category));
  }
  return out;
}

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform(std::function<std::optional<std::vector<std::uint16_t>>()> usb, WlanCalls wlan)
      : usb_(std::move(usb)), wlan_(std::move(wlan)) {}

  std::optional<std::vector<Adapter>> adapters() override {
    auto listed = windows_adapters();
    if (!listed) {
      logging::warn(kLogTarget, "GetAdaptersAddresses failed", {logging::display("code", listed.error())});
      return std::nullopt;
    }
    return std::move(*listed);
  }

  std::optional<Ipv4> route_source() override { return internet_route_source(); }

  std::optional<std::vector<std::uint16_t>> usb_vendors() override { return usb_ ? usb_() : std::nullopt; }

  HostProbe probe(const Ipv4& host, std::uint16_t port) override { return connect_probe(host, port); }

  Result<std::string> hello(vornapi::VornClient& link, std::string_view host) override {
    auto answer = vornapi::hello_blocking(link, host);
    if (!answer) return std::unexpected(answer.error());
    return answer->version;
  }

  // The qualified name is needed: a plain wifi_links would find this member instead of the free
  // function.
  std::optional<std::vector<WifiLink>> wifi_links() override { return netdiag::wifi_links(wlan_); }

  // A plain function that uses nothing of this object, so it may still run after the platform is
  // gone.
  std::function<CategoryList()> category_worker() override { return network_categories; }

 private:
  std::function<std::optional<std::vector<std::uint16_t>>()> usb_;
  WlanCalls wlan_;
};

}  // namespace

std::string guid_text(const GUID& g) {
  // Doubled braces print as single ones. The result is upper-case hex in the form
  // {01234567-89AB-CDEF-0123-456789ABCDEF}.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

namespace {

// Native Wi-Fi is looked up when first asked, from the system folder only:
// editions without the WLAN service have no wlanapi.dll, and the program
// must start there too (the Wi-Fi name is then unknown).
struct WlanLibrary {
  // decltype only takes the type from the declaration and does not evaluate the name, so these
  // members create no load-time need for the library.
  decltype(&::WlanOpenHandle) open = nullptr;
  decltype(&::WlanEnumInterfaces) enum_interfaces = nullptr;
  decltype(&::WlanQueryInterface) query = nullptr;
  decltype(&::WlanFreeMemory) free_memory = nullptr;
  decltype(&::WlanCloseHandle) close = nullptr;
  // True only when all five functions were found, so a partly resolved library is not used.
  bool loaded() const { return open && enum_interfaces && query && free_memory && close; }
};

template <class Function>
void look_up(HMODULE module, const char* name, Function& out) {
  // A name that the library does not export leaves out null, which loaded() then reports.
  out = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const WlanLibrary& wlan_library() {
  // A local static is initialised once, even with several threads calling, and a failed load is
  // remembered as well. The module is not freed, because the stored pointers lead into it.
  static const WlanLibrary library = [] {
    WlanLibrary found;
    HMODULE module = ::LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return found;
    look_up(module, "WlanOpenHandle", found.open);
    look_up(module, "WlanEnumInterfaces", found.enum_interfaces);
    look_up(module, "WlanQueryInterface", found.query);
    look_up(module, "WlanFreeMemory", found.free_memory);
    look_up(module, "WlanCloseHandle", found.close);
    return found;
  }();
  return library;
}

}  // namespace

WlanCalls system_wlan() {
  return {
      .open = [](DWORD version, PDWORD negotiated, PHANDLE handle) -> DWORD {
        const WlanLibrary& wlan = wlan_library();
        // The one check that the library is there. The other wrappers call their pointers
        // directly, so they may be used only after open has succeeded, as wifi_links does.
        if (!wlan.loaded()) return ERROR_DLL_NOT_FOUND;
        return wlan.open(version, nullptr, negotiated, handle);
      },
      .enum_interfaces = [](HANDLE handle, PWLAN_INTERFACE_INFO_LIST* list) {
        return wlan_library().enum_interfaces(handle, nullptr, list);
      },
      .current_connection =
          [](HANDLE handle, const GUID* id, PDWORD size, PVOID* data) {
            return wlan_library().query(handle, id, wlan_intf_opcode_current_connection, nullptr, size, data, nullptr);
          },
      .free_memory = [](PVOID memory) { wlan_library().free_memory(memory); },
      .close = [](HANDLE handle) { wlan_library().close(handle, nullptr); },
  };
}

// Once open has succeeded, each way out closes the handle, and the memory the calls returned goes
// back through free_memory. A failure on one interface skips that interface only.
std::optional<std::vector<WifiLink>> wifi_links(const WlanCalls& calls) {
  HANDLE handle = nullptr;
  DWORD negotiated = 0;
  if (const DWORD code = calls.open(wlan_client_version, &negotiated, &handle); code != ERROR_SUCCESS) {
    logging::debug(kLogTarget, "WlanOpenHandle failed (no Wi-Fi service?)", {logging::display("code", code)});
    return std::nullopt;
  }
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  const DWORD listed = calls.enum_interfaces(handle, &list);
  if (listed != ERROR_SUCCESS || !list) {
    logging::debug(kLogTarget, "WlanEnumInterfaces failed", {logging::display("code", listed)});
    if (list) calls.free_memory(list);
    calls.close(handle);
    return std::nullopt;
  }
  std::vector<WifiLink> out;
  // Caps the number of entries looked at, connected or not.
  const DWORD count = std::min(list->dwNumberOfItems, most_wireless);
  for (DWORD i = 0; i < count; ++i) {
    const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
    if (info.isState != wlan_interface_state_connected) continue;
    DWORD size = 0;
    PVOID data = nullptr;
    const DWORD code = calls.current_connection(handle, &info.InterfaceGuid, &size, &data);
    if (code != ERROR_SUCCESS || !data) {
      logging::debug(kLogTarget, "WlanQueryInterface(current_connection) failed", {logging::display("code", code)});
      if (data) calls.free_memory(data);
      continue;
    }
    // A shorter answer is skipped, since reading the SSID from it could run past its end.
    if (size >= connection_record) {
      const DOT11_SSID& ssid = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data)->wlanAssociationAttributes.dot11Ssid;
      // The reported length is capped at the 32 bytes that the SSID array holds.
      const std::size_t length = std::min<std::size_t>(ssid.uSSIDLength, DOT11_SSID_MAX_LENGTH);
      // Copies the SSID bytes, because data is released right after.
      out.push_back({guid_text(info.InterfaceGuid), std::string(reinterpret_cast<const char*>(ssid.ucSSID), length)});
    }
    calls.free_memory(data);
  }
  // Released only now, because info in the loop refers into this list.
  calls.free_memory(list);
  calls.close(handle);
  return out;
}

CategoryList network_categories() {
  // COM is initialised per thread, and this runs on the thread that ask_category starts. S_FALSE,
  // for a thread already initialised, passes as success and also needs the matching
  // CoUninitialize.
  const HRESULT started = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(started)) return std::unexpected(hresult_text(started));
  // The answer holds only strings and enum values, so it stays valid after COM is shut down.
  CategoryList out = query_categories();
  ::CoUninitialize();
  return out;
}

std::unique_ptr<Platform> windows_platform(std::function<std::optional<std::vector<std::uint16_t>>()> usb_vendors,
                                           WlanCalls wlan) {
  // Takes the WLAN functions as an argument, so a caller can supply others than the system's.
  return std::make_unique<WindowsPlatform>(std::move(usb_vendors), std::move(wlan));
}

std::unique_ptr<Platform> windows_platform(std::function<std::optional<std::vector<std::uint16_t>>()> usb_vendors) {
  // system_wlan only fills in the function table; wlanapi.dll is not loaded until the Wi-Fi links
  // are first asked for.
  return windows_platform(std::move(usb_vendors), system_wlan());
}

}  // namespace velmora::netdiag
