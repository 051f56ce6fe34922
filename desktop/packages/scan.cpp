#include "desktop/packages/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "desktop/packages/files.h"
#include "desktop/packages/manifest.h"

namespace velmora::package::manifest {

std::vector<std::string> plugin_subfolders(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const auto name = dir_entry_name(entry->d_name);
    if (!name || name->empty() || name->front() == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) names.push_back(std::move(*name));
  }
  ::closedir(dir);
  return names;
}

std::vector<ScannedFolder> scan_plugin_folders(std::span<const std::string> names,
                                               const std::filesystem::path& test_folder,
                                               const std::filesystem::path& manifest_folder,
                                               const InstallRecordMap& records) {
  std::vector<ScannedFolder> out;
  for (const std::string& name : names) {
    if (!name.empty() && name.front() == '.') continue;
    if (!is_plain_dir(test_folder / name)) continue;
    ScannedFolder scanned{name, "", "", ""};
    if (const auto manifest = read_plugin_json(manifest_folder / name)) {
      scanned.version = manifest->version;
      scanned.manifest_id = manifest->id;
    }
    if (const auto record = records.find(name); record != records.end() && record->second.is_object()) {
      if (scanned.version.empty()) scanned.version = json_string_field(record->second, "version");
      scanned.record_id = json_string_field(record->second, "id");
    }
    out.push_back(std::move(scanned));
  }
  return out;
}

}  // namespace velmora::package::manifest
