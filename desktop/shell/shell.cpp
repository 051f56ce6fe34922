/*
 * Routes the page's calls to the opener, the dialogs or the command handlers, and sends events
 * back through the attached Door. A call is answered through its Reply, while an event is checked
 * by emit and then broadcast. Until attach has supplied a door, emit returns an error and exit
 * does nothing. Leaving on a signal cancels running tasks first, then quits through that door,
 * either at once or after waiting for a drive write.
 */
#include "desktop/shell/shell.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/args.h"
#include "desktop/commands/dispatch.h"
#include "desktop/shell/window_events.h"

namespace velmora::shell {
namespace {

// How long leaving on a signal waits for a drive write to end.
constexpr auto kDriveWriteWait = std::chrono::seconds(60);

// The signal's short name ("INT", "TERM"), as the log writes it.
std::string_view signal_name(int signal) {
#ifdef _WIN32
  // Windows has no table of its own; its console events arrive as these two.
  if (signal == SIGINT) return "INT";
  if (signal == SIGTERM) return "TERM";
  return "?";
#else
  // sigabbrev_np returns null for a number it does not know, and a string_view must not be built
  // from null.
  const char* name = sigabbrev_np(signal);
  return name ? name : "?";
#endif
}

}  // namespace

// The json argument is inserted as it stands, so it must already be JSON text. With id 7, ok true
// and the text null, the message is {"type":"result","id":7,"ok":true,"value":null}; with ok false
// the text goes under "error" instead.
std::string result_message(std::uint64_t id, bool ok, const std::string& json) {
  return fmt::format(R"({{"type":"result","id":{},"ok":{},"{}":{}}})", id, ok, ok ? "value" : "error", json);
}

std::string event_message(std::string_view event, std::string_view payload_json) {
  return fmt::format(R"({{"type":"event","event":{},"payload":{}}})", json_text(std::string(event)), payload_json);
}

bool valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  // Reading each byte as unsigned char matters: isalnum is undefined for the negative values a
  // plain char can give. "close-blocked" passes, "a b" fails at the space.
  for (unsigned char c : event) {
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

Shell::Shell(Folders folders, bool test, std::unique_ptr<Opener> opener)
    : folders_(std::move(folders)), test_(test), opener_(std::move(opener)) {
  // The cast gives both branches one pointer type. Both targets are members, so they live as long
  // as the shell; set_dialogs can replace the choice.
  dialogs_ = test_ ? static_cast<Dialogs*>(&test_dialogs_) : &no_dialogs_;
}

std::expected<void, std::string> Shell::emit(std::string_view event, std::string_view payload_json) {
  if (!valid_event_name(event)) return std::unexpected(fmt::format("the event name \"{}\" is not allowed", event));
  // event_message inserts the payload unescaped, so a malformed one would spoil the whole message
  // for the page.
  if (!nlohmann::json::accept(payload_json)) {
    return std::unexpected(fmt::format("the payload of the event {} is not JSON", event));
  }
  if (!door_) return std::unexpected("the shell has no window yet");
  return door_->broadcast(event_message(event, payload_json));
}

void Shell::exit(int code) {
  if (door_) door_->quit(code);
}

void Shell::handle_call(std::string cmd, commands::Payload payload, commands::Reply reply) {
  if (cmd == "shell|open_url") {
    commands::Args args(cmd, payload);
    auto url = args.text("url");
    if (!url) return reply.reject(url.error());
    auto opened = opener_->open_url(*url);
    if (!opened) return reply.reject(opened.error());
    return reply.resolve("null");
  }
  if (cmd == "shell|dialog_open" || cmd == "shell|dialog_save") {
    return open_dialog(payload, cmd == "shell|dialog_save", reply);
  }
  // cmd is moved into the invocation below, so the refusal needs its own copy of the name.
  std::string name = cmd;
  if (!commands::invoke_handler(*this, {std::move(cmd), std::move(payload), reply})) {
    reply.reject(fmt::format("command {} not found", name));
  }
}

void Shell::open_dialog(const commands::Payload& payload, bool save, const commands::Reply& reply) {
  commands::Args args(save ? "shell|dialog_save" : "shell|dialog_open", payload);
  auto options = args.optional_value("options");
  if (!options) return reply.reject(options.error());
  // A call without options is read as JSON null, leaving read_dialog_options to accept or refuse
  // it.
  auto request = read_dialog_options(options->value_or(nullptr), save);
  if (!request) return reply.reject(request.error());
  // The callback holds its own copy of reply, so the answer may arrive after this method has
  // returned.
  dialogs_->show(*request, [reply](std::expected<nlohmann::json, std::string> answer) {
    if (answer) {
      reply.resolve(json_text(*answer));
    } else {
      reply.reject(answer.error());
    }
  });
}

bool Shell::close_requested() {
  bool keep = main::on_window_event(*this, main::WindowEvent::CloseRequested);
  return keep;
}

void Shell::drag_event(std::string_view event, const std::vector<std::string>& paths) {
  std::string payload = event == "drag-leave" ? "null" : json_text(nlohmann::json{{"paths", paths}});
  if (auto sent = emit(event, payload); !sent) {
    logging::debug(logging::targets::shell, "could not send a drag event", {logging::display("error", sent.error())});
  }
}

void Shell::open_link(std::string_view url) {
  if (auto opened = opener_->open_url(url); !opened) {
    logging::info(logging::targets::shell, "a link was not opened", {logging::display("error", opened.error())});
  }
}

void Shell::leave_on_signal(int signal) {
  // exchange lets just the first signal through; a repeated Ctrl+C neither cancels again nor
  // starts a second waiting thread.
  if (leaving_.exchange(true)) return;
  auto app_state = state<commands::AppState>();
  std::size_t cancelled = app_state ? app_state->cancel(std::nullopt) : 0;
  logging::info(logging::targets::shell, "leaving on a signal",
                {logging::display("signal", signal_name(signal)),
                 logging::display("cancelled", cancelled)});
  // Without the state there is no write to wait for, so the shell quits at once.
  if (!app_state || app_state->drive_writing.load() == 0) return exit(0);
  // A change being written onto a drive may not be cut; wait for it off the
  // main thread so the commands' answers still go out.
  logging::info(logging::targets::shell, "leaving waits for a change being written onto a drive");
  std::thread([this, app_state] {
    auto deadline = std::chrono::steady_clock::now() + kDriveWriteWait;
    // Looks every 50 ms and stops at whichever comes first, the end of the writes or the deadline.
    // The steady clock keeps the wait unaffected by changes to the system time.
    while (app_state->drive_writing.load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (app_state->drive_writing.load() != 0) {
      logging::warn(logging::targets::shell, "leaving while a change is still being written onto a drive");
    }
    exit(0);
  }).detach();
}

}  // namespace velmora::shell
