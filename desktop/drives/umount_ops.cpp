/*
 * Unmounts by mount path with the system call alone and ignores the device node; powering off
 * always reports an error.
 */
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "desktop/drives/eject.h"

namespace velmora::drives {
namespace {

class UmountOps : public EjectOps {
 public:
  std::expected<void, UnmountFailure> unmount(const std::string&, const std::string& mount_path) override {
    if (::umount2(mount_path.c_str(), 0) == 0) return {};
    // Saved at once, because later library calls may overwrite errno before it is compared and
    // turned into text.
    const int error = errno;
    return std::unexpected(UnmountFailure{error == EBUSY, std::strerror(error)});
  }
  std::expected<void, std::string> power_off(const std::string&) override {
    return std::unexpected("no udisks2 service to power the disk off");
  }
};

}  // namespace

std::unique_ptr<EjectOps> umount_ops() { return std::make_unique<UmountOps>(); }

}  // namespace velmora::drives
