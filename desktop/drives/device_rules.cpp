// The rules of the Windows drive layer that need no system call: device
// ids and storage descriptions. They build on every system, so
// that the fuzzer and the tests of either build reach them.
#include <cstring>

#include "desktop/drives/usb_mpc.h"
#include "desktop/drives/windows_volumes.h"

namespace velmora::usbmpc::windows {
namespace {

// Changes ASCII letters only and leaves other bytes alone, independent of the locale.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Takes exactly four digits, with letters in upper case only, so callers must raise the text
// first. "09E8" runs through 0, 9, 158 and 2536, which is 0x09E8.
std::optional<std::uint16_t> four_hex(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

}  // namespace

bool is_interface_id(std::string_view instance_id) {
  return ascii_upper(instance_id).find("&MI_") != std::string::npos;
}

// Needs both numbers, in either order. "usb\vid_09e8&pid_1234\5" is raised to upper case, cut to
// "VID_09E8&PID_1234" and split at '&', giving 0x09E8 and 0x1234. Pieces with other prefixes, such
// as "MI_00", are passed over.
std::optional<UsbIds> parse_usb_id(std::string_view instance_id) {
  while (!instance_id.empty() && is_blank(instance_id.front())) instance_id.remove_prefix(1);
  while (!instance_id.empty() && is_blank(instance_id.back())) instance_id.remove_suffix(1);
  const std::string id = ascii_upper(instance_id);
  if (!id.starts_with("USB\\")) return std::nullopt;
  std::string_view hardware = std::string_view(id).substr(4);
  // Without a second backslash find gives npos, and substr then keeps the whole rest.
  hardware = hardware.substr(0, hardware.find('\\'));
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> product;
  while (true) {
    const auto amp = hardware.find('&');
    const std::string_view piece = hardware.substr(0, amp);
    if (piece.size() >= 4 && piece.starts_with("VID_")) vendor = four_hex(piece.substr(4));
    if (piece.size() >= 4 && piece.starts_with("PID_")) product = four_hex(piece.substr(4));
    if (amp == std::string_view::npos) break;
    hardware.remove_prefix(amp + 1);
  }
  if (!vendor || !product) return std::nullopt;
  return UsbIds{*vendor, *product};
}

}  // namespace velmora::usbmpc::windows

namespace velmora::drives::windows_volumes {
namespace {

constexpr std::uint32_t bus_file_backed_virtual = 15;

// Copies the bytes because the buffer may not be aligned for a 32-bit read. The value is in the
// machine's own byte order, and the caller must make sure four bytes exist at the offset.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

BusKind bus_kind(std::uint32_t bus_type) {
  switch (bus_type) {
    case 0: return BusKind::Unknown;
    case 7: return BusKind::Usb;
    case 12:
    case 13: return BusKind::CardReader;
    default: return BusKind::Other;
  }
}

// BusType ends at byte 32, so both the buffer and the Size the descriptor states must reach that
// far. Anything shorter yields default facts instead of a read past the end.
StorageFacts storage_facts(std::span<const std::uint8_t> answer) {
  // Version and Size lead the descriptor; RemovableMedia is at 10, BusType at 28.
  if (answer.size() < 32 || read_u32(answer, 4) < 32) return {};
  const std::uint32_t bus = read_u32(answer, 28);
  // A file-backed virtual disk has no BusKind of its own: bus_kind gives Other, and the separate
  // flag carries the difference.
  return {answer[10] != 0, bus_kind(bus), bus == bus_file_backed_virtual};
}

}  // namespace velmora::drives::windows_volumes
