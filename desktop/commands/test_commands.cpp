// Commands that only test runs know: slow and failing bodies, fake tasks and
// drive writes, and events on demand. Shipped builds have none.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "desktop/base/panic.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/dispatch.h"

namespace velmora::commands {

#if VELMORA_DESKTOP_TEST_HOOKS
namespace {

// Ten minutes, 600000 ms: the longest a hold lasts when neither a release nor a cancel comes.
constexpr std::uint64_t kLongHoldMs = 10 * 60 * 1000;

// test_release ends every hold that runs.
std::mutex release_mutex;
std::stop_source release_source;

// The token keeps its stop state alive, so a hold that took it before test_release swapped the
// source still sees the request.
std::stop_token release_token() {
  std::lock_guard lock(release_mutex);
  return release_source.get_token();
}

// Waits for the time, the release, or `token` (when given); false when the
// token stopped it.
bool hold(std::chrono::milliseconds time, const std::stop_token* token) {
  // Joins both stop signals into one token for the sleep. `local` is declared before the callbacks
  // that refer to it and so outlives them. A token already stopped runs its callback at once, and
  // the sleep then starts out stopped.
  std::stop_source local;
  std::stop_callback on_release(release_token(), [&] { local.request_stop(); });
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (token) on_cancel.emplace(*token, [&] { local.request_stop(); });
  sleep_unless_stopped(local.get_token(), time);
  // Only `token` decides: a release and a run-out time both give true, and a cancel gives false
  // even if a release came too.
  return !(token && token->stop_requested());
}

Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

Answer test_sleep(shell::App&, const Args& args) {
  VELMORA_TAKE(ms, args.number("ms"));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return fmt::format(R"({{"slept":{}}})", ms);
}

Answer test_throw(shell::App&, const Args& args) {
  VELMORA_TAKE(message, args.text("message"));
  throw std::runtime_error(message);
}

Answer test_panic(shell::App&, const Args& args) {
  VELMORA_TAKE(message, args.text("message"));
  logging::panic(message);
}

Answer test_task(shell::App& app, const Args& args) {
  auto state = app.state<AppState>();
  if (!state) return no_state();
  VELMORA_TAKE(kind_text, args.text("kind"));
  auto kind = task_kind_from_text(kind_text);
  if (!kind) return Error(ErrorCode::InvalidInput, fmt::format("unknown task \"{}\"", kind_text));
  // The named guard keeps the task listed during the hold, so that cancel_task can find it and
  // test_task_count counts it.
  TaskGuard task = state->start_task(*kind);
  if (!hold(std::chrono::milliseconds(kLongHoldMs), &task.token())) return cancelled_error();
  return fmt::format(R"({{"ok":true,"id":{}}})", task.id());
}

Answer test_drive_write(shell::App& app, const Args&) {
  auto state = app.state<AppState>();
  if (!state) return no_state();
  // The lock comes before the write, and locals go in reverse order, so the write has ended when
  // the lock is freed. The hold gets no token: cancel_task cannot cut it short, test_release can.
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  DriveWrite write = state->begin_drive_write();
  hold(std::chrono::milliseconds(kLongHoldMs), nullptr);
  return ok_json();
}

Answer test_release(shell::App&, const Args&) {
  std::lock_guard lock(release_mutex);
  // The holds' callbacks run inside this call with release_mutex held, so they must not take that
  // mutex.
  release_source.request_stop();
  // A stopped source stays stopped; without a fresh one every later hold would end at once.
  release_source = std::stop_source();
  return ok_json();
}

Answer test_task_count(shell::App& app, const Args&) {
  auto state = app.state<AppState>();
  if (!state) return no_state();
  return fmt::format(R"({{"running":{},"driveWriting":{}}})", state->running_tasks(), state->drive_writing.load());
}

Answer test_emit(shell::App& app, const Args& args) {
  VELMORA_TAKE(event, args.text("event"));
  VELMORA_TAKE(payload, args.optional_value("payload"));
  // A call without a payload still sends valid JSON, the text null.
  auto sent = app.emit(event, payload ? json_text(*payload) : "null");
  if (!sent) return Error(ErrorCode::Io, sent.error());
  return ok_json();
}

// The holding bodies are marked false, unlike test_release: it has to be answered while they still
// wait.
const Command table[] = {
    {"test_sleep", false, test_sleep},         {"test_throw", false, test_throw},
    {"test_task", false, test_task},           {"test_drive_write", false, test_drive_write},
    {"test_release", true, test_release},      {"test_emit", true, test_emit},
    {"test_task_count", true, test_task_count}, {"test_panic", false, test_panic},
};

}  // namespace

std::span<const Command> test_commands() { return table; }
#else
std::span<const Command> test_commands() { return {}; }
#endif

}  // namespace velmora::commands
