/*
 * Writes the app's log to one file per UTC day, filtered by level and target, and records panics
 * there. The init functions create the folder, open a DailyFileSink, make it the process sink and
 * then put panic_hook in front of the hook that was in force. Each record's own time picks its
 * day; the first record of a later day prunes old files and switches to a new one. A shared mutex
 * guards the open file and its day, while a second mutex guards the saved panic hook.
 */
#include "desktop/shell/logging.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/shell/app_config.h"

namespace velmora::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Two levels of optional keep two answers apart: an empty outer one means an unknown word, an
// empty inner one means "off". Words match in lower case only.
std::optional<std::optional<Level>> level_word(std::string_view word) {
  if (word == "error") return Level::Error;
  if (word == "warn") return Level::Warn;
  if (word == "info") return Level::Info;
  if (word == "debug") return Level::Debug;
  if (word == "trace") return Level::Trace;
  if (word == "off") return std::optional<Level>();
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

// Matches whole path segments: "app" covers "app" and "app::net" but not "apple".
bool target_covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::chrono::sys_days utc_day(system_clock::time_point t) { return std::chrono::floor<std::chrono::days>(t); }

#ifdef _WIN32
// NTFS keeps a creation time for every file.
std::optional<std::pair<long long, long>> creation_time(const fs::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const unsigned long long ticks =
      (static_cast<unsigned long long>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
  // Ticks are 100 ns long, so 25000000 of them give 2 s and 500000000 ns. The epoch differs from
  // the Unix one, which does no harm as these values are only compared with each other.
  return std::pair<long long, long>{static_cast<long long>(ticks / 10000000), static_cast<long>(ticks % 10000000) * 100};
}

// Append-only access makes each write land whole at the end, also between
// two running apps; the C runtime's _O_APPEND is a seek and then a write.
int open_append(const fs::path& file) {
  // The sharing flags let a second running app append to the same file, and let it delete the file
  // while it is open here.
  HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  // Once the descriptor exists it owns the handle, and close_file releases both; only a failed
  // conversion leaves the handle to be closed here.
  if (fd < 0) CloseHandle(handle);
  return fd;
}
void write_all(int fd, const std::string& line) {
  [[maybe_unused]] int n = ::_write(fd, line.data(), static_cast<unsigned>(line.size()));
}
void close_file(int fd) { ::_close(fd); }
#else
// Creation time where the file system keeps one, else the modification time.
std::optional<std::pair<long long, long>> creation_time(const fs::path& file) {
  struct statx sx {};
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  // statx can succeed without filling every field asked for, so the mask decides which time may be
  // read.
  if (sx.stx_mask & STATX_BTIME) return std::pair<long long, long>{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  if (sx.stx_mask & STATX_MTIME) return std::pair<long long, long>{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  return std::nullopt;
}

// Close-on-exec keeps the log descriptor out of programs the app starts.
int open_append(const fs::path& file) { return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }
void write_all(int fd, const std::string& line) { [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size()); }
void close_file(int fd) { ::close(fd); }
#endif

// Guards the slot behind previous_hook(), which init_with_filter fills and panic_hook reads,
// possibly on different threads.
std::mutex hook_mutex;

// The hook in force when init installed ours.
PanicHook& previous_hook() {
  static PanicHook hook = default_panic_hook;
  return hook;
}

}  // namespace

Filter Filter::from_variable(const char* value) {
  // An unset variable and a text that does not parse both end at "info"; no part of a bad text is
  // used. Dereferencing is sound because "info" is a known level word.
  if (value == nullptr) return *parse("info");
  auto parsed = parse(value);
  return parsed ? *parsed : *parse("info");
}

// Reads comma-separated items, each a bare level or target=level, as in "info, app::net=debug,
// apple=off". A bare level gets an empty target and so applies everywhere. Empty items are
// skipped, but one bad item refuses the whole text; a target without a level, such as "app",
// counts as bad.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      Directive d;
      auto eq = item.find('=');
      std::string_view word = item;
      if (eq != std::string_view::npos) {
        std::string_view target = trim(item.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        word = trim(item.substr(eq + 1));
      }
      auto level = level_word(word);
      if (!level) return std::nullopt;
      // For "off" this stores an empty maximum, which enabled() treats as nothing allowed.
      d.max = *level;
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

// With "info,app=warn,app::net=debug", the target app::net::tcp matches all three and takes debug,
// as 8 characters beat 3 and 0. The target app::ui takes warn, so its info records are dropped. A
// target that no directive matches is disabled.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!d.target.empty() && !target_covers(d.target, target)) continue;
    // The longest target decides; among equals, the later one.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->max && level <= *best->max;
}

// The date is in UTC, like utc_day, so name and day change together. prune_logs finds files by the
// "velmora" start and "log" end of this name; a change here must keep both or old files pile up.
std::string log_file_name(system_clock::time_point time) {
  return fmt::format("velmora.{:%Y-%m-%d}.log", std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(
                                                    time.time_since_epoch())));
}

// Must run before the day's file is opened: it leaves at most kKeptFiles - 1 logs, making room for
// one more. If the limit were 7, nine logs would give an excess of 3 and leave 6. An error while
// listing ends the loop, and pruning goes on with what was found so far.
void prune_logs(const fs::path& folder) {
  std::vector<std::pair<std::pair<long long, long>, fs::path>> logs;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = shell::path_utf8(it->path().filename());
    if (!name.starts_with("velmora") || !name.ends_with("log")) continue;
    // A separate error code, since an error in ec would end the whole loop instead of skipping
    // this entry.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (auto born = creation_time(it->path())) logs.emplace_back(*born, it->path());
  }
  if (static_cast<int>(logs.size()) < kKeptFiles) return;
  // Oldest first by creation time; equal times fall back to the path, so the order is still fixed.
  std::sort(logs.begin(), logs.end());
  std::size_t excess = logs.size() - (kKeptFiles - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rm;
    // False without an error means the file was already gone, perhaps pruned by another running
    // app, and needs no message. Messages go to stderr because a day change gets here with
    // file_mutex_ held, and logging would wait on that same mutex.
    if (!fs::remove(logs[i].second, rm) && rm) {
      std::fprintf(stderr, "Velmora: cannot delete the old log file %s: %s\n",
                   shell::path_utf8(logs[i].second).c_str(), rm.message().c_str());
    }
  }
}

std::expected<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(const fs::path& folder, Filter filter,
                                                                                system_clock::time_point now) {
  std::shared_ptr<DailyFileSink> sink(new DailyFileSink(folder, std::move(filter)));
  // Opening the first file here reports an unusable folder at start instead of at the first
  // record. No lock is needed, as no other thread has the sink yet.
  if (auto opened = sink->open_day(utc_day(now)); !opened) return std::unexpected(opened.error());
  return sink;
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) close_file(fd_);
}

