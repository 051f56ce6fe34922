// Sessions and signed requests: the handshake that opens a session with the
// pairing token, the signing of each request, the check of each signed
// answer, one renewal after a 401 on a cached session, and the wording of
// connection failures.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/link/answers.h"
#include "desktop/link/http_client.h"
#include "desktop/link/network_runtime.h"
#include "desktop/link/vorn_client.h"

namespace velmora::vornapi {

// The HTTP client and the runtime of one command, made in that order and
// dropped with it.
struct Connection {
  std::unique_ptr<HttpClient> http;
  std::unique_ptr<NetworkRuntime> runtime;
};
Result<Connection> connect(const VornClient& link);

Result<std::optional<std::string>> stored_token(VornClient& link, const Ipv4& address);
// The token, or not_paired "this computer is not paired with Velmora at <address>".
Result<std::string> require_pairing(VornClient& link, const Ipv4& address);

// offline with {"host"} for a transfer that gave no answer.
Error connection_error_text(const TransportFailure& failure, const Ipv4& address);

// Sends the request and reads its answer, at most `limit` bytes of body
// (more is "the answer from <address> is too large"), waking the tickers
// while it runs.
Result<Answer> read_answer(Connection& connection, const HttpRequest& request, const Ipv4& address,
                           std::span<const Ticker> tickers = {}, const BodyStream* stream = nullptr,
                           std::size_t limit = answer_limit);

// An answer that carries no signature (hello, handshake, pairing steps),
// read and interpreted within the small bounds of such answers.
Result<nlohmann::ordered_json> unsigned_answer(Connection& connection, const HttpRequest& request,
                                               const Ipv4& address, Answer* read = nullptr);

// A new session for the device (the old one dropped first), kept in the cache.
Result<Session> open_session(VornClient& link, Connection& connection, const Ipv4& address, std::string_view token);

// One signed request ("GET" or "POST"), its answer checked and interpreted.
Result<nlohmann::ordered_json> signed_request(VornClient& link, Connection& connection, const Ipv4& address,
                                              std::string_view method, std::string_view target, std::string_view body,
                                              std::string_view body_digest);

// A POST body streamed rather than held: opened anew for every attempt (a
// renewal after a 401 sends it once more), `size` bytes whose SHA-256 is
// `digest`, with tickers woken while it goes out. It has no whole-request
// time-out; the tickers decide when it has taken too long.
struct StreamedBody {
  std::string content_type;
  std::uint64_t size = 0;
  std::string digest;
  std::function<Result<BodySource>()> open;
  std::span<const Ticker> tickers;
};
Result<nlohmann::ordered_json> signed_stream(VornClient& link, Connection& connection, const Ipv4& address,
                                             std::string_view target, const StreamedBody& body);

inline Result<nlohmann::ordered_json> signed_post(VornClient& link, Connection& connection, const Ipv4& address,
                                                  std::string_view target, std::string_view body,
                                                  std::string_view body_digest) {
  return signed_request(link, connection, address, "POST", target, body, body_digest);
}

// An unsigned POST of a JSON object's compact text.
HttpRequest json_post(const VornClient& link, const Ipv4& address, std::string_view target,
                      const nlohmann::ordered_json& body);

}  // namespace velmora::vornapi
