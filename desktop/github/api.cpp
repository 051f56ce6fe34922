/*
 * Sends a single GET to GitHub's REST API and turns the answer into JSON or into an Error worded
 * for the user. api_get builds the address with api_url and form_encode, reads the whole body
 * through a Transfer, and only then looks at the status. A refusal goes to github_answer_error,
 * which reads the message out of the body and tells a rate limit from other refusals. For a rate
 * limit, reset_time works out from the headers when the limit ends. The clock pointer now_source
 * is the shared state here; set_now replaces it.
 */
#include "desktop/github/api.h"

#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/packages/text.h"

namespace velmora::github::http {
namespace {

constexpr std::string_view http_target = "vorndesk_github::http";

std::int64_t (*now_source)() = nullptr;

std::int64_t now_seconds() {
  if (now_source) return now_source();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// These are the bytes a path segment may hold unescaped under RFC 3986. '/' and '%' are not among
// them, so a slash inside a segment cannot split it, and text that already looks encoded is
// encoded again: "%41" becomes "%2541".
bool is_pchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

void percent(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

std::string encode_segment(std::string_view segment) {
  std::string out;
  // Going through unsigned char gives each byte of a UTF-8 character its own escape: "é" becomes
  // "%C3%A9".
  for (unsigned char c : segment) {
    if (is_pchar(c)) out += static_cast<char>(c);
    else percent(out, c);
  }
  return out;
}

// Query text follows the form rules, not the path rules: a space becomes '+', so a real '+' has to
// be escaped, and "a b+c" gives "a+b%2Bc".
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      percent(out, c);
  }
  return out;
}

// A base-ten whole number with an optional sign; none when it has anything
// else or does not fit.
std::optional<std::int64_t> signed_number(std::string_view text) {
  text = trim_ascii(text, " \t");
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so the value never overflows. After 922337203685477580 a digit 7
    // still fits, while an 8 lowers the bound to 922337203685477579 and is refused. Negating the
    // result is therefore always possible, and the lowest int64 itself is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// RFC 3339 in UTC with whole seconds, for the years -9999 to 9999.
std::optional<std::string> rfc3339(std::int64_t seconds) {
  constexpr std::int64_t day = 86400;
  std::int64_t days = seconds / day;
  std::int64_t rest = seconds % day;
  // Division rounds toward zero, so a time before 1970 has to borrow from the day before: -1 gives
  // day 0 and rest -1, which become day -1 and rest 86399, or 1969-12-31T23:59:59Z.
  if (rest < 0) rest += day, --days;
  // Bounds the day count before the calendar conversion, whose year type ends near 32767 either
  // way. The bounds lie a little beyond the years 9999 and -9999, so the exact test on the year
  // still decides.
  if (days > 3'000'000 || days < -4'500'000) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(date.year());
  if (year < -9999 || year > 9999) return std::nullopt;
  // The sign is written apart so that the padding counts digits only: year -5 becomes "-0005".
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year < 0 ? "-" : "", year < 0 ? -year : year,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), rest / 3600,
                     rest / 60 % 60, rest % 60);
}

// One sign is enough: nothing remaining, status 429, a retry-after header whatever its value, or
// the words in the message. Header names are compared exactly, so they must arrive in lower case.
bool is_rate_limit(std::uint16_t status, const Headers& headers, std::string_view message) {
  if (const auto remaining = visible_header(headers, "x-ratelimit-remaining"); remaining && trim_ascii(*remaining, " \t") == "0")
    return true;
  if (status == 429) return true;
  for (const auto& [name, value] : headers)
    if (name == "retry-after") return true;
  std::string lower(message);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("rate limit") != std::string::npos;
}

// Prefers x-ratelimit-reset, an absolute Unix time, to retry-after, a wait counted from now. With
// the clock at 1000, a retry-after of 60 gives 1060, or 1970-01-01T00:17:40Z. A retry-after sent
// as a date is not a number and gives none. Once x-ratelimit-reset parses as a number its result
// stands, even if that is none.
std::optional<std::string> reset_time(const Headers& headers) {
  if (const auto reset = visible_header(headers, "x-ratelimit-reset"))
    if (const auto seconds = signed_number(*reset)) return rfc3339(*seconds);
  if (const auto retry = visible_header(headers, "retry-after"))
    if (const auto seconds = signed_number(*retry)) {
      const std::int64_t wait = std::max<std::int64_t>(*seconds, 0);
      const std::int64_t now = now_seconds();
      if (wait > std::numeric_limits<std::int64_t>::max() - now) return std::nullopt;
      return rfc3339(now + wait);
    }
  return std::nullopt;
}

}  // namespace

namespace testing {
void set_now(std::int64_t (*now)()) { now_source = now; }
}  // namespace testing

// The first header of that name decides, even when its value is refused and a later one would
// pass. The view points into headers, which must outlive it.
std::optional<std::string_view> visible_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    for (unsigned char c : value)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return std::string_view(value);
  }
  return std::nullopt;
}

// A base path "/v3/" with the segments "repos" and "a b" gives "/v3/repos/a%20b". The base's
// closing slash goes first, or the join would double it.
Url api_url(const Url& api_base, const std::vector<std::string>& segments) {
  Url address = api_base;
  if (address.path.ends_with('/')) address.path.pop_back();
  for (const std::string& segment : segments) {
    if (segment == "." || segment == "..") continue;
    address.path += '/';
    address.path += encode_segment(segment);
  }
  if (address.path.empty()) address.path = "/";
  return address;
}

