/*
 * Reads what one drive holds and answers it as JSON. The command passes the drive id to
 * drive_state_blocking, which finds the drive, settles unfinished work on it, loads the catalog
 * sources, asks for the catalog and then hands both to scan_drive. The scan joins three views of
 * each plugin folder: its plugin.json, the install record and the catalog. An unavailable catalog
 * only leaves the package fields unset, while a plugins or state folder that is not a plain folder
 * refuses the whole drive. The catalog function is shared between threads and guarded by a mutex.
 */
#include "desktop/commands/drive_state.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/commands/catalog_sources.h"
#include "desktop/commands/drive_commands.h"
#include "desktop/packages/elf_check.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/install.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/scan.h"
#include "desktop/packages/versions.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace install = package::install;

// Guards catalog_override. Both the setter and drive_catalog take it.
std::mutex catalog_mutex;
DriveCatalog catalog_override;

Result<std::vector<DriveCatalogPackage>> drive_catalog(shell::App& app,
                                                       const std::vector<catalog::CatalogSource>& sources) {
  DriveCatalog catalog;
  {
    // Only the copy is made under the lock. The function runs after the lock is released, so a
    // slow one does not block set_drive_catalog, and one that calls set_drive_catalog itself does
    // not deadlock.
    std::lock_guard lock(catalog_mutex);
    catalog = catalog_override;
  }
  if (catalog) return catalog(app, sources);
  return std::unexpected(Error(ErrorCode::Io, "the catalog has not been loaded"));
}

bool exists_unfollowed(const fs::path& path) { return files::kind_of(path) != files::Kind::Missing; }

// The first 64 bytes of the library at a relative path below the folder,
// every part read without following links; none when it counts as missing.
std::optional<std::array<std::uint8_t, package::library_head_size>> library_head(const fs::path& folder,
                                                                                  std::string_view relative,
                                                                                  std::size_t& got) {
  // The path comes from the plugin.json on the drive, so it is checked before any part of it is
  // joined to the folder.
  if (!is_safe_relative_path(relative)) return std::nullopt;
  fs::path path = folder;
  std::size_t start = 0;
  // Walks the folders of the path and leaves the file name for after the loop. For "lib/arm/a.so"
  // the slashes at 3 and 7 give "lib" and "arm", start ends at 8, and "a.so" remains. Each folder
  // is checked before the next part is added, because a check of the full path alone would not
  // notice a link in the middle.
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos; slash = relative.find('/', start)) {
    path /= shell::utf8_path(relative.substr(start, slash - start));
    start = slash + 1;
    if (!is_plain_dir(path)) return std::nullopt;
  }
  path /= shell::utf8_path(relative.substr(start));
  if (files::kind_of(path) != files::Kind::File) return std::nullopt;
  const auto file = files::open_file(path, files::Access::ReadHere);
  if (!file) return std::nullopt;
  std::array<std::uint8_t, package::library_head_size> head{};
  got = 0;
  bool failed = false;
  // A read may return fewer bytes than asked for, so it repeats until 64 bytes are in or a read
  // returns 0. A 40 byte file ends with got = 40 and zeros behind it, and an empty file gives got
  // = 0 but still counts as present. Only a failed read makes the library count as missing.
  while (got < head.size()) {
    const auto n = files::read_some(*file, head.data() + got, head.size() - got);
    if (!n || *n == 0) {
      failed = !n;
      break;
    }
    got += *n;
  }
  if (failed) return std::nullopt;
  return head;
}

