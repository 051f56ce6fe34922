// scan_network: the device plugins on this computer's local IPv4 networks,
// with "scan-progress" events, and the record of the newest scan.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/commands/dispatch.h"
#include "desktop/link/discovery.h"

namespace velmora::commands {

// What a scan takes from the system. The app uses the real one; tests place
// their own in the app's managed state.
struct ScanSystem {
  std::function<std::optional<std::vector<discovery::InterfaceAddress>>()> interfaces;
  std::function<discovery::Clock::time_point()> now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // The connects' runtime, or io "cannot start the network runtime: ...".
  std::function<Result<std::unique_ptr<discovery::Connector>>()> start_runtime;
  std::function<discovery::Identify(vornapi::VornClient&)> identify;
};

// Sockets, getifaddrs, the system's clocks, hellos through the link record.
ScanSystem real_scan_system();

// RFC 3339 in UTC with "Z", the fraction of the second without trailing zeros.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The scan with these parts; gives {"found":[...],"localNetworkDenied":bool}.
Answer scan_network(shell::App& app, const ScanSystem& system);

// scan_network.
std::span<const Command> scan_commands();

}  // namespace velmora::commands
