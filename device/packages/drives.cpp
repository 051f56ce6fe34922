/*
 * Turns the text of the mount table into an ordered list of drives, each with at most one problem
 * that bars it from taking plugins. parseMounts classifies by names and mount options alone;
 * scanDrives then asks a DriveProbe about identity, write access, links and space. The first
 * problem found stays, since later checks run only while a drive has none, so their order decides
 * what is reported. Links are checked at two depths: the scan looks at the two top folders, while
 * linkFree also covers entries inside the state folder.
 */
#include "device/packages/drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "device/core/files.h"
#include "device/core/paths.h"
#include "device/core/system_paths.h"
#include "device/core/text.h"

namespace vorn {

namespace {

// Pseudo file systems and read-only images: nothing can be installed there.
constexpr std::array<std::string_view, 24> kSkippedFileSystems = {
    "tmpfs",  "ramfs",   "devtmpfs", "proc",    "sysfs",      "squashfs", "erofs",   "overlay",
    "iso9660", "cramfs", "cgroup",   "cgroup2", "devpts",     "debugfs",  "configfs", "securityfs",
    "pstore", "bpf",     "tracefs",  "fusectl", "mqueue",     "hugetlbfs", "autofs", "efivarfs",
};

// A mount table is never near this; a larger one is not read at all.
constexpr std::size_t kMountTableLimit = 67108864;
// Below this much free space a drive is refused as almost full.
constexpr std::uint64_t kAlmostFullBelow = 33554432;

bool skippedFileSystem(std::string_view fsType) {
    return std::find(kSkippedFileSystems.begin(), kSkippedFileSystems.end(), fsType) != kSkippedFileSystems.end();
}

// The MPC's own storage at its fixed mount points.
bool fixedMountPoint(std::string_view mount) {
    return mount == "/storage" || mount == "/sdcard" || mount == "/nvme";
}

// Where the MPC mounts storage: the fixed points and one level under /media/.
bool driveMountPoint(std::string_view mount) {
    if (fixedMountPoint(mount)) return true;
    constexpr std::string_view media = "/media/";
    if (!startsWith(mount, media)) return false;
    const std::string_view part = mount.substr(media.size());
    // "/media/usb" leaves "usb" and passes; "/media/" leaves nothing and "/media/usb/a" leaves
    // "usb/a", so both are refused.
    return !part.empty() && part.find('/') == std::string_view::npos;
}

void setProblem(Drive& drive, const char* code, const char* text) {
    drive.problemCode = code;
    drive.problem = text;
}

// A lower rank sorts first. `preferred` is tested before `internal` because parseMounts marks a
// preferred drive as internal too; the other order would give it rank 1.
int rank(const Drive& drive) {
    if (drive.preferred) return 0;
    if (drive.internal) return 1;
    return 2;
}

}  // namespace

std::string Drive::pluginFolder() const { return joinPath(mount, "VST2 Plugins"); }

std::string Drive::stateFolder() const { return joinPath(mount, ".velmora"); }

std::string linkRefusal(const std::string& path) { return "Velmora does not follow the symbolic link " + path; }

bool Drive::linkFree(std::string& error) const {
    // An empty answer from linkOnTheWay means no link, so `error` is written only when the drive
    // is refused.
    const auto linked = [&](const std::string& path) {
        const std::string link = linkOnTheWay(mount, path);
        if (!link.empty()) error = linkRefusal(link);
        return !link.empty();
    };
    const std::string state = stateFolder();
    // The state folder goes first: were it a link itself, the names tested below it would belong
    // to another tree.
    if (linked(state)) return false;
    for (const char* entry : {"staging", "backup", "cache", "downloads", "uploads", "installed.json"}) {
        if (linked(joinPath(state, entry))) return false;
    }
    // Listed only now that "backup" itself proved to be the drive's own.
    const std::string backups = joinPath(state, "backup");
    for (const std::string& name : listDir(backups, false)) {
        if (linked(joinPath(backups, name))) return false;
    }
    return !linked(pluginFolder());
}

std::string unescapeMountField(std::string_view field) {
    auto octal = [](char c, char highest) { return c >= '0' && c <= highest; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // All three digits must be there: a cut escape such as "\04" at the end of the field is
        // copied byte by byte instead of being read past the end.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') && octal(field[i + 2], '7') &&
            octal(field[i + 3], '7')) {
            // "\040" gives 0*64 + 4*8 + 0 = 32, a space. The largest escape, "\377", gives 255 and
            // still fits a byte, which is why the first digit stops at 3.
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            // The decoded byte is not looked at again: "\134040" becomes a backslash followed by
            // "040", not a space.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<Drive> parseMounts(std::string_view text) {
    std::vector<Drive> drives;
    for (const std::string& rawLine : split(text, '\n')) {
        // The line is split before anything is decoded: a space inside a mount point is still
        // "\040" here and cannot be taken for a field separator.
        const std::vector<std::string> fields = split(trim(rawLine), ' ');
        if (fields.size() < 4) continue;
        Drive drive;
        drive.device = unescapeMountField(fields[0]);
        drive.mount = unescapeMountField(fields[1]);
        drive.fsType = fields[2];
        if (skippedFileSystem(drive.fsType)) continue;
        if (!driveMountPoint(drive.mount)) continue;
        for (const std::string& option : split(fields[3], ',')) {
            // Options are compared whole, so "errors=remount-ro" does not make a drive read-only.
            if (option == "ro") drive.readOnly = true;
            if (option == "noexec") drive.noExec = true;
        }
        drive.name = baseName(drive.mount);

        const std::string& name = drive.name;
        const bool fixed = fixedMountPoint(drive.mount);
        drive.internal = startsWith(name, "az01-internal") || startsWith(name, "acvs-") || startsWith(name, "nvme") ||
                         fixed || startsWith(drive.device, "/dev/nvme") || startsWith(drive.device, "/dev/loop");
        // The prefix begins with "az01-internal" and the fixed points count as internal above, so
        // a preferred drive is internal as well.
        drive.preferred = startsWith(name, "az01-internal-sd") || fixed;
        // The first name must match exactly: "az01-internal" is system storage, while
        // "az01-internal-sd" is the user's own and stays usable.
        drive.system = name == "az01-internal" || startsWith(name, "acvs-");

        // One reason is kept, the first that fits. The "acvs-" names must be tested before
        // `system`, which is true for them too and would hide the factory content behind the
        // general text.
        if (drive.readOnly) {
            setProblem(drive, "read_only", "read-only");
        } else if (startsWith(name, "acvs-")) {
            setProblem(drive, "factory_content", "factory content");
        } else if (drive.system) {
            setProblem(drive, "system_storage", "MPC system storage");
        }
        drives.push_back(std::move(drive));
    }
    std::stable_sort(drives.begin(), drives.end(), driveBefore);
    return drives;
}

bool driveBefore(const Drive& a, const Drive& b) {
    const int rankA = rank(a);
    const int rankB = rank(b);
    if (rankA != rankB) return rankA < rankB;
    // std::string compares char as unsigned bytes, and a prefix first.
    return a.mount.compare(b.mount) < 0;
}

bool SystemDriveProbe::identify(const std::string& mount, std::uint64_t& device, std::uint64_t& inode) {
    struct stat st {};
    // On failure both outputs keep their old values, so the caller must look at the result before
    // using them.
    if (::stat(mount.c_str(), &st) != 0) return false;
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool SystemDriveProbe::usage(const std::string& mount, std::uint64_t& freeBytes, std::uint64_t& totalBytes) {
    return diskUsage(mount, freeBytes, totalBytes);
}

// access() asks the kernel, so a file system that is mounted read-only fails here as well as one
// whose permissions forbid writing.
bool SystemDriveProbe::writable(const std::string& mount) { return ::access(mount.c_str(), W_OK) == 0; }

std::string SystemDriveProbe::linkedTopFolder(const std::string& mount) {
    // A bare Drive with only its mount set is enough to build both paths, so the folder names stay
    // defined in one place.
    Drive drive;
    drive.mount = mount;
    for (const std::string& folder : {drive.stateFolder(), drive.pluginFolder()}) {
        if (!linkOnTheWay(mount, folder).empty()) return baseName(folder);
    }
    return "";
}

std::vector<Drive> scanDrives(const std::string& mountTableText, DriveProbe& probe) {
    std::vector<Drive> candidates = parseMounts(mountTableText);
    // One file system mounted twice is listed under its /media/ mount point.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const Drive& drive) { return startsWith(drive.mount, "/media/"); });

    std::vector<Drive> drives;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (Drive& drive : candidates) {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        if (!probe.identify(drive.mount, device, inode)) continue;
        // The pair is the identity of the mounted root. With one file system at "/sdcard" and
        // "/media/az01-internal-sd", the second is met first after the partition and stays; the
        // first fails to insert and is dropped. A bind mount of a subfolder has another inode and
        // remains a drive of its own.
        if (!seen.emplace(device, inode).second) continue;
        std::uint64_t freeBytes = 0;
        std::uint64_t totalBytes = 0;
        if (probe.usage(drive.mount, freeBytes, totalBytes)) {
            drive.free = freeBytes;
            drive.total = totalBytes;
        }
        if (drive.problem.empty() && !probe.writable(drive.mount)) {
            setProblem(drive, "not_writable", "not writable");
        }
        // Everything Velmora keeps on the drive, its settings included, would
        // go through the link: the drive is refused as a whole, and shows why.
        if (drive.problem.empty()) {
            if (const std::string folder = probe.linkedTopFolder(drive.mount); !folder.empty()) {
                // The text is built from the folder's name, so both fields are set here directly;
                // they must still be set together.
                drive.problemCode = "symbolic_link";
                drive.problem = folder + " is a symbolic link";
            }
        }
        // The limit is 32 MiB: 33554432 free bytes pass, 33554431 do not. When usage() failed,
        // `free` is still 0, so a drive of unknown space is refused here too.
        if (drive.problem.empty() && drive.free < kAlmostFullBelow) {
            setProblem(drive, "almost_full", "almost full");
        }
        drives.push_back(std::move(drive));
    }
    // The partition above put the "/media/" mounts in front, so the order from parseMounts has to
    // be made again.
    std::stable_sort(drives.begin(), drives.end(), driveBefore);
    return drives;
}

std::vector<Drive> scanDrives() {
    std::string table;
    // A table that cannot be read leaves the text empty: no drive.
    if (!readFile(SystemPaths::mountTable(), table, kMountTableLimit)) table.clear();
    SystemDriveProbe probe;
    return scanDrives(table, probe);
}

const Drive* pickDefaultDrive(const std::vector<Drive>& drives) {
    const Drive* best = nullptr;
    for (const Drive& drive : drives) {
        if (!drive.problem.empty()) continue;
        // The comparison is strict, so an equal drive does not displace the earlier one, and the
        // list need not be sorted for the result to hold.
        if (!best || driveBefore(drive, *best)) best = &drive;
    }
    return best;
}

// Drives with a problem are found too; a caller that means to write must look at `problem` itself.
const Drive* findDrive(const std::vector<Drive>& drives, std::string_view mount) {
    for (const Drive& drive : drives) {
        if (drive.mount == mount) return &drive;
    }
    return nullptr;
}

}  // namespace vorn
