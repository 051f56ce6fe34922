// update_check: the daily question to the version page, then the signed
// release list, which alone decides the version offered.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "desktop/catalog/release_entry.h"
#include "desktop/commands/dispatch.h"

namespace velmora::commands {

// The maker's release folder; its index.json is the signed list.
inline constexpr std::string_view release_folder = "https://olvoplugins.com/velmora/releases";

// The newest stable release of this build's platform above the app's version.
std::optional<releases::ReleaseEntry> newest_app_release(shell::App& app);

// The two steps; the newer version or none.
Result<std::optional<std::string>> update_check_blocking(shell::App& app);

// update_check.
std::span<const Command> update_commands();

// Opens the installer read-only, checks its SHA-256 and starts it with "/P"
// "/R", not waiting: on Linux from the very descriptor it was hashed
// through, on Windows through ShellExecuteExW while a handle that lets
// nobody write, rename or delete it stays open.
Result<void> run_app_installer(const std::filesystem::path& installer, std::string_view expected_sha256);
// io "cannot keep the installer <path>: ..." when the move failed.
Result<void> installer_keep_error(const std::expected<void, std::error_code>& moved,
                                  const std::filesystem::path& installer);
// Download, checks, start and the exit request.
Result<bool> app_update_blocking(shell::App& app);
// app_update.
std::span<const Command> app_update_commands();

}  // namespace velmora::commands
