// Start-up test hooks, read from the environment only in test runs
// (--test, in builds with tests).
#pragma once

#include <optional>
#include <string>

namespace velmora::shell {

// Turns the hooks on; refused (false) in builds without test hooks.
bool enable_test_hooks();
bool test_hooks_enabled();
// The variable's value when hooks are on and it is set.
std::optional<std::string> test_hook(const char* variable);

}  // namespace velmora::shell
