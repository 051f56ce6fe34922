#include "device/packages/swap_record.h"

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

}  // namespace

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
    if (!writeFileAtomic(joinPath(stagingRoot, kRecordName), json.dump(true))) return false;
    // The move that follows must never reach the card before the record does.
    syncFileSystem(stagingRoot);
    return true;
}

void finishInterruptedSwaps(const Drive& drive) {
    const std::string staging = joinPath(drive.stateFolder(), "staging");
    if (!isRealDirectory(staging)) return;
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
        if (isRealDirectory(record.newFolder)) putBackOldCopies(record);
    }
}

}  // namespace vorn
