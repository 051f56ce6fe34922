/*
 * Turns raw device answers into checked values and computes the keyed digests that protect the
 * traffic. An answer first goes through answer_error, which yields JSON or an Error. Its value
 * then goes to read_hello or read_session_answer, which return nothing when the shape is wrong. A
 * session answer that proves knowledge of the device key gives the session key, and
 * request_signature and answer_signature take such a key.
 */
#include "desktop/link/answers.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "desktop/link/crypto.h"
#include "desktop/packages/text.h"

namespace velmora::vornapi {
namespace {

constexpr std::size_t error_text_chars = 500;
constexpr std::size_t summary_chars = 200;

// The parser stores 5 as unsigned and -5 as signed. The second test also admits a signed value
// that is not below zero.
bool non_negative_integer(const nlohmann::ordered_json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// True when an object member at the top of the text comes twice.
bool top_member_twice(std::string_view body) {
  // A parsed object holds one value per name, so a repeated member can't be seen in it. The text
  // is therefore parsed again and its keys are watched as they come.
  std::set<std::string> seen;
  bool twice = false;
  const auto note = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Keys of the outermost object are reported at depth 1 and those of nested objects deeper, so
    // a name repeated further down doesn't count.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second) {
      twice = true;
    }
    return true;
  };
  [[maybe_unused]] const auto parsed = nlohmann::json::parse(body, note, false);
  return twice;
}

// Sets one Hello field from its JSON value; false for a value of the wrong type.
bool take_field(Hello& hello, std::size_t field, const nlohmann::ordered_json& value) {
  // The numbers are the positions in the array form and in the `names` list of read_hello; all
  // three must keep the same order.
  switch (field) {
    case 0:
      if (!value.is_string()) return false;
      hello.name = value.get<std::string>();
      return true;
    case 1:
      if (!value.is_string()) return false;
      hello.version = value.get<std::string>();
      return true;
    case 2:
      if (!value.is_boolean()) return false;
      hello.paired = value.get<bool>();
      return true;
    default:
      // The range is tested before narrowing, since 4294967296 would turn into 0. The sign test
      // comes first, so a negative number is never read as unsigned.
      if (!non_negative_integer(value) || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
      }
      hello.api = static_cast<std::uint32_t>(value.get<std::uint64_t>());
      return true;
  }
}

}  // namespace

std::string sign_header_text(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // One refused byte empties the whole text instead of being cut out, so a damaged signature is
    // handled like an absent one.
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return {};
  }
  return std::string(value);
}

std::string clean_device_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t count = 0;
  for (char32_t c : utf8_code_points(text)) {
    // Counts code points, not bytes, so the cut never falls inside a multi-byte character.
    if (count++ == max_chars) break;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    append_utf8(out, c);
  }
  return out;
}

Result<nlohmann::ordered_json> answer_error(const Answer& answer, const Ipv4& address, std::size_t max_depth) {
  const std::string host = ipv4_text(address);
  // Checked first: the parser builds the whole tree, at some 40 bytes per bracket.
  auto parsed = nesting_within(answer.body, max_depth)
                    ? nlohmann::ordered_json::parse(answer.body, nullptr, false)
                    : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  if (answer.status >= 200 && answer.status <= 299) {
    if (parsed.is_discarded()) {
      return std::unexpected(Error(ErrorCode::Io, fmt::format("Velmora at {} sent an answer that is not JSON", host)));
    }
    return parsed;
  }
  std::string message = fmt::format("HTTP {}", answer.status);
  const bool object = parsed.is_object();
  if (object) {
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) {
      // A body without an "error" text, or one that is not JSON, leaves the plain "HTTP 500" form
      // in place.
      message = clean_device_text(it->get<std::string>(), error_text_chars);
    }
  }
  switch (answer.status) {
    case 401:
      return std::unexpected(not_paired_error(address, std::move(message)));
    case 409:
      return std::unexpected(Error(ErrorCode::Busy, std::move(message)).with_param("host", host));
    case 403:
      if (answer.pair) {
        // The message is copied, not moved, because its text is searched on the next line.
        Error error = Error(ErrorCode::WrongPin, message).with_param("host", host);
        // The lock is recognised by the device's wording alone, so this phrase must match what the
        // device sends. Without a usable "lockSeconds" the error is still marked as locked, just
        // without a duration.
        if (message.find("too many") != std::string::npos) {
          error.with_true_param("locked");
          if (auto it = parsed.find("lockSeconds"); object && it != parsed.end() && non_negative_integer(*it)) {
            error.with_number_param("lockSeconds", it->get<std::uint64_t>());
          }
        }
        return std::unexpected(std::move(error));
      }
      // A 403 to any other request says nothing about a PIN and gets the general error below.
      break;
    default:
      break;
  }
  return std::unexpected(
      Error(ErrorCode::Io, fmt::format("Velmora at {} answered {}: {}", host, answer.status, message)));
}

