// The Windows side of the drive list: the lettered and folder-mounted
// volumes with their kinds, labels, file systems and sizes, the storage
// device's bus and removable media, and the device numbers that tie a
// volume to a disk of an MPC on USB.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/drives/drive_list.h"

namespace velmora::drives::windows_volumes {

// GetDriveTypeW's DRIVE_REMOVABLE and DRIVE_FIXED, the two kinds listed.
inline constexpr unsigned drive_removable = 2;
inline constexpr unsigned drive_fixed = 3;
// The file-system flag FILE_READ_ONLY_VOLUME.
inline constexpr unsigned long read_only_volume = 0x00080000;

struct VolumeInformation {
  std::wstring label;
  std::wstring fs;
  unsigned long flags = 0;
};

struct Space {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

// What the storage device description tells.
struct StorageFacts {
  bool removable = false;
  BusKind bus = BusKind::Unknown;
  bool file_backed = false;  // a mounted disk image (VHD, ISO)
  bool operator==(const StorageFacts&) const = default;
};

// The system calls of one listing, so that tests can stand in for volumes
// the computer does not have. Texts are UTF-16 as the calls take them.
struct VolumeSystem {
  // FindFirstVolumeW / FindNextVolumeW: the volume GUID paths.
  std::function<std::vector<std::wstring>()> volume_names;
  // GetVolumePathNamesForVolumeNameW: the mount paths of one volume.
  std::function<std::vector<std::wstring>(const std::wstring& volume)> mount_paths;
  std::function<unsigned(const std::wstring& root)> drive_type;
  std::function<std::optional<VolumeInformation>(const std::wstring& root)> information;
  std::function<std::optional<Space>(const std::wstring& root)> space;
  // IOCTL_STORAGE_QUERY_PROPERTY's answer on a volume device ("\\.\X:",
  // or the volume's own name for a folder mount), as bytes.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::wstring& device)> storage_descriptor;
  // device_number of the same device.
  std::function<std::optional<std::string>(const std::wstring& device)> device_number;
  // GetModuleFileNameW of the running program.
  std::function<std::optional<std::wstring>()> own_program;
};

// The real calls, or the stand-in a test has put in their place.
const VolumeSystem& system_volumes();

// Every removable or fixed volume, once per mount path, with its facts.
std::vector<ListedVolume> listed_volumes(const VolumeSystem& system);
std::vector<ListedVolume> listed_volumes();

// usb (7), card_reader (12, 13), other (any other but 0), unknown (0).
BusKind bus_kind(std::uint32_t bus_type);
// RemovableMedia (offset 10) and BusType (offset 28) of a
// STORAGE_DEVICE_DESCRIPTOR whose Size is at least 32; unknown otherwise.
StorageFacts storage_facts(std::span<const std::uint8_t> answer);

// The program file lies on the mount: equal keys, or the file's key goes
// on below the mount's with '\' or '/'.
bool lies_on(std::string_view file, std::string_view mount_path);

// A handle of the volume device "\\.\X:", shared for reading and writing;
// the system error code when it cannot be opened. The caller closes it.
std::expected<void*, unsigned long> open_volume(char letter, unsigned long access);
// IOCTL_STORAGE_GET_DEVICE_NUMBER of a device path: "type:number" in
// decimal, such as "7:2"; none on any failure. No handle stays open.
std::optional<std::string> device_number(const std::wstring& device_path);

// "\\.\X:".
std::wstring volume_device(char letter);
// The letter of a path that is a drive's root ("E:", "E:\"); none for a
// folder below one ("C:\Mounts\Card\"), which is another volume's mount.
std::optional<char> root_letter(std::string_view path);
// The system's text for an error, with its number: "Access is denied (5)".
std::string system_error_text(unsigned long code);

namespace testing {
// Lists these volumes in place of the system's; nullptr restores them. The
// system must outlive its use.
void use_volume_system(const VolumeSystem* system);
}  // namespace testing

}  // namespace velmora::drives::windows_volumes
