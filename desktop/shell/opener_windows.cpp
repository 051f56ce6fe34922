#include "desktop/base/windows_process.h"
#include "desktop/shell/opener.h"

namespace velmora::shell {

std::expected<void, std::string> SystemOpener::open_url(std::string_view url) {
  if (auto ok = check_openable(url); !ok) return ok;
  // The address is the one target, never part of a command line.
  return shell_execute(url);
}

}  // namespace velmora::shell
