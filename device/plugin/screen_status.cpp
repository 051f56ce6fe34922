// The MPC screen's read side: the sorted rows, the published list view, the
// details page (cached per screen change), the next-step hint, the seven
// status texts and the Install To entry.
#include <algorithm>
#include <utility>

#include "device/core/text.h"
#include "device/packages/folder_rules.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

// Texts from jobs and catalogs reach the status line fitted like the page's.
constexpr std::size_t kStatusBytes = 95;

const std::string kOwnFolder(kOwnFolderName);

}  // namespace

std::vector<ScreenRow> buildScreenRows(const std::vector<CatalogPackage>& packages,
                                       const std::vector<InstalledPlugin>& installed, bool includeBeta,
                                       const std::string& ownFolder) {
    std::vector<ScreenRow> rows;
    rows.reserve(packages.size());
    for (const CatalogPackage& p : packages) {
        ScreenRow r;
        r.source = p.source;
        r.id = p.id;
        r.folder = p.folder;
        r.name = p.name.empty() ? p.id : p.name;
        r.manufacturer = p.manufacturer;
        r.author = p.author;
        r.kind = p.kind;
        r.summary = p.summary;
        r.license = p.license;
        if (const CatalogVersion* latest = p.latestVersion(includeBeta)) {
            r.latest = latest->version;
            r.latestSize = latest->size;
            r.latestBeta = latest->beta;
        }
        // The first copy of the folder, unless a later one has its library and it has not.
        const InstalledPlugin* copy = nullptr;
        for (const InstalledPlugin& plugin : installed) {
            if (plugin.folder != p.folder) continue;
            if (copy == nullptr || (!copy->libraryFound && plugin.libraryFound)) copy = &plugin;
        }
        if (copy != nullptr) {
            r.installedDrive = copy->drive;
            r.installedVersion = copy->installedVersion();
        }
        r.own = p.folder == ownFolder;
        rows.push_back(std::move(r));
    }
    sortScreenRows(rows);
    return rows;
}

std::vector<ScreenRow> Manager::screenRows() const { return buildScreenRows(packages, installed, beta, kOwnFolder); }

void Manager::publishList() {
    const std::vector<ScreenRow> rows = screenRows();
    const auto n = static_cast<std::int32_t>(rows.size());
    const std::int32_t sel = n > 0 ? static_cast<std::int32_t>(findRowByKey(rows, selectedKey)) : -1;
    firstRow = clampFirstRow(n, firstRow);
    const std::int32_t last = lastFirstRow(n);
    selectedRow.store(sel >= firstRow && sel < firstRow + kVisibleRows ? sel - firstRow : -1);
    selectedPicture.store(sel < 0 ? -1 : rows[static_cast<std::size_t>(sel)].pictureIndex());
    scrollPosition.store(last <= 0 ? 0 : static_cast<std::int32_t>(firstRow * 10000.0 / last + 0.5));
    for (std::int32_t i = 0; i < kVisibleRows; ++i) {
        const std::int32_t index = firstRow + i;
        rowPictures[static_cast<std::size_t>(i)].store(index < n ? rows[static_cast<std::size_t>(index)].pictureIndex()
                                                                 : -1);
    }
    // After the stores: the audio thread reads them once it sees this move.
    screenGeneration.fetch_add(1);
}

ScreenPage Manager::screenPage() {
    std::lock_guard lock(mutex);
    const std::int32_t generation = screenGeneration.load();
    const bool armedNow = clock() < removeArmedUntil;
    if (pageCacheValid && generation == pageCacheGeneration && armedNow == pageCacheArmed) return pageCache;
    const std::vector<ScreenRow> rows = screenRows();
    const std::int32_t sel = rows.empty() ? -1 : static_cast<std::int32_t>(findRowByKey(rows, selectedKey));
    const bool removeArmed = armedNow && sel >= 0 && rows[static_cast<std::size_t>(sel)].key() == removeArmedKey;
    ScreenPage page = buildScreenPage(rows, sel, firstRow, removeArmed);
    if (rows.empty() && catalogTime != 0) {
        page.hint = catalogErrors.empty() ? "The catalog is empty" : "Catalog unavailable";
    }
    pageCache = page;
    pageCacheGeneration = generation;
    pageCacheArmed = armedNow;
    pageCacheValid = true;
    return page;
}

