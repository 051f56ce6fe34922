/*
 * Gives the link its digests, MACs, random bytes and text checks. The digests, the MACs and
 * random_hex all go out through hex_lower, two digits per byte, so a SHA-256 or HMAC text has 64
 * characters and random_hex(16) has 32.
 */
#include "desktop/link/crypto.h"

#include <sodium.h>

#include <vector>

#include "desktop/packages/files.h"

namespace velmora::vornapi {

std::string hex_lower(std::span<const unsigned char> bytes) {
  return hex_string(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower(digest);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // libsodium hashes a key longer than the block first, as RFC 2104 says.
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return hex_lower(mac);
}

void random_bytes(std::span<unsigned char> out) {
  // sodium_init picks the generator once; it is safe to call again.
  [[maybe_unused]] static const int ready = sodium_init();
  // The static above runs on the first call only, and threads that arrive together wait until it
  // is done.
  randombytes_buf(out.data(), out.size());
}

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  random_bytes(bytes);
  return hex_lower(bytes);
}

// Differences are gathered with OR, so the loop's length depends on the size alone and not on
// where the texts differ; only unequal sizes return early.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace velmora::vornapi
