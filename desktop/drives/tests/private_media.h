// Real drives in a test: the test runs again inside a private mount
// namespace, where /media and a folder for the images are fresh tmpfs
// mounts. These say why that cannot be done here, or nothing when it can.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "device/core/tests/test_again.h"

namespace velmora::testing {

// Outside the namespace: root, loop devices, mkfs.ext4 and unshare.
inline std::string real_drives_blocker() {
  if (::geteuid() != 0) return "real drives need root (mounts and loop devices)";
  if (::access("/dev/loop-control", F_OK) != 0) return "no /dev/loop-control: no loop devices here";
  if (!coretest::haveCommand("mkfs.ext4")) return "mkfs.ext4 (e2fsprogs) is not installed";
  if (!coretest::shell("unshare -m true >/dev/null 2>&1")) return "unshare -m refused: no private mount namespace";
  return "";
}

// Inside it: private mounts, an empty /media and a 256 MiB tmpfs at `images`.
inline std::string private_media(const std::string& images) {
  if (!coretest::shell("mount --make-rprivate /")) return "mounts could not be made private in the namespace";
  ::mkdir("/media", 0755);
  if (!coretest::shell("mount -t tmpfs -o size=1m,mode=0755 tmpfs /media") ||
      !coretest::shell("mount -t tmpfs -o size=256m tmpfs " + coretest::shellQuoted(images))) {
    return "tmpfs could not be mounted in the namespace";
  }
  return "";
}

}  // namespace velmora::testing
