/*
 * Reads the mounts and disk facts that the drive list and eject work from. listed_volumes goes
 * through mountinfo: parse_mountinfo_line yields an entry, block_device_dir turns it into a sysfs
 * folder, and that folder with its parents gives the flags and the bus, while probe_volume finds
 * label and type. find_mount searches the same file for one path. System files are opened through
 * system_path and so follow the current root, whereas statvfs asks the mount point itself. Lines
 * and mounts that do not fit are skipped without an error.
 */
#include "desktop/drives/linux_volumes.h"

#include <blkid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <map>

#include "desktop/drives/system_root.h"

namespace velmora::drives::linux_volumes {
namespace {

namespace fs = std::filesystem;

// The parts are views into the text and last only as long as it does. Two separators in a row give
// an empty part, so later fields keep their positions.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Compares whole options, so "ro" is not found inside "errors=remount-ro".
bool has_option(std::string_view options, std::string_view option) {
  for (auto part : split(options, ','))
    if (part == option) return true;
  return false;
}

// The whole text must be a number that fits: "8x" fails, but `out` then already holds 8, so
// callers must go by the result.
bool parse_unsigned(std::string_view text, unsigned& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

struct Probe {
  std::string label;
  std::string type;
  std::string version;
};

// KEY=VALUE lines of the udev database entry ("E:" records).
std::map<std::string, std::string, std::less<>> udev_properties(unsigned major, unsigned minor) {
  std::map<std::string, std::string, std::less<>> properties;
  std::ifstream in(system_path("/run/udev/data/b" + std::to_string(major) + ":" + std::to_string(minor)));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("E:")) continue;
    // Cut at the first '=', so the value may hold more. In "E:ID_FS_TYPE=vfat" it stands at 12,
    // and the 10 characters from position 2 are the key.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    properties.emplace(line.substr(2, eq - 2), line.substr(eq + 1));
  }
  return properties;
}

// libblkid needs the device readable, so it is only asked when udev knows
// nothing of the device.
std::optional<Probe> blkid_probe_device(const fs::path& device) {
  blkid_probe probe = blkid_new_probe_from_filename(device.c_str());
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  std::optional<Probe> found;
  if (blkid_do_safeprobe(probe) == 0) {
    found.emplace();
    const char* value = nullptr;
    // The values belong to the probe, so they are copied into strings before it is freed.
    if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value) found->label = value;
    if (blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value) found->type = value;
    if (blkid_probe_lookup_value(probe, "VERSION", &value, nullptr) == 0 && value) found->version = value;
  }
  blkid_free_probe(probe);
  return found;
}

Probe probe_volume(unsigned major, unsigned minor, const std::string& name) {
  const auto udev = udev_properties(major, minor);
  // The type decides the source: with it, label and version come from udev alone, even when
  // missing; without it, udev's other keys are ignored.
  if (udev.contains("ID_FS_TYPE")) {
    Probe probe;
    // The encoded label comes first because udev replaces awkward characters in the plain one.
    if (auto it = udev.find("ID_FS_LABEL_ENC"); it != udev.end()) {
      probe.label = decode_hex_escapes(it->second);
    } else if (auto plain = udev.find("ID_FS_LABEL"); plain != udev.end()) {
      probe.label = plain->second;
    }
    probe.type = udev.at("ID_FS_TYPE");
    if (auto it = udev.find("ID_FS_VERSION"); it != udev.end()) probe.version = it->second;
    return probe;
  }
  return blkid_probe_device(system_path("/dev/" + name)).value_or(Probe{});
}

BusKind bus_of(const fs::path& disk_dir) {
  const fs::path devices = system_path("/sys/devices");
  // Climbs from the disk's own folder towards /sys/devices and stops at the first hint. For
  // mmcblk0 that is the disk's own name; a USB stick's walk goes on up to the USB device folder
  // that holds idVendor.
  for (fs::path dir = disk_dir; !dir.empty() && dir != devices && dir != dir.root_path(); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / "idVendor", ec)) return BusKind::Usb;
    if (dir.filename().string().starts_with("mmc")) return BusKind::CardReader;
  }
  return BusKind::Other;
}

bool file_says_one(const fs::path& path) { return read_small_file(path).value_or("") == "1"; }

}  // namespace