// Builds one plugin's entry even when its plugin.json cannot be read. Name and version come from
// the manifest first, then the name falls back to the folder and the version to the install
// record. The version stays empty when neither has one.
DrivePlugin scan_plugin(const fs::path& plugins, const std::string& folder, const package::manifest::InstallRecordMap& records,
                        std::span<const DriveCatalogPackage> catalog) {
  const fs::path path = plugins / shell::utf8_path(folder);
  const auto manifest = package::manifest::read_plugin_json(path);
  std::string record_version, record_source, record_id;
  if (auto it = records.find(folder); it != records.end() && it->second.is_object()) {
    record_version = json_string_field(it->second, "version");
    record_source = json_string_field(it->second, "source");
    record_id = json_string_field(it->second, "id");
  }
  DrivePlugin plugin;
  plugin.folder = folder;
  plugin.name = manifest && !manifest->name.empty() ? manifest->name : folder;
  plugin.manufacturer = manifest ? manifest->manufacturer : "";
  plugin.version = manifest && !manifest->version.empty() ? manifest->version : record_version;
  if (manifest) plugin.kind = manifest->kind;
  plugin.is_vorn = folder == vorn_folder_name;
  if (!record_source.empty()) plugin.source = record_source;

  if (!manifest) {
    plugin.problem_code = "bad_manifest";
    plugin.problem = manifest.error().empty() ? "bad plugin.json" : manifest.error();
  } else {
    // One library to look for. The found reference points at plugin.arm32 or plugin.arm64, so a
    // match is written straight into the result.
    struct Pass {
      const std::string& path;
      package::manifest::ArmKind kind;
      bool& found;
    };
    // As soon as file32 or file64 is set, the common file entry is ignored. With only file64 set,
    // the Arm32 pass has an empty path and is skipped. With neither set, both passes read the same
    // library, and only the pass that matches its kind is marked.
    const bool split = !manifest->file32.empty() || !manifest->file64.empty();
    const Pass passes[] = {{split ? manifest->file32 : manifest->file, package::manifest::ArmKind::Arm32, plugin.arm32},
                           {split ? manifest->file64 : manifest->file, package::manifest::ArmKind::Arm64, plugin.arm64}};
    bool examined = false, missing = false;
    for (const auto& pass : passes) {
      if (pass.path.empty()) continue;
      examined = true;
      std::size_t got = 0;
      const auto head = library_head(path, pass.path, got);
      if (!head) {
        missing = true;
        continue;
      }
      // Only the bytes really read are passed on, so the zeros behind a short file are not taken
      // for its content.
      const auto kind = package::manifest::elf_check(std::span(head->data(), got));
      if (kind && *kind == pass.kind) pass.found = true;
    }
    // One matching build is enough: if the 32-bit library is missing but the 64-bit one matches,
    // no missing binary is reported. The output count is cut to a whole number first, so 0.5
    // counts as no outputs and 1.9 as one.
    if (examined && (plugin.arm32 || plugin.arm64)) {
      if (std::trunc(manifest->num_outputs) <= 0) {
        plugin.problem_code = "no_outputs";
        plugin.problem = "numOutputs is 0";
      }
    } else if (examined && missing) {
      plugin.problem_code = "binary_missing";
      plugin.problem = "binary missing";
    } else {
      // Reached when the libraries could be read but none matched, and also when the manifest
      // names no library at all.
      plugin.problem_code = "no_build_for_cpu";
      plugin.problem = "no build for the MPC's CPU";
    }
  }

  // The lookup also runs for a broken manifest, with the folder and the id from the install record
  // to go by.
  if (const auto* match = catalog::find_package_by_folder(catalog, folder, manifest ? manifest->id : "", record_id)) {
    plugin.package_id = match->id;
    plugin.package_source = match->source;
    if (!match->latest.empty()) {
      plugin.latest = match->latest;
      // Set only when the catalog offers a version. It is then false for an equal or older offer
      // and for a plugin whose own version is unknown.
      plugin.update = !plugin.version.empty() &&
                      compare_versions(match->latest, plugin.version) == std::strong_ordering::greater;
    }
  }
  return plugin;
}

// Collects the entries at backup/folder/entry below the state folder. Anything that does not fit
// this layout is passed over without an error, and a missing backup folder gives an empty list.
std::vector<DriveBackup> scan_backups(const fs::path& root) {
  std::vector<DriveBackup> backups;
  const fs::path state = install::state_dir(root);
  const fs::path backup_root = state / "backup";
  if (!is_plain_dir(state) || !is_plain_dir(backup_root)) return backups;
  for (const auto& folder : files::list_dir(backup_root)) {
    const fs::path backups_of = backup_root / shell::utf8_path(folder);
    if (!is_plain_dir(backups_of)) continue;
    for (const auto& entry : files::list_dir(backups_of)) {
      const auto number = install::backup_entry_number(entry);
      // Exactly two underscores are required, because the name is cut at them. In a name shaped
      // like 7_T_1.2.0 they are at 1 and 3, so the time is "T" and the version "1.2.0". A version
      // that contains an underscore makes three, and the entry is skipped.
      if (!number || std::count(entry.begin(), entry.end(), '_') != 2) continue;
      if (!is_plain_dir(backups_of / shell::utf8_path(entry))) continue;
      const std::size_t first = entry.find('_'), second = entry.find('_', first + 1);
      backups.push_back({folder, entry.substr(second + 1),
                         install::backup_taken_at(std::string_view(entry).substr(first + 1, second - first - 1)),
                         shell::path_utf8(backup_root / shell::utf8_path(folder) / shell::utf8_path(entry)), *number});
    }
  }
  // Latest taken_at first, compared as text, then by folder name. The higher sequence number goes
  // first among backups of one folder with the same time.
  std::sort(backups.begin(), backups.end(), [](const DriveBackup& a, const DriveBackup& b) {
    if (a.taken_at != b.taken_at) return a.taken_at > b.taken_at;
    if (a.folder != b.folder) return a.folder < b.folder;
    return a.sequence > b.sequence;
  });
  return backups;
}

