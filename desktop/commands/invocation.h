// One call from the page: a command name, its arguments and the channel that
// takes its one answer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"

namespace velmora::commands {

// What the call carried: a JSON value of arguments (normally an object), or
// raw bytes, which no command takes.
struct Payload {
  bool bytes = false;
  nlohmann::json args = nlohmann::json::object();
};

// Takes exactly one answer. A result is JSON text; a failure a JSON value
// (the error record, or a plain text for argument failures and refusals).
// Should every copy go away unanswered, the call still fails, so the page
// never waits forever.
class Reply {
 public:
  using Deliver = std::function<void(bool ok, std::string json)>;
  explicit Reply(Deliver deliver);

  void resolve(std::string json) const;
  void reject(const nlohmann::json& failure) const;
  void fail(const Error& error) const;
  bool answered() const;

 private:
  struct State {
    Deliver deliver;
    std::atomic<bool> answered{false};
    ~State();
    void send(bool ok, std::string json);
  };
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string name;
  Payload payload;
  Reply reply;
};

}  // namespace velmora::commands
