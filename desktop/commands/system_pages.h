// open_log_folder and open_system_page: hand the user over to the system's
// file manager and settings pages: on Linux both through xdg-open, on
// Windows the folder through explorer.exe and the pages through
// ShellExecuteExW.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/dispatch.h"

namespace velmora::commands {

// The targets of a settings page in order of trial, or the invalid_input
// refusal for a page that has none on this system.
Result<std::vector<std::string>> system_page_targets(std::string_view page);

// Runs the opener with one argument and waits for it, asking every 20 ms,
// for at most the time limit; one still running then is killed. io
// "cannot run <program>: ...", "cannot wait for <program>: ..." or
// "<program> did not finish within <n> s"; the exit code comes back.
Result<int> run_opener(const std::filesystem::path& program, std::string_view argument);

// /usr/bin/xdg-open, or on Windows explorer.exe in the Windows folder
// (SystemRoot when it is set and absolute, else C:\Windows).
std::filesystem::path default_opener();
// The default opener, or the program a test set.
std::filesystem::path opener_program();
// The opener's time limit: 10 s, or the one a test set.
std::chrono::seconds opener_limit_now();

// Hands one settings page's address to the system: xdg-open must end with
// code 0; on Windows ShellExecuteExW must take it. The failure's text.
std::expected<void, std::string> open_settings_target(std::string_view uri);

// open_log_folder, open_system_page.
std::span<const Command> system_page_commands();

// Test runs: another opener program and time limit while set; none
// restores the default opener and 10 s.
void set_opener_for_tests(std::optional<std::filesystem::path> program, std::optional<std::chrono::seconds> limit);

}  // namespace velmora::commands
