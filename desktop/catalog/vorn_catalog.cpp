// The product's own catalog format, schema 1, which is also the format of a
// drive's local catalog.
#include <cmath>

#include "desktop/catalog/catalog_json.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/url_rules.h"

namespace velmora::catalog::formats {

std::expected<std::vector<CatalogPackage>, std::string> parse_vorn_catalog(
    std::string_view text, std::string_view source, const std::optional<std::filesystem::path>& local_folder) {
  auto parsed = parse_catalog_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& schema = member(*parsed, "schema");
  const auto& packages = member(*parsed, "packages");
  if (!schema.is_number() || std::abs(schema.get<double>() - 1.0) > 0x1p-52 || !packages.is_array())
    return std::unexpected(std::string("not a Velmora catalog (schema 1)"));

  std::vector<CatalogPackage> out;
  for (const auto& entry : packages) {
    if (!entry.is_object()) continue;
    CatalogPackage package;
    package.manufacturer = json_string_or(entry, "manufacturer", "");
    package.name = json_string_or(entry, "name", "");
    package.id = json_string_or(entry, "id", "");
    package.author = json_string_or(entry, "author", package.manufacturer);
    package.kind = json_string_or(entry, "kind", "");
    package.summary = json_string_or(entry, "summary", "");
    package.license = json_string_or(entry, "license", "");
    package.homepage = json_string_or(entry, "homepage", "");
    package.screenshot = json_string_or(entry, "screenshot", "");
    if (!is_https_url(package.screenshot)) package.screenshot.clear();
    package.tags = json_short_strings(member(entry, "tags"));
    package.folder = json_string_or(entry, "folder", "");
    if (package.folder.empty()) package.folder = plugin_folder_name(package.manufacturer, package.name);
    package.source = source;
    if (!is_valid_folder_name(package.folder) || package.name.empty()) continue;

    const auto& versions = member(entry, "versions");
    for (const auto& object : versions.is_array() ? versions : nlohmann::json::array()) {
      if (!object.is_object() || is_true(object, "yanked")) continue;
      std::string version_text = json_value_text(member(object, "version"));
      if (version_text.empty()) continue;
      CatalogVersion version = parse_version(object, std::move(version_text));
      const auto& assets = member(object, "assets");
      for (const auto& [key, arm32, arm64] :
           {std::tuple{"arm32", true, false}, std::tuple{"arm64", false, true}, std::tuple{"universal", true, true}}) {
        if (auto file = parse_file(member(assets, key), arm32, arm64, local_folder))
          version.files.push_back(std::move(*file));
      }
      if (version.files.empty()) continue;
      package.versions.push_back(finish_version(std::move(version)));
    }
    dedup_versions(std::move(package), out);
  }
  return out;
}

}  // namespace velmora::catalog::formats
