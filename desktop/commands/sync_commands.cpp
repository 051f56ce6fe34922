// log_ui, app_exit and cancel_task: answered at once on the main thread.
#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/dispatch.h"

namespace velmora::commands {
namespace {

Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

Answer log_ui(shell::App&, const Args& args) {
  VELMORA_TAKE(level, args.text("level"));
  VELMORA_TAKE(message, args.text("message"));
  if (auto done = logging::ui_line(level, message); !done) return done.error();
  return ok_json();
}

// The state is looked up before the kind is read, so a call that comes too early gets the state
// error whatever its arguments are. A missing or null kind leaves `kind` empty, which
// state->cancel takes as every kind.
Answer cancel_task(shell::App& app, const Args& args) {
  auto state = app.state<AppState>();
  if (!state) return no_state();
  VELMORA_TAKE(kind_text, args.optional_text("kind"));
  std::optional<TaskKind> kind;
  if (kind_text) {
    kind = task_kind_from_text(*kind_text);
    // Refused here because an empty `kind` would otherwise reach state->cancel and stop every
    // task: a mistyped "build" must not end a running catalog task.
    if (!kind) {
      return Error(ErrorCode::InvalidInput,
                   fmt::format("unknown task \"{}\" (catalog, github_fetch or github_build)", *kind_text));
    }
  }
  std::size_t n = state->cancel(kind);
  logging::info(logging::targets::commands, "cancel_task",
                {logging::display("cancelled", n), logging::display("kind", kind ? task_kind_text(*kind) : "all")});
  return fmt::format(R"({{"ok":true,"cancelled":{}}})", n);
}

Answer app_exit(shell::App& app, const Args&) {
  auto state = app.state<AppState>();
  // Without a state there is no drive write or task to ask about, and the exit goes ahead.
  if (state) {
    // Asked before the cancel below, so that a refused exit leaves the tasks running as they were.
    if (state->drive_writing.load() != 0) {
      return Error(ErrorCode::Busy, "a change is being written onto the drive; wait until it has finished");
    }
    std::size_t n = state->cancel(std::nullopt);
    logging::info(logging::targets::commands, "the app closes at the user's request",
                  {logging::display("cancelled", n)});
  }
  // The shell ends the loop after this call's answer has gone out.
  app.exit(0);
  return ok_json();
}

const Command table[] = {
    {"log_ui", true, log_ui},
    {"app_exit", true, app_exit},
    {"cancel_task", true, cancel_task},
};

}  // namespace

std::span<const Command> sync_commands() { return table; }

}  // namespace velmora::commands
