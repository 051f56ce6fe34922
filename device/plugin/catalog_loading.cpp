// The one package list the device offers: the install drive's local catalog,
// the maker's signed release list and every enabled catalog source, each
// kept as a copy in the cache folder for the days without network, merged so
// that every plugin folder occurs once and sorted by name.
#include "device/plugin/catalog_loading.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/sha256.h"
#include "device/core/version.h"
#include "device/packages/catalog_openmpc.h"
#include "device/packages/catalog_vorn.h"
#include "device/packages/downloader.h"
#include "device/packages/release_list.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

constexpr std::uint64_t kSourceDownloadLimit = 33554432;
constexpr long kSourceDownloadSeconds = 60;
constexpr std::size_t kSourceCopyLimit = 67108864;
constexpr std::uint64_t kReleaseListLimit = 4194304;
constexpr long kReleaseListSeconds = 30;
constexpr std::size_t kLocalCatalogLimit = 8388608;
// Names the copies in the catalog errors when none can be kept.
constexpr std::string_view kCatalogCopies = "catalog cache";

// Where a catalog copy is kept; "" when no copies are kept.
std::string copyPathIn(const std::string& cacheFolder, const std::string& name) {
    return cacheFolder.empty() ? std::string() : joinPath(cacheFolder, name);
}

void keepCopy(const std::string& copyPath, const std::string& text) {
    if (!copyPath.empty()) writeFileAtomic(copyPath, text);
}

bool readCopy(const std::string& copyPath, std::string& text, std::size_t limit) {
    return !copyPath.empty() && readFile(copyPath, text, limit);
}

// A catalog text from the network. A failed transfer is said as a failed
// download from the host it was asked of, since the line names only the
// source; the downloader's own refusals ("cancelled", the byte limit) stand.
bool fetchCatalog(const std::string& url, std::string& text, std::string& error, std::uint64_t limit,
                  long seconds, const std::atomic<bool>& cancel) {
    bool transferFailed = false;
    if (downloadText(url, text, error, limit, seconds, &cancel, &transferFailed)) return true;
    if (transferFailed) {
        const std::string host = urlHost(url);
        error = (host.empty() ? std::string("download failed: ") : "download from " + host + " failed: ") + error;
    }
    return false;
}

// The default drive's own catalog, whose package files lie beside it.
void readLocalCatalog(const Drive& drive, CpuKind cpu, std::vector<CatalogPackage>& merged,
                      std::vector<std::string>& errors) {
    const std::string folder = joinPath(drive.stateFolder(), "local-catalog");
    const std::string index = joinPath(folder, "index.json");
    if (!isRegularFile(index)) return;
    const std::string name = "This MPC (" + drive.name + ")";
    std::string text;
    if (!readFile(index, text, kLocalCatalogLimit)) {
        errors.push_back(name + ": cannot read " + index);
        return;
    }
    std::vector<CatalogPackage> list;
    std::string error;
    if (!parseVornCatalog(text, name, cpu, list, error, folder)) {
        errors.push_back(name + ": " + error);
        return;
    }
    // The maker's own plugins may stay here: whoever placed the catalog on the drive chose them.
    log("catalog %s: %zu packages for %s", name.c_str(), list.size(), cpuName(cpu));
    mergePackages(merged, list);
}

// The release list, fresh or from its copy; true when a fresh list was accepted.
bool readReleaseList(const ReleaseKeys& keys, std::int32_t slot, const std::string& cacheFolder,
                     const std::atomic<bool>& cancel, std::vector<CatalogPackage>& merged,
                     std::vector<std::string>& errors) {
    const std::string folderUrl = releaseFolderUrl();
    const std::string copyPath = copyPathIn(cacheFolder, "releases.json");
    std::vector<CatalogPackage> list;
    std::string text;
    std::string error;
    const bool loaded = fetchCatalog(folderUrl + "/index.json", text, error, kReleaseListLimit,
                                     kReleaseListSeconds, cancel) &&
                        parseReleases(text, keys, slot, folderUrl, list, error);
    if (loaded) {
        keepCopy(copyPath, text);
    } else {
        std::string copy;
        std::string ignored;
        if (readCopy(copyPath, copy, kReleaseListLimit)) parseReleases(copy, keys, slot, folderUrl, list, ignored);
        errors.push_back(std::string(kReleaseSource) + ": " + error);
    }
    log("releases: %zu plugins%s", list.size(), loaded ? "" : " (the list could not be loaded)");
    mergePackages(merged, list);
    return loaded;
}

// One catalog source, fresh or from its copy.
void readSource(const CatalogSource& source, const std::string& cacheFolder, CpuKind cpu,
                const std::atomic<bool>& cancel, std::vector<CatalogPackage>& merged,
                std::vector<std::string>& errors) {
    // A source whose address changes starts without a copy.
    const std::string copyPath = copyPathIn(cacheFolder, sha256Hex(source.url).substr(0, 16) + ".json");
    std::string text;
    std::string error;
    if (fetchCatalog(source.url, text, error, kSourceDownloadLimit, kSourceDownloadSeconds, cancel)) {
        // Kept before it is read: the copy is always what the source last sent.
        keepCopy(copyPath, text);
    } else if (readCopy(copyPath, text, kSourceCopyLimit)) {
        errors.push_back(source.name + ": offline, showing the last copy (" + error + ")");
    } else {
        errors.push_back(source.name + ": " + error);
        return;
    }
    std::vector<CatalogPackage> list;
    std::string readerError;
    const bool read = source.type == "vorn" ? parseVornCatalog(text, source.name, cpu, list, readerError, "")
                                            : parseOpenMpcCatalog(text, source.name, cpu, list, readerError);
    if (!read) {
        errors.push_back(source.name + ": " + readerError);
        return;
    }
    // The maker's plugins and the device plugin itself come only from the signed list.
    std::erase_if(list, [](const CatalogPackage& p) { return makerPackageId(p.folder, p.id); });
    log("catalog %s: %zu packages for %s", source.name.c_str(), list.size(), cpuName(cpu));
    mergePackages(merged, list);
}

