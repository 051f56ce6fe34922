// Making a drive safe to pull out: unmount its file system (udisks2, or
// umount2 as root), then power the disk off.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/commands/error.h"

namespace velmora::drives {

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

inline constexpr int unmount_attempts = 10;

// Resolves the id, finds the block device behind its mount and unmounts it,
// trying again `retry_wait` apart while it is busy.
Result<void> eject(std::string_view id, EjectOps& ops,
                   std::chrono::milliseconds retry_wait = std::chrono::milliseconds(200));
// With udisks2, else umount2 when root.
Result<void> eject(std::string_view id);

}  // namespace velmora::drives
