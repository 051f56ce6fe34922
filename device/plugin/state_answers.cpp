// The two large read answers of the web API: /api/state and /api/catalog.
// Each is built under one holding of the mutex, so it is one consistent
// snapshot; nothing called while building may take the mutex again. The
// desktop companion and the web page read the members in this order.
#include <string>
#include <vector>

#include "device/core/clock.h"
#include "device/core/device_info.h"
#include "device/core/velmora_version.h"
#include "device/core/version.h"
#include "device/plugin/manager.h"
#include "device/plugin/settings.h"

namespace vorn {

namespace {

Json deviceJson(const DeviceInfo& info) {
    Json out(Json::Kind::Object);
    out.set("model", info.model);
    out.set("mpcVersion", info.mpcVersion);
    out.set("arch", cpuName(info.cpuKind));
    out.set("ip", info.address);
    out.set("vorn", kVelmoraVersion);
    return out;
}

Json driveJson(const Drive& drive, bool isTarget) {
    Json out(Json::Kind::Object);
    out.set("name", drive.name);
    out.set("mount", drive.mount);
    out.set("internal", drive.internal);
    out.set("free", drive.free);
    out.set("total", drive.total);
    out.set("problem", drive.problem);
    out.set("problemCode", drive.problemCode);
    out.set("target", isTarget);
    return out;
}

Json backupJson(const BackupEntry& entry) {
    Json out(Json::Kind::Object);
    out.set("folder", entry.folder);
    out.set("version", entry.version);
    out.set("takenAt", entry.takenAt);
    out.set("path", entry.path);
    out.set("drive", entry.drive);
    return out;
}

Json versionJson(const CatalogVersion& version) {
    Json out(Json::Kind::Object);
    out.set("version", version.version);
    out.set("beta", version.beta);
    out.set("date", version.date);
    out.set("size", version.size);
    out.set("notes", version.notes);
    return out;
}

Json textList(const std::vector<std::string>& texts) {
    Json out(Json::Kind::Array);
    for (const std::string& text : texts) out.push(text);
    return out;
}

}  // namespace

Json Manager::stateJson() {
    std::lock_guard lock(mutex);
    Json out(Json::Kind::Object);
    out.set("device", deviceJson(deviceInfo));

    const Drive* targetDrive = effectiveTarget();
    Json driveList(Json::Kind::Array);
    for (const Drive& drive : drives) {
        driveList.push(driveJson(drive, targetDrive != nullptr && drive.mount == targetDrive->mount));
    }
    out.set("drives", std::move(driveList));

    Json installedList(Json::Kind::Array);
    for (const InstalledPlugin& plugin : installed) {
        Json item(Json::Kind::Object);
        const std::string version = plugin.installedVersion();
        item.set("folder", plugin.folder);
        item.set("drive", plugin.drive);
        item.set("driveName", plugin.driveName);
        item.set("name", plugin.manifest.name.empty() ? plugin.folder : plugin.manifest.name);
        item.set("manufacturer", plugin.manifest.manufacturer);
        item.set("kind", plugin.manifest.kind);
        item.set("version", version);
        item.set("problem", plugin.problem);
        item.set("problemCode", plugin.problemCode);
        item.set("problemArch", plugin.problemArch);
        item.set("source", plugin.source);
        // The same package pairing as the update list (which also leaves out plugins on system storage).
        if (const CatalogPackage* package = packageFor(plugin)) {
            item.set("packageSource", package->source);
            item.set("packageId", package->id);
            if (const CatalogVersion* offered = package->latestVersion(beta)) {
                item.set("latest", offered->version);
                item.set("update", !version.empty() && compareVersions(offered->version, version) > 0);
            }
        }
        installedList.push(std::move(item));
    }
    out.set("installed", std::move(installedList));

    Json backupList(Json::Kind::Array);
    for (const BackupEntry& entry : backups) backupList.push(backupJson(entry));
    out.set("backups", std::move(backupList));

    Json job(Json::Kind::Object);
    job.set("busy", busy);
    job.set("label", label);
    job.set("percent", percent);
    job.set("queued", queue.size());
    out.set("job", std::move(job));

    Json historyList(Json::Kind::Array);
    for (const JobResult& result : history) {
        Json item(Json::Kind::Object);
        item.set("time", isoTime(result.time));
        item.set("ok", result.ok);
        item.set("text", result.text);
        historyList.push(std::move(item));
    }
    out.set("history", std::move(historyList));

    out.set("needsRestart", needsRestart);
    out.set("updates", findUpdates().size());
    out.set("catalogGen", catalogGen);
    out.set("catalogTime", catalogTime == 0 ? std::string() : isoTime(catalogTime));
    out.set("releasesChecked", releasesChecked);
    out.set("catalogErrors", textList(catalogErrors));

    Json settings(Json::Kind::Object);
    settings.set("sources", sourcesToJson(sources));
    settings.set("target", targetDrive != nullptr ? targetDrive->mount : std::string());
    settings.set("beta", beta);
    settings.set("web", web);
    out.set("settings", std::move(settings));
    return out;
}

Json Manager::catalogJson() {
    std::lock_guard lock(mutex);
    Json out(Json::Kind::Object);
    out.set("gen", catalogGen);
    // Each plugin's package, found once: the second pass below asks for it
    // with every package, which would scan the package list each time.
    std::vector<const CatalogPackage*> pairedWith;
    pairedWith.reserve(installed.size());
    for (const InstalledPlugin& plugin : installed) pairedWith.push_back(packageFor(plugin));
    Json packageList(Json::Kind::Array);
    for (const CatalogPackage& package : packages) {
        Json item(Json::Kind::Object);
        item.set("source", package.source);
        item.set("id", package.id);
        item.set("name", package.name);
        item.set("manufacturer", package.manufacturer);
        item.set("author", package.author);
        item.set("kind", package.kind);
        item.set("summary", package.summary);
        item.set("license", package.license);
        item.set("homepage", package.homepage);
        item.set("screenshot", package.screenshot);
        item.set("folder", package.folder);
        item.set("tags", textList(package.tags));
        Json versionList(Json::Kind::Array);
        for (const CatalogVersion& version : package.versions) versionList.push(versionJson(version));
        item.set("versions", std::move(versionList));
        const CatalogVersion* offered = package.latestVersion(beta);
        item.set("latest", offered != nullptr ? offered->version : std::string());

        // Its own folder counts first, the copy later in the list winning
        // (the same plugin on two drives); else a plugin paired with it the
        // way the state answer pairs them.
        std::string installedText;
        for (const InstalledPlugin& plugin : installed) {
            if (plugin.folder == package.folder) installedText = plugin.installedVersion();
        }
        for (std::size_t i = 0; i < installed.size() && installedText.empty(); ++i) {
            if (pairedWith[i] == &package) installedText = installed[i].installedVersion();
        }
        item.set("installed", installedText);
        packageList.push(std::move(item));
    }
    out.set("packages", std::move(packageList));
    return out;
}

}  // namespace vorn
