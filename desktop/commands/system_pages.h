// open_log_folder and open_system_page: hand the user over to the system's
// file manager and settings pages through the desktop's opener program.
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

// /usr/bin/xdg-open, or the program a test set.
std::filesystem::path opener_program();

// open_log_folder, open_system_page.
std::span<const Command> system_page_commands();

// Test runs: another opener program and time limit while set; none
// restores /usr/bin/xdg-open and 10 s.
void set_opener_for_tests(std::optional<std::filesystem::path> program, std::optional<std::chrono::seconds> limit);

}  // namespace velmora::commands
