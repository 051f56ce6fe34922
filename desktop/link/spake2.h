// The client's half of PIN pairing: SPAKE2 on edwards25519 with the M and N
// points of RFC 9382, the PIN hashed with our own context, and the
// confirmations and token derived from the transcript hash.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::vornapi {

using Bytes32 = std::array<unsigned char, 32>;

// 64 lower-case hex digits as 32 bytes.
std::optional<Bytes32> hex32(std::string_view hex);
// A point from its hex encoding: lower-case, canonical, on the curve, in the
// prime-order group and not of small order (the neutral point included).
std::optional<Bytes32> point_from_hex(std::string_view hex);
// [scalar]point, the scalar's 32 bytes read little-endian and reduced
// modulo the group order; none for a bad point or a neutral result.
std::optional<Bytes32> scalar_mul_hex(std::string_view point_hex, std::string_view scalar_hex);

// SHA-256 hex of "velmora-pair1|" + PIN.
std::string password_hash(std::string_view pin);
// 32 bytes read little-endian, reduced modulo the group order.
Bytes32 reduce_scalar(const Bytes32& bytes);

struct ClientShare {
  Bytes32 x;          // the secret scalar, reduced
  std::string share;  // T = xB + wM, hex
};
// T for this password hash and these random bytes; none when x reduces to 0.
std::optional<ClientShare> client_share(std::string_view password_hash_hex, const Bytes32& random);

struct Confirmation {
  std::string client;  // HMAC(K, "client")
  std::string device;  // HMAC(K, "vorn")
  std::string token;   // HMAC(K, "token")
};
// From the device's share S: Z = 8x(S - wN), K = SHA-256 of the transcript.
// None when S is no usable point or Z is neutral.
std::optional<Confirmation> pairing_confirmation(std::string_view password_hash_hex, std::string_view client_share_hex,
                                                 const Bytes32& x, std::string_view device_share_hex);

}  // namespace velmora::vornapi
