/*
 * Sends requests to a paired device and signs them with a session that is opened when needed.
 * signed_request and signed_stream both go through signed_exchange, which reads the stored token,
 * takes a session from link.sessions or calls open_session, sends through read_answer and checks
 * the answer's signature before interpreting it. json_post and unsigned_answer serve exchanges
 * that have no session yet, open_session's among them. The session cache in the link is the shared
 * state: a 401 drops the address's entry, and the request is tried once more if its session came
 * from there.
 */
#include "desktop/link/session.h"

#include <fmt/format.h>

#include "desktop/link/crypto.h"

namespace velmora::vornapi {
namespace {

constexpr std::string_view json_type = "application/json";

// The path of a device URL "http://<address>:<port><path>[?query]".
std::string_view url_path(std::string_view url) {
  // The search starts behind the scheme so that its own slashes are not taken for the path. With a
  // one-letter host and port 80 the path starts at 11; for "/api/pair?x=1" the question mark is at
  // 20, which leaves 9 characters. Without a query the count is larger than the rest, and substr
  // stops at the end.
  constexpr std::size_t scheme = std::string_view("http://").size();
  const auto start = url.find('/', scheme);
  if (start == std::string_view::npos) return {};
  return url.substr(start, url.find('?', start) - start);
}

}  // namespace

Result<Connection> connect(const VornClient& link) {
  auto http = http_client(link);
  if (!http) return std::unexpected(std::move(http.error()));
  auto runtime = network_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return Connection{std::move(*http), std::move(*runtime)};
}

Result<std::optional<std::string>> stored_token(VornClient& link, const Ipv4& address) {
  return link.token_store->get(ipv4_text(address));
}

// Keeps two cases apart: a store that cannot be read passes on its own error, while a store that
// reads well but holds no token gives the not-paired error.
Result<std::string> require_pairing(VornClient& link, const Ipv4& address) {
  auto token = stored_token(link, address);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) {
    return std::unexpected(
        not_paired_error(address, fmt::format("this computer is not paired with Velmora at {}", ipv4_text(address))));
  }
  return std::move(**token);
}

Error connection_error_text(const TransportFailure& failure, const Ipv4& address) {
  const std::string host = ipv4_text(address);
  std::string message;
  switch (failure.kind) {
    case TransportFailure::Kind::Cancelled:
      // Returns at once, so a cancelled request is not reported as an offline device and carries
      // no host parameter.
      return cancelled_error();
    case TransportFailure::Kind::TimedOut:
      message = fmt::format("Velmora at {} does not answer (timed out)", host);
      break;
    case TransportFailure::Kind::NoConnection:
      message = fmt::format("Velmora at {} does not answer (is it loaded on a track?)", host);
      break;
    default:
      message = fmt::format("the connection to {} failed: {}", host, failure.text);
      break;
  }
  return Error(ErrorCode::Offline, std::move(message)).with_param("host", host);
}

Result<Answer> read_answer(Connection& connection, const HttpRequest& request, const Ipv4& address,
                           std::span<const Ticker> tickers, const BodyStream* stream, std::size_t limit) {
  Answer answer;
  answer.pair = url_path(request.url) == "/api/pair";
  bool too_large = false;
  auto head = connection.http->send(*connection.runtime, request, [&](std::string_view piece) {
    // Checked before appending, so the body never grows past the limit; one of exactly `limit`
    // bytes is still accepted. Returning false ends the transfer, and too_large later tells this
    // stop from a real transport failure.
    if (answer.body.size() + piece.size() > limit) {
      too_large = true;
      return false;
    }
    answer.body.append(piece);
    return true;
  }, {}, tickers, stream);
  if (!head) {
    if (too_large) {
      return std::unexpected(Error(ErrorCode::Io, fmt::format("the answer from {} is too large", ipv4_text(address))));
    }
    return std::unexpected(connection_error_text(head.error(), address));
  }
  answer.status = head->status;
  if (const std::string* sign = head->header("x-vorn-sign")) answer.sign = sign_header_text(*sign);
  return answer;
}

Result<nlohmann::ordered_json> unsigned_answer(Connection& connection, const HttpRequest& request,
                                               const Ipv4& address, Answer* read) {
  auto answer = read_answer(connection, request, address, {}, nullptr, unsigned_answer_limit);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Interpreted before the move below, which would leave nothing to read. `read` is filled even
  // when the value is an error, but stays untouched when the transfer itself failed.
  auto value = answer_error(*answer, address, unsigned_answer_depth);
  if (read) *read = std::move(*answer);
  return value;
}

HttpRequest json_post(const VornClient& link, const Ipv4& address, std::string_view target,
                      const nlohmann::ordered_json& body) {
  return HttpRequest{.method = "POST",
                     .url = device_url(link, address, target),
                     .headers = {{"Content-Type", std::string(json_type)}},
                     .body = body.dump(),
                     .timeout = link.request_timeout};
}

