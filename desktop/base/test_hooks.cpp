/*
 * Gates reads of environment variables behind one process-wide switch that starts off; until it is
 * turned on, a lookup answers nullopt whatever the variable holds.
 */
#include "desktop/base/test_hooks.h"

#include <atomic>
#include <cstdlib>

#ifdef _WIN32
#include "desktop/base/utf16.h"
#endif

namespace velmora::shell {
namespace {
std::atomic<bool> hooks_on{false};
}

bool enable_test_hooks() {
#if VELMORA_DESKTOP_TEST_HOOKS
  // No code here clears the switch again, so it stays on until the process ends.
  hooks_on = true;
  return true;
#else
  return false;
#endif
}

bool test_hooks_enabled() { return hooks_on; }

std::optional<std::string> test_hook(const char* variable) {
  if (!hooks_on) return std::nullopt;
#ifdef _WIN32
  // The wide environment: the narrow one comes through the ANSI code page.
  const wchar_t* value = _wgetenv(wide(variable).c_str());
  if (!value) return std::nullopt;
  return narrow(value);
#else
  const char* value = std::getenv(variable);
  if (!value) return std::nullopt;
  return std::string(value);
#endif
}

}  // namespace velmora::shell
