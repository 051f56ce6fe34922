/*
 * Reports faults through one replaceable hook, then unwinds or ends the process. panic() reports
 * before it throws Panicked, so report_caught() only returns the text of that type and reports
 * every other exception. Uncaught exceptions take the same path once route_terminate_to_hook() has
 * been called.
 */
#include "desktop/base/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace velmora::logging {
namespace {

std::mutex hook_mutex;

// Built on first use, so it is ready even during static initialisation. Callers hold hook_mutex
// while they touch the reference.
PanicHook& current_hook() {
  static PanicHook hook = default_panic_hook;
  return hook;
}

[[noreturn]] void on_terminate() {
  if (std::current_exception()) {
    try {
      // Rethrown to give report_caught() an exception in handling; a Panicked adds no second
      // report.
      throw;
    } catch (...) {
      report_caught();
    }
  } else {
    report_panic({"terminate called without an exception", std::source_location::current()});
  }
  std::abort();
}

}  // namespace

std::string panic_description(const PanicInfo& info) {
  std::string out = fmt::format("panicked at {}:{}:{}:", info.location.file_name(), info.location.line(),
                                info.location.column());
  if (!info.text.empty()) {
    out += '\n';
    out += info.text;
  }
  return out;
}

void default_panic_hook(const PanicInfo& info) {
  std::string line = "thread " + panic_description(info) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

PanicHook set_panic_hook(PanicHook hook) {
  // Keeps the stored hook from ever being empty.
  if (!hook) hook = default_panic_hook;
  std::lock_guard lock(hook_mutex);
  std::swap(current_hook(), hook);
  return hook;
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = current_hook();
  }
  // Called outside the lock: a hook may log, and the log may panic.
  if (hook) hook(info);
}

void panic(std::string_view text, std::source_location location) {
  report_panic({std::string(text), location});
  throw Panicked(std::string(text));
}

std::string report_caught(std::source_location where) {
  try {
    // Needs an exception in handling: a bare throw without one calls std::terminate.
    throw;
  } catch (const Panicked& p) {
    return p.what();
  } catch (const std::exception& e) {
    report_panic({e.what(), where});
    return e.what();
  } catch (...) {
    std::string text = "the work ended with an unknown exception";
    report_panic({text, where});
    return text;
  }
}

void route_terminate_to_hook() { std::set_terminate(on_terminate); }

}  // namespace velmora::logging
