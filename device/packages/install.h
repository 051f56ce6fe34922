// Installing one plugin package zip onto a drive: either the new plugin
// folder ends up complete in "VST2 Plugins", or the drive stays as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/core/device_info.h"
#include "device/packages/backups.h"
#include "device/packages/drives.h"

namespace vorn {

struct InstallRequest {
    std::string zipPath;
    std::string expectedSha256;  // empty: no digest check
    // The caller's own digest of zipPath (lower-case hex), so that a large
    // package is not read twice; empty: the install computes it.
    std::string knownSha256;
    std::string expectedFolder;  // empty: no folder check
    Drive drive;
    CpuKind cpuKind = kBuildCpuKind;
    std::string source;   // for the install record
    std::string id;       // for the install record; may be empty
    std::string version;  // for the record when not empty, and for a plugin-meta.xml conversion
    std::string selfFolder;  // the device plugin's own folder
    const std::atomic<bool>* cancel = nullptr;
    std::function<void(const std::string&)> status;  // step texts; may be empty
};

struct InstallResult {
    bool ok = false;
    std::string error;
    std::string folder;
    std::string installedPath;
    std::string sha256;
    std::string previousVersion;
    bool replaced = false;
    std::vector<std::string> replacedFolders;
    std::vector<std::string> warnings;
};

InstallResult installPackage(const InstallRequest& request);

// A user-data path that may be carried over from the copy being replaced.
bool isKeepableUserPath(const std::string& path);

#ifdef VORN_TEST_HOOKS
// Stands in for the drive's free bytes in the room check; negative: measure.
void setInstallFreeBytesForTests(std::int64_t freeBytes);
#endif

}  // namespace vorn