std::string Manager::updateHint() const { return updateHint(findUpdates()); }

std::string Manager::updateHint(const UpdateList& updates) const {
    for (const UpdateEntry& entry : updates) {
        if (entry.folder != kOwnFolder) continue;
        const InstalledPlugin* plugin = findInstalled(entry.drive, entry.folder);
        const CatalogPackage* package = plugin != nullptr ? packageFor(*plugin) : nullptr;
        if (package == nullptr) continue;
        if (const CatalogVersion* latest = package->latestVersion(beta)) {
            return "New Velmora " + screenText(latest->version, 32) + ": tap UPDATE ALL";
        }
    }
    if (updates.size() == 1) return "1 plugin has a new version: tap UPDATE ALL";
    if (!updates.empty()) return format("%zu plugins have a new version: tap UPDATE ALL", updates.size());
    if (catalogTime == 0 || releasesChecked) return "";
    return "No internet here? Update from the PC app over Wi-Fi";
}

const Drive* Manager::effectiveTarget() const {
    const Drive* chosen = findDrive(drives, target);
    if (chosen == nullptr || !chosen->problem.empty()) chosen = pickDefaultDrive(drives);
    return chosen;
}

ScreenStatus Manager::screenStatus() {
    std::lock_guard lock(mutex);
    ScreenStatus s;
    // Found once for the hint and the count: it is most of the work here.
    const UpdateList updates = findUpdates();
    if (clock() < restartArmedUntil) {
        s.status = "Press RESTART again to restart MPC";
    } else if (busy && !label.empty()) {
        s.status = screenText(label, kStatusBytes);
    } else if (!history.empty() && history.front().time >= catalogTime) {
        s.status = screenText(history.front().text, kStatusBytes);
    } else if (std::string hint = updateHint(updates); !hint.empty()) {
        s.status = std::move(hint);
    } else if (!history.empty()) {
        s.status = screenText(history.front().text, kStatusBytes);
    } else {
        s.status = "Ready";
    }
    if (busy) {
        s.progress = percent < 0 ? "Working..." : format("%d%%", percent);
    } else {
        s.progress = needsRestart ? "Restart MPC to load changes" : "Idle";
    }
    if (web) {
        s.web = deviceInfo.address.empty() ? "No network" : format("http://%s:%d", deviceInfo.address.c_str(), webPort);
        s.pin = pin;
    } else {
        s.web = "Web page off";
        s.pin = "-";
    }
    if (catalogTime == 0) {
        s.updates = "Not checked";
    } else if (!updates.empty()) {
        s.updates = format("%zu available", updates.size());
    } else {
        s.updates = releasesChecked ? "Up to date" : "Cannot check";
    }
    const auto loadable = std::count_if(installed.begin(), installed.end(),
                                        [](const InstalledPlugin& p) { return p.libraryFound; });
    s.installed = format("%zu plugins", static_cast<std::size_t>(loadable));
    if (const Drive* drive = effectiveTarget()) {
        s.target = drive->name + " (" + formatSize(drive->free) + " free)";
    } else {
        s.target = "No usable drive";
    }
    return s;
}

std::int32_t Manager::targetIndex() {
    std::lock_guard lock(mutex);
    const Drive* chosen = effectiveTarget();
    std::int32_t entry = 0;
    for (const Drive& drive : drives) {
        if (!drive.problem.empty()) continue;
        if (&drive == chosen) return entry;
        ++entry;
    }
    return 0;
}

}  // namespace vorn
