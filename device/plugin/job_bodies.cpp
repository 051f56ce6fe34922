// The worker's job bodies: what each queued job does. Each copies what it
// needs out of the Manager under the mutex and does its file work, downloads
// and installs without it, so the screen and the web service keep reading.
#include <unistd.h>

#include <utility>

#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/plugin_location.h"
#include "device/packages/folder_rules.h"
#include "device/packages/install_from_catalog.h"
#include "device/packages/package_checks.h"
#include "device/plugin/manager.h"

namespace vorn {

namespace {

// Deletes the uploaded zip however its job ends, a throw included.
class UploadRemover {
public:
    explicit UploadRemover(std::string path) : path_(std::move(path)) {}
    // A destructor must not throw: out of memory, the file still goes.
    ~UploadRemover() {
        try {
            now();
        } catch (...) {
            ::unlink(path_.c_str());
        }
    }
    UploadRemover(const UploadRemover&) = delete;
    UploadRemover& operator=(const UploadRemover&) = delete;

    void now() {
        if (done_) return;
        done_ = true;
        deleteDroppedUploads({path_});
    }

private:
    std::string path_;
    bool done_ = false;
};

const BackupEntry* findBackup(const std::vector<BackupEntry>& entries, const std::string& path) {
    for (const BackupEntry& entry : entries) {
        if (entry.path == path) return &entry;
    }
    return nullptr;
}

}  // namespace

void Manager::publishProgress(const std::string& text, std::int32_t value) {
    std::lock_guard lock(mutex);
    label = text;
    percent = value;
    screenGeneration.fetch_add(1);
}

void Manager::markRestartNeeded() {
    std::lock_guard lock(mutex);
    needsRestart = true;
}

const Drive* Manager::chooseDrive(const std::string& installedDrive, const std::string& named) const {
    if (!installedDrive.empty()) {
        if (const Drive* drive = findDrive(drives, installedDrive)) return drive;
    }
    // A named drive has no fallback: the user asked for that one.
    if (!named.empty()) return findDrive(drives, named);
    return effectiveTarget();
}

bool Manager::installFromCatalog(const CatalogPackage& package, const CatalogVersion& version, const Drive& drive) {
    CatalogInstallContext context;
    {
        std::lock_guard lock(mutex);
        context.cpuKind = deviceInfo.cpuKind;
    }
    context.selfFolder = ownPluginFolder();
    context.cancel = &cancelRequested;
    context.publish = [this](const std::string& text, std::int32_t value) { publishProgress(text, value); };
    context.record = [this](bool ok, const std::string& text) { finishJob(ok, text); };
    context.restartNeeded = [this] { markRestartNeeded(); };
    return vorn::installFromCatalog(package, version, drive, context);
}

void Manager::doRefresh(bool alsoCatalogs) {
    publishStatus("Scanning drives");
    DeviceInfo info = deviceInfoReader();
    std::vector<Drive> scanned = driveScanner();
    std::vector<InstalledPlugin> plugins = readInstallRecords(scanned, info.cpuKind);
    std::vector<BackupEntry> entries = listBackups(scanned);
    {
        std::lock_guard lock(mutex);
        deviceInfo = std::move(info);
        drives = std::move(scanned);
        if (installedListChanged(installed, plugins)) ++catalogGen;
        installed = std::move(plugins);
        backups = std::move(entries);
    }
    screenGeneration.fetch_add(1);
    if (alsoCatalogs) loadCatalogs();
}

void Manager::doInstall(const std::string& source, const std::string& id, const std::string& version,
                        const std::string& drive) {
    // Located on first use, which reads the disk: before the lock.
    const std::string& own = ownPluginFolder();
    CatalogPackage package;
    CatalogVersion chosenVersion;
    Drive chosenDrive;
    {
        std::lock_guard lock(mutex);
        const CatalogPackage* found = findPackage(source, id);
        if (found == nullptr) {
            recordResult(false, "package " + id + " is no longer in the catalog");
            return;
        }
        const CatalogVersion* offered = version.empty() ? found->latestVersion(beta) : found->findVersion(version);
        if (offered == nullptr) {
            const std::string wanted = version.empty() ? std::string("stable") : version;
            recordResult(false, found->name + ": no " + wanted + " version for this MPC");
            return;
        }
        package = *found;
        chosenVersion = *offered;
        const InstalledPlugin* copy =
            findInstalledFor(installed, PackageIdentity{package.folder, package.id, false, 0}, own);
        const Drive* target = chooseDrive(copy != nullptr ? copy->drive : std::string(), drive);
        if (target == nullptr) {
            recordResult(false, package.name + ": no drive can take plugins");
            return;
        }
        chosenDrive = *target;
    }
    if (!chosenDrive.problem.empty()) {
        finishJob(false, package.name + ": " + chosenDrive.name + " " + chosenDrive.problem);
        return;
    }
    installFromCatalog(package, chosenVersion, chosenDrive);
    doRefresh(false);
}

void Manager::doUpdateAll() {
    UpdateList updates;
    {
        std::lock_guard lock(mutex);
        updates = findUpdates();
        if (updates.empty()) {
            recordResult(true, "Everything is up to date");
            return;
        }
    }
    for (const UpdateEntry& entry : updates) {
        if (cancelRequested.load()) break;
        CatalogPackage package;
        CatalogVersion version;
        Drive drive;
        {
            std::lock_guard lock(mutex);
            const InstalledPlugin* plugin = findInstalled(entry.drive, entry.folder);
            const CatalogPackage* match = plugin != nullptr ? packageFor(*plugin) : nullptr;
            const Drive* present = findDrive(drives, entry.drive);
            const CatalogVersion* newest = match != nullptr ? match->latestVersion(beta) : nullptr;
            if (present == nullptr || newest == nullptr) continue;
            package = *match;
            version = *newest;
            drive = *present;
        }
        // The list is not rescanned between updates: a folder that an earlier
        // update of this run replaced (it held the same plugin) is gone, and
        // installing the package again for it would only repeat that update.
        if (!isDirectory(joinPath(drive.pluginFolder(), entry.folder))) {
            log("update: %s is gone from %s; skipped", entry.folder.c_str(), drive.name.c_str());
            continue;
        }
        installFromCatalog(package, version, drive);
    }
    // What was updated before a cancel stays updated and must show.
    doRefresh(false);
}

void Manager::doRemove(const std::string& drive, const std::string& folder) {
    const std::string& own = ownPluginFolder();
    Drive chosen;
    {
        std::lock_guard lock(mutex);
        const Drive* present = findDrive(drives, drive);
        if (present == nullptr) {
            recordResult(false, "drive " + drive + " is gone");
            return;
        }
        chosen = *present;
    }
    if (isSelfFolder(folder, joinPath(chosen.pluginFolder(), folder), own)) {
        finishJob(false, folder + ": Velmora cannot remove itself; delete its folder by cable");
        return;
    }
    publishStatus("Removing " + folder);
    std::string entryPath;
    std::string error;
    if (removePlugin(chosen, folder, entryPath, error)) {
        finishJob(true, folder + " removed (a backup is kept)");
        markRestartNeeded();
    } else {
        finishJob(false, folder + ": " + error);
    }
    doRefresh(false);
}

void Manager::doRestore(const std::string& path) {
    Drive chosen;
    BackupEntry entry;
    {
        std::lock_guard lock(mutex);
        const BackupEntry* found = findBackup(backups, path);
        const Drive* present = found != nullptr ? findDrive(drives, found->drive) : nullptr;
        if (present == nullptr) {
            recordResult(false, "backup not found");
            return;
        }
        if (present->system) {
            recordResult(false, found->folder + ": backups on the system partition are left alone");
            return;
        }
        chosen = *present;
        entry = *found;
    }
    publishStatus("Restoring " + entry.folder);
    std::string error;
    if (restoreBackup(chosen, entry, error)) {
        finishJob(true, entry.folder + " " + entry.version + " restored");
        markRestartNeeded();
    } else {
        finishJob(false, entry.folder + ": " + error);
    }
    doRefresh(false);
}

void Manager::doDeleteBackup(const std::string& path) {
    BackupEntry entry;
    {
        std::lock_guard lock(mutex);
        const BackupEntry* found = findBackup(backups, path);
        if (found == nullptr) {
            recordResult(false, "backup not found");
            return;
        }
        entry = *found;
    }
    std::string error;
    if (deleteBackup(entry, error)) {
        finishJob(true, "backup of " + entry.folder + " " + entry.version + " deleted");
    } else {
        finishJob(false, error);
    }
    doRefresh(false);
}

void Manager::doLocalZip(const std::string& path, const std::string& name, const std::string& drive) {
    UploadRemover remover(path);
    // A zip that does not read is refused by the install core, with its reason.
    PackageIdentity identity;
    std::string ignored;
    readZipManifest(path, identity, ignored);

    const std::string& own = ownPluginFolder();
    Drive chosen;
    CpuKind cpu = kCpuNone;
    {
        std::lock_guard lock(mutex);
        std::string copyDrive;
        if (!identity.folder.empty()) {
            const InstalledPlugin* copy = findInstalledFor(installed, identity, own);
            if (copy != nullptr && findDrive(drives, copy->drive) != nullptr) copyDrive = copy->drive;
        }
        const Drive* target = chooseDrive(copyDrive, drive);
        if (target == nullptr) {
            recordResult(false, name + ": no drive can take plugins");
            return;
        }
        if (!copyDrive.empty() && !drive.empty() && drive != copyDrive) {
            log("upload: %s is installed on %s; updated there, not on %s", identity.folder.c_str(), copyDrive.c_str(),
                drive.c_str());
        }
        chosen = *target;
        cpu = deviceInfo.cpuKind;
    }

    InstallRequest request;
    request.zipPath = path;
    request.drive = chosen;
    request.cpuKind = cpu;
    request.source = "upload";
    request.status = uploadStatusCallback([this](const std::string& text, std::int32_t value) {
        publishProgress(text, value);
    });
    request.cancel = &cancelRequested;
    request.selfFolder = own;
    const InstallResult result = installPackage(request);
    remover.now();

    if (result.ok) {
        std::string text = result.folder;
        text += result.replaced ? " updated from " + result.previousVersion : std::string(" installed");
        text += " from " + name + " on " + chosen.name + " (sha256 " + result.sha256.substr(0, 16) + "...)";
        for (const std::string& folder : result.replacedFolders) text += " (replaces " + folder + ")";
        for (const std::string& warning : result.warnings) text += " (" + warning + ")";
        finishJob(true, text);
        markRestartNeeded();
    } else {
        finishJob(false, name + ": " + result.error);
    }
    doRefresh(false);
}

}  // namespace vorn
