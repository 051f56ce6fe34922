/*
 * Turns a PIN into a pairing token by a two-step password-authenticated exchange over unsigned
 * requests. pair first greets the device and checks that the token store can keep a token, then
 * sends its own share, derives a confirmation for each side and a token from the device's share,
 * and sends the client's confirmation. The token is returned only once the device's confirmation
 * matches, and storing it is left to the caller.
 */
#include "desktop/link/pairing.h"

#include <fmt/format.h>

#include "desktop/link/api_calls.h"
#include "desktop/link/crypto.h"
#include "desktop/link/spake2.h"
#include "desktop/packages/text.h"

namespace velmora::vornapi {
namespace {

Error invalid_pairing_answer() { return Error(ErrorCode::Io, "Velmora sent an invalid pairing answer"); }

// One step of /api/pair: unsigned, its answer read and interpreted.
Result<nlohmann::ordered_json> pair_step(VornClient& link, Connection& connection, const Ipv4& address,
                                         const nlohmann::ordered_json& body) {
  return unsigned_answer(connection, json_post(link, address, "/api/pair", body), address);
}

// Null when the value is no object, the key is missing or its value is not a string. The pointer
// leads into `value`, so the parsed answer has to outlive it.
const std::string* string_member(const nlohmann::ordered_json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Works on text, not a number, so leading zeros survive: " 012345 " gives "012345", while "12 345"
// has six bytes but fails on the inner blank.
std::optional<std::string> pin_digits(std::string_view pin) {
  const std::string_view digits = trim_unicode_blanks(pin);
  if (digits.size() != 6) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(digits);
}

Result<std::string> pair(VornClient& link, Connection& connection, const Ipv4& address, std::string_view pin) {
  auto hi = hello(link, connection, address, std::nullopt);
  if (!hi) return std::unexpected(std::move(hi.error()));
  if (hi->old) {
    return std::unexpected(Error(ErrorCode::VornOld, fmt::format("Velmora {} at {} is too old for the secured connection",
                                                                 hi->version, ipv4_text(address)))
                               .with_param("version", hi->version));
  }
  // Nothing the PIN gives is sent before the token is sure to be kept.
  if (auto keeps = check_keeps_tokens(*link.token_store); !keeps) return std::unexpected(std::move(keeps.error()));
  const std::string hash = password_hash(pin);
  Bytes32 random{};
  // x is fresh for every pairing; a zero scalar (never seen in practice) is drawn again.
  std::optional<ClientShare> mine;
  // Both the random bytes and the share are made anew on each turn, so a refused draw is not
  // offered again.
  while (!mine) {
    random_bytes(random);
    mine = client_share(hash, random);
  }

  nlohmann::ordered_json first;
  first["share"] = mine->share;
  auto started = pair_step(link, connection, address, first);
  if (!started) return std::unexpected(std::move(started.error()));
  const std::string* share = string_member(*started, "share");
  if (!share) return std::unexpected(invalid_pairing_answer());
  const auto confirmation = pairing_confirmation(hash, mine->share, mine->x, *share);
  const std::string* id = string_member(*started, "id");
  // The id goes back to the device in the second step, so its form is checked first: 32 lower-case
  // hex digits.
  if (!confirmation || !id || !is_lower_hex(*id, 32)) return std::unexpected(invalid_pairing_answer());

  nlohmann::ordered_json second;
  second["confirm"] = confirmation->client;
  second["id"] = *id;
  auto confirmed = pair_step(link, connection, address, second);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  const std::string* device_confirm = string_member(*confirmed, "confirm");
  // The device can give the matching confirmation only if it worked from the same PIN, so a
  // mismatch ends here and the derived token is dropped.
  if (!device_confirm || !same_text(*device_confirm, confirmation->device)) {
    return std::unexpected(Error(ErrorCode::Io, fmt::format("what answers at {} does not know the PIN shown on the MPC",
                                                            ipv4_text(address))));
  }
  return confirmation->token;
}

}  // namespace velmora::vornapi
