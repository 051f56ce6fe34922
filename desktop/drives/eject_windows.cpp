/*
 * Ejects a Windows volume by its drive letter. eject_resolved_with turns the id into a path, and
 * eject_path opens the volume, locks it, dismounts it under that lock and then asks for the media
 * to be ejected. The system is reached through VolumeOps: the overload that takes only an id
 * passes the set built by make_system_ops, while other callers may pass their own. OpenVolume
 * holds the handle from a successful open until eject_path returns.
 */
#include "desktop/drives/eject.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: it needs its types.
#include <winioctl.h>

#include <thread>

#include <fmt/format.h>

#include "desktop/drives/drive_list.h"
#include "desktop/drives/windows_volumes.h"

namespace velmora::drives {
namespace {

bool control(void* volume, DWORD code, void* input = nullptr, DWORD input_size = 0) {
  // DeviceIoControl needs somewhere to put the byte count when there is no OVERLAPPED, even though
  // nobody reads it.
  DWORD got = 0;
  return DeviceIoControl(static_cast<HANDLE>(volume), code, input, input_size, nullptr, 0, &got, nullptr) != 0;
}

VolumeOps make_system_ops() {
  VolumeOps ops;
  ops.open = [](char letter) { return windows_volumes::open_volume(letter, GENERIC_READ | GENERIC_WRITE); };
  ops.lock = [](void* volume) { return control(volume, FSCTL_LOCK_VOLUME); };
  ops.dismount = [](void* volume) -> std::expected<void, unsigned long> {
    if (control(volume, FSCTL_DISMOUNT_VOLUME)) return {};
    // Read straight after the failed call, before another system call can replace the code.
    return std::unexpected(GetLastError());
  };
  ops.allow_removal = [](void* volume) {
    PREVENT_MEDIA_REMOVAL allow{};
    allow.PreventMediaRemoval = FALSE;
    return control(volume, IOCTL_STORAGE_MEDIA_REMOVAL, &allow, sizeof allow);
  };
  ops.eject_media = [](void* volume) { return control(volume, IOCTL_STORAGE_EJECT_MEDIA); };
  ops.close = [](void* volume) { CloseHandle(static_cast<HANDLE>(volume)); };
  return ops;
}

// Closing the handle also ends the lock.
class OpenVolume {
 public:
  OpenVolume(const VolumeOps& ops, void* handle) : ops_(ops), handle_(handle) {}
  ~OpenVolume() { ops_.close(handle_); }
  OpenVolume(const OpenVolume&) = delete;
  OpenVolume& operator=(const OpenVolume&) = delete;
  void* get() const { return handle_; }

 private:
  // Only a reference is kept, so the ops must outlive this object, whose destructor still calls
  // close.
  const VolumeOps& ops_;
  void* handle_;
};

Result<void> eject_path(const std::string& path, const VolumeOps& ops, std::chrono::milliseconds retry_wait) {
  // Only a drive's root names its volume: a folder mount below C: is not C:.
  const auto letter = windows_volumes::root_letter(path);
  if (!letter) return std::unexpected(Error(ErrorCode::Io, fmt::format("{} is not a drive letter", path)));
  auto opened = ops.open(*letter);
  if (!opened) {
    return std::unexpected(Error(ErrorCode::Io, fmt::format("cannot open {}: for ejecting: {}", *letter,
                                                            windows_volumes::system_error_text(opened.error()))));
  }
  // Takes over the handle before the first lock, so each return below closes it, and with it gives
  // up the lock.
  const OpenVolume volume(ops, *opened);
  for (int attempt = 1;; ++attempt) {
    if (ops.lock(volume.get())) break;
    // The wait follows every failed lock, the last one included.
    std::this_thread::sleep_for(retry_wait);
    // With the defaults, the tenth failed lock ends the loop after ten waits of 200 ms, about two
    // seconds.
    if (attempt == unmount_attempts) {
      return std::unexpected(
          Error(ErrorCode::Io, fmt::format("{}: is in use by another program; close it and eject again", *letter))
              .with_param("reason", "in_use"));
    }
  }
  // The lock is still held here, which keeps other programs from opening files between the lock
  // and the dismount.
  if (auto dismounted = ops.dismount(volume.get()); !dismounted) {
    return std::unexpected(Error(ErrorCode::Io, fmt::format("cannot dismount {}: {}", *letter,
                                                            windows_volumes::system_error_text(dismounted.error()))));
  }
  // Once dismounted the drive is safe to pull: a disk that will not eject
  // (a fixed USB disk) changes nothing in the answer.
  if (ops.allow_removal(volume.get())) ops.eject_media(volume.get());
  return {};
}

}  // namespace

const VolumeOps& system_volume_ops() {
  // Built once on first use and kept until the program ends, so the returned reference stays
  // valid.
  static const VolumeOps ops = make_system_ops();
  return ops;
}

Result<void> eject(std::string_view id, const VolumeOps& ops, std::chrono::milliseconds retry_wait) {
  return eject_resolved_with(id, [&](const std::string& path) { return eject_path(path, ops, retry_wait); });
}

Result<void> eject(std::string_view id) { return eject(id, system_volume_ops()); }

}  // namespace velmora::drives
