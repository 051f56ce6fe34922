#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/base/blocking_pool.h"
#include "desktop/commands/update.h"
#include "desktop/packages/files.h"

extern char** environ;

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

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

}  // namespace velmora::commands
