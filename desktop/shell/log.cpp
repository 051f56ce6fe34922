/*
 * Holds the one process-wide log sink and hands records to it, stamped with a clock that can be
 * replaced. A call to write takes its own reference to the sink, asks it whether level and target
 * are wanted, and only then builds the record. Sinks share format_line, which turns a record into
 * one line of text without the line end; StreamSink is the plain sink that puts such lines on a C
 * stream.
 */
#include "desktop/shell/log.h"

#include <atomic>
#include <mutex>

#include <fmt/chrono.h>

namespace velmora::logging {
namespace {

// Guards the pointer only. Sinks are called outside it, so they must cope with several threads at
// once.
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

}  // namespace

// Labels are padded to five characters so that the text after them lines up.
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
  WallClock clock = wall_clock;
  return clock ? clock() : std::chrono::system_clock::now();
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> next) {
  std::lock_guard lock(sink_mutex);
  // The old sink leaves through the return value, so its destructor runs after the lock is
  // released, and not before the last thread still writing to it lets go.
  std::swap(sink, next);
  return next;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(sink_mutex);
  return sink;
}

bool enabled(Level level, std::string_view target) {
  auto s = current_sink();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  auto s = current_sink();
  if (!s || !s->enabled(level, target)) return;
  s->write(Record{wall_now(), level, std::string(target), std::string(message),
                  std::move(fields)});
}

std::string format_line(const Record& record) {
  auto since_epoch = record.time.time_since_epoch();
  // Floor keeps the fraction from going negative before the epoch: -0.25 s becomes second -1 and
  // 750000 microseconds.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} {}: {}",
                                std::chrono::sys_seconds(seconds), micros, level_label(record.level),
                                record.target, record.message);
  for (const auto& field : record.fields) {
    out += ' ';
    out += field.name;
    out += '=';
    if (field.quoted) {
      append_quoted(out, field.value);
    } else {
      out += field.value;
    }
  }
  return out;
}

StreamSink::StreamSink(std::FILE* stream, Level max_level) : stream_(stream), max_level_(max_level) {}

// Needs Level to be ordered from Error up to Trace; the target plays no part here.
bool StreamSink::enabled(Level level, std::string_view) const { return level <= max_level_; }

void StreamSink::write(const Record& record) {
  std::string line = format_line(record);
  line += '\n';
  // One fwrite per line, so lines of different threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

}  // namespace velmora::logging
