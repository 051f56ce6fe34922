// The Windows layer of the diagnosis: the adapter list and the network list
// for real (wine implements both), the adapter buffer rules and native Wi-Fi
// (which wine only stubs) through their call tables.
// Before the system headers, whose "interface" macro would rename its member.
#include "desktop/link/discovery.h"
#include "desktop/link/netdiag_windows.h"

#include <ws2tcpip.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "desktop/base/utf16.h"
#include "desktop/link/sockets.h"
#include "desktop/link/token_store.h"
#include "desktop/testing/capture.h"

namespace velmora::netdiag {
namespace {

// Checks the Windows layer partly on the running system and partly through call tables with set
// answers. The fake adapter call plays back results and records the buffer sizes it was given; the
// fake Wi-Fi table tracks each block it hands out until it is freed. Other tests compare the real
// adapter list with the scan's interfaces, diagnose loopback ports and read the real network list.
// Both fakes must outlive the calls made through them, because the records and callbacks point
// back into them.
constexpr GUID first_guid{0x0a1b2c3d, 0x4e5f, 0x0607, {0x08, 0x09, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

// Only the first field changes, so 1 gives a text that begins with 00000001 and ends like the one
// above.
GUID numbered_guid(unsigned n) {
  GUID g = first_guid;
  g.Data1 = n;
  return g;
}

// Each field is padded with zeros, as 0x0607 to 0607, and the first two of the last eight bytes
// form the fourth group.
TEST(NetdiagWindows, GuidTexts) {
  EXPECT_EQ(guid_text(first_guid), "{0A1B2C3D-4E5F-0607-0809-AABBCCDDEEFF}");
  EXPECT_EQ(guid_text(GUID{}), "{00000000-0000-0000-0000-000000000000}");
}

// One adapter record of the system's layout, with what it points at.
struct FakeAdapters {
  // A call beyond the planned ones makes at() throw, so extra retries cannot pass unnoticed.
  std::vector<std::pair<ULONG, ULONG>> answers;  // (result, size asked for) per call
  std::vector<ULONG> sizes_given;
  std::wstring friendly;
  std::wstring description = L"Intel(R) Wi-Fi 6 AX201 160MHz";
  // The last byte is not valid UTF-8, to show how the conversion replaces it.
  std::string name = "{5A1D0C9E-7B3F-4A6D-8C2E-1F0B9A7D6C5E}\xff";
  // The records hold pointers into these members, not copies, so they must stay in place until the
  // result has been read.
  std::vector<sockaddr_in> v4;
  sockaddr_in6 v6{};
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast;
  IP_ADAPTER_ADDRESSES second{};

  ULONG operator()(ULONG family, ULONG flags, PIP_ADAPTER_ADDRESSES buffer, PULONG size) {
    EXPECT_EQ(family, static_cast<ULONG>(AF_INET));
    EXPECT_EQ(flags, static_cast<ULONG>(GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST));
    // Recorded before the answer is looked up, so the first call has size 1 and reads answer 0.
    sizes_given.push_back(*size);
    const auto [result, asked] = answers.at(sizes_given.size() - 1);
    // Like the system, the fake reports the size it needs only with this result.
    if (result == ERROR_BUFFER_OVERFLOW) *size = asked;
    if (result == NO_ERROR) fill(buffer);
    return result;
  }

  void fill(PIP_ADAPTER_ADDRESSES first) {
    std::memset(first, 0, sizeof *first);
    first->FriendlyName = friendly.data();
    first->Description = description.data();
    first->AdapterName = name.data();
    first->IfType = 71;
    first->OperStatus = IfOperStatusUp;
    const auto v4_entry = [](const char* text, std::uint8_t /*unused*/) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, text, &s.sin_addr);
      return s;
    };
    // All three are in place before their addresses are taken; growing the vector later would
    // leave the records pointing at freed memory.
    v4 = {v4_entry("192.168.1.5", 0), v4_entry("10.0.0.1", 0), v4_entry("172.16.0.9", 0)};
    v6.sin6_family = AF_INET6;
    // Sized once for the same reason: the links below point from element to element.
    unicast.assign(4, IP_ADAPTER_UNICAST_ADDRESS{});
    unicast[0].Address = {reinterpret_cast<LPSOCKADDR>(&v4[0]), sizeof(sockaddr_in)};
    unicast[0].OnLinkPrefixLength = 24;
    unicast[1].Address = {reinterpret_cast<LPSOCKADDR>(&v6), sizeof v6};
    unicast[1].OnLinkPrefixLength = 64;
    unicast[2].Address = {reinterpret_cast<LPSOCKADDR>(&v4[2]), 8};  // too short for IPv4
    // A good address after two that are skipped shows that the walk goes on past them.
    unicast[3].Address = {reinterpret_cast<LPSOCKADDR>(&v4[1]), sizeof(sockaddr_in)};
    unicast[3].OnLinkPrefixLength = 8;
    // Stops one short, so the last record keeps the null link that ends the list.
    for (std::size_t i = 0; i + 1 < unicast.size(); ++i) unicast[i].Next = &unicast[i + 1];
    first->FirstUnicastAddress = unicast.data();
    second.OperStatus = IfOperStatusDown;
    second.IfType = 6;
    // The second record lies outside the caller's buffer, so a reader has to follow the link and
    // not step through memory.
    first->Next = &second;
  }
};

TEST(NetdiagWindows, AdapterBufferRules) {
  constexpr ULONG overflow = ERROR_BUFFER_OVERFLOW;
  struct Row {
    const char* name;
    std::vector<std::pair<ULONG, ULONG>> answers;
    std::vector<ULONG> sizes;
    std::optional<std::size_t> adapters;  // none: the error
    ULONG error = 0;
  };
  // A size asked for is rounded up to 8 and then gets 8 more: 20001 becomes 20008 and then 20016,
  // 40000 becomes 40008, and 1, 2 and 3 all become 16. After the fourth call that is still too
  // small, the result is an empty list, not an error.
  const Row rows[] = {
      {"first buffer serves", {{NO_ERROR, 0}}, {16384}, 2},
      {"grown to the size asked, up to 8, plus 8", {{overflow, 20001}, {NO_ERROR, 0}}, {16384, 20016}, 2},
      {"a multiple of 8 still gets 8 more", {{overflow, 40000}, {overflow, 50000}, {NO_ERROR, 0}},
       {16384, 40008, 50008}, 2},
      {"four times too small: no adapters", {{overflow, 1}, {overflow, 2}, {overflow, 3}, {overflow, 4}},
       {16384, 16, 16, 16}, 0},
      {"no adapters at all", {{ERROR_NO_DATA, 0}}, {16384}, 0},
      {"another error", {{ERROR_NOT_SUPPORTED, 0}}, {16384}, std::nullopt, ERROR_NOT_SUPPORTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Shared with the callable, so the sizes recorded through a copy of it can be read here.
    auto fake = std::make_shared<FakeAdapters>();
    fake->answers = row.answers;
    fake->friendly = L"Wi-Fi";
    const auto got = windows_adapters([fake](ULONG f, ULONG g, PIP_ADAPTER_ADDRESSES b, PULONG s) {
      return (*fake)(f, g, b, s);
    });
    EXPECT_EQ(fake->sizes_given, row.sizes);
    if (row.adapters) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), *row.adapters);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

TEST(NetdiagWindows, AdapterFieldsFromTheRecords) {
  auto fake = std::make_shared<FakeAdapters>();
  fake->answers = {{NO_ERROR, 0}};
  // An unpaired surrogate, then more than the 512 units that are read.
  fake->friendly = std::wstring(L"WLAN \xd800 ") + std::wstring(600, L'x');
  const auto got = windows_adapters([fake](ULONG f, ULONG g, PIP_ADAPTER_ADDRESSES b, PULONG s) {
    return (*fake)(f, g, b, s);
  });
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  const Adapter& a = (*got)[0];
  // The text before the x run is 7 units long, so 505 of the 600 fit into 512. The lone surrogate
  // is one unit on the way in and three bytes of U+FFFD on the way out.
  EXPECT_EQ(a.friendly_name, "WLAN \xef\xbf\xbd " + std::string(512 - 7, 'x'));
  EXPECT_EQ(a.description, "Intel(R) Wi-Fi 6 AX201 160MHz");
  EXPECT_EQ(a.adapter_name, "{5A1D0C9E-7B3F-4A6D-8C2E-1F0B9A7D6C5E}\xef\xbf\xbd");
  EXPECT_EQ(a.if_type, 71u);
  EXPECT_TRUE(a.up);
  // IPv6 and a record too short for IPv4 are left out.
  const std::vector<std::pair<Ipv4, std::uint8_t>> want{{{192, 168, 1, 5}, 24}, {{10, 0, 0, 1}, 8}};
  EXPECT_EQ(a.addresses, want);
  // Its name pointers are null and give empty texts, and being down with no address does not
  // remove it from the list.
  const Adapter& b = (*got)[1];
  EXPECT_EQ(b.friendly_name, "");
  EXPECT_EQ(b.description, "");
  EXPECT_EQ(b.adapter_name, "");
  EXPECT_FALSE(b.up);
  EXPECT_TRUE(b.addresses.empty());
}

// Both lists hold one entry per address and are compared as vectors, so names, addresses and order
// must all agree.
TEST(NetdiagWindows, TheSystemsAdaptersAndTheScansInterfaces) {
  const auto adapters = windows_adapters();
  ASSERT_TRUE(adapters) << adapters.error();
  std::vector<std::pair<std::string, Ipv4>> from_adapters;
  for (const auto& a : *adapters) {
    for (const auto& [address, prefix] : a.addresses) {
      EXPECT_LE(prefix, 32) << a.friendly_name;
      from_adapters.emplace_back(a.friendly_name, address);
    }
  }
  const auto interfaces = discovery::list_interfaces();
  ASSERT_TRUE(interfaces);
  std::vector<std::pair<std::string, Ipv4>> listed;
  for (const auto& [name, ipv4] : *interfaces) {
    ASSERT_TRUE(ipv4);
    listed.emplace_back(name, *ipv4);
  }
  EXPECT_EQ(listed, from_adapters);
}

// A TCP listener on 127.0.0.1 that accepts nothing.
struct Listener {
  sockets::Socket socket;
  std::uint16_t port = 0;
  Listener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    // Made in the body and not in an initializer, because winsock must be started before a socket
    // can be created.
    socket = sockets::Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    BOOL exclusive = TRUE;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    ::bind(socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(socket.get(), 8);
    // The port was left at 0 for the system to choose; only the bound address tells which one it
    // took.
    int size = sizeof at;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&at), &size);
    port = ntohs(at.sin_port);
  }
};

TEST(NetdiagWindows, DiagnosisOnThisComputer) {
  testing::LogCapture log;
  auto link = vornapi::make_vorn_client(std::make_shared<vornapi::MemoryTokenStore>(), true);
  // Bounds the wait for a hello from the listener that stays silent.
  link->request_timeout = std::chrono::milliseconds(300);
  auto platform = windows_platform([] { return std::optional<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{0x09e8}); });
  std::uint16_t closed = 0;
  {
    // Lives only in this block; the port number outlasts it and serves as one where nothing
    // listens.
    Listener gone;
    closed = gone.port;
  }
  Listener open;
  struct Row {
    std::uint16_t port;
    std::string probe;
  };
  for (const Row& row : {Row{closed, "refused"}, Row{open.port, "ok"}}) {
    SCOPED_TRACE(row.probe);
    // The client's port decides which of the two ports is diagnosed, so one platform and one
    // client serve both rows.
    link->port = row.port;
    // The 7 and 900 are passed through unchanged and come back as the scan's hosts and
    // milliseconds.
    auto report = diagnose(*platform, *link, " 127.0.0.1 ", 7, 900, {"windows"});
    ASSERT_TRUE(report) << report.error().message;
    const auto json = report->to_json();
    EXPECT_EQ(json["os"], "windows");
    EXPECT_EQ(json["hostProbe"], row.probe);
    // The listener never answers hello.
    EXPECT_EQ(json["helloOk"], false);
    EXPECT_FALSE(json.contains("vornVersion"));
    // Only the key is checked, since its value depends on the computer.
    EXPECT_TRUE(json.contains("windowsNetworkCategory"));
    EXPECT_EQ(json["mpcOnCable"], true);
    EXPECT_EQ(json["scanTried"].dump(), R"({"hosts":7,"ms":900})");
    // Loopback stays out of the list even when it is the host being diagnosed.
    for (const auto& i : json["interfaces"]) EXPECT_FALSE(i["ipv4"].get<std::string>().starts_with("127.")) << i;
  }
  bool diagnosed = false;
  for (const auto& line : log.lines()) diagnosed = diagnosed || line.find("network diagnosed") != std::string::npos;
  EXPECT_TRUE(diagnosed);
}

