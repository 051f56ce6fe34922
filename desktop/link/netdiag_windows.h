// The Windows layer of the network diagnosis, with the system calls that
// wine only stubs (native Wi-Fi) behind a table that tests replace.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wlanapi.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/link/netdiag.h"

namespace velmora::netdiag {

// GetAdaptersAddresses's shape.
using AdaptersCall = std::function<ULONG(ULONG family, ULONG flags, PIP_ADAPTER_ADDRESSES buffer, PULONG size)>;

inline constexpr ULONG first_adapters_buffer = 16384;

// The IPv4 adapters in the system's order: a 16 KiB buffer first, grown to
// the size asked for (rounded up to 8, plus 8) while the system says it is
// too small, four calls at most; after that an empty list. Any other error
// gives its number.
std::expected<std::vector<Adapter>, ULONG> windows_adapters(const AdaptersCall& call = {});

// The native Wi-Fi calls the diagnosis makes.
struct WlanCalls {
  std::function<DWORD(DWORD version, PDWORD negotiated, PHANDLE handle)> open;
  std::function<DWORD(HANDLE handle, PWLAN_INTERFACE_INFO_LIST* list)> enum_interfaces;
  std::function<DWORD(HANDLE handle, const GUID* id, PDWORD size, PVOID* data)> current_connection;
  std::function<void(PVOID memory)> free_memory;
  std::function<void(HANDLE handle)> close;
};
WlanCalls system_wlan();

// The connected wireless interfaces (their GUID in registry form) and the
// SSID bytes of each; none when the Wi-Fi service cannot be asked (logged).
std::optional<std::vector<WifiLink>> wifi_links(const WlanCalls& calls);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string guid_text(const GUID& guid);

// The Network List Manager's connections: (adapter GUID, category) each, at
// most 256; or the failing call's result code and text. Initialises COM on
// the calling thread for its own use.
CategoryList network_categories();

// The layer with another Wi-Fi table.
std::unique_ptr<Platform> windows_platform(std::function<std::optional<std::vector<std::uint16_t>>()> usb_vendors,
                                           WlanCalls wlan);

}  // namespace velmora::netdiag
