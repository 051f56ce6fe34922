// The computer's mounted drives as the desktop offers them for installs:
// which belong to an MPC, which are refused and why, and the errors that
// drive work raises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"

namespace velmora::drives {

// The log target of the drive code.
inline constexpr std::string_view log_target = "vorndesk_core::drives";

// The values index the code and text tables, so their order is fixed.
enum class DriveRefusal : std::uint8_t {
  SystemDrive,
  MpcSystemPartition,
  FixedDisk,
  NotConnected,
  NotAFolder,
  DiskImage,
  NetworkVolume,
  ReadOnly,
  NtfsReadOnly,
  AppVolume,
};
inline constexpr std::size_t drive_refusal_count = 10;

// "system_drive" ... "app_volume".
std::string_view refusal_code(DriveRefusal refusal);
// The English wording used in messages.
std::string_view refusal_text(DriveRefusal refusal);

enum class DriveKind : std::uint8_t { Mpc, Removable, Refused };
std::string_view kind_text(DriveKind kind);

// Which storage of an MPC on USB a disk is; None is never written out.
enum class MpcMedia : std::uint8_t { None, Card, Drive };
std::string_view media_text(MpcMedia media);

enum class BusKind : std::uint8_t { Usb, CardReader, Other, Unknown };

struct UsbMpc {
  std::string name;  // the device's product text; empty when unreadable
  std::uint16_t vendor_id = 0x09e8;
  std::uint16_t product_id = 0;
  bool operator==(const UsbMpc&) const = default;
};

struct UsbScan {
  std::vector<UsbMpc> devices;
  // Whole-disk "major:minor" texts below an MPC, with their media.
  std::vector<std::pair<std::string, MpcMedia>> disks;
  bool listed = false;
  bool operator==(const UsbScan&) const = default;
};

// What the system tells about one mount, before any judgement.
struct ListedVolume {
  std::string mount_path;
  std::string label;
  std::string fs;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  bool removable = false;
  bool read_only = false;
  bool disk_image = false;  // a loop device with a backing file; on Windows a file-backed virtual disk
  bool own_program = false;  // the running program's file lies on it
  BusKind bus = BusKind::Unknown;
  std::string device_number;  // "major:minor" of the whole disk ("type:number" on Windows); empty when unknown
};

struct Volume {
  std::string mount_path;
  std::string label;
  std::string fs;
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  bool removable = false;
  bool system_drive = false;
  bool network = false;
  bool read_only = false;
  bool app_volume = false;
  bool disk_image = false;
  MpcMedia media = MpcMedia::None;
  BusKind bus = BusKind::Unknown;
};

struct Drive {
  std::string id;
  std::string path;
  std::string label;
  DriveKind kind = DriveKind::Refused;
  std::optional<DriveRefusal> refusal;  // set exactly for kind refused
  std::uint64_t free = 0;
  std::uint64_t total = 0;
  std::string fs;
  std::optional<std::string> vorn_installed;
  std::vector<std::string> plugins;
  MpcMedia media = MpcMedia::None;
  bool external = false;
  bool fs_warning = false;  // the MPC cannot read this file system

  // The page's record: keys in a fixed order, absent values left out.
  nlohmann::ordered_json to_json() const;
};

// The path without trailing '/'. Letter case is kept: Linux paths are
// case-sensitive. On Windows trailing '\' goes too and the key is
// lower-cased by Unicode rules, as the system compares names.
std::string path_key(std::string_view path);
bool same_path(std::string_view a, std::string_view b);

// The drive letter of "E:" or "E:\Music", as written; none for any path
// not beginning with an ASCII letter and ':'.
std::optional<char> drive_letter(std::string_view path);

// One of the network file-system names (blanks trimmed, ASCII lower-cased).
bool is_network_fs(std::string_view fs);

// Listing, classification and lookups. Each call reads the system afresh.
std::vector<Drive> list_drives();
std::vector<Volume> list_volumes(const UsbScan& scan);
Volume classify_volume(const ListedVolume& listed, const UsbScan& scan);
std::vector<Drive> classify_drives(const std::vector<Volume>& volumes);
Result<std::string> find_drive(const std::vector<Drive>& drives, std::string_view id);
Result<std::string> resolve_drive(std::string_view id);

// An entry "softwareunlock" directly in the root (links followed).
bool is_mpc_system_partition(const std::filesystem::path& root);

bool is_mpc_name(std::string_view name);

Error refusal_error(DriveRefusal refusal, std::string_view drive);
Error link_refusal(std::string_view drive, const std::filesystem::path& folder);
// Callers raise it when free is less than needed.
Error no_space_error(std::string_view drive, std::uint64_t needed, std::uint64_t free);

}  // namespace velmora::drives
