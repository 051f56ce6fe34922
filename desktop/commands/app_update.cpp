// app_update: downloads the installer that the signed release list names,
// checks it once more through the descriptor it is started from, starts it
// and asks the app to exit. A Linux build has no installer to run: it shows
// the verified download's folder instead and stays open.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/catalog/build_platform.h"
#include "desktop/catalog/download_cache.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/progress.h"
#include "desktop/commands/system_pages.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"
#include "desktop/shell/blocking_pool.h"
#include "desktop/shell/log.h"

extern char** environ;

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

Error busy() { return Error(ErrorCode::Busy, "another install is running; wait until it has finished"); }

Error cannot_start(const fs::path& path, int error) {
  return io_error("cannot start", path, std::error_code(error, std::system_category()));
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Hashes the installer through one read-only descriptor and starts that
// very file from it, so a file swapped after the check is never run.
Result<void> run_app_installer(const fs::path& installer, std::string_view expected_sha256) {
  Descriptor file;
  file.fd = ::open(installer.c_str(), O_RDONLY);  // no close-on-exec: a script reads itself through it
  if (file.fd < 0) return std::unexpected(cannot_start(installer, errno));
  Sha256 hash;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cannot_start(installer, errno));
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  if (hex_string(hash.finish()) != expected_sha256) {
    return std::unexpected(Error(ErrorCode::Checksum, "the installer was changed after its download"));
  }
  // Downloads carry no execute permission; only the checked file gets it.
  if (::fchmod(file.fd, 0700) != 0) return std::unexpected(cannot_start(installer, errno));
  std::string program = installer.string();
  std::string p = "/P", r = "/R";
  char* argv[] = {program.data(), p.data(), r.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(cannot_start(installer, errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(cannot_start(installer, error));
  }
  if (child == 0) {
    ::fexecve(file.fd, argv, environ);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // Not waited for; reaped in the background so it leaves no zombie.
  shell::BlockingPool::shared().submit([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(cannot_start(installer, error));
  return {};
}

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
    auto shown = run_opener(opener_program(), folder.string());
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
