/*
 * Checks the user's catalog sources as read from JSON. parse_source takes one entry and gives
 * either a record or the reason it was refused, while parse_sources runs it over a stored array
 * and silently drops what it refuses. A caller who must tell the user what is wrong therefore
 * needs parse_source.
 */
#include "desktop/catalog/sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "desktop/packages/manifest.h"
#include "desktop/packages/text.h"

namespace velmora::catalog {
namespace {

constexpr std::size_t max_name_bytes = 60;
constexpr std::size_t max_url_bytes = 500;
constexpr std::string_view https_prefix = "https://";
// The old name of the community catalog's entry; lists saved under it are
// replaced by the default entry rather than kept twice.
constexpr std::string_view retired_community_name = "OLVOMPC Community";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside A-Z are compared as they are, so accented letters in UTF-8 match just in the same
// case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

const char* source_kind_name(SourceKind kind) { return kind == SourceKind::OpenMpc ? "openmpc" : "vorn"; }

namespace formats {

std::expected<CatalogSource, std::string> parse_source(const nlohmann::json& entry) {
  CatalogSource source;
  source.name = trim_unicode_blanks(json_string_field(entry, "name"));
  const std::string type = json_string_field(entry, "type");
  if (type == "vorn") {
    source.kind = SourceKind::Vorn;
  } else if (type == "openmpc") {
    source.kind = SourceKind::OpenMpc;
  } else {
    return std::unexpected(fmt::format("unknown catalog type \"{}\" (vorn or openmpc)", type));
  }
  source.url = trim_unicode_blanks(json_string_field(entry, "url"));
  // The length is taken after trimming, so a name of nothing but blanks counts as empty.
  if (source.name.empty() || source.name.size() > max_name_bytes)
    return std::unexpected(std::string("a catalog name has 1 to 60 characters"));
  if (equals_ignoring_ascii_case(source.name, own_plugins_name))
    return std::unexpected(fmt::format("\"{}\" is the name of our own plugins", source.name));
  if (source.url.size() < https_prefix.size() || !source.url.starts_with(https_prefix) ||
      source.url.size() > max_url_bytes) {
    return std::unexpected(
        fmt::format("the address of \"{}\" must start with https:// (at most 500 characters)", source.name));
  }
  // A missing or non-boolean "enabled" is no error: the source stays enabled.
  if (entry.is_object()) {
    const auto enabled = entry.find("enabled");
    if (enabled != entry.end() && enabled->is_boolean()) source.enabled = enabled->get<bool>();
  }
  return source;
}

std::vector<CatalogSource> parse_sources(const nlohmann::json& value) {
  std::vector<CatalogSource> sources;
  if (!value.is_array()) return sources;
  for (const auto& element : value) {
    auto source = parse_source(element);
    if (!source || source->name == retired_community_name) continue;
    // Names are compared exactly here, so "Foo" and "foo" are both kept.
    if (std::ranges::any_of(sources, [&](const CatalogSource& kept) { return kept.name == source->name; })) continue;
    sources.push_back(std::move(*source));
    // The limit counts kept sources, so refused entries and duplicates take no place: after two
    // refused entries, the twelfth can still be the tenth source.
    if (sources.size() == max_sources) break;
  }
  return sources;
}

}  // namespace formats
}  // namespace velmora::catalog
