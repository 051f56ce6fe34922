/*
 * Computes the client's side of a PIN key exchange with libsodium's edwards25519 arithmetic. The
 * PIN becomes a hash that serves as the scalar w; client_share blinds a random public point with
 * it, and pairing_confirmation removes the other side's blinding to reach the shared point and
 * derive three keyed values. Both calls need the same password hash, and the second also needs the
 * x and the share that the first returned. Bad hex, unusable points and neutral results come back
 * as an empty optional.
 */
#include "desktop/link/spake2.h"

#include <sodium.h>

#include "desktop/link/crypto.h"

namespace velmora::vornapi {
namespace {

// This prefix goes into both the PIN hash and the transcript, so changing it changes every derived
// value and breaks agreement with a device that keeps the old one.
constexpr std::string_view context = "velmora-pair1|";
constexpr std::string_view point_m = "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf";
constexpr std::string_view point_n = "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab";

std::string hex(const Bytes32& bytes) { return hex_lower(bytes); }

}  // namespace

std::optional<Bytes32> hex32(std::string_view text) {
  if (!is_lower_hex(text, 64)) return std::nullopt;
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The check above leaves only 0-9 and a-f, so two cases are enough: "a7" gives 10 << 4 | 7 =
    // 167.
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out[i] = static_cast<unsigned char>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

std::optional<Bytes32> point_from_hex(std::string_view text) {
  auto bytes = hex32(text);
  if (!bytes || crypto_core_ed25519_is_valid_point(bytes->data()) != 1) return std::nullopt;
  return bytes;
}

Bytes32 reduce_scalar(const Bytes32& bytes) {
  // The reduction takes 64 bytes, little-endian. The 32 given bytes fill the low half and the
  // zeros above them leave the value unchanged.
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  std::copy(bytes.begin(), bytes.end(), wide);
  Bytes32 out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  return out;
}

std::optional<Bytes32> scalar_mul_hex(std::string_view point_hex, std::string_view scalar_hex) {
  const auto point = point_from_hex(point_hex);
  const auto scalar = hex32(scalar_hex);
  if (!point || !scalar) return std::nullopt;
  // noclamp leaves the scalar as given once it is reduced below the order.
  const Bytes32 reduced = reduce_scalar(*scalar);
  Bytes32 out{};
  if (crypto_scalarmult_ed25519_noclamp(out.data(), reduced.data(), point->data()) != 0) return std::nullopt;
  return out;
}

std::string password_hash(std::string_view pin) { return sha256_hex(std::string(context) + std::string(pin)); }

std::optional<ClientShare> client_share(std::string_view password_hash_hex, const Bytes32& random) {
  const auto w_m = scalar_mul_hex(point_m, password_hash_hex);
  if (!w_m) return std::nullopt;
  // x is stored already reduced, so pairing_confirmation multiplies by the same scalar that made
  // the share.
  ClientShare out{reduce_scalar(random), {}};
  Bytes32 x_b{}, t{};
  if (crypto_scalarmult_ed25519_base_noclamp(x_b.data(), out.x.data()) != 0) return std::nullopt;
  if (crypto_core_ed25519_add(t.data(), x_b.data(), w_m->data()) != 0) return std::nullopt;
  out.share = hex(t);
  return out;
}

std::optional<Confirmation> pairing_confirmation(std::string_view password_hash_hex, std::string_view client_share_hex,
                                                 const Bytes32& x, std::string_view device_share_hex) {
  const auto s = point_from_hex(device_share_hex);
  const auto w_n = scalar_mul_hex(point_n, password_hash_hex);
  if (!s || !w_n) return std::nullopt;
  Bytes32 p{}, x_p{}, z{};
  // The number 8 as a little-endian scalar: only the first byte is set.
  Bytes32 cofactor{};
  cofactor[0] = 8;
  // Each step refuses a neutral or small-order result, so Z is never neutral.
  if (crypto_core_ed25519_sub(p.data(), s->data(), w_n->data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(x_p.data(), x.data(), p.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(z.data(), cofactor.data(), x_p.data()) != 0) {
    return std::nullopt;
  }
  // Both sides must hash the same text, so the order, the separators and the lower-case hex all
  // count. The shares enter as the hex strings that were exchanged, not as decoded bytes.
  const std::string transcript = std::string(context) + std::string(client_share_hex) + "|" +
                                 std::string(device_share_hex) + "|" + hex(z) + "|" + std::string(password_hash_hex);
  const std::string k = sha256_hex(transcript);
  // One key, three labels: the confirmations and the token differ, so seeing one does not give
  // another.
  return Confirmation{hmac_sha256_hex(k, "client"), hmac_sha256_hex(k, "vorn"), hmac_sha256_hex(k, "token")};
}

}  // namespace velmora::vornapi
