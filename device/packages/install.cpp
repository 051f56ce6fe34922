#include "device/packages/install.h"

#include <atomic>
#include <cstdint>
#include <set>

#include "device/core/clock.h"
#include "device/core/files.h"
#include "device/core/json.h"
#include "device/core/log.h"
#include "device/core/name_rules.h"
#include "device/core/paths.h"
#include "device/core/random.h"
#include "device/core/sha256.h"
#include "device/core/text.h"
#include "device/packages/folder_rules.h"
#include "device/packages/install_records.h"
#include "device/packages/package_checks.h"
#include "device/packages/plugin_manifest.h"
#include "device/packages/swap_record.h"
#include "device/packages/zip_reader.h"

namespace vorn {

namespace {

#ifdef VORN_TEST_HOOKS
std::atomic<std::int64_t> freeBytesForTests{-1};
#endif

// Live free bytes of the drive, not the figure of the last scan: other
// writers may have filled it since.
std::uint64_t freeBytesOf(const std::string& mount) {
#ifdef VORN_TEST_HOOKS
    if (const std::int64_t forced = freeBytesForTests.load(); forced >= 0) return static_cast<std::uint64_t>(forced);
#endif
    std::uint64_t freeBytes = 0;
    std::uint64_t totalBytes = 0;
    if (!diskUsage(mount, freeBytes, totalBytes)) return 0;
    return freeBytes;
}

// The staging root goes on every way out of the install.
class StagingRoot {
public:
    explicit StagingRoot(std::string path) : path_(std::move(path)) {}
    ~StagingRoot() {
        if (!kept_ && dropSwapRecord(path_)) removeTree(path_);
    }
    StagingRoot(const StagingRoot&) = delete;
    StagingRoot& operator=(const StagingRoot&) = delete;
    const std::string& path() const { return path_; }
    // Its swap record is what the next start needs to make installed.json
    // agree with the folders.
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

bool isBlankOrDot(char c) { return c == '.' || static_cast<unsigned char>(c) <= 32; }

// Whether every moved copy is back where it was after a roll-back.
bool allBack(const std::vector<ReplacedFolder>& copies) {
    for (const ReplacedFolder& copy : copies) {
        if (!pathExists(copy.path)) return false;
    }
    return true;
}

// Whether the old copy and every folder on the way to one of its user paths
// is a folder of its own. The old copy lies on a drive that may have been
// prepared anywhere, and a link on the way ("Presets" -> "/") would copy
// files from elsewhere on the device into the plugin folder.
bool onlyRealFoldersTo(const std::string& root, const std::string& relative) {
    if (!isRealDirectory(root)) return false;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        if (!isRealDirectory(root + "/" + relative.substr(0, slash))) return false;
    }
    return true;
}

// The entry of the package's plugin folder with that relative name, or null.
const ZipEntry* packageEntry(const ZipReader& reader, const PackageLayout& layout, const std::string& name) {
    const std::string wanted = layout.folderPath.empty() ? name : layout.folderPath + "/" + name;
    for (const std::uint64_t index : layout.entries) {
        const ZipEntry& entry = reader.entries[static_cast<std::size_t>(index)];
        if (entry.name == wanted) return &entry;
    }
    return nullptr;
}

// What the package's manifest will say once unpacked (an older package's
// plugin-meta.xml converted), read from the zip for the room check; left at
// its defaults when it does not read, and then only the same-named folder's
// own user paths count.
PluginManifest packageManifest(ZipReader& reader, const PackageLayout& layout, const std::string& folder,
                               CpuKind cpuKind) {
    PluginManifest manifest;
    std::string text;
    std::string error;
    const ZipEntry* entry = packageEntry(reader, layout, "plugin.json");
    bool found = entry && reader.readEntry(*entry, text, error, kPluginJsonLimit);
    if (!found && layout.legacy && (entry = packageEntry(reader, layout, "plugin-meta.xml")) &&
        reader.readEntry(*entry, text, error, kSmallXmlLimit)) {
        std::string converted;
        found = convertPluginMeta(text, folder, cpuKind, "", converted, error);
        text = std::move(converted);
    }
    if (!found || !readPluginJson(text, manifest, error)) return PluginManifest();
    entry = packageEntry(reader, layout, "mpc-plugin.json");
    if (entry && reader.readEntry(*entry, text, error, kPluginJsonLimit)) mergeMpcPluginJson(text, manifest);
    return manifest;
}

// Every old copy of this plugin in the plugins folder: others of the same
// identity first, the same-named folder last, so that its version is the one
// replaced.
std::vector<ReplacedFolder> oldCopiesOf(const std::string& plugins, const std::string& folder,
                                        const PluginManifest& manifest, const std::string& selfFolder) {
    const std::string target = plugins + "/" + folder;
    const bool existed = pathExists(target);
    std::vector<ReplacedFolder> copies;
    for (const std::string& name : listDir(plugins, true)) {
        if (name.empty() || name[0] == '.' || name == folder) continue;
        const std::string path = plugins + "/" + name;
        if (!isRealDirectory(path)) continue;
        if (existed && sameFile(path, target)) continue;
        if (isSelfFolder(name, path, selfFolder)) continue;
        ReplacedFolder copy{name, path, {}, true, {}};
        std::string ignored;
        if (findPluginJson(path, copy.manifest, ignored) && sameManifestIdentity(copy.manifest, manifest)) {
            copies.push_back(std::move(copy));
        }
    }
    if (existed) {
        ReplacedFolder copy{folder, target, {}, false, {}};
        std::string ignored;
        copy.manifestRead = findPluginJson(target, copy.manifest, ignored);
        if (!copy.manifestRead) copy.manifest = PluginManifest();
        copies.push_back(std::move(copy));
    }
    return copies;
}

// The user's paths that an update carries over from one old copy: those
// either manifest names that the copy holds, in sorted order.
std::vector<std::string> keptPaths(const ReplacedFolder& copy, const PluginManifest& manifest) {
    std::set<std::string> paths(manifest.userData.begin(), manifest.userData.end());
    paths.insert(copy.manifest.userData.begin(), copy.manifest.userData.end());
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        if (!isKeepableUserPath(path) || !pathExists(copy.path + "/" + path)) continue;
        if (!onlyRealFoldersTo(copy.path, path)) continue;
        kept.push_back(path);
    }
    return kept;
}

// A failure once the new folder holds the target: the new folder goes back
// into staging, then installed.json and the old copies go back, in the order
// that a start-up after a crash here can finish from the swap record. False
// when the new folder could not leave the target; then nothing else moved.
bool undoSwap(const Drive& drive, const SwapRecord& record, const std::vector<ReplacedFolder>& copies,
              bool& recordsBack) {
    std::string error;
    if (!renamePath(record.target, record.newFolder, &error)) {
        log("could not take the new version out again: %s", error.c_str());
        return false;
    }
    recordsBack = restoreInstallRecords(drive, record.oldRecords);
    if (!recordsBack) log("could not write %s", installRecordsPath(drive).c_str());
    rollBack(copies, copies.size());
    return true;
}

}  // namespace

