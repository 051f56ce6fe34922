/*
 * Lists plugin folders and gathers the version and ids of each from two sources, its plugin.json
 * and its install record. Names from plugin_subfolders suit scan_plugin_folders, which tests them
 * again because it takes names from any caller. Output keeps the order of the names given.
 */
#include "desktop/packages/scan.h"

#include "desktop/base/utf16.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/files.h"
#include "desktop/packages/manifest.h"

namespace velmora::package::manifest {

std::vector<std::string> plugin_subfolders(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  auto entries = files::read_dir(folder, files::Listing::UpToAFailure);
  // An unreadable folder gives the same empty list as one without sub-folders.
  if (!entries) return names;
  for (auto& entry : *entries) {
    if (entry.name.empty() || entry.name.front() == '.') continue;
    if (entry.kind == files::Kind::Folder) names.push_back(std::move(entry.name));
  }
  return names;
}

std::vector<ScannedFolder> scan_plugin_folders(std::span<const std::string> names,
                                               const std::filesystem::path& test_folder,
                                               const std::filesystem::path& manifest_folder,
                                               const InstallRecordMap& records) {
  std::vector<ScannedFolder> out;
  for (const std::string& name : names) {
    if (!name.empty() && name.front() == '.') continue;
    if (!is_plain_dir(test_folder / shell::utf8_path(name))) continue;
    ScannedFolder scanned{name, "", "", ""};
    if (const auto manifest = read_plugin_json(manifest_folder / shell::utf8_path(name))) {
      scanned.version = manifest->version;
      scanned.manifest_id = manifest->id;
    }
    // An entry that is not a JSON object counts as no record.
    if (const auto record = records.find(name); record != records.end() && record->second.is_object()) {
      // The manifest wins: "1.2.0" there and "1.1.0" in the record gives "1.2.0".
      if (scanned.version.empty()) scanned.version = json_string_field(record->second, "version");
      scanned.record_id = json_string_field(record->second, "id");
    }
    out.push_back(std::move(scanned));
  }
  return out;
}

}  // namespace velmora::package::manifest
