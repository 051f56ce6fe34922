// The application handle that the shell gives to set-up, window events and
// commands: events to the page, exiting, the per-user folders and the
// managed state (one shared object per type, found by type).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace velmora::shell {

struct Folders {
  std::filesystem::path data;    // per-user data folder of the app: caches, downloads
  std::filesystem::path config;  // per-user settings folder
  std::filesystem::path log;     // the daily log files, inside `data`
};

// $XDG_DATA_HOME/<app id> and $XDG_CONFIG_HOME/<app id>, falling back to
// ~/.local/share and ~/.config as the XDG rules say.
Folders folders_for(std::string_view app_id);

// Monotonic time, so tests can step it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};
const Clock& steady_clock();

class App {
 public:
  virtual ~App() = default;

  // Sends the event with its payload (JSON text) to every page; a refusal is
  // returned as its description. Callable from any thread; never waits for
  // the page.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // Ends the application with this exit code once the current work of the
  // main thread is done. Callable from any thread.
  virtual void exit(int code) = 0;
  virtual const Folders& folders() const = 0;

  // Managed state. `manage` keeps the first value of a type and returns
  // false for a second one.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace velmora::shell
