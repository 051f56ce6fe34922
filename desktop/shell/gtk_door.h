// The window door: one GTK 3 window with the front end in WebKitGTK 4.1,
// served on an internal scheme, its bridge a script message handler.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "desktop/shell/app_config.h"
#include "desktop/shell/shell.h"

namespace velmora::shell {

struct WindowFailure {
  bool setup = false;  // the set-up step failed, not the window
  std::string text;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;

// Opens the window, runs the set-up step before the page is answered, and
// runs the loop to its end: the exit code, or why it could not run.
std::expected<int, WindowFailure> run_window(Shell& shell, const main::Context& context, const SetupHook& setup);

}  // namespace velmora::shell