Error rate_limit_error(std::uint16_t status, std::optional<std::string> reset_at) {
  Error error(ErrorCode::Github,
              fmt::format("GitHub's limit for requests without a login (60 per hour) is used up{}",
                          reset_at ? "; it resets at " + *reset_at : std::string()));
  error.with_number_param("status", status).with_true_param("rateLimited");
  if (reset_at) error.with_param("resetAt", *reset_at);
  return error;
}

Error github_answer_error(std::uint16_t status, const Headers& headers, std::string_view body) {
  std::string message;
  // Parses without exceptions: a body that is not JSON gives a discarded value, which is no
  // object, so the message stays empty.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
    message = parsed["message"].get<std::string>();
  const auto with_status = [status](std::string text) {
    return Error(ErrorCode::Github, std::move(text)).with_number_param("status", status);
  };
  switch (status) {
    case 403:
      // A 403 can mean a used-up limit or a plain refusal, so the headers and message are asked
      // first; without a sign of a limit it is worded like a 401.
      if (is_rate_limit(status, headers, message)) return rate_limit_error(status, reset_time(headers));
      [[fallthrough]];
    case 401: return with_status(fmt::format("GitHub refused the request (HTTP {})", status));
    case 404:
      return with_status(
          "not found on GitHub: the repository, release or branch does not exist, or it is private (only public "
          "repositories can be imported)");
    case 409: return with_status("the repository is empty");
    case 429: return rate_limit_error(status, reset_time(headers));
    case 451: return with_status("GitHub blocks this repository for legal reasons");
    default: return with_status(fmt::format("GitHub answered HTTP {}", status));
  }
}

Error download_limits(std::uint64_t found, std::uint64_t limit, std::optional<std::uint64_t> announced,
                      std::string_view host) {
  // A size equal to the limit is still allowed, so it falls through to the mismatch error.
  if (found > limit)
    return Error(ErrorCode::Download, fmt::format("the download is larger than the limit of {} MB", limit >> 20))
        .with_param("host", host)
        .with_number_param("limit", limit);
  return Error(ErrorCode::Checksum,
               fmt::format("the download has {} bytes, but {} were announced", found, announced.value_or(0)));
}

Result<nlohmann::json> api_get(const ApiRequest& request, const std::stop_token& token) {
  Url address = api_url(request.client.api_base, request.segments);
  if (!request.query.empty()) {
    std::string query;
    for (const auto& [name, value] : request.query) {
      if (!query.empty()) query += '&';
      query += form_encode(name) + "=" + form_encode(value);
    }
    address.query = std::move(query);
  }
  const std::string path = address.path;
  logging::debug(http_target, "GitHub API request", {logging::text("path", path)});
  const auto& config = *request.client.config;
  // The transfer gets the token's address. Even the default argument lives until the caller's full
  // expression ends, so the pointer holds for the whole call.
  Transfer transfer(request.client.github_http, address,
                    {{"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"},
                     config.api_timeout,
                     &token});
  auto head = transfer.open();
  if (!head) {
    if (std::holds_alternative<Transfer::Stop>(head.error())) return std::unexpected(cancelled_error());
    return std::unexpected(Error(ErrorCode::Github, fmt::format("cannot reach GitHub: {}",
                                                                request_error_text(std::get<RequestFailure>(head.error())))));
  }
  std::string body;
  for (bool reading = true; reading;) {
    auto chunk = transfer.next();
    switch (chunk.kind) {
      case Transfer::Chunk::Kind::Data:
        // Comparing with the room left avoids a sum that could wrap. The body never exceeds the
        // maximum, so the subtraction cannot go below zero.
        if (chunk.data.size() > max_api_answer - body.size())
          return std::unexpected(Error(ErrorCode::Github, "GitHub's answer is too large"));
        body += chunk.data;
        break;
      case Transfer::Chunk::Kind::End: reading = false; break;
      case Transfer::Chunk::Kind::Stalled: return std::unexpected(Error(ErrorCode::Github, "GitHub stopped answering"));
      case Transfer::Chunk::Kind::Broken:
        return std::unexpected(Error(ErrorCode::Github, fmt::format("cannot read GitHub's answer: {}",
                                                                    request_error_text(chunk.failure))));
      case Transfer::Chunk::Kind::Cancelled: return std::unexpected(cancelled_error());
    }
  }
  // The status is judged only after the body is read, because GitHub's own message is in it.
  if (head->status < 200 || head->status > 299) {
    Error error = github_answer_error(head->status, head->headers, body);
    logging::info(http_target, fmt::format("GitHub API refused: {}", error.message),
                  {logging::text("path", path), logging::display("status", head->status)});
    return std::unexpected(std::move(error));
  }
  auto value = nlohmann::json::parse(body, nullptr, false);
  // An empty body counts as discarded too, so a success status without JSON is still an error.
  if (value.is_discarded()) {
    std::string why;
    try {
      // The first parse tells only that it failed. Parsing the same bytes again with exceptions on
      // yields the parser's description for the Error.
      const auto again = nlohmann::json::parse(body);
      why = again.dump();
    } catch (const nlohmann::json::exception& e) {
      why = e.what();
    }
    return std::unexpected(
        Error(ErrorCode::Github, fmt::format("unexpected answer: {}", why)).with_number_param("status", head->status));
  }
  return value;
}

}  // namespace velmora::github::http
