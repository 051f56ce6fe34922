/*
 * Gathers network facts through a platform layer and has them turned into a report on the way to a
 * device. The handler combines the device link, an optional host from the page and the figures of
 * the newest scan. The platform layer is made afresh for each call, by the system's own maker or
 * by one set for tests.
 */
#include "desktop/commands/network_diagnose.h"

#include <mutex>

#include "desktop/commands/app_state.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/drives/usb_mpc.h"

namespace velmora::commands {
namespace {

std::mutex platform_mutex;
std::function<std::unique_ptr<netdiag::Platform>()> platform_maker;

std::unique_ptr<netdiag::Platform> make_platform() {
  {
    std::lock_guard lock(platform_mutex);
    // The maker runs with the mutex held, so it must not call set_netdiag_platform_for_tests,
    // which takes the same mutex.
    if (platform_maker) return platform_maker();
  }
  auto vendors = []() -> std::optional<std::vector<std::uint16_t>> {
    const drives::UsbScan scan = usbmpc::usb_mpc_drives();
    // No value means the USB devices could not be listed; an empty list means none were found.
    if (!scan.listed) return std::nullopt;
    std::vector<std::uint16_t> out;
    for (const auto& d : scan.devices) out.push_back(d.vendor_id);
    return out;
  };
#ifdef _WIN32
  return netdiag::windows_platform(vendors);
#else
  return netdiag::linux_platform(vendors);
#endif
}

Answer network_diagnose(shell::App& app, const Args& args) {
  auto state = app.state<AppState>();
  if (!state || !state->vorn_client) return Error(ErrorCode::Io, "the application state is not set up yet");
  VELMORA_TAKE(host, args.optional_text("host"));
  const auto scan = state->last_scan.get();
  auto platform = make_platform();
  // Before the first scan there is no record, and both figures are 0.
  auto report = netdiag::diagnose(*platform, *state->vorn_client,
                                  host ? std::optional<std::string_view>(*host) : std::nullopt,
                                  scan ? scan->hosts : 0, scan ? scan->ms : 0, {std::string(build_os())});
  if (!report) return report.error();
  return ordered_json_text(report->to_json());
}

const Command table[] = {
    {"network_diagnose", false, network_diagnose},
};

}  // namespace

std::span<const Command> network_diagnose_commands() { return table; }

void set_netdiag_platform_for_tests(std::function<std::unique_ptr<netdiag::Platform>()> make) {
  std::lock_guard lock(platform_mutex);
  platform_maker = std::move(make);
}

}  // namespace velmora::commands
