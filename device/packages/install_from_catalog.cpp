// Installing one catalog version: the package file comes from the drive's
// local catalog or is downloaded into the drive's state folder, is checked
// against the catalog, and goes through the install core.
#include "device/packages/install_from_catalog.h"

#include <limits>
#include <utility>

#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/sha256.h"
#include "device/packages/install.h"

namespace vorn {

namespace {

void publishTo(const StatusPublisher& publish, const std::string& text, std::int32_t percent) {
    if (publish) publish(text, percent);
}

void recordTo(const CatalogInstallContext& context, bool ok, const std::string& text) {
    if (context.record) context.record(ok, text);
}

// The part of a catalog install after the package file is known.
bool installZip(const CatalogPackage& package, const CatalogVersion& version, const Drive& drive,
                const CatalogInstallContext& context, const std::string& label, const std::string& zipPath,
                bool downloaded, std::string knownSha256) {
    InstallRequest request;
    request.zipPath = zipPath;
    request.expectedSha256 = version.sha256;
    request.knownSha256 = std::move(knownSha256);
    request.expectedFolder = package.folder;
    request.drive = drive;
    request.cpuKind = context.cpuKind;
    request.source = package.source;
    request.id = package.id;
    request.version = version.version;
    request.selfFolder = context.selfFolder;
    request.cancel = context.cancel;
    request.status = installStatusCallback(context.publish);
    const InstallResult result = installPackage(request);
    // A download is only a means to the install; the local catalog's file is the user's.
    if (downloaded) removeTree(zipPath);
    if (!result.ok) {
        recordTo(context, false, label + ": " + result.error);
        return false;
    }
    std::string text = result.replaced ? package.name + " updated " + result.previousVersion + " -> " + version.version
                                       : label + " installed";
    for (const std::string& folder : result.replacedFolders) text += " (replaces " + folder + ")";
    for (const std::string& warning : result.warnings) text += " (" + warning + ")";
    text += " on " + drive.name;
    recordTo(context, true, text);
    if (context.restartNeeded) context.restartNeeded();
    return true;
}

bool installLocal(const CatalogPackage& package, const CatalogVersion& version, const Drive& drive,
                  const CatalogInstallContext& context, const std::string& label) {
    publishTo(context.publish, "Checking " + label, -1);
    if (!isRegularFile(version.localFile)) {
        recordTo(context, false, label + ": package file missing in the local catalog");
        return false;
    }
    if (fileSize(version.localFile) > kMaxPackageBytes) {
        recordTo(context, false, label + ": package too large");
        return false;
    }
    std::string digest;
    if (!sha256File(version.localFile, digest) || digest != version.sha256) {
        recordTo(context, false, label + ": the package does not match its checksum in the local catalog");
        return false;
    }
    return installZip(package, version, drive, context, label, version.localFile, false, std::move(digest));
}

bool installDownloaded(const CatalogPackage& package, const CatalogVersion& version, const Drive& drive,
                       const CatalogInstallContext& context, const std::string& label) {
    // The digest names the download file: anything but plain hex could lead the path elsewhere.
    if (!isSha256Hex(version.sha256)) {
        recordTo(context, false, label + ": the catalog gives no valid checksum for the package");
        return false;
    }
    const std::string folder = joinPath(drive.stateFolder(), "downloads");
    if (!makeRealDirs(drive.mount, folder)) {
        recordTo(context, false, label + ": cannot write to " + drive.name);
        return false;
    }
    const std::string zipPath = joinPath(folder, version.sha256 + ".zip");
    // A finished download that a crash kept from its install is used again.
    std::string digest;
    const bool reusable = isRegularFile(zipPath) && sha256File(zipPath, digest) && digest == version.sha256;
    if (!reusable) {
        digest.clear();
        // Anything else under that name goes first, so that a failed
        // download leaves the folder empty.
        if (pathExists(zipPath)) removeTree(zipPath);
        publishTo(context.publish, "Downloading " + label, 0);
        std::string error;
        if (!downloadFile(version.url, zipPath, error, downloadByteLimit(version.size),
                          downloadProgressCallback(context.publish, label), context.cancel)) {
            removeTree(zipPath);
            recordTo(context, false, label + ": download failed: " + error);
            return false;
        }
    }
    return installZip(package, version, drive, context, label, zipPath, true, std::move(digest));
}

}  // namespace

std::int32_t downloadPercent(std::uint64_t done, std::uint64_t expected) {
    if (expected == 0) return -1;
    // done never comes near 2^64 / 100: the byte limit stops a download long before.
    const std::uint64_t percent = done * 100 / expected;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(percent < kMax ? percent : kMax);
}

std::uint64_t downloadByteLimit(std::uint64_t size) {
    if (size == 0) return kMaxPackageBytes;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return size > kMax - 1024 ? kMax : size + 1024;
}

DownloadProgress downloadProgressCallback(StatusPublisher publish, std::string label) {
    return [publish = std::move(publish), text = "Downloading " + label](std::uint64_t done, std::uint64_t expected) {
        publishTo(publish, text, downloadPercent(done, expected));
    };
}

std::function<void(const std::string&)> installStatusCallback(StatusPublisher publish) {
    return [publish = std::move(publish)](const std::string& text) { publishTo(publish, text, -1); };
}

std::function<void(const std::string&)> uploadStatusCallback(StatusPublisher publish) {
    return installStatusCallback(std::move(publish));
}

bool installFromCatalog(const CatalogPackage& package, const CatalogVersion& version, const Drive& drive,
                        const CatalogInstallContext& context) {
    const std::string label = package.name + " " + version.version;
    if (version.size > kMaxPackageBytes) {
        recordTo(context, false, label + ": package too large");
        return false;
    }
    // The install core compares this name with the package's own folder;
    // it must be one a catalog may install into at all.
    if (!isPluginFolderName(package.folder)) {
        recordTo(context, false, label + ": the catalog names a plugin folder that is not allowed");
        return false;
    }
    // Before the download, which lands in the state folder as well.
    if (std::string link; !drive.linkFree(link)) {
        recordTo(context, false, label + ": " + link);
        return false;
    }
    if (!version.localFile.empty()) return installLocal(package, version, drive, context, label);
    return installDownloaded(package, version, drive, context, label);
}

}  // namespace vorn
