// Panics: faults of the program itself. A panic is reported through the hook
// in force (the log's, once the log is set up), then unwinds as `Panicked`,
// so the pool that ran the work answers its caller and goes on; a panic that
// nothing catches ends the process.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace velmora::logging {

struct PanicInfo {
  std::string text;
  std::source_location location;
};
using PanicHook = std::function<void(const PanicInfo&)>;

// What a panic unwinds with; it was reported already.
class Panicked : public std::exception {
 public:
  explicit Panicked(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// "panicked at <file>:<line>:<col>:" and, with a text, a line break and it.
std::string panic_description(const PanicInfo& info);
// The system's own hook: "thread panicked at ..." and the text on stderr.
void default_panic_hook(const PanicInfo& info);
// Replaces the hook that panics go through (nullptr: the system's own);
// returns the old one.
PanicHook set_panic_hook(PanicHook hook);
// Reports through the hook in force.
void report_panic(const PanicInfo& info);
// Reports, then throws Panicked.
[[noreturn]] void panic(std::string_view text, std::source_location location = std::source_location::current());

// Inside a catch block: reports the exception being handled as a panic at
// `where` (unless it is a Panicked, reported when thrown) and returns its text;
// "the work ended with an unknown exception" for one that is no std::exception.
std::string report_caught(std::source_location where = std::source_location::current());

// std::terminate reports what ended the process through the hook, then aborts.
void route_terminate_to_hook();

}  // namespace velmora::logging
