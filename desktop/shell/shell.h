// The shell core both doors share: the App handle (events, exit, folders,
// managed state), the page's calls (its five facilities, then the
// commands), window events and leaving on a signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/app.h"
#include "desktop/commands/invocation.h"
#include "desktop/shell/dialogs.h"
#include "desktop/shell/opener.h"

namespace velmora::shell {

// A front door: the window or the loopback server. It owns the main
// thread's loop and carries messages to the page.
class Door {
 public:
  virtual ~Door() = default;
  // Runs the task on the main thread, after the tasks posted before it.
  virtual void post(std::function<void()> task) = 0;
  // Sends one message (JSON text) to every page; the refusal's text otherwise.
  virtual std::expected<void, std::string> broadcast(const std::string& message) = 0;
  // Ends the loop with this exit code once the tasks posted before are done.
  virtual void quit(int code) = 0;
};

// The messages the bridge reads.
std::string result_message(std::uint64_t id, bool ok, const std::string& json);
std::string event_message(std::string_view event, std::string_view payload_json);
// Event names the page may receive: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view event);

class Shell : public App {
 public:
  Shell(Folders folders, bool test, std::unique_ptr<Opener> opener);

  void attach(Door& door) { door_ = &door; }
  bool test() const { return test_; }
  void set_dialogs(Dialogs* dialogs) { dialogs_ = dialogs; }
  QueuedDialogs& test_dialogs() { return test_dialogs_; }

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  void exit(int code) override;
  const Folders& folders() const override { return folders_; }

  // One call from the page, on the main thread.
  void handle_call(std::string cmd, commands::Payload payload, commands::Reply reply);
  // A request to close the window, on the main thread; true keeps it open.
  bool close_requested();
  // Files dragged onto the window: "drag-enter" and "drop" carry the paths,
  // "drag-leave" carries null.
  void drag_event(std::string_view event, const std::vector<std::string>& paths);
  // A link the page meant for a new window: to the opener, which refuses
  // all but https addresses.
  void open_link(std::string_view url);
  // SIGINT or SIGTERM, on the main thread: a close that keeps no window.
  void leave_on_signal(int signal);

 private:
  void open_dialog(const commands::Payload& payload, bool save, const commands::Reply& reply);

  Folders folders_;
  bool test_;
  std::unique_ptr<Opener> opener_;
  Door* door_ = nullptr;
  NoDialogs no_dialogs_;
  QueuedDialogs test_dialogs_;
  Dialogs* dialogs_ = nullptr;
  std::atomic<bool> leaving_{false};
};

}  // namespace velmora::shell
