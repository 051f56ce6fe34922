// The one install path of every install-to-drive command, and the command
// that installs a zip the user picked.
#pragma once

#include <filesystem>
#include <span>

#include "desktop/commands/dispatch.h"
#include "desktop/packages/install.h"

namespace velmora::commands {

// Runs the drive install with "install-progress" events inside the log span
// "install". Takes neither the install lock nor the drive-write counter:
// its callers hold both.
Result<package::install::InstallResult> install_to_drive(shell::App& app, const std::filesystem::path& package,
                                                         const std::filesystem::path& root,
                                                         const package::install::InstallSource& origin);

// A zip from this computer onto the listed drive with this id.
Result<package::install::InstallResult> install_local_zip(shell::App& app, const std::filesystem::path& package,
                                                          std::string_view drive_id);

// install_package_to_drive.
std::span<const Command> install_commands();

}  // namespace velmora::commands
