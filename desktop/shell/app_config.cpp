/*
 * Builds the application's Context by pointing it at the two asset tables, or throws when a test
 * hook asks for a failure.
 */
#include "desktop/shell/app_config.h"

#include <cstdlib>
#include <stdexcept>

#include "desktop/base/test_hooks.h"

namespace velmora::main {

Context generate_context() {
  if (shell::test_hook("VELMORA_TEST_CONTEXT_PANIC")) {
    throw std::runtime_error("a test asked the context to fail");
  }
  Context context;
  context.front_end = &shell::front_end_assets();
  context.shell_files = &shell::shell_assets();
  return context;
}

}  // namespace velmora::main