Answer drive_state_command(shell::App& app, const Args& args) {
  VELMORA_TAKE(drive, args.text("drive"));
  auto state = drive_state_blocking(app, drive);
  if (!state) return std::move(state.error());
  return ordered_json_text(state->to_json());
}

const Command table[] = {
    {"drive_state", false, drive_state_command},
};

}  // namespace

void set_drive_catalog(DriveCatalog catalog) {
  std::lock_guard lock(catalog_mutex);
  catalog_override = std::move(catalog);
}

nlohmann::ordered_json DriveState::to_json() const {
  nlohmann::ordered_json out;
  out["drive"] = drive.to_json();
  auto plugins_json = nlohmann::ordered_json::array();
  for (const auto& p : plugins) {
    nlohmann::ordered_json item;
    item["folder"] = p.folder;
    item["name"] = p.name;
    item["manufacturer"] = p.manufacturer;
    item["version"] = p.version;
    if (p.package_id) item["packageId"] = *p.package_id;
    if (p.package_source) item["packageSource"] = *p.package_source;
    if (p.latest) item["latest"] = *p.latest;
    // Tests whether a value is present, not whether it is true, so false is written too. Unset
    // optional fields leave their key out instead of writing null.
    if (p.update) item["update"] = *p.update;
    if (p.kind) item["kind"] = *p.kind;
    if (p.problem_code) item["problemCode"] = *p.problem_code;
    if (p.problem) item["problem"] = *p.problem;
    item["arch"] = {{"arm32", p.arm32}, {"arm64", p.arm64}};
    item["isVorn"] = p.is_vorn;
    if (p.source) item["source"] = *p.source;
    plugins_json.push_back(std::move(item));
  }
  out["plugins"] = std::move(plugins_json);
  auto backups_json = nlohmann::ordered_json::array();
  for (const auto& b : backups) {
    nlohmann::ordered_json item;
    item["folder"] = b.folder;
    item["version"] = b.version;
    item["takenAt"] = b.taken_at;
    item["path"] = b.path;
    backups_json.push_back(std::move(item));
  }
  out["backups"] = std::move(backups_json);
  return out;
}

Result<DriveState> scan_drive(drives::Drive drive, std::span<const DriveCatalogPackage> catalog) {
  const fs::path root = shell::utf8_path(drive.path);
  // A missing folder passes, but anything else that is not a plain folder is refused before the
  // scan lists what is inside.
  for (const fs::path& place : {install::plugins_dir(root), install::state_dir(root)}) {
    if (exists_unfollowed(place) && !is_plain_dir(place))
      return std::unexpected(drives::link_refusal(drive.path, place));
  }
  const auto records = install::read_install_record(root);
  std::vector<std::string> folders;
  for (auto& name : files::list_dir(install::plugins_dir(root)))
    if (!name.starts_with('.') && is_plain_dir(install::plugins_dir(root) / shell::utf8_path(name)))
      folders.push_back(std::move(name));
  std::sort(folders.begin(), folders.end());
  DriveState state;
  for (const auto& folder : folders)
    state.plugins.push_back(scan_plugin(install::plugins_dir(root), folder, records, catalog));
  state.backups = scan_backups(root);
  // Moved last, because the refusal above still needs drive.path.
  state.drive = std::move(drive);
  return state;
}

Result<DriveState> drive_state_blocking(shell::App& app, std::string_view drive_id) {
  auto drive = drive_by_id(drive_id);
  if (!drive) return std::unexpected(std::move(drive.error()));
  // Comes before the scan so that the answer shows the drive as settling left it. The result is
  // ignored, since the scan runs either way.
  settle_drives(app, {*drive});
  auto sources_path = catalog_sources_path(app);
  if (!sources_path) return std::unexpected(std::move(sources_path.error()));
  const auto sources = load_catalog_sources(*sources_path);
  auto catalog = drive_catalog(app, sources);
  if (!catalog) {
    logging::debug(logging::targets::commands, "no cached catalog for the drive state",
                   {logging::text("error", catalog.error().message)});
    // Puts an empty list in place of the error, so the log line above has to read the error first.
    catalog.emplace();
  }
  return scan_drive(std::move(*drive), *catalog);
}

std::span<const Command> drive_state_commands() { return table; }

}  // namespace velmora::commands
