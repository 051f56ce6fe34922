// Removing a plugin into the backups, restoring a backup entry, deleting one,
// listing the entries of every drive, and the start-up clean-up of a drive's
// state folder. None of them reads Manager state: the jobs hand in copies.
#include "device/packages/removal.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/hex.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/text.h"
#include "device/packages/install_records.h"
#include "device/packages/plugin_manifest.h"
#include "device/packages/swap_record.h"

namespace vorn {

namespace {

// A plugin folder name as it may come from a job: one plain name.
bool validFolderName(const std::string& folder) {
    return !folder.empty() && folder[0] != '.' && folder.find('/') == std::string::npos;
}

// One path part that names a real entry (neither empty nor "." nor "..").
bool plainPart(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// The folder's plugin.json version; empty when it cannot be read.
std::string versionOf(const std::string& folder) {
    PluginManifest manifest;
    std::string ignored;
    return findPluginJson(folder, manifest, ignored) ? manifest.version : std::string();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "000007_20240305-140102_1.2.0" into an entry; false for any other name.
bool readEntryName(const std::string& name, BackupEntry& entry) {
    if (name.size() <= 6 || name[6] != '_') return false;
    if (!std::all_of(name.begin(), name.begin() + 6, isDigit)) return false;
    const std::vector<std::string> parts = split(name, '_');
    if (parts.size() != 3) return false;
    entry.version = parts[2];
    entry.sequence = 0;
    for (std::size_t i = 0; i < 6; ++i) entry.sequence = entry.sequence * 10 + (name[i] - '0');
    const std::string& stamp = parts[1];
    entry.takenAt.clear();
    if (stamp.size() == 15) {
        // YYYYMMDD-HHMMSS; the ninth byte is the seam and is dropped.
        entry.takenAt = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
                        stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "Z";
    }
    return true;
}

// What a writeFileAtomic cut off before its rename leaves beside the file:
// "<name>.tmp" and six lower-case hex digits.
bool isAtomicWriteLeftover(std::string_view name) {
    constexpr std::string_view kTag = ".tmp";
    constexpr std::size_t kDigits = 6;
    if (name.size() <= kTag.size() + kDigits) return false;
    const std::size_t digitsAt = name.size() - kDigits;
    return name.substr(digitsAt - kTag.size(), kTag.size()) == kTag && isHex(name.substr(digitsAt), kDigits);
}

}  // namespace

bool removePlugin(const Drive& drive, const std::string& folder, std::string& entryPath, std::string& error) {
    if (!validFolderName(folder)) {
        error = "invalid folder";
        return false;
    }
    if (drive.system) {
        error = "it is on the MPC's system partition, which Velmora never changes";
        return false;
    }
    if (!drive.linkFree(error)) return false;
    const std::string path = joinPath(drive.pluginFolder(), folder);
    if (!isDirectory(path)) {
        error = folder + " is not installed on " + drive.name;
        return false;
    }
    std::string backupPath;
    if (!backupPluginFolder(drive, folder, path, versionOf(path), backupPath, error)) return false;
    writeInstallRecord(drive, folder, nullptr);
    pruneBackups(drive, folder, 3);
    log("removed %s from %s (backup %s)", folder.c_str(), drive.mount.c_str(), backupPath.c_str());
    entryPath = backupPath;
    return true;
}

std::vector<BackupEntry> listBackups(const std::vector<Drive>& drives) {
    std::vector<BackupEntry> out;
    for (const Drive& drive : drives) {
        const std::string root = joinPath(drive.stateFolder(), "backup");
        for (const std::string& folder : listDir(root, true)) {
            const std::string folderPath = joinPath(root, folder);
            for (const std::string& name : listDir(folderPath, true)) {
                BackupEntry entry;
                if (!readEntryName(name, entry)) continue;
                entry.drive = drive.mount;
                entry.folder = folder;
                entry.path = joinPath(folderPath, name);
                out.push_back(std::move(entry));
            }
        }
    }
    // Newest first, undated last. Two names that differ only after the
    // number keep their listing order.
    std::stable_sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
        return std::tie(b.takenAt, a.drive, a.folder, b.sequence) < std::tie(a.takenAt, b.drive, b.folder, a.sequence);
    });
    return out;
}

bool restoreBackup(const Drive& drive, const BackupEntry& entry, std::string& error) {
    // Only an entry right inside the plugin's own backup folder: "" or ".."
    // after the prefix would name the backup folder or its parent.
    const std::string prefix = backupFolderOf(drive, entry.folder) + "/";
    const std::string_view rest = std::string_view(entry.path).substr(std::min(prefix.size(), entry.path.size()));
    if (!validFolderName(entry.folder) || !startsWith(entry.path, prefix) || rest.find('/') != std::string::npos ||
        !plainPart(rest) || !isDirectory(entry.path)) {
        error = "backup not found";
        return false;
    }
    if (!drive.linkFree(error)) return false;
    const std::string plugins = drive.pluginFolder();
    const std::string target = joinPath(plugins, entry.folder);
    std::string displaced;  // where the folder that stood at the target went
    if (pathExists(target)) {
        if (!backupPluginFolder(drive, entry.folder, target, versionOf(target), displaced, error)) return false;
    }
    bool placed = false;
    if (!makeRealDirs(drive.mount, plugins)) {
        error = "cannot create " + plugins;
    } else {
        placed = renamePath(entry.path, target, &error);
    }
    if (!placed) {
        // The displaced folder goes back: a restore never leaves the plugin missing.
        if (!displaced.empty()) renamePath(displaced, target);
        return false;
    }
    Json record(Json::Kind::Object);
    record.set("version", versionOf(target));
    record.set("source", "backup");
    record.set("installedAt", isoTime(unixMillis()));
    writeInstallRecord(drive, entry.folder, &record);
    log("restored %s from backup %s", entry.folder.c_str(), entry.path.c_str());
    return true;
}

bool deleteBackup(const BackupEntry& entry, std::string& error) {
    // Exactly "<...>/.velmora/backup/<folder>/<entry>": a ".." part or a
    // shorter path would reach past one entry.
    static constexpr std::string_view kMarker = "/.velmora/backup/";
    const std::size_t at = entry.path.find(kMarker);
    bool inside = at != std::string::npos;
    if (inside) {
        const std::vector<std::string> parts = split(std::string_view(entry.path).substr(at + kMarker.size()), '/');
        inside = parts.size() == 2 && plainPart(parts[0]) && plainPart(parts[1]);
        for (const std::string& part : split(std::string_view(entry.path).substr(0, at), '/')) {
            if (part == "." || part == "..") inside = false;
        }
    }
    if (!inside) {
        error = "not a backup";
        return false;
    }
    // The drive is the part before its state folder.
    Drive drive;
    drive.mount = at == 0 ? std::string("/") : entry.path.substr(0, at);
    if (!drive.linkFree(error)) return false;
    if (!removeTree(entry.path)) {
        error = "could not delete " + entry.path;
        return false;
    }
    // The plugin's backup folder goes with its last entry; rmdir leaves a
    // folder that still holds anything.
    const std::string parent = parentPath(entry.path);
    if (listDir(parent, false).empty()) ::rmdir(parent.c_str());
    log("deleted backup %s", entry.path.c_str());
    return true;
}

void Drive::cleanDownloads() const {
    // A state folder or an entry of it that is a link could point the
    // removals at another tree: only the drive's own folders are cleaned.
    const std::string state = stateFolder();
    if (!problem.empty()) return;
    if (std::string link; !linkFree(link)) {
        log("start-up clean-up of %s skipped: %s", mount.c_str(), link.c_str());
        return;
    }
    if (!isRealDirectory(state)) return;
    // An install cut off mid-swap is finished before its staging folder goes;
    // one whose installed.json could not be written keeps it for the next start.
    const bool swapsFinished = finishInterruptedSwaps(*this);
    if (swapsFinished) removeTree(joinPath(state, "staging"));
    for (const char* entry : {"uploads", "desktop-staging"}) removeTree(joinPath(state, entry));
    // A state file's replacement that never reached its place; the file itself is whole.
    for (const std::string& name : listDir(state, false)) {
        const std::string path = joinPath(state, name);
        if (isAtomicWriteLeftover(name) && isRealFile(path)) ::unlink(path.c_str());
    }
    const std::string downloads = joinPath(state, "downloads");
    if (!isRealDirectory(downloads)) return;
    for (const std::string& name : listDir(downloads, false)) {
        if (endsWith(name, ".part")) removeTree(joinPath(downloads, name));
    }
}

}  // namespace vorn
