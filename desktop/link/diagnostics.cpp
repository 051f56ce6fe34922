/*
 * Picks log files by name and blanks long hex values in a text with one scan that counts the
 * current run of hex digits.
 */
#include "desktop/link/diagnostics.h"

namespace velmora::diagnostics {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_log_file(std::string_view name) { return name.find(".log") != std::string_view::npos; }

std::string redact_hex64(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0;
  std::size_t run = 0;
  auto finish_run = [&] {
    if (run == 64) {
      out += "[redacted]";
    } else {
      // With no run open this appends nothing, so the call is harmless at every other character.
      out.append(text.substr(run_start, run));
    }
    run = 0;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hex(text[i])) {
      if (run == 0) run_start = i;
      ++run;
      continue;
    }
    finish_run();
    // Bytes of multi-byte characters are never hex digits, so they pass here.
    out += text[i];
  }
  // A run that reaches the end of the text has no character after it to close it.
  finish_run();
  return out;
}

}  // namespace velmora::diagnostics
