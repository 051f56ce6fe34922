#include "device/packages/catalog_vorn.h"

#include <utility>

#include "device/core/json.h"
#include "device/core/name_rules.h"

namespace vorn {

bool parseVornCatalog(std::string_view text, const std::string& sourceName, CpuKind cpu,
                      std::vector<CatalogPackage>& packages, std::string& error, std::string_view baseFolder) {
    Json root;
    if (!parseCatalogJson(text, root, error)) return false;
    const Json* schema = root.find("schema");
    const Json* list = root.find("packages");
    if (!schema || !schema->isNumber() || schema->number() != 1.0 || !list || !list->isArray()) {
        error = "not a Velmora catalog (schema 1)";
        return false;
    }

    const std::string_view cpuKey = cpuName(cpu);
    for (const Json& item : list->items()) {
        if (!item.isObject()) continue;
        CatalogPackage package;
        package.id = item.getString("id", "");
        package.source = sourceName;
        package.name = item.getString("name", "");
        package.manufacturer = item.getString("manufacturer", "");
        package.author = item.getString("author", package.manufacturer);
        package.kind = item.getString("kind", "");
        package.summary = item.getString("summary", "");
        package.license = item.getString("license", "");
        package.homepage = item.getString("homepage", "");
        package.screenshot = item.getString("screenshot", "");
        readTags(item.get("tags"), package.tags);
        package.folder = item.getString("folder", pluginFolderName(package.manufacturer, package.name));
        if (package.name.empty() || !isPluginFolderName(package.folder)) continue;

        for (const Json& entry : item.get("versions").items()) {
            if (!entry.isObject() || entry.getBool("yanked", false)) continue;
            CatalogVersion version;
            if (!readVersionFacts(entry, version)) continue;
            const Json& assets = entry.get("assets");
            if (!readAsset(assets.get(cpuKey), version, baseFolder) &&
                !readAsset(assets.get("universal"), version, baseFolder))
                continue;
            package.versions.push_back(std::move(version));
        }
        finishPackage(std::move(package), packages);
    }
    return true;
}

}  // namespace vorn
