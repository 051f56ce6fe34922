// An MPC on USB (vendor 09e8): its devices and the disks below them, read
// from sysfs on Linux and from the configuration manager on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/drives/drive_list.h"

namespace velmora::usbmpc {

inline constexpr std::uint16_t mpc_vendor = 0x09e8;
// The product id of an MPC's card slot; every other one is its drive.
inline constexpr std::uint16_t card_product = 0x703b;

// This system's scan. Never fails: a device list that cannot be read gives
// the empty scan with listed false.
drives::UsbScan usb_mpc_drives();

}  // namespace velmora::usbmpc

// The configuration manager's device ids, read the same on every system
// (so that they can be fuzzed where the fuzzer runs).
namespace velmora::usbmpc::windows {

struct UsbIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  bool operator==(const UsbIds&) const = default;
};

// "&MI_" in the id, in any case: one interface of a composite device.
bool is_interface_id(std::string_view instance_id);
// "USB\VID_09E8&PID_0123\..." gives both ids; none unless both are there
// with exactly four hex digits each.
std::optional<UsbIds> parse_usb_id(std::string_view instance_id);

}  // namespace velmora::usbmpc::windows

#ifdef _WIN32

namespace velmora::usbmpc::windows {

// The configuration manager as the scan uses it, so that tests can stand in
// for a device tree (wine lists no USB devices). Texts are UTF-16 as the
// system gives them; a false or empty answer is a failed call.
struct DeviceTree {
  // The present USB device ids, or the present disk interface paths, as
  // one NUL-separated buffer; the CONFIGRET of each call is kept so the
  // scan can ask again while the list grows.
  struct List {
    unsigned long result = 0;  // CR_SUCCESS, CR_BUFFER_SMALL, ...
    std::wstring buffer;
  };
  // size: the units the list needs (a CONFIGRET and the size).
  std::function<std::pair<unsigned long, unsigned long>()> usb_ids_size;
  std::function<List(unsigned long units)> usb_ids;
  std::function<std::pair<unsigned long, unsigned long>()> disk_interfaces_size;
  std::function<List(unsigned long units)> disk_interfaces;
  // A string property read the two-call way: the first call (no buffer) and
  // the second (a buffer of `bytes`); see read_string_property.
  struct Property {
    unsigned long result = 0;
    unsigned long type = 0;
    unsigned long bytes = 0;  // the size the call reports
    std::wstring text;        // the bytes read, as UTF-16 units
  };
  std::function<Property(const std::wstring& interface_path, unsigned long bytes)> interface_instance_id;
  std::function<Property(unsigned long devnode, unsigned long bytes)> bus_description;
  // CM_Locate_DevNodeW (present devices only), CM_Get_Parent and
  // CM_Get_Device_IDW; none when the call fails.
  std::function<std::optional<unsigned long>(const std::wstring& instance_id)> locate;
  std::function<std::optional<unsigned long>(unsigned long devnode)> parent;
  std::function<std::optional<std::wstring>(unsigned long devnode)> device_id;
  // drives::device_number of a device path.
  std::function<std::optional<std::string>(const std::wstring& path)> device_number;
};

// The real configuration manager, or the stand-in a test has put in its
// place.
const DeviceTree& system_tree();

// The scan on a given tree.
drives::UsbScan usb_mpc_drives(const DeviceTree& tree);

// The device with its bus-reported name (empty when unreadable), or none
// for an id that is not of vendor 09e8.
std::optional<drives::UsbMpc> mpc_device_name(const DeviceTree& tree, std::string_view instance_id);
// The MPC media of a disk from the devices above it.
drives::MpcMedia owning_usb_device(const DeviceTree& tree, std::string_view disk_instance_id);
// The text of a NUL-separated list up to its first empty entry.
std::vector<std::string> split_list(std::wstring_view buffer);

namespace testing {
// Scans this tree in place of the system's; nullptr restores it. The tree
// must outlive its use.
void use_device_tree(const DeviceTree* tree);
}  // namespace testing

}  // namespace velmora::usbmpc::windows

#else

namespace velmora::usbmpc::linux {

// Never fails: a USB folder that cannot be read gives the empty scan with
// listed false.
drives::UsbScan usb_mpc_drives();

// Exactly four hex digits; none otherwise.
std::optional<std::uint16_t> parse_usb_id(std::string_view text);

// A sysfs name with ':' is one interface of a device, not a device.
bool is_interface_name(std::string_view name);

}  // namespace velmora::usbmpc::linux

#endif
