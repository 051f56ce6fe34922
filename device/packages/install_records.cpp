/*
 * Keeps each drive's installed.json, an object with one member per plugin folder, and scans the
 * plugin folders into an inventory that can be searched for a package's installed copy. A write
 * loads the whole file, builds a new object from it and replaces the file atomically; it gives up
 * when the path is linked or the old content cannot be read. To be able to undo a write, take
 * currentInstallRecords before it and hand that to restoreInstallRecords. The load and the write
 * are not locked here, so writes to one drive must not overlap.
 */
#include "device/packages/install_records.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/core/files.h"
#include "device/core/log.h"
#include "device/core/paths.h"
#include "device/core/text.h"

namespace vorn {

namespace {

// Only Unreadable stops a write. With the other two, the loaded object is what the next file is
// built from.
enum class RecordsRead { Object, Replaceable, Unreadable };

// The current records. A missing, oversized or malformed file may be
// replaced; one that exists but cannot be read must not be, since a passing
// I/O error would otherwise erase every other folder's record.
RecordsRead loadRecords(const std::string& path, Json& records) {
    // Set before the first return, so that callers get an empty object to search on every path.
    records = Json(Json::Kind::Object);
    struct stat st {};
    // ENOENT and ENOTDIR prove that there is no file to lose. Any other error, such as EIO, leaves
    // that open and counts as unreadable.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? RecordsRead::Replaceable
                                                                                 : RecordsRead::Unreadable;
    if (static_cast<std::uint64_t>(st.st_size) > kInstallRecordsLimit) return RecordsRead::Replaceable;
    std::string text;
    if (!readFile(path, text, kInstallRecordsLimit)) {
        // Grown past the limit since the stat: too long, not unreadable.
        if (fileSize(path) > kInstallRecordsLimit) return RecordsRead::Replaceable;
        return RecordsRead::Unreadable;
    }
    Json parsed;
    // Text that does not parse, or parses to something like an array, leaves the empty object in
    // place, so the next write starts afresh.
    if (Json::parse(text, parsed) && parsed.isObject()) records = std::move(parsed);
    return RecordsRead::Object;
}

// True when the change is already in the file: a removal when the folder has no member, a record
// when both compact dumps are equal, so the file's indentation plays no part.
bool holds(const Json& records, const RecordChange& change) {
    const Json* member = records.find(change.folder);
    if (!change.record) return member == nullptr;
    return member != nullptr && member->dump(false) == change.record->dump(false);
}

// The changes in one write; `inPlace` keeps a member that is still there
// where it is instead of moving it to the end.
bool applyRecordChanges(const Drive& drive, const std::vector<RecordChange>& changes, bool inPlace) {
    const std::string path = installRecordsPath(drive);
    if (std::string link; !drive.linkFree(link)) return false;
    Json current;
    if (loadRecords(path, current) == RecordsRead::Unreadable) return false;
    // Nothing to do means no write to the drive at all. This also covers an empty list of changes
    // and removals from a file that does not exist.
    if (std::all_of(changes.begin(), changes.end(), [&](const RecordChange& c) { return holds(current, c); })) {
        return true;
    }
    const auto changeOf = [&](const std::string& folder) {
        return std::find_if(changes.begin(), changes.end(), [&](const RecordChange& c) { return c.folder == folder; });
    };
    // With members A, B, C and a new record for B, inPlace gives A, B, C and otherwise the order
    // becomes A, C, B. A change without a record drops its member in both modes.
    Json next(Json::Kind::Object);
    Json::Members* members = next.mutableMembers();
    for (const Json::Member& member : current.members()) {
        const auto change = changeOf(member.first);
        if (change == changes.end()) {
            members->push_back(member);
        } else if (inPlace && change->record) {
            members->emplace_back(member.first, *change->record);
        }
    }
    for (const RecordChange& change : changes) {
        // Adds the records the loop above did not place: folders new to the file and, when not
        // inPlace, the updated ones. The find keeps a member placed above from being added twice.
        if (change.record && !next.find(change.folder)) members->emplace_back(change.folder, *change.record);
    }
    if (!makeRealDirs(drive.mount, drive.stateFolder())) return false;
    return writeFileAtomic(path, next.dump(true));
}

}  // namespace

std::string installRecordsPath(const Drive& drive) { return joinPath(drive.stateFolder(), "installed.json"); }

// A null record removes the folder's member; a new one goes to the end. Failure is only logged, so
// a caller that must react to it needs writeInstallRecords.
void writeInstallRecord(const Drive& drive, const std::string& folder, const Json* record) {
    const std::string path = installRecordsPath(drive);
    // A link would carry another file's content into the records, or the
    // records into a folder that is not the drive's own.
    if (std::string link; !drive.linkFree(link)) {
        log("could not write %s", path.c_str());
        return;
    }
    Json current;
    if (loadRecords(path, current) == RecordsRead::Unreadable) {
        log("could not write %s", path.c_str());
        return;
    }
    Json next(Json::Kind::Object);
    Json::Members* members = next.mutableMembers();
    for (const Json::Member& member : current.members()) {
        if (member.first != folder) members->push_back(member);
    }
    if (record) members->emplace_back(folder, *record);
    makeRealDirs(drive.mount, drive.stateFolder());
    if (!writeFileAtomic(path, next.dump(true))) log("could not write %s", path.c_str());
}

std::vector<RecordChange> currentInstallRecords(const Drive& drive, const std::vector<std::string>& folders) {
    Json current;
    loadRecords(installRecordsPath(drive), current);
    std::vector<RecordChange> out;
    for (const std::string& folder : folders) {
        const Json* member = current.find(folder);
        // A folder without a record is kept as nullopt, which makes a later restore remove
        // whatever was written for it in between.
        out.push_back({folder, member ? std::optional<Json>(*member) : std::nullopt});
    }
    return out;
}

bool writeInstallRecords(const Drive& drive, const std::vector<RecordChange>& changes) {
    return applyRecordChanges(drive, changes, false);
}

// Touches only the folders named in previous; the other members stay as they are now. A member
// removed in the meantime comes back at the end, not at its old position.
bool restoreInstallRecords(const Drive& drive, const std::vector<RecordChange>& previous) {
    return applyRecordChanges(drive, previous, true);
}

// The first failed check sets the problem and ends the call, so a missing build is never reported
// as a missing binary. The fields are cleared first, which lets the same object be checked again.
void InstalledPlugin::checkLoadable(CpuKind kind, bool manifestRead, const std::string& readerError,
                                    bool libraryExists) {
    libraryFound = false;
    problem.clear();
    problemCode.clear();
    problemArch.clear();
    if (!manifestRead) {
        problem = readerError.empty() ? "bad plugin.json" : readerError;
        problemCode = "bad_manifest";
        return;
    }
    if (manifest.libraryPath(kind).empty()) {
        problem = std::string("no ") + cpuName(kind) + " build";
        problemCode = "no_build_for_cpu";
        if (kind != kCpuNone) problemArch = cpuName(kind);
        return;
    }
    if (!libraryExists) {
        problem = "binary missing";
        problemCode = "binary_missing";
        return;
    }
    // Set before the output check: a plugin without outputs has a problem but still counts as
    // having its library when findInstalledFor chooses between copies.
    libraryFound = true;
    if (manifest.numOutputs <= 0) {
        problem = "numOutputs is 0";
        problemCode = "no_outputs";
    }
}

// The manifest in the folder wins over the install record, which only fills in when the manifest
// names no version.
std::string InstalledPlugin::installedVersion() const {
    return manifest.version.empty() ? recordVersion : manifest.version;
}

bool InstalledPlugin::matches(const CatalogPackage& package) const {
    if (folder == package.folder) return true;
    // Without this, a package with no id would match every plugin whose manifest or record has no
    // id either.
    if (package.id.empty()) return false;
    return manifest.id == package.id || recordId == package.id;
}

// The uid decides only when ids cannot: the identity has none, or the plugin has none in either
// manifest or record. With identity id "a", manifest id "b" and no record id, the result is false
// even if the uids are equal.
bool InstalledPlugin::matchesIdentity(const PackageIdentity& identity) const {
    if (!identity.folder.empty() && identity.folder == folder) return true;
    if (!identity.id.empty()) {
        if (recordId == identity.id) return true;
        if (!manifest.id.empty()) return manifest.id == identity.id;
        if (!recordId.empty()) return false;
    }
    return identity.hasUid && manifest.uidValid && manifest.uid == identity.uid;
}

// The folders on the drive decide what is listed; the records only add source, id and version. An
// unreadable records file therefore loses those three, not the plugin.
std::vector<InstalledPlugin> readInstallRecords(const std::vector<Drive>& drives, CpuKind kind) {
    std::vector<InstalledPlugin> out;
    for (const Drive& drive : drives) {
        const std::string pluginFolder = drive.pluginFolder();
        if (!isDirectory(pluginFolder)) continue;
        Json records;
        std::string text;
        if (!readFile(installRecordsPath(drive), text, kInstallRecordsLimit) || !Json::parse(text, records)) {
            records = Json();
        }
        for (const std::string& name : listDir(pluginFolder, true)) {
            if (name.empty() || name[0] == '.') continue;
            InstalledPlugin plugin;
            plugin.drive = drive.mount;
            plugin.driveName = drive.name;
            plugin.folder = name;
            plugin.path = joinPath(pluginFolder, name);
            std::string error;
            const bool read = findPluginJson(plugin.path, plugin.manifest, error);
            // Drops whatever a failed read left behind, so that no half-read id or uid takes part
            // in matching.
            if (!read) plugin.manifest = PluginManifest();
            bool libraryExists = false;
            if (read) {
                const std::string library = plugin.manifest.libraryPath(kind);
                libraryExists = !library.empty() && isRegularFile(joinPath(plugin.path, library));
            }
            plugin.checkLoadable(kind, read, error, libraryExists);
            if (const Json* record = records.find(name); record && record->isObject()) {
                plugin.source = record->getString("source", "");
                plugin.recordId = record->getString("id", "");
                plugin.recordVersion = record->getString("version", "");
            }
            out.push_back(std::move(plugin));
        }
    }
    return out;
}

namespace {

// One pass of findInstalledFor: the running device plugin's own copy at
// once, else the first with its library, else the first seen.
template <typename Pick>
const InstalledPlugin* bestOf(const std::vector<InstalledPlugin>& inventory, const std::string& ownFolder,
                              Pick pick) {
    const InstalledPlugin* first = nullptr;
    const InstalledPlugin* withLibrary = nullptr;
    for (const InstalledPlugin& plugin : inventory) {
        if (!pick(plugin)) continue;
        // Returns at once, even if an earlier match has its library and this copy does not.
        if (!ownFolder.empty() && sameFile(plugin.path, ownFolder)) return &plugin;
        if (!first) first = &plugin;
        if (!withLibrary && plugin.libraryFound) withLibrary = &plugin;
    }
    return withLibrary ? withLibrary : first;
}

}  // namespace

// A folder of the same name beats any match by id or uid, even when its library is missing. The
// result points into inventory, so it is valid only while that vector lives unchanged; null means
// no match.
const InstalledPlugin* findInstalledFor(const std::vector<InstalledPlugin>& inventory,
                                        const PackageIdentity& identity, const std::string& ownFolder) {
    if (const InstalledPlugin* byFolder = bestOf(inventory, ownFolder, [&](const InstalledPlugin& plugin) {
            return plugin.folder == identity.folder;
        })) {
        return byFolder;
    }
    return bestOf(inventory, ownFolder, [&](const InstalledPlugin& plugin) {
        return plugin.folder != identity.folder && plugin.matchesIdentity(identity);
    });
}

// Two non-empty ids settle it, whatever the uids say. If either id is empty, both uids must be
// valid and equal, so two manifests with neither id nor valid uid are not the same.
bool sameManifestIdentity(const PluginManifest& a, const PluginManifest& b) {
    if (!a.id.empty() && !b.id.empty()) return a.id == b.id;
    return a.uidValid && b.uidValid && a.uid == b.uid;
}

}  // namespace vorn
