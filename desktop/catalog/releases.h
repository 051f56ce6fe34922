// The maker's signed list of releases as the app keeps it: the keys it is
// checked with, where the last list read is cached, and its reading.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/catalog/release_entry.h"
#include "desktop/commands/error.h"

namespace velmora::releases {

struct SigningKey {
  std::string_view id;
  std::array<std::uint8_t, 32> public_key;  // Ed25519
};

using ReleaseList = std::vector<ReleaseEntry>;

// The built-in keys releases are signed with.
std::span<const SigningKey> signing_keys();

// The entries of a signed list that are open to `slot` and signed by one of
// `keys`, their addresses made from `release_folder`; none when the list
// gives nothing to keep.
// Until the signed list is read here, no list gives any entry.
Result<std::optional<ReleaseList>> fetch_releases(std::string_view text, std::span<const SigningKey> keys,
                                                  std::uint8_t slot, std::string_view release_folder);

}  // namespace velmora::releases

namespace velmora::catalog::client {

// catalog/releases.json in the cache folder: the last list read.
std::filesystem::path releases_cache_path(const std::filesystem::path& cache_folder);

}  // namespace velmora::catalog::client
