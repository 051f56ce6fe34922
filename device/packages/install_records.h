// installed.json, the per-drive record of which package installed each
// plugin folder, and the inventory of installed plugins on every drive with
// the reasons the MPC could not load them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/core/device_info.h"
#include "device/core/json.h"
#include "device/packages/catalog_model.h"
#include "device/packages/drives.h"
#include "device/packages/plugin_manifest.h"

namespace vorn {

// What a package says about itself.
struct PackageIdentity {
    std::string folder;  // its plugin folder name
    std::string id;      // plugin.json "id"
    bool hasUid = false;  // plugin.json gave a valid uid
    std::uint32_t uid = 0;
};

// One plugin folder found on a drive, joined with its install record.
struct InstalledPlugin {
    std::string drive;      // `mount` of the drive
    std::string driveName;  // `name` of the drive
    std::string folder;     // name under "VST2 Plugins"
    std::string path;       // full path of that folder
    PluginManifest manifest;  // defaults when plugin.json could not be read
    bool libraryFound = false;  // the library for this CPU is a regular file
    std::string problem;      // why the MPC cannot use it; empty when fine
    std::string problemCode;  // "bad_manifest", "no_build_for_cpu", "binary_missing", "no_outputs"
    std::string problemArch;  // the CPU name with "no_build_for_cpu"
    std::string source;         // the record's "source"
    std::string recordId;       // the record's "id"
    std::string recordVersion;  // the record's "version"

    // Sets `libraryFound` and the three problem fields from what reading the
    // folder found.
    void checkLoadable(CpuKind kind, bool manifestRead, const std::string& readerError, bool libraryExists);
    // The manifest's version, else the record's.
    std::string installedVersion() const;
    // This plugin is the catalog package (by folder, then by id).
    bool matches(const CatalogPackage& package) const;
    // This plugin is what a package says it is (folder, id, then uid).
    bool matchesIdentity(const PackageIdentity& identity) const;
};

// The largest installed.json read.
inline constexpr std::size_t kInstallRecordsLimit = 4194304;

// installed.json in the drive's state folder.
std::string installRecordsPath(const Drive& drive);
// Replaces the folder's record (moving it to the end) or, with a null record,
// drops it; every other member is carried along unchanged. A failed write is
// logged, never reported.
void writeInstallRecord(const Drive& drive, const std::string& folder, const Json* record);
// One folder's record in installed.json: the record, or none for no record.
struct RecordChange {
    std::string folder;
    std::optional<Json> record;
};
// The folders' current records (none where a folder has none, or the file
// cannot be read).
std::vector<RecordChange> currentInstallRecords(const Drive& drive, const std::vector<std::string>& folders);
// Writes or drops several folders' records in one replacement of the file,
// each written record moving to the end as with writeInstallRecord. A file
// that already holds them all is left as it is. False when it could not be
// written.
bool writeInstallRecords(const Drive& drive, const std::vector<RecordChange>& changes);
// Puts records back as they were before an install that is being undone: a
// record still in the file keeps its place, a dropped one goes to the end.
// A file that already holds them all is left as it is. False when it could
// not be written.
bool restoreInstallRecords(const Drive& drive, const std::vector<RecordChange>& previous);
// Every plugin folder of every drive, in drive order, then by folder name.
std::vector<InstalledPlugin> readInstallRecords(const std::vector<Drive>& drives, CpuKind kind);
// The installed copy a package would replace: the device plugin's own folder
// first, then one with its library, then the first in drive order; by folder
// name before any other match. The pointer is into `inventory`, or null.
const InstalledPlugin* findInstalledFor(const std::vector<InstalledPlugin>& inventory,
                                        const PackageIdentity& identity, const std::string& ownFolder);
const InstalledPlugin* findInstalledFor(std::vector<InstalledPlugin>&&, const PackageIdentity&,
                                        const std::string&) = delete;  // would point into a dying list
// The same plugin: equal ids when both have one, else equal valid uids.
bool sameManifestIdentity(const PluginManifest& a, const PluginManifest& b);

}  // namespace vorn
