/*
 * Turns the system's mounts into the list of drives offered for installs, each with a kind and, if
 * refused, a reason. list_drives scans for MPCs on USB, and list_volumes joins that scan with the
 * platform's mounts through classify_volume, then sorts them and drops repeated paths.
 * classify_drives judges each volume and reads the installed plugins of those it accepts.
 * find_drive looks an id up in such a list, while resolve_drive builds a fresh list first. Nothing
 * is kept between calls, so a drive pulled out since the last listing is simply not found.
 */
#include "desktop/drives/drive_list.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/drives/system_root.h"
#include "desktop/drives/usb_mpc.h"
#ifdef _WIN32
#include "desktop/drives/windows_volumes.h"
#else
#include "desktop/drives/linux_volumes.h"
#endif
#include "desktop/packages/codes.h"
#include "desktop/packages/files.h"
#include "desktop/packages/manifest.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/scan.h"
#include "desktop/packages/text.h"
#include "desktop/packages/unicode_text.h"

namespace velmora::drives {
namespace {

namespace fs = std::filesystem;
#ifdef _WIN32
namespace platform_volumes = windows_volumes;
#else
namespace platform_volumes = linux_volumes;
#endif

struct RefusalEntry {
  std::string_view code;
  std::string_view text;
};

// Indexed by the value of DriveRefusal, so rows must follow the order of the enum. Raising the
// count without adding a row still compiles and leaves that row's code and text empty.
constexpr std::array<RefusalEntry, drive_refusal_count> refusals{{
    {"system_drive", "the computer's system drive"},
    {"mpc_system_partition", "the MPC's system partition: plugins never go there"},
    {"fixed_disk", "a fixed disk that is not an MPC drive"},
    {"not_connected", "the drive is not connected"},
    {"not_a_folder", "not a folder"},
    {"disk_image", "a disk image, not a drive"},
    {"network_volume", "a network share, not a drive"},
    {"read_only", "the drive is read-only (is the card's lock switch on?)"},
    {"ntfs_read_only", "an NTFS drive, which this computer can read but not write"},
    {"app_volume", "the drive this app runs from"},
}};

constexpr std::uint64_t mebibyte = 1048576;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimmed_lower(std::string_view text) { return ascii_lower(trim_unicode_blanks(text)); }

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte letter counts
// once.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

bool folder_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// None covers a missing file, one that cannot be read within the manifest limit and one that does
// not parse. A damaged install therefore looks the same as no install.
std::optional<std::string> installed_vorn_version(const fs::path& root) {
  const auto text = read_text_file_capped(root / "VST2 Plugins" / vorn_folder_name / "plugin.json",
                                          package::manifest::manifest_limit);
  if (!text) return std::nullopt;
  const auto manifest = package::manifest::parse_plugin_json(*text);
  if (!manifest) return std::nullopt;
  return manifest->version;
}

// Sorts without regard to letter case but returns the names as written on the drive. Names with
// equal keys keep the order in which they were found.
std::vector<std::string> plugin_names(const fs::path& root) {
  auto names = package::manifest::plugin_subfolders(root / "VST2 Plugins");
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  // std::move is only a cast here: the name is moved inside emplace_back, after the lower-cased
  // key has been computed from it.
  for (auto& name : names) keyed.emplace_back(unicode_text::lower(name), std::move(name));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, name] : keyed) sorted.push_back(std::move(name));
  return sorted;
}

}  // namespace

std::string_view refusal_code(DriveRefusal refusal) { return refusals[static_cast<std::size_t>(refusal)].code; }
std::string_view refusal_text(DriveRefusal refusal) { return refusals[static_cast<std::size_t>(refusal)].text; }

std::string_view kind_text(DriveKind kind) {
  switch (kind) {
    case DriveKind::Mpc: return "mpc";
    case DriveKind::Removable: return "removable";
    case DriveKind::Refused: break;
  }
  // Reached for Refused and for a value outside the enum, so an unknown kind is never shown as
  // usable.
  return "refused";
}

std::string_view media_text(MpcMedia media) {
  switch (media) {
    case MpcMedia::Card: return "card";
    case MpcMedia::Drive: return "drive";
    case MpcMedia::None: break;
  }
  return "";
}

// The keys "reason", "reasonCode", "vornInstalled", "mpcMedia" and "fsWarning" appear only when
// they apply. "plugins" is always written, as an empty list if there are none.
nlohmann::ordered_json Drive::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["path"] = path;
  out["label"] = label;
  out["kind"] = kind_text(kind);
  if (refusal) {
    out["reason"] = refusal_text(*refusal);
    out["reasonCode"] = refusal_code(*refusal);
  }
  out["free"] = free;
  out["total"] = total;
  out["fs"] = fs;
  if (vorn_installed) out["vornInstalled"] = *vorn_installed;
  out["plugins"] = plugins;
  if (media != MpcMedia::None) out["mpcMedia"] = media_text(media);
  out["external"] = external;
  if (fs_warning) out["fsWarning"] = "mpc_cannot_read";
  return out;
}

