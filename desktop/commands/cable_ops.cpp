/*
 * Removes a plugin folder from a drive, restores one from a backup or deletes a backup, and
 * exposes the three as commands. A command reads its arguments, then on_drive takes the install
 * lock, raises the drive-write count, finds the drive and passes its root to the operation.
 * Removal moves the folder into the backups, and restore moves the current version there before
 * the chosen backup takes its place. The install record is changed only after the files have
 * moved.
 */
#include "desktop/commands/cable_ops.h"

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/drive_commands.h"
#include "desktop/packages/fd.h"
#include "desktop/packages/install.h"
#include "desktop/packages/path_rules.h"

namespace velmora::cable {
namespace {

namespace fs = std::filesystem;
namespace install = package::install;

// An unreadable manifest gives an empty version instead of an error, so a damaged plugin can still
// be moved to the backups.
std::string plugin_version(const fs::path& folder) {
  auto manifest = package::manifest::read_plugin_json(folder);
  return manifest ? manifest->version : "";
}

// Logs a failure inside the open span, then hands the result on.
template <class T>
Result<T> logged(Result<T> result) {
  // Callers run their whole body as this function's argument while their Span is alive, so each
  // early return in that body passes through this one warning.
  if (!result) logging::warn(log_target, "failed", {logging::text("error", result.error().message)});
  return result;
}

// The target folder is known only once the backup has been found, so its check comes second. Both
// restore and delete_backup start here, before they change anything.
Result<install::FoundBackup> checked_backup(const fs::path& root, std::string_view backup) {
  auto found = install::find_backup(root, backup);
  if (!found) return found;
  if (auto refused = install::check_target_folder(root, found->folder, found->path); !refused)
    return std::unexpected(std::move(refused.error()));
  return found;
}

}  // namespace

Result<std::string> remove(const fs::path& root, std::string_view folder, bool confirm_vorn) {
  logging::Span span(logging::Level::Info, log_target, "remove",
                     {logging::text("drive", shell::path_utf8(root)), logging::text("folder", folder)});
  return logged([&]() -> Result<std::string> {
    // The name is checked before it is joined into the plugin and backup paths below.
    if (auto bad = install::check_folder_name(folder); !bad) return std::unexpected(std::move(bad.error()));
    if (auto refused = drives::path_refusal(root); !refused) return std::unexpected(std::move(refused.error()));
    if (auto refused = install::layout(root, folder); !refused) return std::unexpected(std::move(refused.error()));
    // The refusal carries the folder and a confirmVorn parameter, so the caller can ask the user
    // and repeat the call with the confirmation set.
    if (folder == vorn_folder_name && !confirm_vorn)
      return std::unexpected(
          Error(ErrorCode::InvalidInput,
                "this is Velmora itself: removing it uninstalls Velmora from this MPC; confirm to go on")
              .with_param("folder", folder)
              .with_true_param("confirmVorn"));
    const fs::path plugin = install::plugins_dir(root) / shell::utf8_path(folder);
    if (!is_plain_dir(plugin))
      return std::unexpected(
          Error(ErrorCode::InvalidInput, fmt::format("{} is not installed on {}", folder, shell::path_utf8(root))));
    // Read before the move, since afterwards the manifest is no longer at this path.
    const std::string version = plugin_version(plugin);
    const fs::path state = install::state_dir(root);
    auto moved = install::move_to_backups(state, folder, plugin, version);
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Reached only when the move succeeded; a failed move returns above and leaves the record as
    // it was.
    install::update_install_record(state, folder, std::nullopt);
    // Pruning is limited to this folder's own backups and runs after the new one has been added.
    install::prune_backups(state / "backup" / folder);
    logging::info(log_target, "removed (a backup is kept)",
                  {logging::text("version", version), logging::text("backup", shell::path_utf8(*moved))});
    return shell::path_utf8(*moved);
  }());
}

Result<std::optional<std::string>> restore(const fs::path& root, std::string_view backup) {
  logging::Span span(logging::Level::Info, log_target, "restore",
                     {logging::text("drive", shell::path_utf8(root)), logging::text("backup", backup)});
  return logged([&]() -> Result<std::optional<std::string>> {
    auto found = checked_backup(root, backup);
    if (!found) return std::unexpected(std::move(found.error()));
    // A backup that lost files must not replace a working version.
    if (auto whole = install::check_backup_whole(*found); !whole) return std::unexpected(std::move(whole.error()));
    const fs::path state = install::state_dir(root);
    const fs::path target = install::plugins_dir(root) / shell::utf8_path(found->folder);
    // Stays empty when nothing was installed at the target. It then decides whether there is
    // something to roll back and whether a backup path is returned.
    std::optional<fs::path> moved;
    // Tests for anything at all at the target, not just a folder, because the backup needs that
    // path free.
    if (files::kind_of(target) != files::Kind::Missing) {
      auto entry = install::move_to_backups(state, found->folder, target, plugin_version(target));
      if (!entry) return std::unexpected(std::move(entry.error()));
      moved = std::move(*entry);
    }
    std::error_code error;
    fs::create_directories(install::plugins_dir(root), error);
    // Skipped when the plugins folder could not be created, so the first error is the one
    // reported.
    if (!error) error = install::move_path(found->path, target);
    if (error) {
      std::string tail;
      if (moved) {
        // move_path returns an error code, so entering this branch means the undo failed. After a
        // successful undo the tail stays empty and the message names only the restore error.
        if (auto undo = install::move_path(*moved, target)) {
          logging::warn(log_target, "ROLLBACK FAILED: the current version stays in the backups",
                        {logging::text("backup", shell::path_utf8(*moved)), logging::text("error", undo.message())});
          tail = fmt::format(" (the current version stays in {})", shell::path_utf8(*moved));
        }
      }
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("could not restore the backup: {}{}", error.message(), tail)));
    }
    // The target now holds the restored files, so this is the backup's version and not that of the
    // copy moved aside.
    const std::string version = plugin_version(target);
    install::update_install_record(state, found->folder,
                                   nlohmann::json{{"version", version},
                                                  {"source", "backup"},
                                                  {"installedAt", install::rfc3339_utc(std::chrono::system_clock::now())}});
    logging::info(log_target, "restored from a backup",
                  {logging::text("folder", found->folder), logging::text("version", version)});
    if (!moved) return std::optional<std::string>();
    return std::optional<std::string>(shell::path_utf8(*moved));
  }());
}

