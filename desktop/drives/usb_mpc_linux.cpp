/*
 * Finds MPC devices in sysfs and the disks that hang below them. The scan first reads the vendor
 * and product ids of the USB devices, and goes on to the block devices only if an MPC is among
 * them. Each disk is then resolved to its real device folder, and the folders above it are
 * searched for an MPC.
 */
#include <algorithm>
#include <filesystem>

#include "desktop/base/log.h"
#include "desktop/drives/system_root.h"
#include "desktop/drives/usb_mpc.h"

namespace velmora::usbmpc::linux {
namespace {

namespace fs = std::filesystem;

// Bounds the climb from a disk towards the root.
constexpr int owner_levels = 32;

// Directory order is unspecified, so sorting keeps the scan's order stable. None means the folder
// could not be opened, which differs from an empty folder.
std::optional<std::vector<std::string>> sorted_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Ids {
  std::uint16_t vendor;
  std::uint16_t product;
};

std::optional<Ids> device_ids(const fs::path& dir) {
  // A missing file becomes "", which fails the four-digit check, so folders without USB ids give
  // none.
  const auto vendor = parse_usb_id(drives::read_small_file(dir / "idVendor").value_or(""));
  const auto product = parse_usb_id(drives::read_small_file(dir / "idProduct").value_or(""));
  if (!vendor || !product) return std::nullopt;
  return Ids{*vendor, *product};
}

// The disk's media from the MPC devices above it: a card slot (703b) wins
// wherever it is in the chain.
drives::MpcMedia owning_usb_device(const fs::path& disk_dir) {
  drives::MpcMedia media = drives::MpcMedia::None;
  fs::path dir = disk_dir;
  for (int level = 0; level < owner_levels && !dir.empty() && dir != dir.root_path(); ++level) {
    if (auto ids = device_ids(dir); ids && ids->vendor == mpc_vendor) {
      if (ids->product == card_product) return drives::MpcMedia::Card;
      // Keeps climbing after a drive match, because a card slot further up still takes precedence.
      media = drives::MpcMedia::Drive;
    }
    dir = dir.parent_path();
  }
  return media;
}

}  // namespace

std::optional<std::uint16_t> parse_usb_id(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // "09e8" runs through 0, 9, 158 and 2536, which is 0x09e8; four digits cannot overflow 16
    // bits.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

bool is_interface_name(std::string_view name) { return name.find(':') != std::string_view::npos; }

drives::UsbScan usb_mpc_drives() {
  drives::UsbScan scan;
  const fs::path usb = drives::system_path("/sys/bus/usb/devices");
  const auto names = sorted_names(usb);
  if (!names) {
    logging::debug(drives::log_target, "the configuration manager did not list the USB devices");
    return scan;
  }
  scan.listed = true;
  for (const auto& name : *names) {
    // "1-2" is a device, while "1-2:1.0" is one of its interfaces.
    if (is_interface_name(name)) continue;
    const auto ids = device_ids(usb / name);
    if (!ids || ids->vendor != mpc_vendor) continue;
    scan.devices.push_back({drives::read_small_file(usb / name / "product").value_or(""), ids->vendor, ids->product});
  }
  if (scan.devices.empty()) return scan;
  const fs::path block = drives::system_path("/sys/block");
  for (const auto& name : sorted_names(block).value_or(std::vector<std::string>{})) {
    std::error_code ec;
    // Entries in /sys/block are symbolic links into the device tree. Without resolving them, the
    // parent folders would be /sys/block and /sys, not the devices above the disk.
    const fs::path disk_dir = fs::canonical(block / name, ec);
    if (ec) continue;
    const auto media = owning_usb_device(disk_dir);
    if (media == drives::MpcMedia::None) continue;
    if (auto number = drives::read_small_file(disk_dir / "dev"); number && !number->empty())
      scan.disks.emplace_back(*number, media);
  }
  return scan;
}

}  // namespace velmora::usbmpc::linux

namespace velmora::usbmpc {
drives::UsbScan usb_mpc_drives() { return linux::usb_mpc_drives(); }
}  // namespace velmora::usbmpc
