// drive_state: what one drive holds: its plugin folders with an install
// check and their catalog package, and its backup entries. It only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/catalog/sources.h"
#include "desktop/commands/dispatch.h"
#include "desktop/drives/drive_list.h"

namespace velmora::commands {

// What the drive state takes of a catalog package.
struct DriveCatalogPackage {
  std::string source;
  std::string id;
  std::string folder;
  std::string latest;  // the version offered by default; may be empty
};

// The catalog's packages in its order for the given sources, or why there
// are none. Until the catalog client serves it, the list comes from here;
// a test build may set its own (an empty function puts the default back).
using DriveCatalog =
    std::function<Result<std::vector<DriveCatalogPackage>>(shell::App&, const std::vector<catalog::CatalogSource>&)>;
void set_drive_catalog(DriveCatalog catalog);

struct DrivePlugin {
  std::string folder;
  std::string name;
  std::string manufacturer;
  std::string version;
  std::optional<std::string> package_id;
  std::optional<std::string> package_source;
  std::optional<std::string> latest;
  std::optional<bool> update;
  std::optional<std::string> kind;
  std::optional<std::string> problem_code;
  std::optional<std::string> problem;
  bool arm32 = false;
  bool arm64 = false;
  bool is_vorn = false;
  std::optional<std::string> source;
};

struct DriveBackup {
  std::string folder;
  std::string version;
  std::string taken_at;
  std::string path;
  std::uint32_t sequence = 0;
};

struct DriveState {
  drives::Drive drive;
  std::vector<DrivePlugin> plugins;
  std::vector<DriveBackup> backups;
  nlohmann::ordered_json to_json() const;
};

// The plugins and backups below a drive root, with these catalog packages.
Result<DriveState> scan_drive(drives::Drive drive, std::span<const DriveCatalogPackage> catalog);
Result<DriveState> drive_state_blocking(shell::App& app, std::string_view drive_id);

// drive_state.
std::span<const Command> drive_state_commands();

}  // namespace velmora::commands
