// Calls a command through the dispatcher as the page would and waits for
// its one answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/base/utf16.h"
#include "desktop/commands/dispatch.h"

namespace velmora::testing {

struct CallAnswer {
  bool ok = false;
  std::string json;
  bool operator==(const CallAnswer&) const = default;
};

inline void PrintTo(const CallAnswer& a, std::ostream* os) { *os << (a.ok ? "ok " : "failed ") << a.json; }

// Starts the call; the future holds its answer. `known` is false when the
// dispatcher did not know the name.
struct PendingCall {
  bool known = false;
  std::shared_future<CallAnswer> answer;
  CallAnswer get(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    if (answer.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within the time limit";
      return {};
    }
    return answer.get();
  }
};

inline PendingCall start_call(shell::App& app, std::string name, nlohmann::json args = nlohmann::json::object(),
                              bool bytes = false) {
  auto promise = std::make_shared<std::promise<CallAnswer>>();
  PendingCall pending;
  pending.answer = promise->get_future().share();
  commands::Reply reply([promise](bool ok, std::string json) { promise->set_value({ok, std::move(json)}); });
  pending.known = commands::invoke_handler(app, {std::move(name), {bytes, std::move(args)}, reply});
  return pending;
}

inline CallAnswer call(shell::App& app, std::string name, nlohmann::json args = nlohmann::json::object()) {
  auto pending = start_call(app, std::move(name), std::move(args));
  EXPECT_TRUE(pending.known);
  return pending.get();
}

inline CallAnswer ok(std::string json) { return {true, std::move(json)}; }
inline CallAnswer failed(std::string json) { return {false, std::move(json)}; }
inline CallAnswer failed_text(const std::string& text) { return {false, nlohmann::json(text).dump()}; }

// A path's text as answers (JSON strings) and log values show it: Windows'
// backslashes doubled.
inline std::string shown_path(const std::filesystem::path& path) {
  std::string out;
  for (const char c : shell::path_utf8(path)) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velmora::testing
