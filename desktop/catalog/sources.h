// The user's catalog sources: one entry of catalog-sources.json checked into
// a record, and a whole stored list read leniently.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace velmora::catalog {

enum class SourceKind : std::uint8_t {
  Vorn = 0,     // the product's own catalog format, "vorn"
  OpenMpc = 1,  // the Open MPC community catalog, "openmpc"
};

// The JSON spelling of a kind.
const char* source_kind_name(SourceKind kind);

struct CatalogSource {
  std::string name;  // trimmed, 1 to 60 bytes, never our own plugins' name
  std::string url;   // trimmed, starts with "https://", at most 500 bytes
  SourceKind kind = SourceKind::Vorn;
  bool enabled = true;

  bool operator==(const CatalogSource&) const = default;
};

// A list holds at most this many sources.
inline constexpr std::size_t max_sources = 10;

// The name of the maker's own package list, which the app adds itself.
inline constexpr const char* own_plugins_name = "Olvo Plugins";

namespace formats {

// Checks one entry; any JSON value is taken, a non-object as one without
// members. Gives the record or the reason in the user's words.
std::expected<CatalogSource, std::string> parse_source(const nlohmann::json& entry);

// The valid entries of an array in order, the first of each name, without
// the retired community entry, at most 10; anything but an array gives none.
std::vector<CatalogSource> parse_sources(const nlohmann::json& value);

}  // namespace formats
}  // namespace velmora::catalog
