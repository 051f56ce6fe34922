// The diagnosis rules on a fake platform layer: kinds, listed addresses,
// subnets, routes, the LAN adapter, Wi-Fi names and the category's wait.
#include "desktop/link/netdiag.h"

#include <gtest/gtest.h>

#include "desktop/link/tests/netdiag_fake.h"
#include "desktop/link/token_store.h"
#include "desktop/testing/capture.h"

namespace velmora::netdiag {
namespace {

using ::velmora::testing::adapter;
using ::velmora::testing::FakeNet;

// Checks the diagnosis rules in two layers. Tables first pin the pure functions that sort adapters
// into kinds, match a host to a subnet and tidy an SSID. The fixture then runs whole diagnoses on
// set facts and compares the report, its JSON, the log and the number of probes and category
// requests. The fixture's fake lives for one test only, but rows within a test share it, so each
// row sets the facts it depends on before it runs.
TEST(NetdiagRules, Kinds) {
  const struct {
    const char* name;
    const char* description;
    std::uint32_t type;
    AdapterKind kind;
  } cases[] = {
      {"Wi-Fi Direct", "Microsoft Wi-Fi Direct Virtual Adapter", 71, AdapterKind::Virtual},
      {"Bluetooth Network Connection", "Bluetooth Device (Personal Area Network)", 6, AdapterKind::Other},
      {"tun0", "anything", 6, AdapterKind::Vpn},
      {"wg0", "", 1, AdapterKind::Vpn},
      {"Office", "Corporate VPN client", 6, AdapterKind::Vpn},
      {"docker0", "bridge", 6, AdapterKind::Virtual},
      {"ppp0", "", 23, AdapterKind::Vpn},
      {"gre1", "", 131, AdapterKind::Vpn},
      {"wlp2s0", "wlan iwlwifi", 71, AdapterKind::Wifi},
      {"WLAN", "", 1, AdapterKind::Wifi},
      {"enp3s0", "r8169", 6, AdapterKind::Ethernet},
      {"Office LAN", "", 1, AdapterKind::Ethernet},
      {"lo", "", 24, AdapterKind::Other},
      {"dummy0", "", 1, AdapterKind::Other},
      {"vethab12", "", 6, AdapterKind::Virtual},
  };
  // Every adapter here is up and has no address, so only the name, description and type differ
  // between rows.
  for (const auto& c : cases) {
    EXPECT_EQ(adapter_kind(adapter(c.name, c.description, c.type, true, {})), c.kind) << c.name;
  }
}

TEST(NetdiagRules, Subnets) {
  const struct {
    Ipv4 host, address;
    std::uint8_t prefix;
    bool in;
  } cases[] = {
      {{192, 168, 1, 20}, {192, 168, 1, 5}, 24, true},  {{192, 168, 2, 20}, {192, 168, 1, 5}, 24, false},
      {{10, 9, 9, 9}, {192, 168, 1, 5}, 0, true},       {{192, 168, 1, 5}, {192, 168, 1, 5}, 32, true},
      {{192, 168, 1, 6}, {192, 168, 1, 5}, 32, false},  {{192, 168, 1, 6}, {192, 168, 1, 5}, 40, false},
      {{172, 16, 200, 1}, {172, 16, 0, 1}, 12, true},   {{172, 32, 0, 1}, {172, 16, 0, 1}, 12, false},
  };
  // The prefix is a byte, which would print as a character without the cast.
  for (const auto& c : cases) EXPECT_EQ(in_network(c.host, c.address, c.prefix), c.in) << int(c.prefix);
}

// Control characters are dropped and the ends trimmed; a text with nothing left gives no name at
// all, not an empty one.
TEST(NetdiagRules, SsidTexts) {
  EXPECT_EQ(ssid_text("Home"), "Home");
  EXPECT_EQ(ssid_text(" \t\x01\x7f  "), std::nullopt);
  // C2 85 is the control character U+0085 in UTF-8. The literal is split because b is a hex digit
  // and would be read as part of the escape.
  EXPECT_EQ(ssid_text("a\xc2\x85" "b"), "ab");
  EXPECT_EQ(ssid_text(std::string(33, 'n')), std::string(32, 'n'));
  // A byte that is not valid UTF-8 becomes U+FFFD, and the text after it is kept.
  EXPECT_EQ(ssid_text("\xff" "x"), "\xef\xbf\xbdx");
}

class Diagnose : public ::testing::Test {
 protected:
  Result<NetworkReport> run(std::optional<std::string_view> host) {
    // The 200 ms bound the wait for the category, which keeps the late-answer test short.
    return diagnose(net_, *link_, host, 0, 0, {"linux", std::chrono::milliseconds(200)});
  }
  std::string json(std::optional<std::string_view> host) {
    auto r = run(host);
    EXPECT_TRUE(r.has_value());
    // A failed run is reported by the check above and then gives an empty text, since a method
    // that returns a value cannot use ASSERT.
    return r ? r->to_json().dump() : "";
  }
  ::velmora::testing::LogCapture log_;
  // Declared after the log capture, so the capture is in place first and is destroyed last.
  FakeNet net_;
  std::shared_ptr<vornapi::VornClient> link_ = vornapi::make_vorn_client(std::make_shared<vornapi::MemoryTokenStore>());
};

TEST_F(Diagnose, ListedAddressesAndKeyOrder) {
  net_.adapter_list = std::vector<Adapter>{
      adapter("lo", "", 24, true, {{{127, 0, 0, 1}, 8}}),
      adapter("eth0", "", 6, true, {{{0, 0, 0, 0}, 0}, {{192, 168, 1, 5}, 24}, {{203, 0, 113, 9}, 24}}),
  };
  // The second id is the one that sets mpcOnCable.
  net_.vendors = std::vector<std::uint16_t>{0x1d6b, 0x09e8};
  EXPECT_EQ(json(std::nullopt),
            R"({"os":"linux","interfaces":[{"name":"eth0","ipv4":"192.168.1.5","prefix":24,"private":true,"kind":"ethernet","up":true},)"
            R"({"name":"eth0","ipv4":"203.0.113.9","prefix":24,"private":false,"kind":"ethernet","up":true}],)"
            R"("vpnActive":false,"vpnDefaultRoute":false,"noLanAddress":false,"windowsNetworkCategory":"unknown",)"
            R"("mpcOnCable":true,"scanTried":{"hosts":0,"ms":0}})");
  EXPECT_EQ(net_.probes, 0);
  // No host: no probe, no subnet; a host in the subnet: probe and hello.
  net_.probe_answer = HostProbe::Ok;
  // The spaces are trimmed before the address is checked, yet the log line below shows the host as
  // it was given.
  auto r = run("  192.168.1.20 ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host_on_local_subnet, true);
  EXPECT_EQ(r->host_probe, HostProbe::Ok);
  EXPECT_EQ(r->hello_ok, true);
  EXPECT_EQ(r->vorn_version, "0.3.7");
  bool logged = false;
  for (const auto& line : log_.lines()) {
    // Comparing with 0 asks that the line begin with this text; other lines may be logged around
    // it.
    logged |= line.find(" INFO diagnose{host=\"  192.168.1.20 \"}: vorndesk_core::netdiag: network diagnosed interfaces=2 "
                        "vpn=false vpn_route=false no_lan=false probe=ok hello=true category=unknown "
                        "mpc_on_cable=true wifi_name_known=false") == 0;
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(log_.lines());
}

TEST_F(Diagnose, HostsRefusedBeforeAnythingIsProbed) {
  for (const char* host : {"mpc.local", "203.0.113.7", "192.168.1.20:8770"}) {
    auto r = run(host);
    ASSERT_FALSE(r) << host;
    // The diagnosis must pass on the address check's own error, not one of its own.
    EXPECT_EQ(r.error(), vornapi::check_address(host).error());
  }
  // A blank host counts as no host: the run succeeds and the host's keys are absent from the JSON,
  // not false.
  for (const char* host : {"", "   "}) {
    auto r = run(host);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to_json().contains("hostProbe"), false);
    EXPECT_EQ(r->to_json().contains("hostOnLocalSubnet"), false);
  }
  // The count covers both loops, so neither a refused host nor a blank one reached the probe.
  EXPECT_EQ(net_.probes, 0);
}

TEST_F(Diagnose, DerivedFacts) {
  const Ipv4 lan{192, 168, 1, 5};
  const struct {
    const char* what;
    std::vector<Adapter> adapters;
    std::optional<Ipv4> route;
    std::optional<std::string_view> host;
    bool subnet, vpn_active, vpn_route, no_lan;
    std::optional<std::string> wifi;
  } cases[] = {
      {"up adapter holds the host", {adapter("eth0", "", 6, true, {{lan, 24}})}, std::nullopt, "192.168.1.20", true,
       false, false, false, "First"},
      {"that adapter down", {adapter("eth0", "", 6, false, {{lan, 24}})}, std::nullopt, "192.168.1.20", false, false,
       false, true, "First"},
      {"route on a down vpn", {adapter("tun0", "", 1, false, {{{10, 8, 0, 2}, 24}}), adapter("eth0", "", 6, true, {{lan, 24}})},
       Ipv4{10, 8, 0, 2}, std::nullopt, false, true, true, false, "First"},
      {"only vpn and virtual",
       {adapter("wg0", "", 1, true, {{{10, 8, 0, 2}, 24}}), adapter("docker0", "", 6, true, {{{172, 17, 0, 1}, 16}}),
        adapter("wlan0", "", 71, true, {})},
       std::nullopt, std::nullopt, false, true, false, true, "First"},
      {"second wireless is the LAN",
       {adapter("wlan0", "", 71, true, {}), adapter("wlan1", "", 71, true, {{lan, 24}})}, std::nullopt, std::nullopt,
       false, false, false, false, "Second"},
  };
  // The capitals in WLAN1 check that names match without regard to case. Where no entry matches
  // the LAN adapter, the first name is reported.
  net_.wifi = std::vector<WifiLink>{{"wlan0", "First"}, {"WLAN1", "Second"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net_.adapter_list = c.adapters;
    net_.route = c.route;
    // The fake is shared by all rows, so the count has to start again for each.
    net_.category_asks = 0;
    auto r = run(c.host);
    ASSERT_TRUE(r);
    // Rows without a host carry a filler value for the subnet, which is not compared.
    if (c.host) {
      EXPECT_EQ(r->host_on_local_subnet, c.subnet);
    }
    EXPECT_EQ(r->vpn_active, c.vpn_active);
    EXPECT_EQ(r->vpn_default_route, c.vpn_route);
    EXPECT_EQ(r->no_lan_address, c.no_lan);
    EXPECT_EQ(r->wifi_name, c.wifi);
    EXPECT_EQ(r->network_category, NetworkCategory::Unknown);
    // With no LAN adapter the network list is not asked at all.
    EXPECT_EQ(net_.category_asks, c.no_lan ? 0 : 1);
  }
}

TEST_F(Diagnose, CategoryLookupAndItsWait) {
  net_.adapter_list = std::vector<Adapter>{adapter("eth0", "", 6, true, {{{192, 168, 1, 5}, 24}})};
  // The wanted entry comes second and in capitals, so neither taking the first entry nor an exact
  // comparison would give Private.
  net_.categories = std::vector<std::pair<std::string, NetworkCategory>>{{"eth1", NetworkCategory::Public},
                                                                         {"ETH0", NetworkCategory::Private}};
  EXPECT_EQ(run(std::nullopt)->network_category, NetworkCategory::Private);
  // A failed lookup costs only the category; the diagnosis itself still succeeds.
  net_.categories = std::unexpected(std::string("0x80004005 unspecified failure"));
  EXPECT_EQ(run(std::nullopt)->network_category, NetworkCategory::Unknown);
  // An answer after the wait is dropped.
  net_.categories = std::vector<std::pair<std::string, NetworkCategory>>{{"eth0", NetworkCategory::Private}};
  // Five times the fixture's 200 ms wait, so the answer surely comes too late.
  net_.category_delay = std::chrono::milliseconds(1000);
  // Drops the lines of the two runs above, so that the warning can only come from the next one.
  log_.sink().clear();
  EXPECT_EQ(run(std::nullopt)->network_category, NetworkCategory::Unknown);
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " WARN diagnose{host=\"\"}: vorndesk_core::netdiag: the Network List Manager did not answer within 3 s"),
            lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace velmora::netdiag