TEST(NetdiagWindows, TheNetworkListForReal) {
  // Whatever the system lists, each entry names its adapter in registry
  // form; a failure carries the result code and words.
  const CategoryList got = network_categories();
  // A system without a usable network list is no failure of the test, as long as the error has its
  // form.
  if (!got) {
    EXPECT_TRUE(got.error().starts_with("0x")) << got.error();
    return;
  }
  EXPECT_LE(got->size(), 256u);
  for (const auto& [guid, category] : *got) {
    // 32 hex digits, 4 hyphens and 2 braces make 38.
    EXPECT_EQ(guid.size(), 38u) << guid;
    EXPECT_TRUE(guid.starts_with("{") && guid.ends_with("}")) << guid;
  }
}

// Native Wi-Fi as a table: interfaces with their state and what a query of
// each answers; every block handed out must be freed once.
struct FakeWlan {
  struct Interface {
    GUID guid;
    WLAN_INTERFACE_STATE state = wlan_interface_state_connected;
    DWORD query_result = ERROR_SUCCESS;
    DWORD size = sizeof(WLAN_CONNECTION_ATTRIBUTES);
    std::string ssid;
    ULONG ssid_length = 0;  // 0: the text's length
    // The query then reports success but hands out no block.
    bool no_data = false;
  };
  DWORD open_result = ERROR_SUCCESS;
  DWORD enum_result = ERROR_SUCCESS;
  bool no_list = false;
  std::vector<Interface> interfaces;
  // Blocks handed out and not yet freed; empty at the end means that nothing leaked.
  std::set<void*> live;
  int queries = 0;
  int closes = 0;

