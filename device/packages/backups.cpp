#include "device/packages/backups.h"

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/text.h"

namespace vorn {

namespace {

constexpr unsigned kMaxSequence = 999999;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An entry name begins with six digits and "_"; its number is those digits.
bool entrySequence(const std::string& name, unsigned& sequence) {
    if (name.size() <= 6 || name[6] != '_') return false;
    unsigned value = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        if (!isDigit(name[i])) return false;
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    sequence = value;
    return true;
}

// The entries of one backup folder, sorted by name, which is by number.
std::vector<std::string> entryNames(const std::string& dir) {
    std::vector<std::string> names;
    unsigned sequence = 0;
    for (std::string& name : listDir(dir, true)) {
        if (entrySequence(name, sequence)) names.push_back(std::move(name));
    }
    return names;
}

// Only bytes that are safe in a folder name on any drive, at most 32 of them.
std::string cleanVersion(const std::string& version) {
    std::string out;
    for (const char c : version) {
        if (out.size() == 32) break;
        if (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-') out += c;
    }
    return out.empty() ? "unknown" : out;
}

// "YYYYMMDD-HHMMSS" of the wall clock.
std::string backupStamp() {
    const std::string iso = isoTime(unixMillis());
    std::string digits;
    for (const char c : iso) {
        if (isDigit(c)) digits += c;
    }
    if (digits.size() < 14) return digits;
    return digits.substr(0, 8) + "-" + digits.substr(8, 6);
}

}  // namespace

std::string backupFolderOf(const Drive& drive, const std::string& name) {
    return joinPath(joinPath(drive.stateFolder(), "backup"), name);
}

bool nextBackupEntry(const Drive& drive, const std::string& name, const std::string& version,
                     std::string& backupPath, std::string& error) {
    const std::string dir = backupFolderOf(drive, name);
    if (!makeRealDirs(drive.mount, dir)) {
        error = "cannot create " + dir;
        return false;
    }
    unsigned highest = 0;
    unsigned sequence = 0;
    for (const std::string& entry : entryNames(dir)) {
        if (entrySequence(entry, sequence) && sequence > highest) highest = sequence;
    }
    if (highest >= kMaxSequence) {
        error = "too many backups of " + name;
        return false;
    }
    backupPath = dir + "/" + format("%06u_%s_%s", highest + 1, backupStamp().c_str(), cleanVersion(version).c_str());
    return true;
}

bool backupPluginFolder(const Drive& drive, const std::string& name, const std::string& path,
                        const std::string& version, std::string& backupPath, std::string& error) {
    if (!nextBackupEntry(drive, name, version, backupPath, error)) return false;
    return renamePath(path, backupPath, &error);
}

void rollBack(const std::vector<ReplacedFolder>& copies, std::size_t count) {
    for (std::size_t i = 0; i < count && i < copies.size(); ++i) {
        const ReplacedFolder& copy = copies[i];
        std::string error;
        if (!renamePath(copy.backupPath, copy.path, &error)) {
            log("ROLLBACK FAILED for %s: %s (backup kept at %s)", copy.name.c_str(), error.c_str(),
                copy.backupPath.c_str());
        }
    }
}

void pruneBackups(const Drive& drive, const std::string& name, std::size_t keep) {
    // Through a link the removals would reach entries that are not this drive's.
    if (std::string link; !drive.linkFree(link)) {
        log("backups of %s not pruned: %s", name.c_str(), link.c_str());
        return;
    }
    const std::string dir = backupFolderOf(drive, name);
    const std::vector<std::string> entries = entryNames(dir);
    for (std::size_t i = 0; i + keep < entries.size(); ++i) {
        // An entry that could not go (wholly) stays listed and is not logged as gone.
        if (removeTree(dir + "/" + entries[i])) log("pruned backup %s/%s", name.c_str(), entries[i].c_str());
    }
    if (isRealDirectory(dir) && listDir(dir, false).empty()) removeTree(dir);
}

}  // namespace vorn
