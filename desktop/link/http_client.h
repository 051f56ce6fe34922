// The HTTP client of device requests: plain http, no proxy of any kind,
// redirects never followed, a connect time-out and our User-Agent on every
// request, and a time-out per request where the caller sets one. The answer
// body is handed over piece by piece so callers cap what they keep.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "desktop/base/error.h"
#include "desktop/link/network_runtime.h"

namespace velmora::vornapi {

struct VornClient;

inline constexpr std::string_view desktop_user_agent = "VelmoraDesktop/0.1.1";

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{1500};
  std::string user_agent{desktop_user_agent};
  // Every exchange of the client ends by then at the latest (its connect
  // and request time-outs are cut to the time left).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Fills the buffer with the next bytes of a streamed request body and gives
// how many (0 at its end); none when the body cannot be read, which ends the
// transfer as TransportFailure::Stopped.
using BodySource = std::function<std::optional<std::size_t>(std::span<char> buffer)>;

// A POST body of exactly `size` bytes from `read`.
struct BodyStream {
  BodySource read;
  std::uint64_t size = 0;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST, as it stands, unless a stream is given
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange
};

struct HttpHead {
  std::uint16_t status = 0;
  // Names in lower case, values without the blanks around them, in the
  // order received; only the last head counts when there were several.
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* header(std::string_view lower_name) const;
};

// Why an exchange gave no complete answer.
struct TransportFailure {
  enum class Kind : std::uint8_t {
    TimedOut,      // the connect or the request time-out ran out
    NoConnection,  // refused, unreachable, no route
    Stopped,       // the body sink said stop
    Cancelled,     // the stop token was stopped
    Other,
  };
  Kind kind;
  std::string text;  // the client library's own words
};

// Gives false to stop the transfer (TransportFailure::Stopped).
using BodySink = std::function<bool(std::string_view piece)>;

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange on `runtime`, run to its end, with `tickers` woken while
  // it runs (a ticker's Error ends it as TransportFailure::Other with the
  // Error's message); `stream`, when given, is the request's body.
  std::expected<HttpHead, TransportFailure> send(NetworkRuntime& runtime, const HttpRequest& request,
                                                 const BodySink& body, std::stop_token stop = {},
                                                 std::span<const Ticker> tickers = {},
                                                 const BodyStream* stream = nullptr);

 private:
  friend Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientSettings settings);
  HttpClient(CURL* easy, HttpClientSettings settings) : easy_(easy), settings_(std::move(settings)) {}
  CURL* easy_;
  HttpClientSettings settings_;
};

// A client with these settings, or io "cannot create the HTTP client: <text>".
Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientSettings settings);

// The client for the device link's requests, with the link record's connect time-out.
Result<std::unique_ptr<HttpClient>> http_client(const VornClient& link);

}  // namespace velmora::vornapi
