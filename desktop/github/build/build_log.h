// The one channel through which a build talks: lines for the build window,
// the kept log text, the warnings of the result. Every known local path is
// rewritten into a short placeholder before a line is kept or shown, so
// neither the window nor the result shows the user's folders.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/base/progress.h"

namespace velmora::github::build {

using progress::BuildProgress;
using progress::BuildStep;

struct BuildWarning {
  std::string code;
  std::string message;
  nlohmann::json params = nlohmann::json::object();
};

inline constexpr std::size_t kept_text_limit = 1048576;
inline constexpr std::uint64_t shown_compiler_lines = 5000;

class BuildLog {
 public:
  using Sink = std::function<void(const BuildProgress&)>;
  BuildLog(Sink sink, std::stop_token cancel);

  const std::stop_token& cancel() const { return cancel_; }
  // A bare notification (percents go straight to the sink).
  void send(const BuildProgress& progress) const;

  void add_placeholder(const std::filesystem::path& path, std::string_view placeholder);
  std::string apply_placeholders(std::string text) const;
  void keep(std::string_view line);
  void emit(BuildStep phase, std::string_view line);
  void compiler_line(BuildStep phase, std::string_view line);
  void warn(BuildStep phase, BuildWarning warning);

  std::string text() const;
  std::vector<BuildWarning> warnings() const;
  // The warnings as the result's warningCodes: [{code, params}].
  nlohmann::json warning_codes() const;

 private:
  Sink sink_;
  std::stop_token cancel_;
  mutable std::mutex text_mutex_;
  std::string text_;
  mutable std::mutex warnings_mutex_;
  std::vector<BuildWarning> warnings_;
  std::atomic<std::uint64_t> compiler_lines_{0};
  mutable std::mutex placeholders_mutex_;
  std::vector<std::pair<std::string, std::string>> placeholders_;
};

// io "cancelled" when the token is set.
Result<void> check_cancelled(const std::stop_token& token);

// The error with "errors" set to the count.
Error report_errors(Error error, std::uint64_t count);

}  // namespace velmora::github::build