Result<Session> open_session(VornClient& link, Connection& connection, const Ipv4& address, std::string_view token) {
  // The old session goes first, so a failed opening leaves none cached for this address.
  link.sessions.remove(address);
  const std::string device_key = sha256_hex(token);
  const std::string client_nonce = random_hex(16);
  nlohmann::ordered_json body;
  // The token itself is not sent. The device gets a 16-digit identifier derived from the token's
  // hash, and an HMAC over the fresh nonce that shows knowledge of that hash.
  body["key"] = sha256_hex("id|" + device_key).substr(0, 16);
  body["nonce"] = client_nonce;
  body["proof"] = hmac_sha256_hex(device_key, "open|" + client_nonce);
  auto value = unsigned_answer(connection, json_post(link, address, "/api/session", body), address);
  if (!value) return std::unexpected(std::move(value.error()));
  auto opened = read_session_answer(*value, device_key, client_nonce);
  // An answer that does not fit the device key and this nonce is reported as not paired, so the
  // user is led to pair again and not to look for a network fault.
  if (!opened) {
    return std::unexpected(not_paired_error(
        address, fmt::format("what answers at {} is not the Velmora this computer is paired with", ipv4_text(address))));
  }
  Session session{std::string(token), std::move(opened->id), std::move(opened->key), 0};
  // The cache gets a copy and the caller another. signed_exchange ignores the returned one and
  // goes back to the cache for its request.
  link.sessions.insert(address, session);
  return session;
}

namespace {

// The signed request of signed_request and signed_stream: `streamed` set
// sends its body, else `body`.
Result<nlohmann::ordered_json> signed_exchange(VornClient& link, Connection& connection, const Ipv4& address,
                                               std::string_view method, std::string_view target,
                                               std::string_view body, std::string_view body_digest,
                                               const StreamedBody* streamed) {
  auto token = require_pairing(link, address);
  if (!token) return std::unexpected(std::move(token.error()));
  // One renewal per request, even when the next session also came from the cache.
  bool renewed = false;
  for (;;) {
    // Set anew on each pass, since it describes the session of this attempt only; `renewed` lasts
    // over both.
    bool from_cache = true;
    auto session = link.sessions.next_request(address, *token);
    if (!session) {
      from_cache = false;
      if (auto opened = open_session(link, connection, address, *token); !opened) {
        return std::unexpected(std::move(opened.error()));
      }
      session = link.sessions.next_request(address, *token);
      if (!session) return std::unexpected(Error(ErrorCode::Io, "the session was replaced"));
    }
    HttpRequest request{.method = std::string(method),
                        .url = device_url(link, address, target),
                        .headers = {},
                        .body = method == "GET" ? std::string() : std::string(body),
                        .timeout = link.request_timeout};
    std::span<const Ticker> tickers;
    std::optional<BodyStream> stream;
    if (streamed) {
      // Opened on each pass, because a repeat after a 401 has to send the body from its start
      // again.
      auto source = streamed->open();
      if (!source) return std::unexpected(std::move(source.error()));
      stream = BodyStream{std::move(*source), streamed->size};
      // A streamed body may take longer than an ordinary request, so the request timeout is lifted
      // and the caller's tickers run during the transfer.
      request.timeout.reset();
      tickers = streamed->tickers;
      request.headers.emplace_back("Content-Type", streamed->content_type);
    } else if (method != "GET") {
      request.headers.emplace_back("Content-Type", std::string(json_type));
    }
    request.headers.emplace_back("X-Vorn-Session", session->id);
    request.headers.emplace_back("X-Vorn-Seq", std::to_string(session->seq));
    request.headers.emplace_back("X-Vorn-Body", std::string(body_digest));
    // Signs the same sequence number and digest that go out in the headers above, together with
    // the method and the target as passed, not the full URL.
    request.headers.emplace_back("X-Vorn-Sign",
                                 request_signature(session->key, method, target, session->seq, body_digest));

    auto answer = read_answer(connection, request, address, tickers, stream ? &*stream : nullptr);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->status == 401) {
      link.sessions.remove(address);
      // A cached session may have ended on the device, so its first 401 leads to another pass. A
      // 401 on a session opened just now, or a second one, falls through to the error below, so
      // the request is sent twice at most.
      if (from_cache && !renewed) {
        renewed = true;
        continue;
      }
      // A 401 carries no signature: its text is read within the bounds of
      // unsigned answers, and one larger than those is not read at all.
      if (answer->body.size() > unsigned_answer_limit) answer->body.clear();
      return answer_error(*answer, address, unsigned_answer_depth);
    }
    // Error answers are signed too: the signature is checked before the status.
    const std::string expected =
        answer_signature(session->key, session->seq, answer->status, sha256_hex(answer->body));
    if (!same_text(answer->sign, expected)) {
      return std::unexpected(Error(ErrorCode::Io, fmt::format("the answer from {} is not signed by the paired Velmora",
                                                              ipv4_text(address))));
    }
    return answer_error(*answer, address);
  }
}

}  // namespace

Result<nlohmann::ordered_json> signed_request(VornClient& link, Connection& connection, const Ipv4& address,
                                              std::string_view method, std::string_view target, std::string_view body,
                                              std::string_view body_digest) {
  return signed_exchange(link, connection, address, method, target, body, body_digest, nullptr);
}

Result<nlohmann::ordered_json> signed_stream(VornClient& link, Connection& connection, const Ipv4& address,
                                             std::string_view target, const StreamedBody& body) {
  // The body argument stays empty because the bytes come from body.open(). The pointer to `body`
  // is used only until this call returns.
  return signed_exchange(link, connection, address, "POST", target, {}, body.digest, &body);
}

}  // namespace velmora::vornapi
