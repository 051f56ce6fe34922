// Making a drive safe to pull out. Linux: unmount its file system
// (udisks2, or umount2 as root), then power the disk off. Windows: lock,
// dismount and eject the volume.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/base/error.h"

namespace velmora::drives {

// Tries at the file system (unmounts, or volume locks) while it is busy.
inline constexpr int unmount_attempts = 10;
inline constexpr std::chrono::milliseconds unmount_wait{200};

// Resolves the id, ejects the drive at its path and logs the outcome.
Result<void> eject(std::string_view id);

// The frame every platform's eject runs in: the lookup (a refused or
// unknown drive fails before anything is touched) and the log lines.
Result<void> eject_resolved_with(std::string_view id, const std::function<Result<void>(const std::string& path)>& body);

#ifdef _WIN32

// The volume calls of an eject, so that tests can stand in for a drive
// (wine only stubs them). A handle is the system's HANDLE; an error is the
// system's error code.
struct VolumeOps {
  // CreateFileW on "\\.\X:" for reading and writing, sharing both.
  std::function<std::expected<void*, unsigned long>(char letter)> open;
  std::function<bool(void* volume)> lock;  // FSCTL_LOCK_VOLUME
  std::function<std::expected<void, unsigned long>(void* volume)> dismount;  // FSCTL_DISMOUNT_VOLUME
  std::function<bool(void* volume)> allow_removal;  // IOCTL_STORAGE_MEDIA_REMOVAL, prevent false
  std::function<bool(void* volume)> eject_media;    // IOCTL_STORAGE_EJECT_MEDIA
  std::function<void(void* volume)> close;
};

const VolumeOps& system_volume_ops();

Result<void> eject(std::string_view id, const VolumeOps& ops, std::chrono::milliseconds retry_wait = unmount_wait);

#else

struct UnmountFailure {
  bool busy = false;  // another program holds the file system
  std::string text;   // the system's words
};

// The system calls of an eject, so that tests can stand in for udisks2.
class EjectOps {
 public:
  virtual ~EjectOps() = default;
  // `device` is the block device node ("/dev/sdb1").
  virtual std::expected<void, UnmountFailure> unmount(const std::string& device, const std::string& mount_path) = 0;
  // Powers off (or ejects) the disk of the device; only logged.
  virtual std::expected<void, std::string> power_off(const std::string& device) = 0;
};

// udisks2 on the system bus; nullptr when no service answers.
std::unique_ptr<EjectOps> udisks_ops();
// umount2; the disk is not powered off.
std::unique_ptr<EjectOps> umount_ops();

// Finds the block device behind the drive's mount and unmounts it, trying
// again `retry_wait` apart while it is busy. With udisks2, else umount2
// when root, when no ops are given.
Result<void> eject(std::string_view id, EjectOps& ops, std::chrono::milliseconds retry_wait = unmount_wait);

#endif

}  // namespace velmora::drives