// Once the sink is shared, the caller must hold file_mutex_ exclusively, because this replaces fd_
// and day_. The new file is opened before the old one is closed, so on failure both members keep
// their values and logging goes on in the old file.
std::expected<void, std::string> DailyFileSink::open_day(std::chrono::sys_days day) {
  prune_logs(folder_);
  fs::path file = folder_ / log_file_name(day);
  int fd = open_append(file);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("cannot open the log file in {}: {}", shell::path_utf8(folder_), std::strerror(errno)));
  }
  if (fd_ >= 0) close_file(fd_);
  fd_ = fd;
  day_ = day;
  return {};
}

bool DailyFileSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void DailyFileSink::write(const Record& record) {
  std::string line = format_line(record);
  line += '\n';
  auto day = utc_day(record.time);
  write_line(line, day);
  // The copy comes after the file, so a reader of the copy finds the line in the file.
  if (mirror_) {
    std::fwrite(line.data(), 1, line.size(), mirror_);
    std::fflush(mirror_);
  }
}

// The shared lock lets threads write at the same time and only keeps the descriptor from being
// swapped under them. A record of another day takes the exclusive lock.
void DailyFileSink::write_line(const std::string& line, std::chrono::sys_days day) {
  {
    std::shared_lock lock(file_mutex_);
    if (day == day_) {
      // O_APPEND and one write per line: lines never interleave.
      write_all(fd_, line);
      return;
    }
  }
  std::unique_lock lock(file_mutex_);
  // Checked again because another thread may have switched files between the two locks. Only a
  // later day switches: a record made just before midnight that arrives after the switch goes into
  // the new file. If opening fails, the line still goes to the old file, and the next record of
  // the new day tries again.
  if (day > day_) {
    if (auto opened = open_day(day); !opened) std::fprintf(stderr, "Velmora: %s\n", opened.error().c_str());
  }
  write_all(fd_, line);
}