// For comparing and sorting only, not for opening files. On Linux "/media/a/" becomes "/media/a",
// and the root "/" becomes an empty key.
std::string path_key(std::string_view path) {
#ifdef _WIN32
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  return unicode_text::lower(path);
#else
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
#endif
}

std::optional<char> drive_letter(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  const char c = path[0];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
  return std::nullopt;
}

bool same_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

bool is_network_fs(std::string_view fs) {
  return one_of(trimmed_lower(fs), {"smbfs", "afpfs", "nfs", "nfs4", "webdav", "cifs", "smb2", "smb3", "ftp", "9p",
                                    "davfs"});
}

// Any error while looking counts as no such entry, so an unreadable root is not taken for a system
// partition.
bool is_mpc_system_partition(const fs::path& root) {
  std::error_code ec;
  return fs::exists(root / "softwareunlock", ec);
}

// Needs "mpc" or "force" in the name and none of the words below, since accessories can carry
// those names too. "MPC Live" passes, "MPC Card Reader" does not. An empty name or one above 64
// code points fails.
bool is_mpc_name(std::string_view name) {
  const std::string text = trimmed_lower(name);
  if (text.empty() || code_points(text) > 64) return false;
  if (text.find("mpc") == std::string::npos && text.find("force") == std::string::npos) return false;
  for (std::string_view word : {"audio", "midi", "card", "storage", "disk", "reader", "hub"})
    if (text.find(word) != std::string::npos) return false;
  return true;
}

// Copies what the system reported and adds the judgements that need more than one source: the
// system drive, the network file system and the MPC media found by the USB scan.
Volume classify_volume(const ListedVolume& listed, const UsbScan& scan) {
  Volume volume;
  volume.mount_path = listed.mount_path;
  volume.label = listed.label;
  volume.fs = listed.fs;
  volume.free = listed.free;
  volume.total = listed.total;
  volume.removable = listed.removable;
  volume.read_only = listed.read_only;
  volume.system_drive = same_path(listed.mount_path, system_drive());
  volume.network = is_network_fs(listed.fs);
  // A network share keeps no bus, so classify_drives cannot count it as external or as an MPC
  // drive by its bus.
  volume.bus = volume.network ? BusKind::Unknown : listed.bus;
  // On the system drive these fields keep their defaults, so no MPC media can be attached to it.
  if (!volume.system_drive) {
    volume.app_volume = listed.own_program;
    volume.disk_image = listed.disk_image;
    // An empty device number means unknown and must not be matched against the scan.
    if (!volume.network && !listed.device_number.empty()) {
      for (const auto& [number, media] : scan.disks) {
        if (ascii_lower(number) == ascii_lower(listed.device_number)) {
          volume.media = media;
          break;
        }
      }
    }
  }
  return volume;
}

// Gives one Drive for each volume, in the same order, refused ones included, so that the reason
// can be shown.
std::vector<Drive> classify_drives(const std::vector<Volume>& volumes) {
  std::vector<Drive> drives;
  drives.reserve(volumes.size());
  for (const auto& volume : volumes) {
    const fs::path root = shell::utf8_path(volume.mount_path);
    const bool system_partition = !volume.system_drive && is_mpc_system_partition(root);
    const bool mpc_documents = !volume.system_drive && folder_exists(root / "MPC Documents");
    const bool ntfs = ascii_lower(volume.fs).find("ntfs") != std::string::npos;
    const bool mpc_media = volume.media != MpcMedia::None;
    const bool mpc_bus = volume.bus == BusKind::Usb || volume.bus == BusKind::CardReader;

    Drive drive;
    drive.kind = DriveKind::Refused;
    // The order of the tests decides which reason is given, and the refusals up to read-only come
    // before any acceptance. A system partition on an MPC's own disk is therefore refused although
    // its media is known, and a read-only card is refused although it belongs to an MPC.
    if (volume.system_drive) {
      drive.refusal = DriveRefusal::SystemDrive;
    } else if (system_partition) {
      drive.refusal = DriveRefusal::MpcSystemPartition;
    } else if (volume.app_volume) {
      drive.refusal = DriveRefusal::AppVolume;
    } else if (volume.disk_image) {
      drive.refusal = DriveRefusal::DiskImage;
    } else if (volume.network) {
      drive.refusal = DriveRefusal::NetworkVolume;
    } else if (volume.read_only && ntfs) {
      // Has to stand before the plain read-only case, which would otherwise catch NTFS drives and
      // give the hint about the lock switch.
      drive.refusal = DriveRefusal::NtfsReadOnly;
    } else if (volume.read_only) {
      drive.refusal = DriveRefusal::ReadOnly;
    } else if (mpc_media || (volume.removable && mpc_documents)) {
      drive.kind = DriveKind::Mpc;
    } else if (volume.removable) {
      // A removable drive with neither MPC media nor an "MPC Documents" folder. It is accepted,
      // but not as an MPC's.
      drive.kind = DriveKind::Removable;
    } else if (mpc_documents && mpc_bus) {
      // A disk not reported as removable is accepted only with both the "MPC Documents" folder and
      // a USB or card reader bus. The folder alone, say on an internal disk, leads to FixedDisk.
      drive.kind = DriveKind::Mpc;
    } else {
      drive.refusal = DriveRefusal::FixedDisk;
    }

    // Refused drives are not searched for plugins, so both fields stay empty for them.
    if (drive.kind != DriveKind::Refused) {
      drive.vorn_installed = installed_vorn_version(root);
      drive.plugins = plugin_names(root);
    }
    // A read-only MPC card or drive keeps its media although it is refused. Drives refused for
    // another reason, and plain removable ones, report None.
    const bool keeps_media = drive.kind == DriveKind::Mpc || drive.refusal == DriveRefusal::ReadOnly ||
                             drive.refusal == DriveRefusal::NtfsReadOnly;
    drive.media = keeps_media ? volume.media : MpcMedia::None;
    drive.external = !volume.system_drive && (volume.removable || mpc_bus || mpc_media);
    // Set for kind Removable only. It is a warning and does not refuse the drive.
    drive.fs_warning = drive.kind == DriveKind::Removable &&
                       one_of(trimmed_lower(volume.fs), {"apfs", "hfs", "hfs+", "hfsplus", "mac os extended", "refs"});
    drive.id = volume.mount_path;
    drive.path = volume.mount_path;
    const std::string_view label = trim_unicode_blanks(volume.label);
    // A label of blanks only is replaced by the mount path, so a drive without a name still shows
    // something.
    drive.label = label.empty() ? volume.mount_path : std::string(label);
    drive.fs = volume.fs;
    drive.free = volume.free;
    drive.total = volume.total;
    drives.push_back(std::move(drive));
  }
  return drives;
}

