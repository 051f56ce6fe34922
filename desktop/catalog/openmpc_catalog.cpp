// The Open MPC community catalog.
#include "desktop/catalog/catalog_json.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/packages/url_rules.h"

namespace velmora::catalog::formats {

std::expected<std::vector<CatalogPackage>, std::string> parse_openmpc_catalog(std::string_view text,
                                                                              std::string_view source) {
  auto parsed = parse_catalog_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& plugins = member(*parsed, "plugins");
  if (!plugins.is_array()) return std::unexpected(std::string("not an Open MPC catalog"));

  std::vector<CatalogPackage> out;
  for (const auto& plugin : plugins) {
    if (!plugin.is_object()) continue;
    const std::string kind = json_string_or(plugin, "kind", "");
    if ((kind != "instrument" && kind != "effect") || json_string_or(plugin, "distribution", "release") != "release")
      continue;
    CatalogPackage package;
    package.kind = kind;
    package.homepage = json_string_or(plugin, "homepage", "");
    if (const std::string repo = json_string_or(plugin, "repo", ""); package.homepage.empty() && !repo.empty())
      package.homepage = "https://" + std::string(github_web_host) + "/" + repo;
    package.id = json_string_or(plugin, "id", "");
    package.name = json_string_or(plugin, "name", "");
    package.author = json_string_or(plugin, "author", "");
    package.summary = json_string_or(plugin, "summary", "");
    package.license = json_string_or(plugin, "license", "");
    package.screenshot = json_string_or(plugin, "screenshot", "");
    if (!is_https_url(package.screenshot)) package.screenshot.clear();
    package.tags = json_short_strings(member(plugin, "tags"));
    package.source = source;
    // A package always has a name to show.
    if (package.name.empty()) continue;

    const auto& versions = member(plugin, "versions");
    for (const auto& object : versions.is_array() ? versions : nlohmann::json::array()) {
      if (!object.is_object() || is_true(object, "yanked")) continue;
      std::string version_text = json_value_text(member(object, "version"));
      if (version_text.empty()) continue;
      const auto& manifest = member(object, "manifest");
      const auto& vst2_value = member(object, "vst2");
      const bool gen2 = is_true(object, "gen2_only");
      const bool vst2 = is_true(manifest, "vst2") || vst2_value.is_object() || is_true(object, "vst2");
      const bool portable = json_string_or(manifest, "layout", "") == "portable";

      CatalogVersion version = parse_version(object, std::move(version_text));
      const auto& assets = member(object, "assets");
      if (auto file = parse_file(member(assets, "sdk"), !gen2, true, std::nullopt))
        version.files.push_back(std::move(*file));
      // Portable builds without a VST2 layout are the device plugin's to
      // install.
      const auto add_build = [&](const char* key, bool arm32, bool arm64) {
        if (auto file = parse_file(member(assets, key), arm32, arm64, std::nullopt)) {
          file->vornOnly = !vst2;
          version.files.push_back(std::move(*file));
        }
      };
      if ((vst2 || portable) && !gen2) add_build("armv7", true, false);
      if (vst2 || portable) add_build("aarch64", false, true);
      if (version.files.empty()) continue;

      std::string folder = json_string_or(vst2_value, "folder", "");
      if (folder.empty()) folder = json_string_or(manifest, "skin", "");
      if (!is_valid_folder_name(folder)) continue;
      if (package.folder.empty())
        package.folder = folder;
      else if (folder != package.folder)
        continue;
      if (package.manufacturer.empty()) package.manufacturer = json_string_or(manifest, "manufacturer", "");
      package.versions.push_back(finish_version(std::move(version)));
    }
    if (package.manufacturer.empty()) package.manufacturer = package.author;
    dedup_versions(std::move(package), out);
  }
  return out;
}

}  // namespace velmora::catalog::formats