Result<void> delete_backup(const fs::path& root, std::string_view backup) {
  logging::Span span(logging::Level::Info, log_target, "delete_backup",
                     {logging::text("drive", shell::path_utf8(root)), logging::text("backup", backup)});
  return logged([&]() -> Result<void> {
    // Unlike restore, this does not ask whether the backup is whole, so an incomplete one can
    // still be deleted.
    auto found = checked_backup(root, backup);
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto error = install::delete_backup_entry(found->path))
      return std::unexpected(io_error("could not delete", found->path, error));
    std::error_code ignored;
    // Drops the enclosing folder once its last backup is gone. The backup itself is already
    // deleted by then, so a failure here is ignored; fs::remove does not delete a directory that
    // still has entries.
    if (files::list_dir(found->path.parent_path()).empty()) fs::remove(found->path.parent_path(), ignored);
    logging::info(log_target, "deleted a backup", {logging::text("folder", found->folder)});
    return {};
  }());
}

}  // namespace velmora::cable

namespace velmora::commands {
namespace {

Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

// With a path the answer is {"ok":true,"backup":"..."}; without one the backup key is left out
// rather than set to null.
std::string backup_result(const std::optional<std::string>& backup) {
  nlohmann::ordered_json out = {{"ok", true}};
  if (backup) out["backup"] = *backup;
  return ordered_json_text(out);
}

// The frame of the three: the install lock, the drive-write counter and
// the drive lookup around the operation.
template <class Body>
Answer on_drive(shell::App& app, const std::string& drive_id, Body body) {
  // Declared before the guards so that it is destroyed after them. On the way out the drive-write
  // count falls first and the install lock is released next, once the body's answer has been
  // built.
  auto state = app.state<AppState>();
  if (!state) return no_state();
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  // Raised before the drive lookup, so close_state reports a drive write from here on; a failed
  // lookup lowers it again through the destructor.
  DriveWrite writing = state->begin_drive_write();
  auto drive = drive_by_id(drive_id);
  if (!drive) return std::move(drive.error());
  package::install::settle_drive(shell::utf8_path(drive->path));
  return body(shell::utf8_path(drive->path));
}

Answer drive_remove(shell::App& app, const Args& args) {
  VELMORA_TAKE(drive, args.text("drive"));
  VELMORA_TAKE(folder, args.text("folder"));
  VELMORA_TAKE(confirm, args.optional_bool("confirmVorn"));
  return on_drive(app, drive, [&](const std::filesystem::path& root) -> Answer {
    // An absent or null confirmVorn counts as false, so removing the vorn_folder_name folder needs
    // an explicit true.
    auto backup = cable::remove(root, folder, confirm.value_or(false));
    if (!backup) return std::move(backup.error());
    return backup_result(*backup);
  });
}

Answer drive_restore(shell::App& app, const Args& args) {
  VELMORA_TAKE(drive, args.text("drive"));
  VELMORA_TAKE(path, args.text("path"));
  return on_drive(app, drive, [&](const std::filesystem::path& root) -> Answer {
    // The path names the backup to restore, while the returned path is where the replaced version
    // went, if there was one.
    auto backup = cable::restore(root, path);
    if (!backup) return std::move(backup.error());
    return backup_result(*backup);
  });
}

Answer drive_delete_backup(shell::App& app, const Args& args) {
  VELMORA_TAKE(drive, args.text("drive"));
  VELMORA_TAKE(path, args.text("path"));
  return on_drive(app, drive, [&](const std::filesystem::path& root) -> Answer {
    if (auto done = cable::delete_backup(root, path); !done) return std::move(done.error());
    return ok_json();
  });
}

const Command table[] = {
    {"drive_remove", false, drive_remove},
    {"drive_restore", false, drive_restore},
    {"drive_delete_backup", false, drive_delete_backup},
};

}  // namespace

std::span<const Command> cable_commands() { return table; }

}  // namespace velmora::commands
