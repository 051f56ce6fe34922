// A fake system tree for the drive code: mountinfo, sysfs disks and USB
// devices, udev records, device nodes (empty files) and the program's own
// file, under a temporary root that the drive code reads in place of "/".
// Mount points are real temporary folders, so the drive roots and statvfs
// still work.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <utility>

#include "desktop/drives/system_root.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::testing {

class FakeSystem {
 public:
  FakeSystem() {
    write_file(root_ / "proc/self/mountinfo", "");
    write_file(root_ / "proc/self/exe", "program");
    std::filesystem::create_directories(root_ / "sys/bus/usb/devices");
    drives::testing::set_system_root(root_.path());
  }
  ~FakeSystem() { drives::testing::set_system_root({}); }
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }

  // A USB device at sys/devices/<at>, listed in the bus folder as `name`.
  void usb_device(const std::string& at, const std::string& name, const std::string& vendor,
                  const std::string& product, const std::string& product_name) {
    const auto dir = root_ / ("sys/devices/" + at);
    write_file(dir / "idVendor", vendor + "\n");
    write_file(dir / "idProduct", product + "\n");
    if (!product_name.empty()) write_file(dir / "product", product_name + "\n");
    link(root_ / ("sys/bus/usb/devices/" + name), dir);
  }

  // A whole disk below sys/devices/<parent>; returns its sysfs folder.
  std::filesystem::path disk(const std::string& parent, const std::string& name, const std::string& number,
                             bool removable = false, bool read_only = false) {
    const auto dir = root_ / ("sys/devices/" + parent + "/block/" + name);
    write_file(dir / "dev", number + "\n");
    write_file(root_ / ("dev/" + name), "");
    write_file(dir / "removable", removable ? "1\n" : "0\n");
    write_file(dir / "ro", read_only ? "1\n" : "0\n");
    link(root_ / ("sys/block/" + name), dir);
    link(root_ / ("sys/class/block/" + name), dir);
    link(root_ / ("sys/dev/block/" + number), dir);
    return dir;
  }

  void partition(const std::filesystem::path& disk_dir, const std::string& name, const std::string& number) {
    const auto dir = disk_dir / name;
    write_file(dir / "dev", number + "\n");
    write_file(dir / "partition", "1\n");
    write_file(root_ / ("dev/" + name), "");
    write_file(dir / "ro", "0\n");
    link(root_ / ("sys/class/block/" + name), dir);
    link(root_ / ("sys/dev/block/" + number), dir);
  }

  void udev(const std::string& number, const std::string& type, const std::string& version = "",
            const std::string& label_enc = "") {
    std::string text = "S:disk/by-id/x\nE:ID_FS_TYPE=" + type + "\n";
    if (!version.empty()) text += "E:ID_FS_VERSION=" + version + "\n";
    if (!label_enc.empty()) text += "E:ID_FS_LABEL_ENC=" + label_enc + "\n";
    write_file(root_ / ("run/udev/data/b" + number), text);
  }

  // Appends a mountinfo line; `mount_point` is written as it is given
  // (escapes included).
  void mount(const std::string& number, const std::string& mount_point, const std::string& type,
             const std::string& options = "rw", const std::string& source = "/dev/x") {
    mountinfo_ += std::to_string(++mount_id_) + " 1 " + number + " / " + mount_point + " " + options +
                  ",relatime shared:1 - " + type + " " + source + " rw\n";
    write_file(root_ / "proc/self/mountinfo", mountinfo_);
  }

  // mountinfo becomes the process's own, for tests on real mounts.
  void use_live_mountinfo() {
    std::filesystem::remove(root_ / "proc/self/mountinfo");
    std::filesystem::create_symlink("/proc/self/mountinfo", root_ / "proc/self/mountinfo");
  }

  // The device number of the fake program file's file system.
  std::string program_number() const {
    struct stat st {};
    if (::stat((root_ / "proc/self/exe").c_str(), &st) != 0) return "";
    return std::to_string(::major(st.st_dev)) + ":" + std::to_string(::minor(st.st_dev));
  }

 private:
  static void link(const std::filesystem::path& at, const std::filesystem::path& target) {
    std::filesystem::create_directories(at.parent_path());
    std::error_code ignored;
    std::filesystem::remove(at, ignored);
    std::filesystem::create_directory_symlink(target, at);
  }

  TempFolder root_;
  std::string mountinfo_;
  int mount_id_ = 20;
};

}  // namespace velmora::testing
