/*
 * Rewrites known local paths in build text, then hands the result to the kept log and to the sink.
 * Placeholders, kept text and warnings have a mutex of their own, and no method holds two at once,
 * so compile threads may report together. A path is hidden only in lines emitted after its
 * add_placeholder call, so register folders before the first line that may name them.
 */
#include "desktop/github/build/build_log.h"

#include <algorithm>

#include "desktop/github/path_text.h"
#include "desktop/packages/text.h"

namespace velmora::github::build {

namespace {

std::string lossy_path_text(const std::filesystem::path& path) { return path_text(path); }

void replace_all(std::string& text, char from, char to) { std::ranges::replace(text, from, to); }

}  // namespace

BuildLog::BuildLog(Sink sink, std::stop_token cancel) : sink_(std::move(sink)), cancel_(std::move(cancel)) {}

// Called with no lock held, so a sink may call back into the log, but it must cope with calls from
// several threads at once.
void BuildLog::send(const BuildProgress& progress) const {
  if (sink_) sink_(progress);
}

// Matching is plain text, so one path is stored in up to four spellings: \\?\C:\w gives itself,
// C:\w and C:/w, and the backslash form is dropped as a duplicate.
void BuildLog::add_placeholder(const std::filesystem::path& path, std::string_view placeholder) {
  std::string text = lossy_path_text(path);
  constexpr std::string_view verbatim = "\\\\?\\";
  std::string short_form = text.starts_with(verbatim) ? text.substr(verbatim.size()) : text;
  std::string forward = short_form;
  replace_all(forward, '\\', '/');
  std::string backward = short_form;
  replace_all(backward, '/', '\\');
  std::lock_guard lock(placeholders_mutex_);
  for (std::string* spelling : {&text, &short_form, &forward, &backward}) {
    // An empty search text would match without advancing and loop forever in apply_placeholders.
    if (spelling->empty()) continue;
    // The first placeholder given for a spelling stays; a later one is ignored.
    bool known = std::ranges::any_of(placeholders_, [&](const auto& entry) { return entry.first == *spelling; });
    if (!known) placeholders_.emplace_back(*spelling, std::string(placeholder));
  }
  // Longest first, so a folder is replaced before any folder that begins it.
  std::ranges::stable_sort(placeholders_, std::ranges::greater{}, [](const auto& entry) { return entry.first.size(); });
}

// With /w/src as "." and /w as "<build>", "/w/src/a.cpp" becomes "./a.cpp" and "/w/out" becomes
// "<build>/out".
std::string BuildLog::apply_placeholders(std::string text) const {
  std::lock_guard lock(placeholders_mutex_);
  for (const auto& [from, to] : placeholders_) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
      out.append(text, start, at - start);
      out += to;
      start = at + from.size();
    }
    if (start == 0) continue;
    out.append(text, start);
    text = std::move(out);
  }
  return text;
}

void BuildLog::keep(std::string_view line) {
  std::lock_guard lock(text_mutex_);
  // The 1 is for the newline. A line that does not fit is dropped whole, yet a shorter one after
  // it may still be kept.
  if (text_.size() + line.size() <= kept_text_limit - 1) {
    text_ += line;
    text_ += '\n';
  }
}

void BuildLog::emit(BuildStep phase, std::string_view line) {
  std::string shown = apply_placeholders(std::string(line));
  keep(shown);
  send({phase, std::nullopt, std::move(shown)});
}

void BuildLog::compiler_line(BuildStep phase, std::string_view line) {
  std::string shown = apply_placeholders(std::string(line));
  keep(shown);
  // The atomic count gives every line its own number, so exactly one thread draws 5000 and sends
  // the notice. Lines past the limit are still kept in the text.
  std::uint64_t seen = compiler_lines_.fetch_add(1);
  if (seen < shown_compiler_lines) {
    send({phase, std::nullopt, std::move(shown)});
  } else if (seen == shown_compiler_lines) {
    send({phase, std::nullopt,
          "\u2026 more compiler output is not shown (the first " + std::to_string(shown_compiler_lines) +
              " lines were)"});
  }
}

void BuildLog::warn(BuildStep phase, BuildWarning warning) {
  emit(phase, "WARNING: " + warning.message);
  std::lock_guard lock(warnings_mutex_);
  warnings_.push_back(std::move(warning));
}

std::string BuildLog::text() const {
  std::lock_guard lock(text_mutex_);
  return text_;
}

std::vector<BuildWarning> BuildLog::warnings() const {
  std::lock_guard lock(warnings_mutex_);
  return warnings_;
}

nlohmann::json BuildLog::warning_codes() const {
  nlohmann::json codes = nlohmann::json::array();
  // warnings() returns a copy, so the lock is not held while the JSON is built.
  for (const BuildWarning& warning : warnings()) codes.push_back({{"code", warning.code}, {"params", warning.params}});
  return codes;
}

Result<void> check_cancelled(const std::stop_token& token) {
  if (token.stop_requested()) return std::unexpected(cancelled_error());
  return {};
}

Error report_errors(Error error, std::uint64_t count) {
  error.with_number_param("errors", count);
  return error;
}

}  // namespace velmora::github::build
