#include "device/packages/catalog_openmpc.h"

#include <utility>

#include "device/core/json.h"

namespace vorn {
namespace {

// Where a plugin's "repo" (owner/name) is shown; a text only, never fetched.
constexpr std::string_view kGitHubWeb = "https://github.com/";

}  // namespace

bool parseOpenMpcCatalog(std::string_view text, const std::string& sourceName, CpuKind cpu,
                         std::vector<CatalogPackage>& packages, std::string& error) {
    Json root;
    if (!parseCatalogJson(text, root, error)) return false;
    const Json* list = root.find("plugins");
    if (!list || !list->isArray()) {
        error = "not an Open MPC catalog";
        return false;
    }

    // Every kind but the 64-bit one is served as the older, 32-bit devices.
    const bool newDevice = cpu == kCpuArm64;
    const std::string_view cpuKey = newDevice ? "aarch64" : "armv7";
    for (const Json& item : list->items()) {
        if (!item.isObject()) continue;
        const std::string kind = item.getString("kind", "");
        if (kind != "effect" && kind != "instrument") continue;
        if (item.getString("distribution", "release") != "release") continue;

        CatalogPackage package;
        package.id = item.getString("id", "");
        package.source = sourceName;
        package.name = item.getString("name", "");
        package.author = item.getString("author", "");
        package.kind = kind;
        package.summary = item.getString("summary", "");
        package.license = item.getString("license", "");
        package.homepage = item.getString("homepage", "");
        if (package.homepage.empty()) {
            const std::string repo = item.getString("repo", "");
            if (!repo.empty()) package.homepage = std::string(kGitHubWeb) + repo;
        }
        package.screenshot = item.getString("screenshot", "");
        readTags(item.get("tags"), package.tags);

        for (const Json& release : item.get("versions").items()) {
            if (!release.isObject() || release.getBool("yanked", false)) continue;
            if (!newDevice && release.getBool("gen2_only", false)) continue;
            const Json& manifest = release.get("manifest");

            CatalogVersion version;
            if (!readVersionFacts(release, version)) continue;

            const Json& vst2 = release.get("vst2");
            const bool isVst2 = manifest.getBool("vst2", false) || vst2.isObject() || vst2.flag();
            const bool portable = manifest.getString("layout", "") == "portable";
            const Json& assets = release.get("assets");
            if (!readAsset(assets.get("sdk"), version, "") &&
                !((isVst2 || portable) && readAsset(assets.get(cpuKey), version, "")))
                continue;

            std::string folder = vst2.getString("folder", "");
            if (folder.empty()) folder = manifest.getString("skin", "");
            if (!isPluginFolderName(folder)) continue;
            // One plugin installs into one folder: the first release fixes it.
            if (package.folder.empty()) package.folder = folder;
            if (folder != package.folder) continue;

            if (package.manufacturer.empty()) package.manufacturer = manifest.getString("manufacturer", "");
            package.versions.push_back(std::move(version));
        }
        if (package.manufacturer.empty()) package.manufacturer = package.author;
        finishPackage(std::move(package), packages);
    }
    return true;
}

}  // namespace vorn
