// The drive commands: the drive list, the USB MPC status, the lookup every
// drive command starts with, and eject.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/dispatch.h"
#include "desktop/drives/drive_list.h"

namespace velmora::commands {

struct UsbMpcStatus {
  bool supported = false;
  bool connected = false;
  std::optional<std::string> model;
  std::vector<drives::Drive> drives;
  // supported, connected, model (when set), drives.
  nlohmann::ordered_json to_json() const;
};

std::vector<drives::Drive> list_drives_blocking();
UsbMpcStatus usb_mpc_status_blocking();
// The status of one scan and the drives listed with it.
UsbMpcStatus usb_mpc_status_of(const drives::UsbScan& scan, std::vector<drives::Drive> drives);

// The cleaned name of the first MPC by product id, then name bytes.
std::optional<std::string> usb_mpc_model(const drives::UsbScan& scan);

// The listed drive with exactly this id, or its refusal.
Result<drives::Drive> drive_by_id(std::string_view id);

// Settles on each accepted drive what an earlier run left unfinished (an
// interrupted install, a half-deleted backup), unless a command of this
// program is writing a drive; true when a drive had anything to settle.
bool settle_drives(shell::App& app, const std::vector<drives::Drive>& drives);

// list_drives, usb_mpc_status, eject_drive.
std::span<const Command> drive_commands();

}  // namespace velmora::commands
