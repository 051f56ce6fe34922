// cache_clear: deletes the GitHub cache (fetched release files and build
// leftovers), the downloaded cross-compiler and the catalog's downloaded
// packages, and tells how many bytes that freed.
#include <system_error>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/download_cache.h"
#include "desktop/commands/github_commands.h"
#include "desktop/commands/github_work.h"
#include "desktop/github/file_open.h"
#include "desktop/packages/files.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

// The sizes of the regular files below a folder; what cannot be read counts nothing.
std::uint64_t folder_bytes(const fs::path& folder) {
  const auto names = files::walk_files(folder);
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : *names) {
    std::error_code ec;
    const fs::path file = folder / shell::utf8_path(name);
    if (!fs::is_regular_file(github::file_open::link_status(file, ec))) continue;
    const std::uint64_t size = fs::file_size(file, ec);
    if (!ec) total += size;
  }
  return total;
}

// Deletes a folder with its content (links inside are removed, never
// followed), or anything else as one file, uncounted.
Result<std::uint64_t> remove_cached(const fs::path& path) {
  std::error_code ec;
  const auto seen = github::file_open::link_status(path, ec);
  if (ec || seen.type() == fs::file_type::not_found) return 0;
  if (fs::is_directory(seen)) {
    const std::uint64_t bytes = folder_bytes(path);
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(io_error("cannot remove", path, ec));
    return bytes;
  }
  fs::remove(path, ec);
  if (ec) return std::unexpected(io_error("cannot remove", path, ec));
  return 0;
}

Answer cache_clear(shell::App& app, const Args&) {
  auto state = app.state<AppState>();
  if (!state) return Error(ErrorCode::Io, "the application state is not set up yet");
  auto freed = cache_clear_blocking(*state);
  if (!freed) return std::move(freed.error());
  return fmt::format(R"({{"ok":true,"freed":{}}})", *freed);
}

const Command table[] = {
    {"cache_clear", false, cache_clear},
};

}  // namespace

Result<std::uint64_t> cache_clear_blocking(AppState& state) {
  auto lock = state.try_install_lock();
  if (!lock) return std::unexpected(Error(ErrorCode::Busy, "another install is running; wait until it has finished"));
  if (github_active_work.load() != 0) {
    return std::unexpected(
        Error(ErrorCode::Io, "a download or build is running; try again when it has finished").with_true_param("busy"));
  }
  std::uint64_t github_freed = 0;
  for (const fs::path& path : {state.data_dir / "github", state.data_dir / "toolchain" / "zig"}) {
    auto removed = remove_cached(path);
    if (!removed) return std::unexpected(std::move(removed.error()));
    github_freed += *removed;
  }
  logging::info(logging::targets::commands, "GitHub cache cleared", {logging::display("freed", github_freed)});
  std::uint64_t downloads_freed = 0;
  if (state.catalog) {
    auto cleared = catalog::client::clear_downloads(*state.catalog);
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    downloads_freed = *cleared;
  }
  const std::uint64_t freed = github_freed + downloads_freed;
  logging::info(logging::targets::commands, "cache cleared", {logging::display("freed", freed)});
  return freed;
}

std::span<const Command> cache_clear_commands() { return table; }

}  // namespace velmora::commands
