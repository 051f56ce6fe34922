// The window-close rules: a drive write refuses the close, a running task
// makes the page ask first, otherwise the window closes.
#pragma once

#include "desktop/base/app.h"

namespace velmora::main {

enum class WindowEvent { CloseRequested, Other };

// Called for every window event on the main thread; true keeps the window open.
bool on_window_event(shell::App& app, WindowEvent event);

}  // namespace velmora::main
