/*
 * Looks for device plugins on the local IPv4 networks and answers with those found. scan_network
 * derives candidate addresses from this computer's own, puts the last used host apart from them,
 * and hands both to the discovery scan with a deadline and a progress callback. The outcome is
 * sorted, kept in the app state as the newest scan and turned into JSON. Clocks, interfaces and
 * connections come from a ScanSystem, so the same path runs with replaced parts.
 */
#include "desktop/commands/scan.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "desktop/base/log.h"
#include "desktop/base/progress.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/device_link.h"
#include "desktop/commands/settings.h"
#include "desktop/link/http_client.h"
#include "desktop/link/network_runtime.h"

namespace velmora::commands {
namespace {

using discovery::FoundVorn;
using logging::display;
using logging::text;
namespace targets = logging::targets;

// Whole milliseconds, rounded down: 1.9 ms gives 1. A negative span gives 0, since the cast to
// unsigned would make it a huge number.
std::uint64_t elapsed_ms(discovery::Clock::time_point from, discovery::Clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::string> dotted(std::span<const vornapi::Ipv4> addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(vornapi::ipv4_text(a));
  return out;
}

// Loopback is accepted here whatever the link allows, because the result only serves as a sort
// key.
std::optional<vornapi::Ipv4> address_of(std::string_view host) {
  auto parsed = vornapi::check_address(host, true);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// By address read as a number, each host once.
void order_found(std::vector<FoundVorn>& found) {
  std::ranges::stable_sort(found, [](const FoundVorn& a, const FoundVorn& b) {
    return address_of(a.host).value_or(vornapi::Ipv4{}) < address_of(b.host).value_or(vornapi::Ipv4{});
  });
  // unique drops only neighbours, so it has to follow the sort. The stable sort leaves the
  // earliest record of a host in front, and that one is kept.
  const auto same = std::ranges::unique(found, [](const FoundVorn& a, const FoundVorn& b) { return a.host == b.host; });
  found.erase(same.begin(), same.end());
}

nlohmann::ordered_json found_json(const std::vector<FoundVorn>& found) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& f : found) {
    nlohmann::ordered_json item;
    item["host"] = f.host;
    item["name"] = f.name;
    item["version"] = f.version;
    item["paired"] = f.paired;
    item["old"] = f.old;
    out.push_back(std::move(item));
  }
  return out;
}

// A ScanSystem placed in the app's managed state takes precedence over the real one.
Answer scan_command(shell::App& app, const Args&) {
  if (auto system = app.state<ScanSystem>()) return scan_network(app, *system);
  return scan_network(app, real_scan_system());
}

const Command table[] = {{"scan_network", false, scan_command}};

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  // floor, not a plain cast, keeps the fraction from going negative before 1970: half a second
  // before the epoch becomes second -1 plus 500000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  // gmtime_r or gmtime_s, whichever the system has.
  const std::tm parts = fmt::gmtime(whole);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string out = buffer;
  // Nine padded digits keep the leading zeros: 5000000 ns gives "005000000", trimmed to ".005".
  // The test for more than 0 also ensures that the trimming loop meets a digit to stop at.
  if (nanos > 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "Z";
}

ScanSystem real_scan_system() {
  return ScanSystem{
      .interfaces = [] { return discovery::list_interfaces(); },
      .now = [] { return discovery::Clock::now(); },
      .wall_now = [] { return std::chrono::system_clock::now(); },
      .start_runtime = []() -> Result<std::unique_ptr<discovery::Connector>> {
        // The hellos' transfers need libcurl's runtime; the knocks need only sockets.
        if (auto runtime = vornapi::network_runtime(); !runtime) return std::unexpected(std::move(runtime.error()));
        return discovery::socket_connector();
      },
      .identify = [](vornapi::VornClient& link) { return discovery::link_identify(link); },
  };
}

Answer scan_network(shell::App& app, const ScanSystem& system) {
  auto state = app.state<AppState>();
  if (!state) return Error(ErrorCode::Io, "the app state is not set up");
  auto link_taken = link_of(app);
  if (!link_taken) return link_taken.error();
  vornapi::VornClient& link = **link_taken;

  std::optional<std::string> last_host_text;
  // Without a settings path the scan goes on with no last host.
  if (auto settings = commands::settings_path(app)) last_host_text = load_settings(*settings).last_host;
  progress::ProgressEmitter emitter(app, "scan-progress");
  const auto started = system.now();

  const auto listed = system.interfaces();
  // A failed listing counts as having no addresses of its own; the scan still runs.
  const auto own = listed ? discovery::own_addresses(*listed) : std::vector<vornapi::Ipv4>{};
  logging::info(targets::commands, "scanning the local networks", {logging::text_list("addresses", dotted(own))});
  auto candidates = discovery::scan_candidates(own);

  LastScan record;
  {
    logging::Span span(logging::Level::Info, targets::commands, "scan_with", {display("hosts", candidates.size())});
    const auto scan_start = system.now();
    // The budget starts before the runtime is started, so slow start-up leaves less time for the
    // scan itself.
    const auto deadline = scan_start + discovery::scan_budget;
    std::optional<vornapi::Ipv4> last_host;
    if (last_host_text) {
      // A saved host that does not pass the link's address rules is left out without an error.
      if (auto checked = vornapi::check_address(*last_host_text, link.allow_loopback)) last_host = *checked;
    }
    // The scan receives the last host separately, so leaving it among the candidates would list it
    // twice.
    if (last_host) std::erase(candidates, *last_host);

    auto connector = system.start_runtime();
    // After a failed connector this holds an empty pointer that counts as success. The connector
    // must therefore be tested first below, or the last branch would use a connector that does not
    // exist.
    auto http = connector ? vornapi::http_client(link) : Result<std::unique_ptr<vornapi::HttpClient>>{};
    if (!connector) {
      logging::error(targets::commands, "cannot start the network runtime", {text("error", connector.error().message)});
    } else if (!http) {
      logging::error(targets::commands, "cannot create the HTTP client", {text("error", http.error().message)});
    } else {
      const auto outcome = discovery::scan(
          **connector, system.identify(link), last_host, candidates, link.port, deadline,
          [&](std::uint64_t done, std::uint64_t total, std::uint8_t pass) {
            progress::scan_progress(emitter, {.done = done, .total = total, .pass = pass});
          });
      record.found = outcome.found;
      order_found(record.found);
      record.hosts = outcome.probed;
      record.second_pass = outcome.second_pass;
      record.local_network_denied = outcome.local_network_denied;
      std::vector<std::string> hosts;
      for (const auto& f : record.found) hosts.push_back(f.host);
      logging::info(targets::commands, "scan finished",
                    {logging::text_list("found", hosts), display("probed", outcome.probed),
                     display("second_pass", outcome.second_pass),
                     display("local_network_denied", outcome.local_network_denied),
                     display("ms", elapsed_ms(scan_start, system.now()))});
    }
  }
  // Reached after a failed start too: the record then has no devices and 0 hosts, replaces the
  // previous scan, and the page gets an empty list, not an error. This time is counted from before
  // the interfaces were listed, so it can exceed the one logged above.
  record.ms = elapsed_ms(started, system.now());
  record.at = rfc3339_utc(system.wall_now());
  nlohmann::ordered_json out;
  out["found"] = found_json(record.found);
  out["localNetworkDenied"] = record.local_network_denied;
  // The record is moved away here, so the answer has to be built before this line.
  state->last_scan.replace(std::move(record));
  return ordered_json_text(out);
}

std::span<const Command> scan_commands() { return table; }

}  // namespace velmora::commands
