// The desktop's one log: daily files in the log folder behind the log
// facility (log.h), the filter read from VELMORA_LOG, the first line of a
// run and the panic hook.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/log.h"
#include "desktop/base/panic.h"

namespace velmora::logging {

// Comma-separated directives: a level word (error, warn, info, debug, trace,
// off) or target=level; a target matches itself and every path below it,
// the longest matching target decides. Empty items are skipped.
class Filter {
 public:
  // Unset or invalid → "info"; set but empty → nothing at all.
  static Filter from_variable(const char* value);
  // nullopt when a directive is invalid.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    std::optional<Level> max;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

inline constexpr int kKeptFiles = 7;

// Deletes the oldest "velmora*log" files by creation time until fewer than
// `kKeptFiles` remain, leaving room for the file about to be opened.
void prune_logs(const std::filesystem::path& folder);

// "velmora.<UTC YYYY-MM-DD>.log".
std::string log_file_name(std::chrono::system_clock::time_point time);

// Appends lines to the day's file; the first line of a new UTC day prunes
// and continues in that day's file. The day is taken from each record's time.
class DailyFileSink : public Sink {
 public:
  // Prunes and opens the file of `now`; the message on failure.
  static std::expected<std::shared_ptr<DailyFileSink>, std::string> open(const std::filesystem::path& folder,
                                                                          Filter filter,
                                                                          std::chrono::system_clock::time_point now);
  ~DailyFileSink() override;
  // Test runs also copy every line to a stream, where their checks read it.
  void mirror_to(std::FILE* stream) { mirror_ = stream; }
  bool enabled(Level level, std::string_view target) const override;
  void write(const Record& record) override;

 private:
  DailyFileSink(std::filesystem::path folder, Filter filter) : folder_(std::move(folder)), filter_(std::move(filter)) {}
  std::expected<void, std::string> open_day(std::chrono::sys_days day);
  void write_line(const std::string& line, std::chrono::sys_days day);

  std::filesystem::path folder_;
  Filter filter_;
  mutable std::shared_mutex file_mutex_;
  std::mutex write_mutex_;
  int fd_ = -1;
  std::FILE* mirror_ = nullptr;
  std::chrono::sys_days day_{};
};

// Sets the log up in `folder`: file sink, filter, panic hook, first line.
// The message on failure; nothing is registered then.
std::expected<void, std::string> init(const std::filesystem::path& folder, std::FILE* mirror = nullptr);
// The same with a chosen filter variable, for tests.
std::expected<void, std::string> init_with_filter(const std::filesystem::path& folder, const char* filter_variable,
                                                  std::FILE* mirror = nullptr);

// PRETTY_NAME of /etc/os-release, or "linux"; on Windows the product name
// and build the registry gives, or "windows".
std::string os_text();

// Writes the error line "panic: <description>" with the field at, then calls
// the hook that was in force when init installed this one.
void panic_hook(const PanicInfo& info);

}  // namespace velmora::logging
