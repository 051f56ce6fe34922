#include "desktop/commands/catalog_commands.h"

namespace velmora::catalog {

nlohmann::ordered_json version_to_json(const CatalogVersion& v) {
  nlohmann::ordered_json out;
  out["version"] = v.version;
  out["beta"] = v.beta;
  out["date"] = v.date;
  out["notes"] = v.notes;
  out["size"] = v.size;
  out["url"] = v.url;
  out["sha256"] = v.sha256;
  if (v.minVorn) out["minVorn"] = *v.minVorn;
  out["arch"] = {{"arm32", v.arm32}, {"arm64", v.arm64}};
  if (v.local) out["local"] = true;
  if (v.needsCpu) out["needsCpu"] = true;
  if (v.vornOnly) out["vornOnly"] = true;
  return out;
}

nlohmann::ordered_json package_to_json(const CatalogPackage& p) {
  nlohmann::ordered_json out;
  out["source"] = p.source;
  out["id"] = p.id;
  out["name"] = p.name;
  out["manufacturer"] = p.manufacturer;
  out["author"] = p.author;
  out["kind"] = p.kind;
  out["summary"] = p.summary;
  out["license"] = p.license;
  out["homepage"] = p.homepage;
  out["screenshot"] = p.screenshot;
  out["folder"] = p.folder;
  out["tags"] = p.tags;
  auto versions = nlohmann::ordered_json::array();
  for (const auto& v : p.versions) versions.push_back(version_to_json(v));
  out["versions"] = std::move(versions);
  out["latest"] = p.latest;
  if (p.installed) out["installed"] = *p.installed;
  if (p.bundled) out["bundled"] = true;
  if (!p.presets.empty()) out["presets"] = p.presets;
  return out;
}

nlohmann::ordered_json write_packages(std::span<const CatalogPackage> packages) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : packages) out.push_back(package_to_json(p));
  return out;
}

}  // namespace velmora::catalog