std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\040" gives 0*64 + 4*8 + 0 = 32, a blank, and i then skips the digits so that they are not
    // copied as well. A value over 255, such as "\777" = 511, fits no byte and stays as written.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digit = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '7'; };
      if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
        if (value <= 255) {
          out += static_cast<char>(value);
          i += 3;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

std::string decode_hex_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\x20" gives 2*16 + 0 = 32, a blank; a broken or cut-off escape is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int high = hex_value(text[i + 2]);
      const int low = hex_value(text[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  const auto fields = split(line, ' ');
  // id, parent, major:minor, root, mount point, options, optional fields,
  // "-", type, source, superblock options.
  if (fields.size() < 10) return std::nullopt;
  // The optional fields vary in number, so the "-" is searched for from field 6 on: with none it
  // is at 6, with one at 7. Type and source must follow it; the superblock options may be missing.
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 2 >= fields.size()) return std::nullopt;
  MountEntry entry;
  const auto numbers = split(fields[2], ':');
  if (numbers.size() != 2 || !parse_unsigned(numbers[0], entry.major) || !parse_unsigned(numbers[1], entry.minor))
    return std::nullopt;
  // Decoded only after the split, since a blank inside the path would otherwise cut the field in
  // two.
  entry.mount_point = decode_octal_escapes(fields[4]);
  if (!entry.mount_point.starts_with('/')) return std::nullopt;
  entry.fs_type = decode_octal_escapes(fields[dash + 1]);
  entry.source = decode_octal_escapes(fields[dash + 2]);
  const std::string_view super_options = dash + 3 < fields.size() ? fields[dash + 3] : std::string_view();
  entry.read_only = has_option(fields[5], "ro") || has_option(super_options, "ro");
  return entry;
}

// Compares in lower case but returns an unlisted type in its own spelling. A vfat mount without a
// probed version is "FAT".
std::string fs_display_name(std::string_view kernel_type, std::string_view probed_type,
                            std::string_view probed_version) {
  // fuseblk hides the real type; the probe knows it.
  const std::string type = ascii_lower(kernel_type == "fuseblk" && !probed_type.empty() ? probed_type : kernel_type);
  if (type == "vfat" || type == "msdos") {
    return probed_version == "FAT32" ? "FAT32" : "FAT";
  }
  if (type == "exfat") return "exFAT";
  if (type == "ntfs" || type == "ntfs3") return "NTFS";
  return std::string(kernel_type == "fuseblk" && !probed_type.empty() ? probed_type : kernel_type);
}

// `major` and `minor` come back as the block device's number, which differs from the entry's when
// the source had to be used; listed_volumes looks up udev with them.
std::optional<fs::path> block_device_dir(const MountEntry& entry, unsigned& major, unsigned& minor) {
  major = entry.major;
  minor = entry.minor;
  std::error_code ec;
  auto link = system_path("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
  if (!fs::exists(link, ec)) {
    // fuseblk mounts carry an anonymous number; the source names the disk.
    struct stat source {};
    if (!entry.source.starts_with("/dev/") || ::stat(system_path(entry.source).c_str(), &source) != 0 ||
        !S_ISBLK(source.st_mode))
      return std::nullopt;
    major = ::major(source.st_rdev);
    minor = ::minor(source.st_rdev);
    link = system_path("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
  }
  // The link leads to the device's real folder, whose name is the kernel's (sdb1) and whose
  // parent, for a partition, is the disk.
  fs::path dir = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  return dir;
}

std::optional<MountEntry> find_mount(std::string_view mount_path) {
  std::ifstream in(system_path("/proc/self/mountinfo"));
  std::optional<MountEntry> found;
  std::string line;
  while (std::getline(in, line)) {
    auto entry = parse_mountinfo_line(line);
    // The search goes on after a match, because a later mount at the same path lies over the
    // earlier one.
    if (entry && entry->mount_point == mount_path) found = std::move(entry);
  }
  return found;
}

std::vector<ListedVolume> listed_volumes() {
  std::vector<ListedVolume> volumes;
  std::ifstream in(system_path("/proc/self/mountinfo"));
  if (!in) return volumes;
  struct stat own {};
  const bool own_known = ::stat(system_path("/proc/self/exe").c_str(), &own) == 0;
  std::string line;
  while (std::getline(in, line)) {
    const auto entry = parse_mountinfo_line(line);
    if (!entry) continue;
    unsigned major = 0;
    unsigned minor = 0;
    const auto block_dir = block_device_dir(*entry, major, minor);
    if (!block_dir) continue;
    const fs::path& dev_dir = *block_dir;
    std::error_code ec;
    const std::string name = dev_dir.filename().string();
    if (starts_with_any(name, {"sr", "zram", "ram"})) continue;
    const bool partition = fs::exists(dev_dir / "partition", ec);
    // The removable flag, the loop file and the bus are read from the whole disk, so a partition
    // goes up one folder first.
    const fs::path disk_dir = partition ? dev_dir.parent_path() : dev_dir;

    ListedVolume volume;
    volume.mount_path = entry->mount_point;
    volume.device_number = read_small_file(disk_dir / "dev").value_or("");
    volume.removable = file_says_one(disk_dir / "removable");
    volume.read_only = entry->read_only || file_says_one(dev_dir / "ro");
    volume.disk_image = disk_dir.filename().string().starts_with("loop") &&
                        !read_small_file(disk_dir / "loop" / "backing_file").value_or("").empty();
    volume.bus = bus_of(disk_dir);
    // Uses the mount's own number, not the resolved one: for a file on fuseblk, st_dev is the
    // anonymous number that mountinfo shows.
    volume.own_program = own_known && own.st_dev == ::makedev(entry->major, entry->minor);
    const Probe probe = probe_volume(major, minor, name);
    volume.label = probe.label;
    volume.fs = fs_display_name(entry->fs_type, probe.type, probe.version);
    struct statvfs sizes {};
    if (::statvfs(entry->mount_point.c_str(), &sizes) == 0) {
      volume.total = static_cast<std::uint64_t>(sizes.f_blocks) * sizes.f_frsize;
      volume.free = static_cast<std::uint64_t>(sizes.f_bfree) * sizes.f_frsize;
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace velmora::drives::linux_volumes
