// The maker's signed list of releases as the app keeps it: the keys it is
// checked with, where the last list read is cached, and its reading.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/catalog/release_entry.h"

namespace velmora {

// Unpadded URL-safe base64 (RFC 4648 section 5); none for any other
// character, "=" included, for a lone last character or for left-over bits
// that are not zero.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace velmora

namespace velmora::releases {

struct SigningKey {
  std::string id;
  std::array<std::uint8_t, 32> public_key;  // Ed25519, a valid curve point
};

using ReleaseList = std::vector<ReleaseEntry>;

// The largest size of a release file: 700 MiB.
inline constexpr std::uint64_t kMaxReleaseSize = 734003200;
// Entries looked at in one list; later ones are ignored.
inline constexpr std::size_t kMaxEntries = 200;
inline constexpr std::string_view log_target = "vorndesk_core::releases";

// The built-in keys releases are signed with, read afresh from the
// built-in text; a key that cannot be used is left out.
std::vector<SigningKey> signing_keys();
// The keys of a key text, a JSON object of id -> base64url public key.
std::vector<SigningKey> keys_from_text(std::string_view text);

// A JSON string that decodes to 32 bytes of an Ed25519 point.
std::optional<SigningKey> verifying_key(std::string_view id, const nlohmann::json& value);

// 1 to 40 bytes of a-z, 0-9, "_" and "-", not starting with "_" or "-".
bool is_valid_platform(std::string_view platform);
// Three "."-separated parts of 1 to 5 ASCII digits.
bool is_valid_version(std::string_view version);
// The string member "en" of the value, or empty; none without a value.
std::optional<std::string> english_notes(const nlohmann::json* notes);

// The entries of a signed list that are open to `slot` and signed by one of
// `keys`, their addresses made from `release_folder`, in list order. Only
// a text that is no list of version 1 fails; a bad entry is left out with a
// warning.
Result<ReleaseList> fetch_releases(std::string_view text, std::span<const SigningKey> keys, std::uint8_t slot,
                                   std::string_view release_folder);

}  // namespace velmora::releases

namespace velmora::catalog::client {

// catalog/releases.json in the cache folder: the last list read.
std::filesystem::path releases_cache_path(const std::filesystem::path& cache_folder);

}  // namespace velmora::catalog::client
