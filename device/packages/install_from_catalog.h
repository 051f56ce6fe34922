// Installing one catalog version: from a drive's local catalog or over
// HTTPS, checked by size and SHA-256, then through the install core.
//
// This layer knows no Manager: the caller hands in what it copied out under
// its own lock and the callbacks that publish the status line and record the
// result. Every callback is called on the calling (worker) thread with no
// lock of ours held, and takes the caller's lock itself; nothing is locked
// across a download, a digest or the install. The caller must not hold its
// lock when it calls installFromCatalog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "device/core/device_info.h"
#include "device/packages/catalog_model.h"
#include "device/packages/downloader.h"
#include "device/packages/drives.h"

namespace vorn {

// The largest package the device takes: 700 MiB.
inline constexpr std::uint64_t kMaxPackageBytes = 734003200;

// Sets the status line: the text, and the percentage (-1: none). The caller
// takes its lock, stores both, raises its screen generation and releases.
using StatusPublisher = std::function<void(const std::string& text, std::int32_t percent)>;

struct CatalogInstallContext {
    CpuKind cpuKind = kBuildCpuKind;  // the device's, copied under the caller's lock
    std::string selfFolder;           // the device plugin's own folder
    const std::atomic<bool>* cancel = nullptr;  // read by the download and the install
    StatusPublisher publish;
    // The one result of the call: installFromCatalog calls it exactly once on
    // every path, and the caller records nothing more for the install. The
    // caller takes its lock and adds the line to its history.
    std::function<void(bool ok, const std::string& text)> record;
    // Called only after a successful record: the MPC loads plugins only when
    // it starts. The caller sets its restart flag under its lock.
    std::function<void()> restartNeeded;
};

// True when the plugin is installed. Never throws for a failed step; the
// ".velmora/downloads" folder of the drive keeps nothing afterwards.
bool installFromCatalog(const CatalogPackage& package, const CatalogVersion& version, const Drive& drive,
                        const CatalogInstallContext& context);

// The download progress callback: "Downloading <label>" with done x 100 /
// expected (truncated), or -1 while the size is unknown.
DownloadProgress downloadProgressCallback(StatusPublisher publish, std::string label);
// The install status callback: the install core's step texts, percent -1.
std::function<void(const std::string&)> installStatusCallback(StatusPublisher publish);
// The upload status callback of an uploaded zip's install: the same.
std::function<void(const std::string&)> uploadStatusCallback(StatusPublisher publish);

// done x 100 / expected in unsigned 64-bit arithmetic, truncated (at most
// the int32 maximum); -1 when expected is 0.
std::int32_t downloadPercent(std::uint64_t done, std::uint64_t expected);
// The byte limit of a download: size + 1024 (saturating), or the package
// maximum when the catalog gives no size.
std::uint64_t downloadByteLimit(std::uint64_t size);

}  // namespace vorn
