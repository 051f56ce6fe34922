// The Olvo Plugins that ship with the app: manifest.json in the resources'
// olvo-plugins folder, tied to this build by its SHA-256, and the rules each
// of its entries must meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_model.h"

namespace velmora::catalog {

// The version record of a package the app makes itself (an included one):
// its flags and shown file filled in from its files.
CatalogVersion latest_version(CatalogVersion version);

}  // namespace velmora::catalog

namespace velmora::catalog::bundled {

inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr std::size_t kMaxPackages = 64;
inline constexpr std::uint64_t kMaxPackageSize = 734003200;  // 700 MiB
inline constexpr std::size_t kKeptPresets = 8;
inline constexpr std::string_view log_target = "vorndesk_core::catalog::bundled";

// A required text member: trimmed of Unicode blanks; "\"<key>\" is missing"
// when empty (or not a string), "\"<key>\" is invalid" when longer than
// `limit` bytes or holding a control character.
std::expected<std::string, std::string> manifest_text(const nlohmann::json& entry, std::string_view key,
                                                      std::size_t limit);
// The same, but absent, not a string or blank gives the empty text.
std::expected<std::string, std::string> manifest_optional_text(const nlohmann::json& entry, std::string_view key,
                                                               std::size_t limit);
// The string items of an array, in order, borrowed from it; none for a
// value that is no array.
std::vector<std::string_view> manifest_text_list(const nlohmann::json& items);
// "\"size\" is invalid".
std::string size_invalid();

// The digest this build was made with: 64 lower-case hex digits.
std::string_view built_in_manifest_digest();

// The included packages of a manifest text, in manifest order, their files
// in `folder`; a refusal is bad_package with the reason bad_manifest.
Result<std::vector<CatalogPackage>> parse_manifest(std::string_view text, const std::filesystem::path& folder);

// Reads `folder`/manifest.json (at most 1 MiB), checks its digest against
// `expected_digest` (logging the mismatch) and parses it.
Result<std::vector<CatalogPackage>> load_manifest(const std::filesystem::path& folder,
                                                  std::string_view expected_digest);

}  // namespace velmora::catalog::bundled
