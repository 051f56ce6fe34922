// The desktop's logging facility: every part of the program writes records
// (level, target, message, fields) through here to the one sink of the
// process. Until a sink is set nothing is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop/base/error.h"

namespace velmora::logging {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": padded to five on the left.
std::string_view level_label(Level level);

// Targets name the module that writes a line.
namespace targets {
inline constexpr std::string_view logging = "velmora_desktop::logging";
inline constexpr std::string_view main = "velmora_desktop::main";
inline constexpr std::string_view commands = "velmora_desktop::commands";
inline constexpr std::string_view shell = "velmora_desktop::shell";
inline constexpr std::string_view ui = "ui";
}  // namespace targets

struct Field {
  std::string name;
  std::string value;
  // Plain text is written in double quotes with escapes; a value given for
  // display is written as it is.
  bool quoted = false;

  bool operator==(const Field&) const = default;
};

inline Field text(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value), true};
}
template <class T>
Field display(std::string_view name, const T& value) {
  return {std::string(name), fmt::format("{}", value), false};
}

// Texts for display as a list: ["a b", "c d"], each quoted and escaped as a
// plain text field.
Field text_list(std::string_view name, const std::vector<std::string>& values);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The spans open on the writing thread, root first, each as
  // "name" or "name{field=value ...}".
  std::vector<std::string> spans = {};
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Asked before a record is built, so a line below the sink's level costs
  // only this check.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// The time records carry: the system clock, or a test's fake one
// (nullptr puts the system clock back).
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock(WallClock clock);
std::chrono::system_clock::time_point wall_now();

// Replaces the process-wide sink (nullptr: log nothing); returns the old one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Error, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Warn, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Info, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  write(Level::Debug, target, message, std::move(fields));
}

// A named stretch of work on one thread (an install, an upload): while it is
// open, every line that thread writes carries "name{fields}:" before its
// target, root first. It opens only when the sink takes its level and target,
// and closes when it goes out of scope; spans close in the reverse order of
// opening, on the thread that opened them.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  bool is_open() const { return open_; }

 private:
  friend std::vector<std::string> open_spans();
  std::string text_;
  const Span* parent_ = nullptr;
  bool open_ = false;
};

// The spans open on this thread, root first, as a Record carries them.
std::vector<std::string> open_spans();

// One line without its line break: UTC time with microseconds, the level,
// the open spans, the target, ": ", the message and the fields as name=value.
std::string format_line(const Record& record);

// Writes formatted lines to a stream (the standard error stream before the
// daily file exists), at most down to `max_level`.
class StreamSink : public Sink {
 public:
  StreamSink(std::FILE* stream, Level max_level);
  bool enabled(Level level, std::string_view target) const override;
  void write(const Record& record) override;

 private:
  std::FILE* stream_;
  Level max_level_;
};

// The front end's own lines (the command log_ui): level "error", "warn",
// "info" or "debug", the text cleaned by clean_ui_text, target "ui".
Result<void> ui_line(std::string_view level, std::string_view text);
// Control characters (below U+0020, U+007F to U+009F) become blanks; past
// 2000 characters the text is cut and ends in "…".
std::string clean_ui_text(std::string_view text);

}  // namespace velmora::logging
