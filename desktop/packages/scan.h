// The plugin folders of a drive's "VST2 Plugins" folder and the catalog
// package that each one belongs to.
#pragma once

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::package::manifest {

// A drive's install record: plugin folder name to its JSON entry.
using InstallRecordMap = std::map<std::string, nlohmann::json, std::less<>>;

struct ScannedFolder {
  std::string folder;
  std::string version;
  std::string manifest_id;  // "id" of its plugin.json
  std::string record_id;    // "id" of its install record entry
  bool operator==(const ScannedFolder&) const = default;
};

// The folder's sub-folders in listing order: real folders only (no links),
// names that are UTF-8 and do not start with '.'.
std::vector<std::string> plugin_subfolders(const std::filesystem::path& folder);

// For each name that is a plain folder in `test_folder`: the version and id
// of its plugin.json in `manifest_folder` and the id of its install record
// entry. A folder whose plugin.json cannot be read is still listed, with the
// record's version.
std::vector<ScannedFolder> scan_plugin_folders(std::span<const std::string> names,
                                               const std::filesystem::path& test_folder,
                                               const std::filesystem::path& manifest_folder,
                                               const InstallRecordMap& records);

}  // namespace velmora::package::manifest

namespace velmora::catalog {

// The first package whose folder is `folder`, else the first whose non-empty
// id equals one of the two ids; nullptr when none. Works on any list of
// records with `folder` and `id`.
template <class Package>
const Package* find_package_by_folder(std::span<const Package> packages, std::string_view folder,
                                      std::string_view manifest_id, std::string_view record_id) {
  for (const auto& package : packages)
    if (std::string_view(package.folder) == folder) return &package;
  for (const auto& package : packages) {
    const std::string_view id = package.id;
    if (!id.empty() && (id == manifest_id || id == record_id)) return &package;
  }
  return nullptr;
}

}  // namespace velmora::catalog
