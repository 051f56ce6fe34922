/*
 * Hands an address that passes check_openable to xdg-open as a child process, then leaves the
 * waiting for that child to a pool thread.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "desktop/base/blocking_pool.h"
#include "desktop/shell/opener.h"

extern char** environ;

namespace velmora::shell {

std::expected<void, std::string> SystemOpener::open_url(std::string_view url) {
  if (auto ok = check_openable(url); !ok) return ok;
  std::string address(url);
  char program[] = "xdg-open";
  char* argv[] = {program, address.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  // posix_spawnp returns its error number and need not set errno, so rc is what strerror reads.
  if (rc != 0) return std::unexpected(fmt::format("cannot start xdg-open: {}", std::strerror(rc)));
  // Reaped off the main thread; xdg-open may wait for the browser.
  BlockingPool::shared().submit([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace velmora::shell
