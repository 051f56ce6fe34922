// The command table and the dispatcher that the shell calls, on its main
// thread, for every call from the page.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/base/app.h"
#include "desktop/base/error.h"
#include "desktop/commands/args.h"
#include "desktop/commands/invocation.h"

namespace velmora::commands {

// An argument failure: answered with the bridge's plain text, not a record.
struct ArgFailure {
  std::string text;
};

// A command's end: its result as compact JSON text, its Error, or an
// argument failure.
using Answer = std::variant<std::string, Error, ArgFailure>;

// Unpacks a Taken argument or ends the body with its failure.
#define VELMORA_TAKE(var, expr)                                              \
  auto var##_taken = (expr);                                                 \
  if (!var##_taken) return ::velmora::commands::ArgFailure{var##_taken.error()}; \
  auto var = std::move(*var##_taken)

struct Command {
  std::string_view name;
  // Sync commands run at once on the main thread; the others on the
  // blocking pool.
  bool sync;
  std::function<Answer(shell::App&, const Args&)> body;
};

// {"ok":true}
std::string ok_json(bool ok = true);

// The commands that run on the main thread: log_ui, app_exit, cancel_task.
std::span<const Command> sync_commands();
// The package commands: inspect_package.
std::span<const Command> package_commands();
// Commands that only test runs (--test) know; empty in shipped builds.
std::span<const Command> test_commands();
void enable_test_commands(bool on);

// Handles a call whose name is in the table and returns true; returns false
// for any other name without answering (the shell then refuses the call).
bool invoke_handler(shell::App& app, Invocation invocation);

// Runs a body on the calling thread; an exception that escapes it is reported
// as a panic and becomes io "internal error: <description>".
Answer run_blocking(const std::function<Answer()>& body);

// Sends the answer through the call's reply.
void send_answer(const Reply& reply, Answer answer);

}  // namespace velmora::commands
