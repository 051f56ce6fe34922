// The browser door (--serve): the same front end over HTTP on 127.0.0.1,
// the bridge as POST calls, answers and events on a Server-Sent Events
// stream. A per-run key, a Host check and an Origin check guard it, and no
// answer carries a CORS header.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/shell/app_config.h"
#include "desktop/shell/shell.h"

namespace velmora::shell {

class ServeDoor : public Door {
 public:
  ServeDoor(Shell& shell, const main::Context& context);
  ~ServeDoor() override;

  // Listens on 127.0.0.1:port (0 for any free port); the failure's text.
  std::expected<void, std::string> start(int port);
  // http://127.0.0.1:<port>/#k=<key>
  std::string url() const;
  // Requests wait until the set-up step is over.
  void open();
  // Runs the main thread's loop until quit; returns the exit code.
  int run();

  // Called on the main thread each time a page opens its event stream.
  void on_page(std::function<void()> hook);
  // Since when no page has held an event stream (since the door opened, when
  // none ever did); none while one does.
  std::optional<std::chrono::steady_clock::time_point> no_page_since() const;

  void post(std::function<void()> task) override;
  std::expected<void, std::string> broadcast(const std::string& message) override;
  void quit(int code) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::shell
