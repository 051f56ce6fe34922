// A platform layer of set facts for the diagnosis rules.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/link/netdiag.h"

namespace velmora::testing {

// Serves facts set in plain members as the answers of a platform layer, so the diagnosis rules run
// without asking a real network. A test fills the members, runs the diagnosis, then reads the two
// counters to see whether a probe or the network list was asked for. The second counter goes up
// when a worker is requested, not when it runs. The worker holds copies of the list and the delay,
// so one that is still sleeping reads nothing from this object.
struct FakeNet : netdiag::Platform {
  std::optional<std::vector<netdiag::Adapter>> adapter_list = std::vector<netdiag::Adapter>{};
  std::optional<vornapi::Ipv4> route;
  std::optional<std::vector<std::uint16_t>> vendors;
  netdiag::HostProbe probe_answer = netdiag::HostProbe::Refused;
  Result<std::string> hello_answer = std::string("0.3.7");
  std::optional<std::vector<netdiag::WifiLink>> wifi;
  netdiag::CategoryList categories = netdiag::CategoryList{};
  std::chrono::milliseconds category_delay{0};
  std::atomic<int> probes{0};
  std::atomic<int> category_asks{0};

  std::optional<std::vector<netdiag::Adapter>> adapters() override { return adapter_list; }
  std::optional<vornapi::Ipv4> route_source() override { return route; }
  std::optional<std::vector<std::uint16_t>> usb_vendors() override { return vendors; }
  netdiag::HostProbe probe(const vornapi::Ipv4&, std::uint16_t) override {
    ++probes;
    return probe_answer;
  }
  Result<std::string> hello(vornapi::VornClient&, std::string_view) override { return hello_answer; }
  std::optional<std::vector<netdiag::WifiLink>> wifi_links() override { return wifi; }
  std::function<netdiag::CategoryList()> category_worker() override {
    ++category_asks;
    return [list = categories, delay = category_delay] {
      std::this_thread::sleep_for(delay);
      return list;
    };
  }
};

inline netdiag::Adapter adapter(std::string name, std::string description, std::uint32_t type, bool up,
                                std::vector<std::pair<vornapi::Ipv4, std::uint8_t>> addresses) {
  // The name serves as both friendly name and adapter name, so it is copied twice and not moved.
  return {name, std::move(description), name, type, up, std::move(addresses)};
}

}  // namespace velmora::testing
