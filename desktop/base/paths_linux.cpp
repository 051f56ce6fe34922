/*
 * Works out the per-user folders from the XDG variables and HOME, and the resource folder from the
 * running executable. The per-user paths are only put together here, not created.
 */
#include "desktop/base/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "desktop/base/app.h"

namespace velmora::shell {
namespace {

std::filesystem::path xdg_home(const char* variable, const char* fallback) {
  // The XDG rules ignore a value that is not an absolute path.
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  // With HOME unset or empty the root stands in, giving /.local/share for the data.
  return std::filesystem::path(home && home[0] ? home : "/") / fallback;
}

}  // namespace

Folders folders_for(std::string_view app_id) {
  Folders f;
  f.data = xdg_home("XDG_DATA_HOME", ".local/share") / std::string(app_id);
  f.config = xdg_home("XDG_CONFIG_HOME", ".config") / std::string(app_id);
  f.log = f.data / "logs";
  return f;
}

std::expected<std::filesystem::path, std::string> resource_folder() {
  std::error_code ec;
  // The link names the running executable whatever the working directory is.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return exe.parent_path() / "resources";
}

}  // namespace velmora::shell
