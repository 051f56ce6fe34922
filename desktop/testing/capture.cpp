/*
 * Records what code under test sends to the log and the shell, so that a test can read it back.
 * Each object guards its changing state with its own mutex, and readers get copies, so other
 * threads may keep writing meanwhile. Time moves only when a test advances the clock.
 */
#include "desktop/testing/capture.h"

namespace velmora::testing {

void CaptureSink::write(const logging::Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<logging::Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// Formats the copy that records() returns, so the mutex is not held during the formatting.
std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    std::string line = logging::format_line(r);
    // Drop the time and its blank: tests compare what follows.
    out.push_back(line.substr(line.find(' ') + 1));
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// sink_ is declared before previous_, so it exists by the time it is installed. The destructor
// puts previous_ back, so nested captures must end in reverse order.
LogCapture::LogCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(logging::set_sink(sink_)) {}

LogCapture::~LogCapture() { logging::set_sink(previous_); }

CapturingApp::CapturingApp() : folders_{"/nonexistent/data", "/nonexistent/config", "/nonexistent/data/logs"} {}

CapturingApp::CapturingApp(shell::Folders folders) : folders_(std::move(folders)) {}

std::expected<void, std::string> CapturingApp::emit(std::string_view event, std::string_view payload) {
  std::lock_guard lock(mutex_);
  if (emit_failure_) return std::unexpected(*emit_failure_);
  events_.push_back({std::string(event), std::string(payload)});
  return {};
}

void CapturingApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

std::vector<SentEvent> CapturingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<int> CapturingApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void CapturingApp::fail_emits(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(reason);
}

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  now_ += step;
}

}  // namespace velmora::testing
