/*
 * Asks a device who it is and sends signed requests to it. hello reads the unsigned greeting first
 * and opens a session only if the device is new enough and a token is at hand. The blocking forms
 * make their own connection and then run the same calls. Failures come back as errors, except that
 * a refused pairing is an ordinary hello result.
 */
#include "desktop/link/api_calls.h"

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/link/crypto.h"

namespace velmora::vornapi {
namespace {

// The hello name as a message quotes it.
constexpr std::size_t name_chars = 500;
// The lowest api number with which a handshake is tried; 2 counts as old, 3 does not.
constexpr std::uint32_t signed_api = 3;

}  // namespace

Result<HelloResult> hello(VornClient& link, Connection& connection, const Ipv4& address,
                          const std::optional<std::string>& token) {
  const HttpRequest request{.method = "GET",
                            .url = device_url(link, address, "/api/hello"),
                            .headers = {},
                            .body = {},
                            .timeout = link.request_timeout};
  // Keeps the raw body beside the parsed value, because read_hello needs the text to find repeated
  // members.
  Answer answer;
  auto value = unsigned_answer(connection, request, address, &answer);
  if (!value) return std::unexpected(std::move(value.error()));
  const auto read = read_hello(*value, answer.body);
  const std::string host = ipv4_text(address);
  if (!read) return std::unexpected(Error(ErrorCode::Io, fmt::format("{}:{} is not Velmora", host, link.port)));
  if (read->name != "Velmora") {
    // Hello is unsigned: whatever answers may send any name.
    return std::unexpected(Error(ErrorCode::Io, fmt::format("{}:{} is \"{}\", not Velmora", host, link.port,
                                                            clean_device_text(read->name, name_chars))));
  }
  // `paired` starts as false whatever the device claimed in its greeting; only an opened session
  // sets it.
  HelloResult result{read->name, read->version, read->api, false, read->api < signed_api};
  if (result.old || !token) return result;
  auto session = open_session(link, connection, address, *token);
  if (session) {
    // NotPaired means that the token no longer counts, so the result stays unpaired. Any other
    // failure leaves the question open and is returned.
    result.paired = true;
  } else if (session.error().code != ErrorCode::NotPaired) {
    return std::unexpected(std::move(session.error()));
  }
  return result;
}

Result<HelloResult> hello_blocking(VornClient& link, std::string_view host) {
  auto address = check_address(host, link.allow_loopback);
  if (!address) return std::unexpected(std::move(address.error()));
  // Whether a device answers does not need the store: without one this
  // computer holds no token, so the device counts as not paired.
  std::optional<std::string> token;
  if (auto stored = stored_token(link, *address)) {
    // A readable store may still hold no token for this address, and hello then skips the
    // handshake.
    token = std::move(*stored);
  } else if (!link.store_failure_logged.exchange(true)) {
    // The exchange sets the flag and reads its old value in one step, so the warning is logged
    // once per client even when several threads get here together.
    logging::warn(logging::targets::commands, "the token store cannot be read; devices count as not paired",
                  {logging::text("error", stored.error().message)});
  }
  auto connection = connect(link);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return hello(link, *connection, *address, token);
}

Result<nlohmann::ordered_json> signed_get(VornClient& link, Connection& connection, const Ipv4& address,
                                          std::string_view path) {
  // A GET has no body, so the digest of the empty text is signed.
  return signed_request(link, connection, address, "GET", path, {}, sha256_hex({}));
}

Result<nlohmann::ordered_json> forget_device(VornClient& link, Connection& connection, const Ipv4& address,
                                             std::string_view body_digest) {
  // The body is fixed here while its digest comes from the caller, so the two must be changed
  // together.
  return signed_request(link, connection, address, "POST", "/api/forget-device", "{}", body_digest);
}

Result<nlohmann::ordered_json> forget_blocking(VornClient& link, const Ipv4& address, std::string_view body_digest) {
  auto connection = connect(link);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return forget_device(link, *connection, address, body_digest);
}

}  // namespace velmora::vornapi
