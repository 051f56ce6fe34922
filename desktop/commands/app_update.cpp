// app_update: downloads the installer that the signed release list names,
// checks it once more while it is held open, starts it and asks the app to
// exit. A Linux build has no installer to run: it shows the verified
// download's folder instead and stays open.
#include "desktop/base/blocking_pool.h"
#include "desktop/base/log.h"
#include "desktop/base/progress.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/catalog/download_cache.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/system_pages.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

Error busy() { return Error(ErrorCode::Busy, "another install is running; wait until it has finished"); }

}  // namespace

Result<void> installer_keep_error(const std::expected<void, std::error_code>& moved, const fs::path& installer) {
  if (moved) return {};
  return std::unexpected(io_error("cannot keep the installer", installer, moved.error()));
}

Result<bool> app_update_blocking(shell::App& app) {
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return std::unexpected(Error(ErrorCode::Io, "the application state is not set up yet"));
  auto lock = state->try_install_lock();
  if (!lock) return std::unexpected(busy());
  if (state->drive_writing.load() != 0 || state->running_tasks() != 0) return std::unexpected(busy());
  auto release = newest_app_release(app);
  if (!release) return std::unexpected(Error(ErrorCode::InvalidInput, "this is the newest version"));
  logging::info(logging::targets::commands, "updating the app", {logging::text("version", release->version)});
  progress::ProgressEmitter emitter(app, "app-update-progress");
  const catalog::client::Progress report = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    progress::download_progress(emitter, {done, total});
  };
  std::stop_source never;
  auto downloaded = catalog::client::download_package(*state->catalog, release->file, report, never.get_token());
  if (!downloaded) return std::unexpected(downloaded.error());
  const fs::path folder = state->data_dir / "update";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error("cannot create", folder, ec));
  const fs::path installer = folder / ("Velmora-" + release->version + "-Setup.exe");
  if (auto kept = installer_keep_error(files::rename_with_retry(*downloaded, installer), installer); !kept) {
    return std::unexpected(kept.error());
  }
  if (build_os() != "windows") {
    // No installer runs here: the user takes the verified file from its folder.
    auto shown = run_opener(opener_program(), shell::path_utf8(folder));
    if (!shown) return std::unexpected(shown.error());
    return true;
  }
  if (auto started = run_app_installer(installer, release->file.sha256); !started) return std::unexpected(started.error());
  app.exit(0);
  return true;
}

namespace {

Answer app_update(shell::App& app, const Args&) {
  auto done = app_update_blocking(app);
  if (!done) return done.error();
  return ok_json();
}

const Command table[] = {
    {"app_update", false, app_update},
};

}  // namespace

std::span<const Command> app_update_commands() { return table; }

}  // namespace velmora::commands
