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
    ~StagingRoot() { removeTree(path_); }
    StagingRoot(const StagingRoot&) = delete;
    StagingRoot& operator=(const StagingRoot&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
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

    const std::uint64_t freeBytes = freeBytesOf(drive.mount);
    const std::uint64_t needed = layout.unpackedSize + layout.unpackedSize / 10 + 16777216;
    if (freeBytes < needed) {
        return fail("not enough space on " + drive.name + ": needs " + formatSize(needed) + ", " +
                    formatSize(freeBytes) + " free");
    }

    const StagingRoot staging(joinPath(joinPath(drive.stateFolder(), "staging"), randomHex(6)));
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
    const bool existed = pathExists(target);

    // Every old copy of this plugin: others of the same identity first, the
    // same-named folder last, so that its version is the one replaced.
    std::vector<ReplacedFolder> copies;
    for (const std::string& name : listDir(plugins, true)) {
        if (name.empty() || name[0] == '.' || name == folder) continue;
        const std::string path = plugins + "/" + name;
        if (!isRealDirectory(path)) continue;
        if (existed && sameFile(path, target)) continue;
        if (isSelfFolder(name, path, request.selfFolder)) continue;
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

    bool keptAny = false;
    for (const ReplacedFolder& copy : copies) {
        std::set<std::string> paths(manifest.userData.begin(), manifest.userData.end());
        paths.insert(copy.manifest.userData.begin(), copy.manifest.userData.end());
        for (const std::string& path : paths) {
            if (!isKeepableUserPath(path) || !pathExists(copy.path + "/" + path)) continue;
            if (!onlyRealFoldersTo(copy.path, path)) continue;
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

    syncFileSystem(newFolder);

    // Each move aside is recorded first, with where the copy goes, so that a
    // start-up after a crash here can put the copies back.
    SwapRecord record;
    record.target = target;
    record.newFolder = newFolder;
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

    result.installedPath = target;
    for (const ReplacedFolder& copy : copies) {
        if (copy.name != folder) result.replacedFolders.push_back(copy.name);
    }
    Json installRecord(Json::Kind::Object);
    installRecord.set("id", request.id);
    installRecord.set("source", request.source);
    installRecord.set("version", request.version.empty() ? manifest.version : request.version);
    installRecord.set("sha256", result.sha256);
    installRecord.set("installedAt", isoTime(unixMillis()));
    writeInstallRecord(drive, folder, &installRecord);
    for (const std::string& name : result.replacedFolders) {
        writeInstallRecord(drive, name, nullptr);
        pruneBackups(drive, name, 3);
        log("%s replaces %s on %s (moved to the backups)", folder.c_str(), name.c_str(), drive.mount.c_str());
    }
    syncFileSystem(target);
    pruneBackups(drive, folder, 3);
    log("installed %s %s on %s%s", folder.c_str(), manifest.version.c_str(), drive.mount.c_str(),
        result.replaced ? (" (was " + result.previousVersion + ")").c_str() : "");
    result.ok = true;
    return result;
}

}  // namespace vorn