unsigned char asciiLower(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

}  // namespace

void mergePackages(std::vector<CatalogPackage>& merged, std::vector<CatalogPackage>& list) {
    std::unordered_set<std::string> folders;
    for (const CatalogPackage& package : merged) folders.insert(package.folder);
    for (CatalogPackage& package : list) {
        if (folders.insert(package.folder).second) merged.push_back(std::move(package));
    }
    list.clear();
}

bool packageNameLess(const CatalogPackage& a, const CatalogPackage& b) {
    const std::size_t common = std::min(a.name.size(), b.name.size());
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char x = asciiLower(a.name[i]);
        const unsigned char y = asciiLower(b.name[i]);
        if (x != y) return x < y;
    }
    return a.name.size() < b.name.size();
}

bool installedListChanged(const std::vector<InstalledPlugin>& before, const std::vector<InstalledPlugin>& after) {
    if (before.size() != after.size()) return true;
    using Facts = std::tuple<std::string, std::string, std::string>;
    const auto facts = [](const std::vector<InstalledPlugin>& plugins) {
        std::vector<Facts> out;
        out.reserve(plugins.size());
        for (const InstalledPlugin& p : plugins) out.emplace_back(p.folder, p.drive, p.installedVersion());
        std::sort(out.begin(), out.end());
        return out;
    };
    return facts(before) != facts(after);
}

void Manager::loadCatalogs() {
    std::vector<CatalogSource> sourceList;
    std::vector<Drive> driveList;
    std::string cacheFolder;
    CpuKind cpu = kCpuNone;
    std::int32_t rolloutSlot = 0;
    {
        std::lock_guard lock(mutex);
        sourceList = sources;
        driveList = drives;
        cacheFolder = joinPath(stateFolderFor(drives), "cache");
        cpu = deviceInfo.cpuKind;
        rolloutSlot = slot;
    }
    std::vector<CatalogPackage> merged;
    std::vector<std::string> errors;
    // A folder that cannot be made only means that no copy is kept this time;
    // one behind a link is not used at all, neither written nor read.
    if (const Drive* drive = pickDefaultDrive(driveList)) {
        if (std::string link; !drive->linkFree(link)) {
            errors.push_back(std::string(kCatalogCopies) + ": " + link);
            cacheFolder.clear();
        } else {
            makeRealDirs(drive->mount, cacheFolder);
        }
    } else {
        makeDirs(cacheFolder);
    }
    if (const Drive* drive = pickDefaultDrive(driveList)) readLocalCatalog(*drive, cpu, merged, errors);

    const ReleaseKeys keys = releaseSigningKeys();
    bool releasesLoaded = false;
    if (!keys.empty() && !cancelRequested.load()) {
        publishStatus("Looking for new versions");
        releasesLoaded = readReleaseList(keys, rolloutSlot, cacheFolder, cancelRequested, merged, errors);
    }

    for (const CatalogSource& source : sourceList) {
        if (!source.enabled) continue;
        if (cancelRequested.load()) break;
        publishStatus("Loading catalog: " + source.name);
        readSource(source, cacheFolder, cpu, cancelRequested, merged, errors);
    }

    // A cancelled load still shows what it gathered.
    std::sort(merged.begin(), merged.end(), packageNameLess);
    std::lock_guard lock(mutex);
    packages = std::move(merged);
    catalogErrors = std::move(errors);
    catalogTime = unixMillis();
    ++catalogGen;
    releasesChecked = keys.empty() || releasesLoaded;
    publishList();
}

const InstalledPlugin* Manager::findInstalled(const std::string& drive, const std::string& folder) const {
    for (const InstalledPlugin& plugin : installed) {
        if (plugin.drive == drive && plugin.folder == folder) return &plugin;
    }
    return nullptr;
}

const CatalogPackage* Manager::packageFor(const InstalledPlugin& plugin) const {
    auto package = std::find_if(packages.begin(), packages.end(),
                                [&](const CatalogPackage& p) { return p.folder == plugin.folder; });
    if (package == packages.end()) {
        package = std::find_if(packages.begin(), packages.end(),
                               [&](const CatalogPackage& p) { return plugin.matches(p); });
    }
    return package == packages.end() ? nullptr : &*package;
}

UpdateList Manager::findUpdates() const {
    UpdateList out;
    for (const InstalledPlugin& plugin : installed) {
        const CatalogPackage* package = packageFor(plugin);
        if (package == nullptr) continue;
        // The MPC's own system storage is never changed, so nothing there is offered.
        const Drive* drive = findDrive(drives, plugin.drive);
        if (drive != nullptr && drive->system) continue;
        const CatalogVersion* offered = package->latestVersion(beta);
        if (offered == nullptr) continue;
        const std::string current = plugin.installedVersion();
        if (current.empty()) continue;
        if (compareVersions(offered->version, current) > 0) out.push_back(UpdateEntry{plugin.drive, plugin.folder});
    }
    return out;
}

}  // namespace vorn
