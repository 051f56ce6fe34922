// The one HTTPS client of the GitHub work: fixed host lists, no login, no
// proxy, no Referer, https only, and redirects followed here one hop at a
// time so that every target is checked before it is contacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/packages/url.h"

namespace velmora::github {

// Where GitHub and the compiler archive live, and how long to wait for them.
// Tests point the names at loopback servers through `connect_to` and shorten
// the waits; nothing else differs from the app's own settings.
struct GithubConfig {
  std::string web_host = "github.com";
  std::string api_host = "api.github.com";
  std::string archive_host = "codeload.github.com";
  std::string object_host = "objects.githubusercontent.com";
  std::string release_host = "release-assets.githubusercontent.com";
  std::string toolchain_host = "ziglang.org";
  // Extra certificate authorities in one PEM file; empty: the system's.
  std::string ca_file;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries, as curl's connect-to
  // takes them, so that addresses keep their names and default port.
  std::vector<std::string> connect_to;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds api_timeout{30'000};
  std::chrono::milliseconds chunk_timeout{60'000};

  // The five GitHub hosts in their fixed order: web, API, archives, objects, release files.
  std::vector<std::string> github_hosts() const;
};

inline constexpr std::string_view user_agent = "Velmora-Desktop";

namespace http {

// One HTTPS client bound to its allow-list. Cheap to share: every request
// makes its own transfer.
struct HttpsClient {
  std::vector<std::string> allowed_hosts;
  std::shared_ptr<const GithubConfig> config;
};

// The client for an allow-list, or io "cannot set up HTTPS: {}".
Result<HttpsClient> make_client(std::vector<std::string> allowed_hosts, std::shared_ptr<const GithubConfig> config);

// An https address with no user name, password or explicit port whose host
// is one of the list's names, byte for byte.
bool is_allowed_url(const Url& address, const std::vector<std::string>& allowed_hosts);

// What to do with a redirect to `target` after `requested` addresses of the
// chain were asked: ten asked already is too many (so at most nine
// redirects are followed); a target off the list is not followed, and the
// redirect itself is then the answer.
enum class RedirectDecision : std::uint8_t { Follow, Stop, TooMany };
RedirectDecision redirect_policy(const Url& target, std::size_t requested, const std::vector<std::string>& allowed_hosts);

// Why a request got no answer, worded for messages.
struct RequestFailure {
  enum class Kind : std::uint8_t { Timeout, Connect, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::vector<std::string> causes;
};

// "timed out", "no connection", or the text followed by ": cause" for each cause.
std::string request_error_text(const RequestFailure& failure);

struct AnswerHead {
  std::uint16_t status = 0;
  Url address;  // the address that gave this answer (the chain's last)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One GET through a client: `open` follows allowed redirects and gives the
// answer's head; `next` then gives the body chunk by chunk. A redirect to a
// host off the list is not followed: its own answer is the head.
class Transfer {
 public:
  struct Options {
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::chrono::milliseconds> total_timeout;
    const std::stop_token* token = nullptr;
  };
  Transfer(const HttpsClient& client, Url address, Options options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  enum class Stop : std::uint8_t { Cancelled };
  std::expected<AnswerHead, std::variant<RequestFailure, Stop>> open();

  struct Chunk {
    enum class Kind : std::uint8_t { Data, End, Stalled, Broken, Cancelled };
    Kind kind = Kind::End;
    std::string data;        // Data
    RequestFailure failure;  // Broken
  };
  // Waits at most the configured chunk time for the next bytes.
  Chunk next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace http

// The app's GitHub client: the two base addresses and the two HTTPS clients.
struct GithubClient {
  Url api_base;        // https://<API host>/
  Url toolchain_base;  // https://<toolchain host>/download/
  http::HttpsClient github_http;
  http::HttpsClient toolchain_http;
  std::shared_ptr<const GithubConfig> config;
};

// What the set-up step makes once: both clients, or io "cannot set up HTTPS: {}".
Result<GithubClient> make_github_client(GithubConfig config = {});

}  // namespace velmora::github
