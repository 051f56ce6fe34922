// Test stand-ins for the shell: a log sink that keeps every record, an app
// handle that records events and exits, and a clock stepped by hand.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/base/app.h"
#include "desktop/base/log.h"

namespace velmora::testing {

class CaptureSink : public logging::Sink {
 public:
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void write(const logging::Record& record) override;
  std::vector<logging::Record> records() const;
  // Each record as "LEVEL target: message name=value..." without the time.
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<logging::Record> records_;
};

// Installs a CaptureSink as the process sink for the life of the object.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<logging::Sink> previous_;
};

struct SentEvent {
  std::string event;
  std::string payload;
  bool operator==(const SentEvent&) const = default;
};

class CapturingApp : public shell::App {
 public:
  CapturingApp();
  // With the folders a test made.
  explicit CapturingApp(shell::Folders folders);
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override;
  void exit(int code) override;
  const shell::Folders& folders() const override { return folders_; }

  std::vector<SentEvent> events() const;
  std::optional<int> exit_code() const;
  // While set, emit refuses with this description.
  void fail_emits(std::optional<std::string> reason);

 private:
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
  std::optional<int> exit_code_;
  std::optional<std::string> emit_failure_;
  shell::Folders folders_;
};

class FakeClock : public shell::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  void advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

}  // namespace velmora::testing
