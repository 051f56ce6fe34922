#include "device/packages/catalog_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "device/core/hex.h"
#include "device/core/name_rules.h"
#include "device/core/paths.h"
#include "device/core/text.h"
#include "device/core/version.h"

namespace vorn {
namespace {

constexpr std::size_t kMaxTags = 12;
constexpr std::size_t kMaxTagBytes = 40;
constexpr std::size_t kMaxFolderBytes = 127;

// A catalog's byte count as an unsigned 64-bit number: the fraction is cut
// off, negative values give 0 and anything past the range (1e300, the
// parser's infinity) stays at the largest value instead of wrapping.
std::uint64_t byteCount(double number) {
    if (!(number > 0.0)) return 0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (number >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
}

}  // namespace

const CatalogVersion* CatalogPackage::latestVersion(bool includeBeta) const {
    for (const CatalogVersion& v : versions) {
        if (includeBeta || !v.beta) return &v;
    }
    return nullptr;
}

const CatalogVersion* CatalogPackage::findVersion(std::string_view version) const {
    for (const CatalogVersion& v : versions) {
        if (v.version == version) return &v;
    }
    return nullptr;
}

bool parseCatalogJson(std::string_view text, Json& root, std::string& error) {
    std::string reason;
    if (Json::parse(text, root, &reason)) return true;
    error = "catalog is not valid JSON: " + reason;
    return false;
}

bool readVersionFacts(const Json& entry, CatalogVersion& version) {
    version.version = entry.get("version").toText();
    if (version.version.empty()) return false;
    version.beta = entry.getString("channel", "stable") != "stable";
    version.date = entry.getString("date", "");
    version.notes = entry.getString("notes", "");
    return true;
}

bool isSha256Hex(std::string_view text) { return isHex(text, 64); }

void readTags(const Json& value, std::vector<std::string>& tags) {
    for (const Json& item : value.items()) {
        if (tags.size() >= kMaxTags) break;
        if (item.isString() && item.text().size() <= kMaxTagBytes) tags.push_back(item.text());
    }
    if (tags.size() > kMaxTags) tags.resize(kMaxTags);
}

bool isPluginFolderName(std::string_view name) {
    if (name.empty() || name.size() > kMaxFolderBytes) return false;
    if (name.front() == '.') return false;
    if (name.find('\0') != std::string_view::npos) return false;
    if (stripNameChars(name).size() != name.size()) return false;
    return name.find(" - VST - ") != std::string_view::npos;
}

bool readAsset(const Json& asset, CatalogVersion& version, std::string_view baseFolder) {
    if (!asset.isObject()) return false;
    const std::string url = asset.getString("url", "");
    std::string sha256 = toLower(asset.getString("sha256", ""));
    if (!isSha256Hex(sha256)) return false;
    if (baseFolder.empty()) {
        if (!startsWith(url, "https://")) return false;
        version.url = url;
    } else {
        if (!isSafeRelativePath(url) || url.find("://") != std::string::npos) return false;
        if (!endsWith(toLower(url), ".zip")) return false;
        version.localFile = joinPath(baseFolder, url);
    }
    version.sha256 = std::move(sha256);
    version.size = byteCount(asset.getNumber("size", 0.0));
    return true;
}

void finishPackage(CatalogPackage&& package, std::vector<CatalogPackage>& packages) {
    if (package.versions.empty() || package.folder.empty() || package.id.empty()) return;
    std::vector<CatalogVersion>& versions = package.versions;
    std::stable_sort(versions.begin(), versions.end(), [](const CatalogVersion& a, const CatalogVersion& b) {
        return compareVersions(a.version, b.version) > 0;
    });
    versions.erase(std::unique(versions.begin(), versions.end(),
                               [](const CatalogVersion& a, const CatalogVersion& b) { return a.version == b.version; }),
                   versions.end());
    packages.push_back(std::move(package));
}

}  // namespace vorn
