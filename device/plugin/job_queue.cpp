// The job queue: its limit and duplicate rules, the enqueuers with their
// checks, cancelling, the upload folder, and the result history.
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/plugin_location.h"
#include "device/core/random.h"
#include "device/packages/folder_rules.h"
#include "device/plugin/manager.h"

namespace vorn {

void deleteDroppedUploads(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            log("upload: could not delete %s", path.c_str());
        }
    }
}

bool Manager::isQueued(const Job& job) const {
    for (const Job& waiting : queue) {
        if (waiting.kind != job.kind) continue;
        switch (job.kind) {
            case JobKind::Refresh:
                return true;
            case JobKind::Install:
                if (waiting.text1 == job.text1 && waiting.text2 == job.text2 && waiting.text3 == job.text3 &&
                    waiting.text4 == job.text4) {
                    return true;
                }
                break;
            case JobKind::Remove:
                if (waiting.text1 == job.text1 && waiting.text2 == job.text2) return true;
                break;
            default:
                return false;
        }
    }
    return false;
}

bool Manager::queueJob(Job job, std::string& error) {
    {
        std::lock_guard lock(mutex);
        if (isQueued(job)) {
            if (job.kind == JobKind::Install) {
                log("queue: install of %s %s is already queued", job.text2.c_str(), job.text3.c_str());
            } else if (job.kind == JobKind::Remove) {
                log("queue: removal of %s is already queued", job.text2.c_str());
            }
            return true;
        }
        if (queue.size() >= kQueueLimit) {
            error = "too many jobs queued";
            return false;
        }
        queue.push_back(std::move(job));
    }
    wakeUp.notify_all();
    return true;
}

bool Manager::queueRefresh() {
    std::string ignored;
    return queueJob(Job{JobKind::Refresh, "", "", "", ""}, ignored);
}

const CatalogPackage* Manager::findPackage(const std::string& source, const std::string& id) const {
    for (const CatalogPackage& package : packages) {
        if (package.source == source && package.id == id) return &package;
    }
    return nullptr;
}

bool Manager::queueInstall(const std::string& source, const std::string& id, const std::string& version,
                           const std::string& drive, std::string& error) {
    {
        std::lock_guard lock(mutex);
        if (findPackage(source, id) == nullptr) {
            error = "unknown package";
            return false;
        }
        if (!drive.empty()) {
            const Drive* found = findDrive(drives, drive);
            if (found == nullptr || !found->problem.empty()) {
                error = "that drive cannot take plugins";
                return false;
            }
        }
    }
    return queueJob(Job{JobKind::Install, source, id, version, drive}, error);
}

bool Manager::queueUpdateAll(std::string& error) { return queueJob(Job{JobKind::UpdateAll, "", "", "", ""}, error); }

bool Manager::queueRemove(const std::string& drive, const std::string& folder, std::string& error) {
    const std::string& own = ownPluginFolder();
    {
        std::lock_guard lock(mutex);
        const InstalledPlugin* match = nullptr;
        for (const InstalledPlugin& plugin : installed) {
            if (plugin.drive == drive && plugin.folder == folder) match = &plugin;
        }
        if (match == nullptr) {
            error = "not installed";
            return false;
        }
        if (isSelfFolder(folder, match->path, own)) {
            log("remove: refused %s (Velmora itself)", folder.c_str());
            error = "Velmora cannot remove itself; delete its folder by cable";
            return false;
        }
    }
    return queueJob(Job{JobKind::Remove, drive, folder, "", ""}, error);
}

bool Manager::queueRestore(const std::string& path, std::string& error) {
    return queueBackupJob(JobKind::Restore, path, error);
}

bool Manager::queueDeleteBackup(const std::string& path, std::string& error) {
    return queueBackupJob(JobKind::DeleteBackup, path, error);
}

bool Manager::queueBackupJob(JobKind kind, const std::string& path, std::string& error) {
    {
        std::lock_guard lock(mutex);
        bool known = false;
        for (const BackupEntry& entry : backups) known = known || entry.path == path;
        if (!known) {
            error = "unknown backup";
            return false;
        }
    }
    return queueJob(Job{kind, path, "", "", ""}, error);
}

bool Manager::queueLocalZip(const std::string& path, const std::string& name, const std::string& drive,
                            std::string& error) {
    return queueJob(Job{JobKind::LocalZip, path, name, drive, ""}, error);
}

bool Manager::queueRestart(std::string& error) { return queueJob(Job{JobKind::Restart, "", "", "", ""}, error); }

void Manager::cancelJobs() {
    std::vector<std::string> uploads;
    {
        std::lock_guard lock(mutex);
        uploads = dropQueuedJobs();
        cancelRequested.store(true);
    }
    // An upload is never left behind in the uploads folder.
    deleteDroppedUploads(uploads);
}

bool Manager::prepareUpload(const std::string& drive, std::string& error, std::string& path) {
    path.clear();
    Drive chosenDrive;
    {
        std::lock_guard lock(mutex);
        const Drive* chosen = nullptr;
        if (drive.empty()) {
            chosen = findDrive(drives, target);
            if (chosen == nullptr || !chosen->problem.empty()) chosen = pickDefaultDrive(drives);
        } else {
            chosen = findDrive(drives, drive);
        }
        if (chosen == nullptr || !chosen->problem.empty()) {
            error = "no drive can take plugins";
            return false;
        }
        chosenDrive = *chosen;
    }
    // The folder is checked and made outside the lock: file work never holds it.
    if (!chosenDrive.linkFree(error)) return false;
    const std::string folder = joinPath(chosenDrive.stateFolder(), "uploads");
    if (!makeRealDirs(chosenDrive.mount, folder)) {
        error = "cannot create " + folder;
        return false;
    }
    path = joinPath(folder, randomHex(8) + ".zip");
    return true;
}

void Manager::finishJob(bool ok, const std::string& text) {
    std::lock_guard lock(mutex);
    recordResult(ok, text);
}

void Manager::recordResult(bool ok, const std::string& text) {
    log("%s %s", ok ? "OK  " : "FAIL", text.c_str());
    history.push_front(JobResult{unixMillis(), ok, text});
    while (history.size() > kHistoryLimit) history.pop_back();
    screenGeneration.fetch_add(1);
}

}  // namespace vorn