#ifdef _WIN32
std::string os_text() {
  // The product name the system shows, with its build number.
  wchar_t name[256] = {};
  DWORD size = sizeof name;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                   RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS || name[0] == 0) {
    return "windows";
  }
  std::string out = shell::narrow(name);
  wchar_t build[64] = {};
  // RegGetValueW overwrote size with the byte count of the first value, so it must be set again
  // for this buffer.
  size = sizeof build;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuild",
                   RRF_RT_REG_SZ, nullptr, build, &size) == ERROR_SUCCESS && build[0] != 0) {
    out += " (build " + shell::narrow(build) + ")";
  }
  return out;
}
#else
std::string os_text() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // The key with its equals sign is 12 characters long.
    std::string value = line.substr(12);
    // Quotes are removed only as a matching pair; the size check keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return "linux";
}
#endif

std::expected<void, std::string> init(const fs::path& folder, std::FILE* mirror) {
  return init_with_filter(folder, std::getenv("VELMORA_LOG"), mirror);
}

std::expected<void, std::string> init_with_filter(const fs::path& folder, const char* filter_variable,
                                                  std::FILE* mirror) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The second test catches a path that exists but is no folder; if no error came with it, one is
  // filled in so the message has a reason.
  if (ec || !fs::is_directory(folder)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(
        fmt::format("cannot create the log folder {}: {}", shell::path_utf8(folder), ec.message()));
  }
  auto sink = DailyFileSink::open(folder, Filter::from_variable(filter_variable), wall_now());
  if (!sink) return std::unexpected(sink.error());
  (*sink)->mirror_to(mirror);
  // Comes after the mirror is set, since other threads can write to the sink from here on.
  set_sink(*sink);
  {
    // Held across both steps: a panic on another thread between them waits in panic_hook until the
    // old hook is stored.
    std::lock_guard lock(hook_mutex);
    PanicHook old = set_panic_hook(panic_hook);
    // A second init keeps the hook it already handed over.
    auto* ours = old.target<void (*)(const PanicInfo&)>();
    // Without this test a second init would save panic_hook as its own predecessor, and a panic
    // would then call it without end.
    if (!ours || *ours != &panic_hook) previous_hook() = std::move(old);
  }
  route_terminate_to_hook();
  info(targets::logging, "Velmora for PC started", {text("version", main::kVersion), display("os", os_text())});
  return {};
}

// Logs first, then passes the panic on, so the record is written even if the earlier hook does not
// return.
void panic_hook(const PanicInfo& info) {
  error(targets::logging, "panic: " + panic_description(info),
        {text("at", fmt::format("{}:{}", info.location.file_name(), info.location.line()))});
  PanicHook previous;
  {
    std::lock_guard lock(hook_mutex);
    // Copied under the lock but called after it, so a hook that itself panics or runs init does
    // not block on hook_mutex.
    previous = previous_hook();
  }
  if (previous) previous(info);
}

}  // namespace velmora::logging