#ifdef VORN_TEST_HOOKS
void setInstallFreeBytesForTests(std::int64_t freeBytes) { freeBytesForTests.store(freeBytes); }
#endif

bool isKeepableUserPath(const std::string& path) {
    if (!isSafeRelativePath(path) || path == "." || path.find("..") != std::string::npos) return false;
    std::string first = toLower(path.substr(0, path.find('/')));
    if (first.find('~') != std::string::npos) return false;
    while (!first.empty() && isBlankOrDot(first.back())) first.pop_back();
    // A first part of only dots and blanks ("./plugin.json") names the
    // folder itself, so what follows it could be anything the package owns.
    if (first.empty()) return false;
    for (const char* reserved : {"vst", "plugin skins", "plugin.json", "version.xml", "plugin-meta.xml", "."}) {
        if (first == reserved) return false;
    }
    return true;
}

InstallResult installPackage(const InstallRequest& request) {
    InstallResult result;
    const Drive& drive = request.drive;
    const auto status = [&](const std::string& text) {
        if (request.status) request.status(text);
    };
    const auto fail = [&](std::string error) {
        result.error = std::move(error);
        return result;
    };

    if (!drive.problem.empty()) return fail(drive.mount + " cannot take plugins: " + drive.problem);
    if (std::string link; !drive.linkFree(link)) return fail(link);
    status("Checking the package");
    result.sha256 = request.knownSha256;
    if (result.sha256.empty() && !sha256File(request.zipPath, result.sha256)) return fail("cannot read the package");
    if (!request.expectedSha256.empty() && toLower(request.expectedSha256) != result.sha256) {
        return fail("checksum mismatch: the download is not the file the catalog lists");
    }

    std::string error;
    ZipReader reader;
    PackageLayout layout;
    PackageIdentity identity;
    if (!reader.open(request.zipPath, error) || !readPackageLayout(reader, layout, identity, error)) return fail(error);
    const std::string folder = identity.folder;
    if (!request.expectedFolder.empty() && request.expectedFolder != folder) {
        return fail("the package installs \"" + folder + "\", the catalog expects \"" + request.expectedFolder + "\"");
    }
    result.folder = folder;

    // The user's files that an update carries over need room beside the package.
    const PluginManifest incoming = packageManifest(reader, layout, folder, request.cpuKind);
    std::uint64_t bytes = layout.unpackedSize;
    for (const ReplacedFolder& copy : oldCopiesOf(drive.pluginFolder(), folder, incoming, request.selfFolder)) {
        for (const std::string& path : keptPaths(copy, incoming)) bytes += treeSize(copy.path + "/" + path);
    }
    const std::uint64_t freeBytes = freeBytesOf(drive.mount);
    const std::uint64_t needed = bytes + bytes / 10 + 16777216;
    if (freeBytes < needed) {
        return fail("not enough space on " + drive.name + ": needs " + formatSize(needed) + ", " +
                    formatSize(freeBytes) + " free");
    }

    StagingRoot staging(joinPath(joinPath(drive.stateFolder(), "staging"), randomHex(6)));
    const std::string newFolder = staging.path() + "/" + folder;
    if (!makeRealDirs(drive.mount, newFolder)) return fail("cannot create a staging folder on " + drive.name);

    status("Unpacking " + folder);
    const std::string prefix = layout.folderPath.empty() ? std::string() : layout.folderPath + "/";
    for (const std::uint64_t index : layout.entries) {
        if (request.cancel && request.cancel->load()) return fail("cancelled");
        const ZipEntry& entry = reader.entries[static_cast<std::size_t>(index)];
        const std::string relative = entry.name.substr(prefix.size());
        const std::string destination = newFolder + "/" + relative;
        if (!makeDirs(parentPath(destination))) return fail("cannot create folders for " + relative);
        if (!reader.extractTo(entry, destination, error, request.cancel)) return fail(error);
    }

    if (layout.legacy && !pathExists(newFolder + "/plugin.json")) {
        std::string version = request.version;
        std::string xml;
        if (!readFile(newFolder + "/plugin-meta.xml", xml, kSmallXmlLimit)) return fail("cannot read plugin-meta.xml");
        std::string mpcText;
        Json mpcJson;
        if (version.empty() && readFile(newFolder + "/mpc-plugin.json", mpcText, kPluginJsonLimit) &&
            Json::parse(mpcText, mpcJson)) {
            version = mpcJson.get("version").toText();
        }
        std::string pluginJson;
        if (!convertPluginMeta(xml, folder, request.cpuKind, version, pluginJson, error)) return fail(error);
        if (!writeFileAtomic(newFolder + "/plugin.json", pluginJson)) return fail("cannot write plugin.json");
        result.warnings.push_back("older package: plugin.json was generated from plugin-meta.xml");
    }

    status("Validating " + folder);
    PluginManifest manifest;
    if (!lintPluginFolder(newFolder, folder, request.cpuKind, manifest, result.warnings, error)) return fail(error);

    const std::string plugins = drive.pluginFolder();
    if (!makeRealDirs(drive.mount, plugins)) return fail("cannot create " + plugins);
    const std::string target = plugins + "/" + folder;
    std::vector<ReplacedFolder> copies = oldCopiesOf(plugins, folder, manifest, request.selfFolder);

    bool keptAny = false;
    for (const ReplacedFolder& copy : copies) {
        for (const std::string& path : keptPaths(copy, manifest)) {
            status("Keeping your files in " + path);
            const std::string destination = newFolder + "/" + path;
            // A path below a folder that the new version no longer brings
            // still has a place to go.
            std::string copyError;
            if (!makeDirs(parentPath(destination))) {
                copyError = "mkdir " + parentPath(destination);
            } else {
                copyTree(copy.path + "/" + path, destination, &copyError);
            }
            if (!copyError.empty()) return fail("could not keep your files in " + path + ": " + copyError);
            keptAny = true;
        }
    }
    if (keptAny) {
        PluginManifest again;
        std::vector<std::string> dropped;
        if (!lintPluginFolder(newFolder, folder, request.cpuKind, again, dropped, error)) {
            return fail("after keeping your files: " + error);
        }
    }
    if (!copies.empty() && copies.back().manifestRead) result.previousVersion = copies.back().manifest.version;

    // Bytes that never reached the card must not take the old version's place.
    if (!syncFileSystem(newFolder, &error)) {
        return fail("could not write the new version to " + drive.name + ": " + error);
    }

    Json installRecord(Json::Kind::Object);
    installRecord.set("id", request.id);
    installRecord.set("source", request.source);
    installRecord.set("version", request.version.empty() ? manifest.version : request.version);
    installRecord.set("sha256", result.sha256);
    installRecord.set("installedAt", isoTime(unixMillis()));

    // Each move aside is recorded first, with where the copy goes, so that a
    // start-up after a crash here can put the copies back; with installed.json
    // before and after, so that it can make the file agree with the folders.
    SwapRecord record;
    record.target = target;
    record.newFolder = newFolder;
    record.hasRecords = true;
    record.record = installRecord;
    std::vector<std::string> recordFolders = {folder};
    for (const ReplacedFolder& copy : copies) {
        if (copy.name != folder) recordFolders.push_back(copy.name);
    }
    record.oldRecords = currentInstallRecords(drive, recordFolders);
    if (copies.empty() && !writeSwapRecord(staging.path(), record)) {
        return fail("could not put the new version in place: cannot record the swap in " + staging.path());
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        ReplacedFolder& copy = copies[i];
        bool moved = nextBackupEntry(drive, copy.name, copy.manifest.version, copy.backupPath, error);
        if (moved) {
            record.copies.push_back({copy.path, copy.backupPath});
            if (!writeSwapRecord(staging.path(), record)) {
                error = "cannot record the swap in " + staging.path();
                moved = false;
            }
        }
        if (moved) moved = renamePath(copy.path, copy.backupPath, &error);
        if (!moved) {
            rollBack(copies, i);
            return fail("could not move the old version aside (" + copy.name + "): " + error);
        }
    }
    result.replaced = !copies.empty();

    if (!renamePath(newFolder, target, &error)) {
        rollBack(copies, copies.size());
        // Said only when it is true; a copy that could not go back was logged.
        const bool putBack = !copies.empty() && allBack(copies);
        return fail("could not put the new version in place: " + error + (putBack ? " (the old version was put back)" : ""));
    }

    // The install counts only once its record and every file reached the
    // card; any failure until then puts the old version back.
    std::string failure;
    const bool recorded = writeInstallRecords(drive, recordsAfterSwap(record));
    if (!recorded) {
        failure = "could not write " + installRecordsPath(drive);
    } else if (!syncFileSystem(target, &error)) {
        failure = "could not write the new version to " + drive.name + ": " + error;
    }
    if (!failure.empty()) {
        bool recordsBack = true;
        const bool tookBack = undoSwap(drive, record, copies, recordsBack);
        // The folders and installed.json disagree: the swap record lets the
        // next start settle them.
        if ((!tookBack && !recorded) || (tookBack && !recordsBack)) staging.keep();
        const bool putBack = tookBack && !copies.empty() && allBack(copies);
        return fail(failure + (putBack ? " (the old version was put back)" : ""));
    }

    result.installedPath = target;
    for (const ReplacedFolder& copy : copies) {
        if (copy.name != folder) result.replacedFolders.push_back(copy.name);
    }
    for (const std::string& name : result.replacedFolders) {
        pruneBackups(drive, name, 3);
        log("%s replaces %s on %s (moved to the backups)", folder.c_str(), name.c_str(), drive.mount.c_str());
    }
    pruneBackups(drive, folder, 3);
    log("installed %s %s on %s%s", folder.c_str(), manifest.version.c_str(), drive.mount.c_str(),
        result.replaced ? (" (was " + result.previousVersion + ")").c_str() : "");
    result.ok = true;
    return result;
}

}  // namespace vorn
