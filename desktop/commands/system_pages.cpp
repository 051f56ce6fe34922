#include "desktop/commands/system_pages.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "desktop/commands/app_state.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/shell/log.h"

extern char** environ;

namespace velmora::commands {
namespace {

std::mutex opener_mutex;
std::optional<std::filesystem::path> set_program;
std::optional<std::chrono::seconds> opener_limit;

std::filesystem::path current_program() {
  std::lock_guard lock(opener_mutex);
  return set_program.value_or("/usr/bin/xdg-open");
}

std::chrono::seconds current_limit() {
  std::lock_guard lock(opener_mutex);
  return opener_limit.value_or(std::chrono::seconds(10));
}

Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

Answer open_log_folder(shell::App& app, const Args&) {
  auto state = app.state<AppState>();
  if (!state) return no_state();
  const auto program = current_program();
  // The file manager's exit code tells nothing about whether it showed the
  // folder, so only starting it and its ending in time count.
  auto done = run_opener(program, state->log_dir.string());
  if (!done) {
    logging::warn(logging::targets::commands, "cannot open the log folder",
                  {logging::text("error", done.error().message)});
    return done.error();
  }
  return ok_json();
}

Answer open_system_page(shell::App&, const Args& args) {
  VELMORA_TAKE(page, args.text("page"));
  auto targets = system_page_targets(page);
  if (!targets) return targets.error();
  const auto program = current_program();
  std::string last_failure;
  for (const auto& uri : *targets) {
    auto ran = run_opener(program, uri);
    if (ran && *ran == 0) {
      logging::info(logging::targets::commands, "system settings opened",
                    {logging::text("page", page), logging::text("uri", uri)});
      return ok_json();
    }
    last_failure = ran ? fmt::format("{} exited with code {}", program.string(), *ran) : ran.error().message;
    logging::warn(logging::targets::commands, "cannot open a system settings page",
                  {logging::text("page", page), logging::text("uri", uri), logging::text("error", last_failure)});
  }
  return Error(ErrorCode::Io, fmt::format("cannot open the system settings: {}", last_failure));
}

const Command table[] = {
    {"open_log_folder", false, open_log_folder},
    {"open_system_page", false, open_system_page},
};

}  // namespace

Result<std::vector<std::string>> system_page_targets(std::string_view page) {
  if (page == "windows_network") return std::vector<std::string>{"ms-settings:network-status"};
  if (page == "windows_firewall") {
    return std::vector<std::string>{"windowsdefender://network/", "ms-settings:windowsdefender"};
  }
  if (page == "macos_network" || page == "macos_local_network") {
    return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("the settings page \"{}\" does not exist on {}",
                                                                      page, build_os())));
  }
  return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("unknown settings page \"{}\"", page)));
}

Result<int> run_opener(const std::filesystem::path& program, std::string_view argument) {
  const std::string shown = program.string();
  std::string path = shown;
  std::string arg(argument);
  char* argv[] = {path.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing is read from it and its output is of no use to us.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(Error(ErrorCode::Io, fmt::format("cannot run {}: {}", shown, std::strerror(rc))));

  const auto limit = current_limit();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) {
      const int error = errno;
      kill(pid, SIGKILL);
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("cannot wait for {}: {}", shown, std::strerror(error))));
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (whole > limit - std::chrono::seconds(1)) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("{} did not finish within {} s", shown, limit.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::filesystem::path opener_program() { return current_program(); }

std::span<const Command> system_page_commands() { return table; }

void set_opener_for_tests(std::optional<std::filesystem::path> program, std::optional<std::chrono::seconds> limit) {
  std::lock_guard lock(opener_mutex);
  set_program = std::move(program);
  opener_limit = limit;
}

}  // namespace velmora::commands