  // Zeroed memory, so fields that the fake does not set read as 0.
  void* hand_out(std::size_t size) {
    void* p = std::calloc(1, size);
    live.insert(p);
    return p;
  }

  // The callbacks hold this object's address, so it must neither move nor go away while the table
  // is in use.
  WlanCalls calls() {
    return {
        .open = [this](DWORD version, PDWORD, PHANDLE handle) {
          EXPECT_EQ(version, 2u);
          *handle = reinterpret_cast<HANDLE>(0x5a);
          return open_result;
        },
        .enum_interfaces = [this](HANDLE, PWLAN_INTERFACE_INFO_LIST* list) {
          // The caller's pointer is left as it was, both on an error and on a success without a
          // list.
          if (enum_result != ERROR_SUCCESS || no_list) return enum_result;
          // The system's type declares a single trailing entry, so the size is counted from where
          // the entries begin, plus one for each interface.
          auto* l = static_cast<PWLAN_INTERFACE_INFO_LIST>(hand_out(
              offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) + interfaces.size() * sizeof(WLAN_INTERFACE_INFO)));
          l->dwNumberOfItems = static_cast<DWORD>(interfaces.size());
          for (std::size_t i = 0; i < interfaces.size(); ++i) {
            l->InterfaceInfo[i].InterfaceGuid = interfaces[i].guid;
            l->InterfaceInfo[i].isState = interfaces[i].state;
          }
          *list = l;
          return DWORD{ERROR_SUCCESS};
        },
        .current_connection = [this](HANDLE, const GUID* id, PDWORD size, PVOID* data) {
          // Counted before the lookup, so failed queries count too.
          ++queries;
          for (const auto& i : interfaces) {
            if (std::memcmp(&i.guid, id, sizeof(GUID)) != 0) continue;
            if (i.query_result != ERROR_SUCCESS || i.no_data) return i.query_result;
            auto* a = static_cast<WLAN_CONNECTION_ATTRIBUTES*>(hand_out(sizeof(WLAN_CONNECTION_ATTRIBUTES)));
            DOT11_SSID& ssid = a->wlanAssociationAttributes.dot11Ssid;
            // The field holds 32 bytes, but the length set next may claim more, as 40 does; a
            // reader has to cut it itself.
            std::memcpy(ssid.ucSSID, i.ssid.data(), std::min<std::size_t>(i.ssid.size(), 32));
            ssid.uSSIDLength = i.ssid_length ? i.ssid_length : static_cast<ULONG>(i.ssid.size());
            *size = i.size;
            *data = a;
            return DWORD{ERROR_SUCCESS};
          }
          return DWORD{ERROR_NOT_FOUND};
        },
        .free_memory = [this](PVOID p) {
          // A block leaves the set on its first release, so a second release finds nothing to
          // erase and is reported.
          EXPECT_EQ(live.erase(p), 1u) << "freed twice or never handed out";
          std::free(p);
        },
        .close = [this](HANDLE handle) {
          EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x5a));
          ++closes;
        },
    };
  }
};

