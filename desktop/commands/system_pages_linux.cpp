/*
 * Starts the opener as a child process and polls it until it ends or its time runs out.
 * open_settings_target goes through run_opener and takes only exit code 0 as success, turning
 * other codes and run_opener's errors into a text. Direct callers of run_opener get the code and
 * judge it themselves.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "desktop/commands/system_pages.h"

extern char** environ;

namespace velmora::commands {

std::filesystem::path default_opener() { return "/usr/bin/xdg-open"; }

std::expected<void, std::string> open_settings_target(std::string_view uri) {
  const auto program = opener_program();
  auto ran = run_opener(program, uri);
  if (ran && *ran == 0) return {};
  return std::unexpected(ran ? fmt::format("{} exited with code {}", program.string(), *ran) : ran.error().message);
}

Result<int> run_opener(const std::filesystem::path& program, std::string_view argument) {
  const std::string shown = program.string();
  std::string path = shown;
  std::string arg(argument);
  // argv wants writable char pointers, hence the local copies of the path and the argument.
  char* argv[] = {path.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing is read from it and its output is of no use to us.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
  // It takes the path as given, with no search through PATH.
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(Error(ErrorCode::Io, fmt::format("cannot run {}: {}", shown, std::strerror(rc))));

  const auto limit = opener_limit_now();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL (9)
    // gives 137.
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) {
      // Saved first, since kill may overwrite errno.
      const int error = errno;
      kill(pid, SIGKILL);
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("cannot wait for {}: {}", shown, std::strerror(error))));
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The elapsed time is cut to whole seconds, so with a limit of 10 s the value 9 at 9.9 s still
    // passes and 10 is the first above 9.
    if (whole > limit - std::chrono::seconds(1)) {
      kill(pid, SIGKILL);
      // Collects the killed child so that it does not stay behind as a zombie; a signal that
      // interrupts the wait only repeats it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("{} did not finish within {} s", shown, limit.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmora::commands
