// GitHub's refused answers: any status, headers and body give one github
// Error with the status, and a rate limit's reset time is well formed.
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/github/api.h"
#include "fuzz/check.h"

using namespace velmora::github::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // Header lines "name: value" until an empty line, then the body.
  Headers headers;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    headers.emplace_back(std::move(name), std::string(line.substr(colon + 1)));
  }
  const velmora::Error error = github_answer_error(status, headers, rest);
  fuzz::check(error.code == velmora::ErrorCode::Github && error.params);
  fuzz::check(error.params->at("status") == status);
  if (error.params->contains("resetAt")) {
    const std::string reset = error.params->at("resetAt").get<std::string>();
    fuzz::check(reset.ends_with("Z") && reset.size() >= 20 && reset.size() <= 21);
    fuzz::check(error.message.ends_with("; it resets at " + reset));
  }
  if (error.params->contains("rateLimited")) fuzz::check(status == 403 || status == 429);
  return 0;
}
