/*
 * Turns a request to close the window into a decision, based on what the application state says
 * would be interrupted. A drive write or a running task keeps the window open, and an event tells
 * the page which of the two it was. Other window events pass through untouched.
 */
#include "desktop/shell/window_events.h"

#include <fmt/format.h>

#include "desktop/base/error.h"
#include "desktop/base/log.h"
#include "desktop/commands/app_state.h"

namespace velmora::main {
namespace {

// A failed emit is only logged: the window stays open even when the page hears nothing of it.
void tell_page(shell::App& app, std::string_view event, std::string_view payload) {
  if (auto sent = app.emit(event, payload); !sent) {
    logging::warn(logging::targets::main, "could not tell the window why it stays open",
                  {logging::display("error", sent.error())});
  }
}

}  // namespace

bool on_window_event(shell::App& app, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return false;
  // Before set-up has placed the state there is nothing to protect.
  auto state = app.state<commands::AppState>();
  if (!state) return false;
  auto blocker = state->close_state();
  switch (blocker.kind) {
    case commands::CloseState::Kind::Nothing:
      return false;
    case commands::CloseState::Kind::DriveWrite:
      logging::info(logging::targets::main, "closing the window was refused: a change is being written onto a drive");
      // The payload is JSON text, so an event without data carries null.
      tell_page(app, "close-blocked", "null");
      return true;
    case commands::CloseState::Kind::Task: {
      auto task = commands::task_kind_text(blocker.task);
      logging::info(logging::targets::main, "closing the window: asking first, a task runs",
                    {logging::display("task", task)});
      tell_page(app, "close-confirm-download", json_text(nlohmann::json{{"task", task}}));
      return true;
    }
  }
  return false;
}

}  // namespace velmora::main
