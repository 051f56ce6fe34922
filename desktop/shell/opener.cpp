/*
 * Vets an address before it goes to a browser and, for test runs, prints the verdict.
 * RecordingOpener asks check_openable first, as SystemOpener does.
 */
#include "desktop/shell/opener.h"

#include <cstdio>
#include <string>

namespace velmora::shell {

std::expected<void, std::string> check_openable(std::string_view url) {
  // The prefix is 8 characters, so a size of 8 means no host follows.
  if (!url.starts_with("https://") || url.size() == 8) return std::unexpected("only https addresses can be opened");
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return std::unexpected("only https addresses can be opened");
  }
  return {};
}

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  if (auto ok = check_openable(url); !ok) {
    std::printf("refused %.*s\n", static_cast<int>(url.size()), url.data());
    std::fflush(stdout);
    return ok;
  }
  std::printf("opened %.*s\n", static_cast<int>(url.size()), url.data());
  std::fflush(stdout);
  return {};
}

}  // namespace velmora::shell