std::optional<Hello> read_hello(const nlohmann::ordered_json& value, std::string_view body) {
  Hello hello;
  if (value.is_array()) {
    // Name and version are required, while the last two may be absent: ["Velmora", "1.2"] leaves
    // `paired` false and `api` 1.
    if (value.size() < 2 || value.size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!take_field(hello, i, value[i])) return std::nullopt;
    }
    return hello;
  }
  if (!value.is_object() || top_member_twice(body)) return std::nullopt;
  static constexpr std::string_view names[] = {"name", "version", "paired", "api"};
  bool named = false, versioned = false;
  // Unknown members are skipped, so a device may send more than these four. A known member of the
  // wrong type rejects the whole record.
  for (const auto& [key, member] : value.items()) {
    for (std::size_t field = 0; field < std::size(names); ++field) {
      if (key != names[field]) continue;
      if (!take_field(hello, field, member)) return std::nullopt;
      named |= field == 0;
      versioned |= field == 1;
    }
  }
  if (!named || !versioned) return std::nullopt;
  return hello;
}

// Both sides can compute this key from the shared device key and the two nonces, so it need not be
// sent. New nonces give a new key.
std::string session_key(std::string_view device_key, std::string_view client_nonce, std::string_view device_nonce) {
  return hmac_sha256_hex(device_key, fmt::format("session|{}|{}", client_nonce, device_nonce));
}

std::optional<SessionOpened> read_session_answer(const nlohmann::ordered_json& value, std::string_view device_key,
                                                 std::string_view client_nonce) {
  if (!value.is_object()) return std::nullopt;
  const auto text = [&](std::string_view key, std::size_t length) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    auto got = it->get<std::string>();
    if (!is_lower_hex(got, length)) return std::nullopt;
    return got;
  };
  const auto id = text("session", 32);
  const auto proof = text("proof", 64);
  const std::string device_nonce = text("nonce", 32).value_or("");
  if (!id || !proof) return std::nullopt;
  // The proof covers the client's own nonce, so one recorded from an earlier handshake doesn't
  // match. Its "vorn" prefix differs from the "session" prefix of session_key, so the proof on the
  // wire doesn't reveal the session key.
  const std::string expected = hmac_sha256_hex(device_key, fmt::format("vorn|{}|{}", client_nonce, device_nonce));
  if (!same_text(*proof, expected)) return std::nullopt;
  return SessionOpened{*id, session_key(device_key, client_nonce, device_nonce)};
}

std::string request_signature(std::string_view session_key, std::string_view method, std::string_view target,
                              std::uint64_t seq, std::string_view body_digest) {
  // The fields are joined by line breaks in a fixed order, as in "ask", "GET", path, 7, digest. A
  // change to the order or the prefix breaks agreement with the device.
  return hmac_sha256_hex(session_key, fmt::format("ask\n{}\n{}\n{}\n{}", method, target, seq, body_digest));
}

std::string answer_signature(std::string_view session_key, std::uint64_t seq, std::uint16_t status,
                             std::string_view body_digest) {
  // The sequence number ties an answer to one request, and the "answer" prefix keeps a request
  // signature from passing as an answer's.
  return hmac_sha256_hex(session_key, fmt::format("answer\n{}\n{}\n{}", seq, status, body_digest));
}

RequestSummary request_summary(const nlohmann::json& body) {
  const auto fact = [&](std::string_view key) -> std::string {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    if (it == body.end()) return {};
    std::string text;
    if (it->is_string()) {
      text = it->get<std::string>();
    } else if (it->is_number()) {
      // Numbers keep their JSON spelling, so 3 becomes "3". Other types, like missing members,
      // give an empty text.
      text = it->dump();
    }
    return clean_device_text(text, summary_chars);
  };
  return {fact("id"), fact("version"), fact("folder"), fact("drive")};
}

}  // namespace velmora::vornapi
