// The Linux side of the drive list: mounts from mountinfo, disk facts from
// sysfs and the udev database (libblkid when udev has none).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/drives/drive_list.h"

namespace velmora::drives::linux_volumes {

struct MountEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
  std::string source;
  bool read_only = false;  // the mount's own "ro" or the superblock's
  bool operator==(const MountEntry&) const = default;
};

// One line of /proc/self/mountinfo; none when it is malformed.
std::optional<MountEntry> parse_mountinfo_line(std::string_view line);
// "\040" and the other three-digit octal escapes as bytes.
std::string decode_octal_escapes(std::string_view text);

// The udev database's "\x20"-style escapes (ID_FS_LABEL_ENC) as bytes.
std::string decode_hex_escapes(std::string_view text);

// The name the page shows for a file system: FAT32 or FAT, exFAT, NTFS, or
// the kernel's type name.
std::string fs_display_name(std::string_view kernel_type, std::string_view probed_type,
                            std::string_view probed_version);

// The block device folder in sysfs behind a mount (a fuseblk mount names
// its disk as the source); none for a mount of no block device.
std::optional<std::filesystem::path> block_device_dir(const MountEntry& entry, unsigned& major, unsigned& minor);

// The last mount at exactly this path, from mountinfo.
std::optional<MountEntry> find_mount(std::string_view mount_path);

// Every mount of a block device, in mountinfo's order, with its facts.
std::vector<ListedVolume> listed_volumes();

}  // namespace velmora::drives::linux_volumes
