/*
 * Unmounts the file system behind a drive and then tries to power its disk off. The overload that
 * takes only an id picks the EjectOps: udisks2 first, umount2 when that is missing and the user is
 * root, else NoUnmount. It hands them to the other overload, which has eject_resolved_with look
 * the id up and run eject_resolved on the path. There find_mount and block_device_dir lead from
 * the path to the device node, and power_off comes only after an unmount that succeeded.
 */
#include "desktop/drives/eject.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/drives/drive_list.h"
#include "desktop/drives/linux_volumes.h"
#include "desktop/drives/system_root.h"

namespace velmora::drives {
namespace {

Result<void> eject_resolved(const std::string& path, EjectOps& ops, std::chrono::milliseconds retry_wait) {
  const auto mount = linux_volumes::find_mount(path);
  unsigned major = 0;
  unsigned minor = 0;
  const auto dev_dir = mount ? linux_volumes::block_device_dir(*mount, major, minor) : std::nullopt;
  // Empty when nothing is mounted at exactly this path, or when the mount has no block device, as
  // with tmpfs.
  if (!dev_dir) return std::unexpected(Error(ErrorCode::Io, fmt::format("{} is not a drive letter", path)));
  const std::string device = "/dev/" + dev_dir->filename().string();
  if (::access(system_path(device).c_str(), F_OK) != 0) {
    // Kept at once, because building the message may change errno.
    const int error = errno;
    return std::unexpected(
        Error(ErrorCode::Io, fmt::format("cannot open {}: for ejecting: {}", path, std::strerror(error))));
  }

  for (int attempt = 1;; ++attempt) {
    auto unmounted = ops.unmount(device, path);
    if (unmounted) break;
    if (!unmounted.error().busy) {
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("cannot dismount {}: {}", path, unmounted.error().text)));
    }
    // The wait follows every busy answer, the last one included.
    std::this_thread::sleep_for(retry_wait);
    // With the defaults, ten busy answers and ten waits of 200 ms make about two seconds before
    // "in_use" is returned.
    if (attempt == unmount_attempts) {
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("{}: is in use by another program; close it and eject again", path))
              .with_param("reason", "in_use"));
    }
  }
  // Once unmounted the drive is safe to pull: a disk that will not power
  // off changes nothing in the answer.
  if (auto off = ops.power_off(device); !off) {
    logging::debug(log_target, "the disk was not powered off",
                   {logging::text("drive", path), logging::text("error", off.error())});
  }
  return {};
}

// Neither udisks2 nor root: the drive is resolved and refused as usual,
// and only the unmount itself fails.
class NoUnmount : public EjectOps {
 public:
  std::expected<void, UnmountFailure> unmount(const std::string&, const std::string&) override {
    // `busy` is false, so eject_resolved gives up on the first try instead of waiting.
    return std::unexpected(UnmountFailure{false, "no udisks2 service answers and only root may unmount"});
  }
  std::expected<void, std::string> power_off(const std::string&) override { return {}; }
};

}  // namespace

Result<void> eject(std::string_view id, EjectOps& ops, std::chrono::milliseconds retry_wait) {
  return eject_resolved_with(id, [&](const std::string& path) { return eject_resolved(path, ops, retry_wait); });
}

Result<void> eject(std::string_view id) {
  std::unique_ptr<EjectOps> ops = udisks_ops();
  if (!ops && ::geteuid() == 0) ops = umount_ops();
  if (!ops) ops = std::make_unique<NoUnmount>();
  return eject(id, *ops);
}

}  // namespace velmora::drives
