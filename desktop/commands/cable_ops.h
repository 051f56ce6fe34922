// Removing a plugin from a drive into its backups, restoring a backup and
// deleting one: the cable manager's three drive changes.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/commands/dispatch.h"

namespace velmora::cable {

inline constexpr std::string_view log_target = "vorndesk_core::cable";

// The new backup entry's path.
Result<std::string> remove(const std::filesystem::path& root, std::string_view folder, bool confirm_vorn);
// The entry that now holds the replaced version, when one was there.
Result<std::optional<std::string>> restore(const std::filesystem::path& root, std::string_view backup);
Result<void> delete_backup(const std::filesystem::path& root, std::string_view backup);

}  // namespace velmora::cable

namespace velmora::commands {

// drive_remove, drive_restore, drive_delete_backup.
std::span<const Command> cable_commands();

}  // namespace velmora::commands
