#include "device/packages/swap_record.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "device/core/files.h"
#include "device/core/hex.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/text.h"

namespace vorn {

namespace {

constexpr const char* kRecordName = "swap.json";
// A record names a handful of paths; anything bigger is not one of ours.
constexpr std::size_t kRecordLimit = 1 << 20;

// The record lies on a removable drive that may have been prepared anywhere:
// a path counts only when it is `folder` followed by exactly `parts` plain
// names, so nothing in it can reach outside that folder. A NUL byte (JSON's
// \u0000) would cut the path short where the system reads it.
bool isInside(const std::string& path, const std::string& folder, std::size_t parts) {
    if (!startsWith(path, folder + "/") || path.find('\0') != std::string::npos) return false;
    const std::vector<std::string> names = split(std::string_view(path).substr(folder.size() + 1), '/');
    if (names.size() != parts) return false;
    for (const std::string& name : names) {
        if (name.empty() || name == "." || name == "..") return false;
    }
    return true;
}

// The record names its paths from the drive's mount down, so that a drive
// that comes back under another mount point still finds its old copies. The
// staging root lies at "<mount>/.velmora/staging/<name>"; empty when a path
// lies elsewhere.
std::string mountOf(const std::string& stagingRoot) {
    const std::string mount = parentPath(parentPath(parentPath(stagingRoot)));
    Drive drive;
    drive.mount = mount;
    return joinPath(drive.stateFolder(), "staging") == parentPath(stagingRoot) ? mount : std::string();
}

bool relativeTo(const std::string& mount, const std::string& path, std::string& relative) {
    const std::string prefix = endsWith(mount, "/") ? mount : mount + "/";
    if (mount.empty() || !startsWith(path, prefix) || path.size() == prefix.size()) return false;
    relative = path.substr(prefix.size());
    return true;
}

// A path of the record on the drive being cleaned; empty for anything but a
// path below the mount.
std::string onDrive(const Drive& drive, const std::string& relative) {
    if (relative.empty() || relative[0] == '/') return std::string();
    return joinPath(drive.mount, relative);
}

// The record as the install wrote it, its paths checked against the drive's
// own folders; false with the reason otherwise.
bool readRecord(const Drive& drive, const std::string& stagingRoot, SwapRecord& record, std::string& why) {
    const std::string file = joinPath(stagingRoot, kRecordName);
    // Only a plain file: a pipe planted under the name must not hold up the start.
    if (!isRealFile(file)) {
        why = "not a plain file";
        return false;
    }
    std::string text;
    Json json;
    if (!readFile(file, text, kRecordLimit) || !Json::parse(text, json) || !json.isObject()) {
        why = "unreadable";
        return false;
    }
    const std::string plugins = drive.pluginFolder();
    const std::string backups = joinPath(drive.stateFolder(), "backup");
    record.target = onDrive(drive, json.getString("target", ""));
    record.newFolder = onDrive(drive, json.getString("newFolder", ""));
    if (!isInside(record.target, plugins, 1) || !isInside(record.newFolder, stagingRoot, 1)) {
        why = "its folders lie outside the drive's plugin and staging folders";
        return false;
    }
    record.copies.clear();
    for (const Json& item : json.get("copies").items()) {
        SwapRecord::Copy copy{onDrive(drive, item.getString("path", "")),
                              onDrive(drive, item.getString("backupPath", ""))};
        if (!isInside(copy.path, plugins, 1) || !isInside(copy.backupPath, backups, 2)) {
            why = "an old copy lies outside the drive's plugin and backup folders";
            return false;
        }
        record.copies.push_back(std::move(copy));
    }
    const Json& after = json.get("record");
    if (after.isNull()) return true;  // an older install's record
    const Json& before = json.get("oldRecords");
    if (!after.isObject() || !before.isObject()) {
        why = "its install records are no objects";
        return false;
    }
    // Only the folders that the swap itself touches.
    std::vector<std::string> folders = {baseName(record.target)};
    for (const SwapRecord::Copy& copy : record.copies) folders.push_back(baseName(copy.path));
    for (const Json::Member& member : before.members()) {
        if (std::find(folders.begin(), folders.end(), member.first) == folders.end()) {
            why = "its install records name other folders";
            return false;
        }
        record.oldRecords.push_back(
            {member.first, member.second.isNull() ? std::nullopt : std::optional<Json>(member.second)});
    }
    record.record = after;
    record.hasRecords = true;
    return true;
}

// The new folder never reached its place: the old copies go back where they were.
void putBackOldCopies(const SwapRecord& record) {
    for (const SwapRecord::Copy& copy : record.copies) {
        // A copy whose move had not happened yet is still where it was.
        if (!isRealDirectory(copy.backupPath)) continue;
        if (pathExists(copy.path)) {
            log("could not put back %s after an interrupted install: the path is taken (backup kept at %s)",
                copy.path.c_str(), copy.backupPath.c_str());
            continue;
        }
        std::string error;
        if (renamePath(copy.backupPath, copy.path, &error)) {
            log("put back %s after an interrupted install", copy.path.c_str());
        } else {
            log("could not put back %s after an interrupted install: %s (backup kept at %s)", copy.path.c_str(),
                error.c_str(), copy.backupPath.c_str());
        }
    }
}

// installed.json as the version left in place needs it: the old records
// while the new folder never left staging, the new one once it holds the
// target. False when the file could not be written.
bool settleRecords(const Drive& drive, const SwapRecord& record, bool newInPlace) {
    if (!record.hasRecords) return true;
    if (newInPlace ? writeInstallRecords(drive, recordsAfterSwap(record))
                   : restoreInstallRecords(drive, record.oldRecords)) {
        return true;
    }
    log("could not make the install record of %s agree with its folder after an interrupted install: could not "
        "write %s",
        baseName(record.target).c_str(), installRecordsPath(drive).c_str());
    return false;
}

}  // namespace

std::vector<RecordChange> recordsAfterSwap(const SwapRecord& record) {
    const std::string folder = baseName(record.target);
    std::vector<RecordChange> changes = {{folder, record.record}};
    for (const SwapRecord::Copy& copy : record.copies) {
        if (const std::string name = baseName(copy.path); name != folder) changes.push_back({name, std::nullopt});
    }
    return changes;
}

bool writeSwapRecord(const std::string& stagingRoot, const SwapRecord& record) {
    const std::string mount = mountOf(stagingRoot);
    std::string target;
    std::string newFolder;
    if (!relativeTo(mount, record.target, target) || !relativeTo(mount, record.newFolder, newFolder)) return false;
    Json json;
    json.set("target", target);
    json.set("newFolder", newFolder);
    Json copies(Json::Kind::Array);
    for (const SwapRecord::Copy& copy : record.copies) {
        std::string path;
        std::string backupPath;
        if (!relativeTo(mount, copy.path, path) || !relativeTo(mount, copy.backupPath, backupPath)) return false;
        Json item;
        item.set("path", path);
        item.set("backupPath", backupPath);
        copies.push(std::move(item));
    }
    json.set("copies", std::move(copies));
    if (record.hasRecords) {
        json.set("record", record.record);
        Json before(Json::Kind::Object);
        for (const RecordChange& change : record.oldRecords) {
            before.set(change.folder, change.record ? *change.record : Json());
        }
        json.set("oldRecords", std::move(before));
    }
    // The move that follows must never reach the card before the record does.
    return writeFileAtomic(joinPath(stagingRoot, kRecordName), json.dump(true)) && syncFileSystem(stagingRoot);
}

bool dropSwapRecord(const std::string& stagingRoot) {
    const std::string file = joinPath(stagingRoot, kRecordName);
    return !pathExists(file) || removeTree(file);
}

bool finishInterruptedSwaps(const Drive& drive) {
    const std::string staging = joinPath(drive.stateFolder(), "staging");
    if (!isRealDirectory(staging)) return true;
    bool settled = true;
    for (const std::string& name : listDir(staging, true)) {
        const std::string root = joinPath(staging, name);
        // Only the install's own folders; a link could lead anywhere.
        if (!isHex(name, 12) || !isRealDirectory(root) || !pathExists(joinPath(root, kRecordName))) continue;
        SwapRecord record;
        std::string why;
        if (!readRecord(drive, root, record, why)) {
            log("ignored the swap record in %s: %s", root.c_str(), why.c_str());
            continue;
        }
        // Once the new folder has left staging it is in place, and the old
        // copies belong in the backups.
        const bool newInPlace = !isRealDirectory(record.newFolder);
        if (!newInPlace) putBackOldCopies(record);
        if (newInPlace && !isRealDirectory(record.target)) continue;
        if (!settleRecords(drive, record, newInPlace) || !dropSwapRecord(root)) settled = false;
    }
    return settled;
}

}  // namespace vorn
