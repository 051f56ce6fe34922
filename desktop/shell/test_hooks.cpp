/*
 * Keeps one process-wide switch, off at start; until enable_test_hooks turns it on, test_hook
 * answers nullopt whatever the environment holds.
 */
#include "desktop/shell/test_hooks.h"

#include <atomic>
#include <cstdlib>

namespace velmora::shell {
namespace {
std::atomic<bool> hooks_on{false};
}

bool enable_test_hooks() {
#if VELMORA_DESKTOP_TEST_HOOKS
  hooks_on = true;
  return true;
#else
  return false;
#endif
}

bool test_hooks_enabled() { return hooks_on; }

std::optional<std::string> test_hook(const char* variable) {
  if (!hooks_on) return std::nullopt;
  const char* value = std::getenv(variable);
  if (!value) return std::nullopt;
  // A variable set to nothing yields an empty string, not nullopt.
  return std::string(value);
}

}  // namespace velmora::shell
