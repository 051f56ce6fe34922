// Reading GitHub's REST API without a login, and wording its refusals and
// rate limits for the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/github/client.h"

namespace velmora::github::http {

inline constexpr std::size_t max_api_answer = 16u << 20;

struct ApiRequest {
  const GithubClient& client;
  std::vector<std::string> segments;                         // each one path segment, not encoded
  std::vector<std::pair<std::string, std::string>> query;    // in order, may be empty
};

// The API base with each segment appended percent-encoded ("a/b" -> a%2Fb);
// "." and ".." segments are left out.
Url api_url(const Url& api_base, const std::vector<std::string>& segments);

// One GET of the API: the answer's JSON, or a github Error. A stop request
// on the token ends it with io "cancelled".
Result<nlohmann::json> api_get(const ApiRequest& request, const std::stop_token& token = {});

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

// The Error for an answer outside 200-299.
Error github_answer_error(std::uint16_t status, const Headers& headers, std::string_view body);

// github "GitHub's limit for requests without a login (60 per hour) is used up{...}".
Error rate_limit_error(std::uint16_t status, std::optional<std::string> reset_at);

// Over the limit: download "the download is larger than the limit of {} MB"
// {host, limit}; otherwise checksum "the download has {} bytes, but {} were announced".
Error download_limits(std::uint64_t found, std::uint64_t limit, std::optional<std::uint64_t> announced,
                      std::string_view host);

// A header value made of visible ASCII (and tabs) only; none otherwise.
std::optional<std::string_view> visible_header(const Headers& headers, std::string_view name);

namespace testing {
// The clock that a retry-after counts from (nullptr: the system clock).
void set_now(std::int64_t (*now_seconds)());
}  // namespace testing

}  // namespace velmora::github::http
