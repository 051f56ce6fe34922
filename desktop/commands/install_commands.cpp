/*
 * Puts a package zip from this computer onto a removable drive. The command handler takes the
 * install lock and opens the drive-write record, install_local_zip turns the drive id into a root
 * folder, and install_to_drive runs the install while it sends progress and logs the outcome.
 * Errors travel back up unchanged to the page. Code that calls either of the two public functions
 * must already hold the lock and the write record.
 */
#include "desktop/commands/install_commands.h"

#include "desktop/base/log.h"
#include "desktop/base/progress.h"
#include "desktop/base/utf16.h"
#include "desktop/commands/app_state.h"
#include "desktop/drives/drive_list.h"

namespace velmora::commands {
namespace {

namespace install = package::install;

Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

Answer install_package_to_drive(shell::App& app, const Args& args) {
  VELMORA_TAKE(path, args.text("path"));
  VELMORA_TAKE(drive, args.text("drive"));
  // Both guards live until the handler returns, so they cover the whole install. A refused lock is
  // answered at once with its own error, before the drive is marked as being written.
  auto state = app.state<AppState>();
  if (!state) return no_state();
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  DriveWrite writing = state->begin_drive_write();
  auto result = install_local_zip(app, shell::utf8_path(path), drive);
  if (!result) return std::move(result.error());
  return ordered_json_text(result->to_json());
}

const Command table[] = {
    {"install_package_to_drive", false, install_package_to_drive},
};

}  // namespace

Result<install::InstallResult> install_to_drive(shell::App& app, const std::filesystem::path& package,
                                                const std::filesystem::path& root,
                                                const install::InstallSource& origin) {
  progress::ProgressEmitter emitter(app, "install-progress");
  std::optional<progress::InstallPhase> last_phase;
  // last_phase outlives the single reports, so each event can be compared with the phase before
  // it.
  const auto report = [&](const progress::InstallProgress& p) { progress::install_progress(emitter, last_phase, p); };
  logging::Span span(logging::Level::Info, install::log_target, "install",
                     {logging::text("package", shell::path_utf8(package)), logging::text("drive", shell::path_utf8(root)),
                      logging::text("source", origin.source)});
  auto result = install::install(package, root, origin, report);
  if (result) {
    logging::info(install::log_target, "installed",
                  {logging::text("folder", result->folder), logging::text("version", result->version),
                   logging::display("files", result->files),
                   logging::text("replaced", result->replaced_version.value_or(""))});
  } else {
    logging::warn(install::log_target, "install failed",
                  {logging::text("code", error_code_name(result.error().code)),
                   logging::text("error", result.error().message)});
  }
  return result;
}

Result<install::InstallResult> install_local_zip(shell::App& app, const std::filesystem::path& package,
                                                 std::string_view drive_id) {
  auto root = drives::resolve_drive(drive_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Only the source is known for a picked zip; package id, folder and latest version stay empty.
  return install_to_drive(app, package, shell::utf8_path(*root), {"desktop", {}, {}, {}});
}

std::span<const Command> install_commands() { return table; }

}  // namespace velmora::commands
