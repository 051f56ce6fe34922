/*
 * Turns log calls into records and hands them to the one sink of the process. write() asks the
 * sink whether it takes the level and target, then adds the time and a copy of the calling
 * thread's open spans; format_line() makes such a record into one line. The sink pointer sits
 * behind a mutex and the clock is atomic, while the chain of open spans belongs to each thread and
 * needs no lock.
 */
#include "desktop/base/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/chrono.h>

namespace velmora::logging {
namespace {

// Guards only the pointer below. Calls on the sink itself run outside the lock, so several threads
// may be inside its write() at once.
std::mutex sink_mutex;
std::shared_ptr<Sink> sink;
std::atomic<WallClock> wall_clock{nullptr};

// Escapes like a debug string: quotes, backslash and control
// characters; everything else (UTF-8 included) stays as it is.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// " name=value" for each field.
void append_fields(std::string& out, const std::vector<Field>& fields) {
  for (const auto& field : fields) {
    out += ' ';
    out += field.name;
    out += '=';
    if (field.quoted) {
      append_quoted(out, field.value);
    } else {
      out += field.value;
    }
  }
}

// Head of this thread's chain of open spans, linked outward through parent_. The chain owns
// nothing; each span takes itself off when destroyed.
thread_local const Span* innermost_span = nullptr;

}  // namespace

Field text_list(std::string_view name, const std::vector<std::string>& values) {
  std::string out = "[";
  for (const auto& value : values) {
    if (out.size() > 1) out += ", ";
    append_quoted(out, value);
  }
  out += ']';
  // Unquoted, because each value is escaped already and append_fields would otherwise escape the
  // list a second time.
  return {std::string(name), std::move(out), false};
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  // A span the sink refuses keeps open_ false and never joins the chain, so its destructor leaves
  // the chain alone.
  if (!enabled(level, target)) return;
  text_ = std::string(name);
  if (!fields.empty()) {
    std::string inside;
    append_fields(inside, fields);
    // The fields as on a line, less the blank before the first.
    text_ += '{';
    text_ += std::string_view(inside).substr(1);
    text_ += '}';
  }
  parent_ = innermost_span;
  innermost_span = this;
  open_ = true;
}

Span::~Span() {
  if (open_ && innermost_span == this) innermost_span = parent_;
}

std::vector<std::string> open_spans() {
  std::vector<std::string> out;
  for (const Span* s = innermost_span; s; s = s->parent_) out.push_back(s->text_);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_wall_clock(WallClock clock) { wall_clock = clock; }

std::chrono::system_clock::time_point wall_now() {
  // Read once, so a reset to nullptr by another thread can't fall between the test and the call.
  WallClock clock = wall_clock;
  return clock ? clock() : std::chrono::system_clock::now();
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> next) {
  std::lock_guard lock(sink_mutex);
  // The swap leaves the old sink in `next`, so the caller drops it after the lock is released.
  std::swap(sink, next);
  return next;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(sink_mutex);
  // The returned copy shares ownership, so a sink replaced in the middle of a write lives until
  // that write is done.
  return sink;
}

bool enabled(Level level, std::string_view target) {
  auto s = current_sink();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto s = current_sink();
  if (!s || !s->enabled(level, target)) return;
  s->write(Record{wall_now(), level, std::string(target), std::string(message), std::move(fields),
                  open_spans()});
}

std::string format_line(const Record& record) {
  auto since_epoch = record.time.time_since_epoch();
  // floor rounds to the earlier second even before 1970, which keeps the microseconds within 0 to
  // 999999: -0.25 s gives second -1 and 750000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} ", std::chrono::sys_seconds(seconds), micros,
                                level_label(record.level));
  if (!record.spans.empty()) {
    for (const auto& span : record.spans) {
      out += span;
      out += ':';
    }
    out += ' ';
  }
  out += record.target;
  out += ": ";
  out += record.message;
  append_fields(out, record.fields);
  return out;
}

StreamSink::StreamSink(std::FILE* stream, Level max_level) : stream_(stream), max_level_(max_level) {}

// Levels grow from Error to Trace, so a maximum of Info lets Error, Warn and Info through.
bool StreamSink::enabled(Level level, std::string_view) const { return level <= max_level_; }

void StreamSink::write(const Record& record) {
  std::string line = format_line(record);
  line += '\n';
  // One fwrite per line, so lines of different threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace velmora::logging
