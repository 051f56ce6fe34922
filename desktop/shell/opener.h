// Opens web addresses in the user's browser. Only https addresses pass.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmora::shell {

class Opener {
 public:
  virtual ~Opener() = default;
  // The refusal's text, or nothing when the address was handed on.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

// Checks the address and hands it on as one argument, never through a
// command interpreter: to xdg-open on Linux, to ShellExecuteExW on Windows.
class SystemOpener : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
};

// Test runs: records each address it is given as a line "opened <url>" on
// the standard output instead of opening it.
class RecordingOpener : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
};

// Refuses anything but "https://..." without control characters.
std::expected<void, std::string> check_openable(std::string_view url);

}  // namespace velmora::shell
