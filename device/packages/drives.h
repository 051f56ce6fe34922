// The drive list: mounted file systems that could take plugins, read from the
// kernel's mount table, classified, checked and ordered, and the default
// install drive among them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// One mounted file system that could take plugins. It is usable exactly when
// `problem` is empty; `problem` and `problemCode` are always set together.
// Drives are identified by `mount` everywhere.
struct Drive {
    std::string name;    // last part of the mount point
    std::string mount;   // mount point, escapes decoded
    std::string fsType;  // as the mount table gives it
    std::string device;  // escapes decoded
    bool internal = false;   // part of the MPC itself (internal partitions, NVMe, loop images)
    bool preferred = false;  // the MPC's own user storage; sorts first
    bool system = false;     // MPC system storage, never changed
    bool readOnly = false;   // option "ro"
    bool noExec = false;     // option "noexec"; only recorded
    std::uint64_t free = 0;   // bytes; 0 when unknown
    std::uint64_t total = 0;  // bytes; 0 when unknown
    std::string problem;      // why the drive cannot take plugins
    std::string problemCode;  // the same as a machine-readable code

    // "<mount>/VST2 Plugins" and "<mount>/.velmora"; neither touches the disk.
    std::string pluginFolder() const;
    std::string stateFolder() const;
    // Start-up clean-up of a usable drive's state folder: half-finished
    // installs, uploads and downloads go, finished downloads stay.
    void cleanDownloads() const;
    // False with the refusal text when "VST2 Plugins", the state folder, an
    // entry that Velmora writes in it or a plugin's backup folder is a
    // symbolic link. A drive prepared by hand may carry such links, and
    // whatever goes through one lands in, or is deleted from, a tree that is
    // not the drive's own: every operation that writes to the drive asks first.
    bool linkFree(std::string& error) const;
};

// Why an operation stops at a symbolic link: the text ends with its path.
std::string linkRefusal(const std::string& path);

// Decodes the kernel's "\ooo" escapes (first digit 0-3); any other byte,
// a lone backslash included, is kept as it is.
std::string unescapeMountField(std::string_view field);

// The mount table's candidate drives, classified and ordered, before any
// check that needs the file system.
std::vector<Drive> parseMounts(std::string_view text);

// Rank (preferred, internal, other), then mount bytes; a prefix sorts first.
bool driveBefore(const Drive& a, const Drive& b);

// What the scan asks of the file system, so that the walk can run over a
// stand-in as well as over the real mounts.
class DriveProbe {
public:
    virtual ~DriveProbe() = default;
    // Device and inode of the mount point (links followed); false when it
    // cannot be stat'ed.
    virtual bool identify(const std::string& mount, std::uint64_t& device, std::uint64_t& inode) = 0;
    // Free and total bytes; false when they cannot be read.
    virtual bool usage(const std::string& mount, std::uint64_t& freeBytes, std::uint64_t& totalBytes) = 0;
    // Whether this process may write to the mount point.
    virtual bool writable(const std::string& mount) = 0;
    // The first of the drive's own top folders (".velmora", "VST2 Plugins")
    // that is a symbolic link, by its name; "" when neither is.
    virtual std::string linkedTopFolder(const std::string& mount) = 0;
};

// The probe over the real file system: stat, statvfs and access.
class SystemDriveProbe final : public DriveProbe {
public:
    bool identify(const std::string& mount, std::uint64_t& device, std::uint64_t& inode) override;
    bool usage(const std::string& mount, std::uint64_t& freeBytes, std::uint64_t& totalBytes) override;
    bool writable(const std::string& mount) override;
    std::string linkedTopFolder(const std::string& mount) override;
};

// Drops what cannot be stat'ed and second mounts of one file system (the
// "/media/" mount point wins), fills in the space, adds the problems that
// need the file system and orders the result.
std::vector<Drive> scanDrives(const std::string& mountTableText, DriveProbe& probe);
// The same over the system's mount table; an unreadable table gives no drive.
std::vector<Drive> scanDrives();

// The first usable drive by driveBefore (the earlier one on a tie), or
// nullptr. The pointer is into `drives` and valid while that list is.
const Drive* pickDefaultDrive(const std::vector<Drive>& drives);
const Drive* pickDefaultDrive(std::vector<Drive>&&) = delete;  // would point into a dying list
// The drive whose mount is exactly `mount`, or null.
const Drive* findDrive(const std::vector<Drive>& drives, std::string_view mount);
const Drive* findDrive(std::vector<Drive>&&, std::string_view) = delete;  // would point into a dying list

}  // namespace vorn
