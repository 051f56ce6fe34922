/*
 * Answers the two page commands that open the log folder or a system settings page, and keeps the
 * choice of opener program and time limit. The folder goes straight to run_opener with the current
 * program; a settings page is first turned into a list of addresses, which open_settings_target
 * tries one by one until one is taken. The platform's own source supplies both functions and
 * default_opener, and its run_opener asks opener_limit_now how long it may wait.
 */
#include "desktop/commands/system_pages.h"

#include <mutex>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/commands/app_state.h"

namespace velmora::commands {
namespace {

// Guards set_program and opener_limit. The readers hand out copies, so the lock is not held while
// an opener runs.
std::mutex opener_mutex;
std::optional<std::filesystem::path> set_program;
std::optional<std::chrono::seconds> opener_limit;

std::filesystem::path current_program() {
  std::lock_guard lock(opener_mutex);
  return set_program ? *set_program : default_opener();
}


Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

Answer open_log_folder(shell::App& app, const Args&) {
  auto state = app.state<AppState>();
  if (!state) return no_state();
  const auto program = current_program();
  // The file manager's exit code tells nothing about whether it showed the
  // folder, so only starting it and its ending in time count.
  auto done = run_opener(program, shell::path_utf8(state->log_dir));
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
  std::string last_failure;
  for (const auto& uri : *targets) {
    auto opened = open_settings_target(uri);
    if (opened) {
      logging::info(logging::targets::commands, "system settings opened",
                    {logging::text("page", page), logging::text("uri", uri)});
      return ok_json();
    }
    last_failure = opened.error();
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
  // These names are known but belong to another system, so the refusal names this build's system
  // instead of calling the page unknown.
  if (page == "macos_network" || page == "macos_local_network") {
    return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("the settings page \"{}\" does not exist on {}",
                                                                      page, build_os())));
  }
  return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("unknown settings page \"{}\"", page)));
}

std::filesystem::path opener_program() { return current_program(); }

std::span<const Command> system_page_commands() { return table; }

std::chrono::seconds opener_limit_now() {
  std::lock_guard lock(opener_mutex);
  return opener_limit.value_or(std::chrono::seconds(10));
}

void set_opener_for_tests(std::optional<std::filesystem::path> program, std::optional<std::chrono::seconds> limit) {
  // Both values change under one lock. A run already polling keeps the limit it has read, so a new
  // one counts from the next run.
  std::lock_guard lock(opener_mutex);
  set_program = std::move(program);
  opener_limit = limit;
}

}  // namespace velmora::commands
