// network_diagnose through the dispatcher on a fake platform layer: the
// argument rules, the scan's numbers and the answer's key order.
#include "desktop/commands/network_diagnose.h"

#include <gtest/gtest.h>

#include "desktop/catalog/build_platform.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/link/tests/netdiag_fake.h"
#include "desktop/link/token_store.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using ::velmora::testing::failed;
using ::velmora::testing::ok;

class NetworkDiagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    // The report's os is the build's; posed as Linux here in every build.
    ::velmora::testing::set_build_platform("linux-x86_64");
    app_.manage(state_);
    // A factory is installed, not one fake: it builds a new FakeNet whenever it is called. It
    // captures this fixture, so TearDown has to clear it before the fixture is gone.
    set_netdiag_platform_for_tests([this] {
      auto fake = std::make_unique<::velmora::testing::FakeNet>();
      fake->probe_answer = netdiag::HostProbe::Timeout;
      fake->adapter_list = std::vector<netdiag::Adapter>{
          ::velmora::testing::adapter("eth0", "", 6, true, {{{192, 168, 1, 5}, 24}})};
      ++made_;
      return fake;
    });
  }
  void TearDown() override {
    set_netdiag_platform_for_tests(nullptr);
    ::velmora::testing::set_build_platform("");
  }

  // The test keeps its own pointer to the state the app manages, so a scan result written here is
  // what the next call reads.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(
      "/logs", "/data", vornapi::make_vorn_client(std::make_shared<vornapi::MemoryTokenStore>()));
  ::velmora::testing::LogCapture log_;
  ::velmora::testing::CapturingApp app_;
  int made_ = 0;
};

TEST_F(NetworkDiagnose, HostsAndTheScansNumbers) {
  // Answers are compared as whole text, so a change in key order fails as surely as a wrong value.
  const std::string head =
      R"({"os":"linux","interfaces":[{"name":"eth0","ipv4":"192.168.1.5","prefix":24,"private":true,"kind":"ethernet","up":true}],)"
      R"("vpnActive":false,"vpnDefaultRoute":false,"noLanAddress":false,)";
  // An absent, null or blank host all count as no host: the three host keys are left out rather
  // than sent as null, and scanTried is zero because no scan has been stored yet.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"host", nullptr}}, nlohmann::json{{"host", "  "}}}) {
    EXPECT_EQ(::velmora::testing::call(app_, "network_diagnose", args),
              ok(head + R"("windowsNetworkCategory":"unknown","scanTried":{"hosts":0,"ms":0}})"))
        << args.dump();
  }
  state_->last_scan.replace(LastScan{"2026-12-27T09:00:00Z", {}, 253, 4100, false, false});
  EXPECT_EQ(::velmora::testing::call(app_, "network_diagnose", {{"host", " 192.168.1.20 "}}),
            ok(head + R"("hostOnLocalSubnet":true,"hostProbe":"timeout","helloOk":false,)"
                      R"("windowsNetworkCategory":"unknown","scanTried":{"hosts":253,"ms":4100}})"));
  bool logged = false;
  for (const auto& line : log_.lines()) logged |= line.find("vorndesk_core::netdiag: network diagnosed interfaces=1") != std::string::npos;
  EXPECT_TRUE(logged);
  for (const char* host : {"mpc.local", "203.0.113.7"}) {
    const auto answer = ::velmora::testing::call(app_, "network_diagnose", {{"host", host}});
    // The expected refusal is taken from check_address itself, so the command has to pass on that
    // error unchanged for a name as well as for an address outside the local ranges.
    EXPECT_EQ(answer, failed(commands::error_to_json(vornapi::check_address(host).error()).dump())) << host;
  }
}

}  // namespace
}  // namespace velmora::commands
