// An MPC on USB (vendor 09e8): its devices and the disks below them, read
// from sysfs.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "desktop/drives/drive_list.h"

namespace velmora::usbmpc::linux {

// Never fails: a USB folder that cannot be read gives the empty scan with
// listed false.
drives::UsbScan usb_mpc_drives();

// Exactly four hex digits; none otherwise.
std::optional<std::uint16_t> parse_usb_id(std::string_view text);

// A sysfs name with ':' is one interface of a device, not a device.
bool is_interface_name(std::string_view name);

}  // namespace velmora::usbmpc::linux