// Sorting puts mounts with the same path key side by side, so the loop below needs to compare only
// with the last one kept.
std::vector<Volume> list_volumes(const UsbScan& scan) {
  std::vector<Volume> volumes;
  for (const auto& listed : platform_volumes::listed_volumes()) volumes.push_back(classify_volume(listed, scan));
  // The sort must be stable: mounts over the same path keep the system's order, on which the
  // choice of the last one depends. Comparing as paths goes part by part, so "/media/a/b" comes
  // before "/media/a-b", while plain text order would put '-' before '/'.
  std::stable_sort(volumes.begin(), volumes.end(), [](const Volume& a, const Volume& b) {
    return shell::utf8_path(path_key(a.mount_path)) < shell::utf8_path(path_key(b.mount_path));
  });
  std::vector<Volume> unique;
  for (auto& volume : volumes) {
    if (!unique.empty() && same_path(unique.back().mount_path, volume.mount_path)) {
#ifndef _WIN32
      // A later mount over the same path hides the earlier one: keep the last.
      unique.back() = std::move(volume);
#endif
      // Windows lists one volume per path; a second spelling of it goes.
    } else {
      unique.push_back(std::move(volume));
    }
  }
  return unique;
}

std::vector<Drive> list_drives() {
  const UsbScan scan = usbmpc::usb_mpc_drives();
  return classify_drives(list_volumes(scan));
}

// The id must equal the mount path exactly, without the folding of same_path. An id that is not
// listed gives NotConnected, and a listed but refused drive gives its own reason, so a returned
// path belongs to an accepted drive.
Result<std::string> find_drive(const std::vector<Drive>& drives, std::string_view id) {
  const auto it = std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.id == id; });
  if (it == drives.end()) return std::unexpected(refusal_error(DriveRefusal::NotConnected, id));
  if (it->refusal) return std::unexpected(refusal_error(*it->refusal, it->path));
  return it->path;
}

Result<std::string> resolve_drive(std::string_view id) { return find_drive(list_drives(), id); }

Error refusal_error(DriveRefusal refusal, std::string_view drive) {
  return refused_drive_error(drive, refusal_code(refusal),
                             fmt::format("{} cannot take plugins: {}", drive, refusal_text(refusal)));
}

// Shares the code of NotAFolder but words the message itself, because it names the folder inside
// the drive.
Error link_refusal(std::string_view drive, const fs::path& folder) {
  return refused_drive_error(
      drive, refusal_code(DriveRefusal::NotAFolder),
      fmt::format("{} is a link, a junction or a file, not a plain folder: nothing is written through it",
                  shell::path_utf8(folder)));
}

// Rounds the need up and the free space down, so the message never shows equal numbers when free
// is below needed. Needing 1048577 bytes with 1048576 free reads "needs 2 MB, 1 MB free". The
// parameters carry the exact bytes.
Error no_space_error(std::string_view drive, std::uint64_t needed, std::uint64_t free) {
  // Adding one for a remainder, rather than adding to needed before dividing, cannot overflow for
  // very large values.
  const std::uint64_t needed_mb = needed / mebibyte + (needed % mebibyte != 0 ? 1 : 0);
  return Error(ErrorCode::NoSpace, fmt::format("not enough space on {}: needs {} MB, {} MB free", drive, needed_mb,
                                               free / mebibyte))
      .with_param("drive", drive)
      .with_number_param("needed", needed)
      .with_number_param("free", free);
}

}  // namespace velmora::drives