// A failed open leaves no handle to close, hence 0 closes; once it is open, the handle must be
// closed even when the listing fails. A success without a list is logged as a failure with code 0.
TEST(NetdiagWindows, WifiServiceFailures) {
  struct Row {
    const char* name;
    DWORD open_result;
    DWORD enum_result;
    bool no_list;
    std::string line;
    int closes;
  };
  const Row rows[] = {
      {"no service", ERROR_SERVICE_NOT_ACTIVE, 0, false,
       "DEBUG vorndesk_core::netdiag: WlanOpenHandle failed (no Wi-Fi service?) code=1062", 0},
      {"no list", 0, ERROR_ACCESS_DENIED, false, "DEBUG vorndesk_core::netdiag: WlanEnumInterfaces failed code=5", 1},
      {"an empty answer", 0, 0, true, "DEBUG vorndesk_core::netdiag: WlanEnumInterfaces failed code=0", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    FakeWlan fake;
    fake.open_result = row.open_result;
    fake.enum_result = row.enum_result;
    fake.no_list = row.no_list;
    // No list at all, which differs from a list without entries.
    EXPECT_EQ(wifi_links(fake.calls()), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{row.line});
    EXPECT_EQ(fake.closes, row.closes);
    EXPECT_TRUE(fake.live.empty());
  }
}

TEST(NetdiagWindows, WifiInterfacesAndTheirSsids) {
  testing::LogCapture log;
  FakeWlan fake;
  const std::string long_ssid(40, 'L');
  // The second is disconnected and is never queried. The third fails, the fourth is one byte short
  // of the 604 needed, and the sixth succeeds without data. The fifth claims 40 bytes and is cut
  // to 32, while the seventh keeps its control character. Three of the seven remain.
  fake.interfaces = {
      {numbered_guid(1), wlan_interface_state_connected, ERROR_SUCCESS, 604, "Home", 0, false},
      {numbered_guid(2), wlan_interface_state_disconnected, ERROR_SUCCESS, 604, "Away", 0, false},
      {numbered_guid(3), wlan_interface_state_connected, ERROR_INVALID_STATE, 604, "", 0, false},
      {numbered_guid(4), wlan_interface_state_connected, ERROR_SUCCESS, 603, "Short record", 0, false},
      {numbered_guid(5), wlan_interface_state_connected, ERROR_SUCCESS, 604, long_ssid, 40, false},
      {numbered_guid(6), wlan_interface_state_connected, ERROR_SUCCESS, 604, "", 0, true},
      {numbered_guid(7), wlan_interface_state_connected, ERROR_SUCCESS, 604, "Caf\xc3\xa9 \x01", 0, false},
  };
  const auto links = wifi_links(fake.calls());
  ASSERT_TRUE(links);
  // The bytes as given, cut to 32; the rules of the SSID text come later.
  const std::vector<std::pair<std::string, std::string>> want{
      {"{00000001-4E5F-0607-0809-AABBCCDDEEFF}", "Home"},
      {"{00000005-4E5F-0607-0809-AABBCCDDEEFF}", std::string(32, 'L')},
      {"{00000007-4E5F-0607-0809-AABBCCDDEEFF}", "Caf\xc3\xa9 \x01"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : *links) got.emplace_back(l.adapter_name, l.ssid);
  EXPECT_EQ(got, want);
  // All but the disconnected one.
  EXPECT_EQ(fake.queries, 6);
  // One line for the error and one for the success without data; the short record is skipped
  // without a line.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "DEBUG vorndesk_core::netdiag: WlanQueryInterface(current_connection) failed code=5023",
                "DEBUG vorndesk_core::netdiag: WlanQueryInterface(current_connection) failed code=0"}));
  EXPECT_EQ(fake.closes, 1);
  // This covers the short record as well: its block was handed out and must be freed although its
  // name is not used.
  EXPECT_TRUE(fake.live.empty());

  // At most 64 interfaces are looked at.
  FakeWlan many;
  // Each gets its own GUID, so every query finds its own entry and not the first one.
  for (unsigned i = 0; i < 70; ++i) many.interfaces.push_back({numbered_guid(100 + i), wlan_interface_state_connected,
                                                              ERROR_SUCCESS, 604, "N" + std::to_string(i), 0, false});
  EXPECT_EQ(wifi_links(many.calls())->size(), 64u);
  // The limit applies before the query, so the last 6 of the 70 are not asked.
  EXPECT_EQ(many.queries, 64);
  EXPECT_TRUE(many.live.empty());
}

TEST(NetdiagWindows, TheWifiNameOfTheLanAdapter) {
  // Two connected wireless interfaces; the second is the LAN adapter.
  FakeWlan fake;
  fake.interfaces = {{numbered_guid(1), wlan_interface_state_connected, ERROR_SUCCESS, 604, "Upstairs", 0, false},
                     {numbered_guid(2), wlan_interface_state_connected, ERROR_SUCCESS, 604, "Studio", 0, false}};
  // The fake is declared before the platform and so outlives the table that the platform was
  // given.
  auto platform = windows_platform([] { return std::optional<std::vector<std::uint16_t>>(); }, fake.calls());
  auto links = platform->wifi_links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  // The names have the braced form that the adapter list uses, which is what lets a network be
  // matched to its adapter.
  EXPECT_EQ((*links)[1].adapter_name, guid_text(numbered_guid(2)));
}

}  // namespace
}  // namespace velmora::netdiag
