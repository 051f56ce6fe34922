// Stand-ins for the Windows volume calls and the configuration manager's
// device tree: the volumes, USB devices and disks a test describes, in
// place of the few that wine has.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: cfgmgr32.h needs its types.
#include <cfgmgr32.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/drives/usb_mpc.h"
#include "desktop/drives/windows_volumes.h"

namespace velmora::testing {

// A STORAGE_DEVICE_DESCRIPTOR's first 40 bytes: its Size, RemovableMedia
// and BusType.
inline std::vector<std::uint8_t> storage_descriptor(bool removable, std::uint32_t bus, std::uint32_t size = 40) {
  // The buffer stays at 40 bytes whatever size is passed, so a test can describe a descriptor
  // whose Size field disagrees with the data.
  std::vector<std::uint8_t> bytes(40, 0);
  bytes[0] = 1;
  // Both numbers are stored low byte first, Size at offset 4 and BusType at 28. A bus of 7 gives
  // byte 28 the value 7 and leaves bytes 29 to 31 at zero.
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    bytes[28 + i] = static_cast<std::uint8_t>(bus >> (8 * i));
  }
  bytes[10] = removable ? 1 : 0;
  return bytes;
}

// The defaults describe a readable removable FAT32 volume with free space, so a test sets just
// what differs. An empty optional means that the matching query fails.
struct FakeVolume {
  // All mount points of the volume, letters and folders alike, with their closing backslash.
  std::vector<std::wstring> paths;
  unsigned type = drives::windows_volumes::drive_removable;
  std::wstring label;
  std::wstring fs = L"FAT32";
  unsigned long flags = 0;
  bool readable = true;  // GetVolumeInformationW answers
  std::optional<drives::windows_volumes::Space> space = drives::windows_volumes::Space{1000, 400};
  std::optional<std::vector<std::uint8_t>> descriptor = storage_descriptor(true, 7);
  std::optional<std::string> number;
};

// While it lives, an object of this class answers the volume queries of the drive code. The code
// holds a pointer to a member, so use one at a time; the destructor takes the pointer back.
class FakeVolumes {
 public:
  explicit FakeVolumes(std::vector<FakeVolume> volumes, std::optional<std::wstring> own = std::nullopt)
      : volumes_(std::move(volumes)), own_(std::move(own)) {
    drives::windows_volumes::testing::use_volume_system(&system_);
  }
  ~FakeVolumes() { drives::windows_volumes::testing::use_volume_system(nullptr); }
  FakeVolumes(const FakeVolumes&) = delete;
  FakeVolumes& operator=(const FakeVolumes&) = delete;

  const drives::windows_volumes::VolumeSystem& system() const { return system_; }
  // The devices asked for their storage and number, in order.
  const std::vector<std::wstring>& queried() const { return queried_; }

 private:
  // Paths are compared as exact text, case included. The first volume that has the path is used,
  // and null means there is none.
  const FakeVolume* at(const std::wstring& root) const {
    for (const auto& volume : volumes_)
      for (const auto& path : volume.paths)
        if (path == root) return &volume;
    return nullptr;
  }
  // "\\.\X:" by the volume's letter, "\\?\Volume{n}" by its number;
  // the device is recorded.
  const FakeVolume* by_device(const std::wstring& device) {
    // Recorded before the lookup, so devices that are not found show up too.
    queried_.push_back(device);
    // The prefix is 11 characters long, so the number starts at index 11 and parsing stops at the
    // closing brace. A number beyond the list throws instead of answering.
    if (device.starts_with(L"\\\\?\\Volume{")) return &volumes_.at(std::stoul(device.substr(11)));
    // A letter device is six characters long with the letter at index 4, so the device for E:
    // finds the volume whose path starts with E:.
    for (const auto& volume : volumes_)
      for (const auto& path : volume.paths)
        if (device.size() == 6 && path.size() >= 2 && path[1] == L':' && path[0] == device[4]) return &volume;
    return nullptr;
  }

  std::vector<FakeVolume> volumes_;
  std::optional<std::wstring> own_;
  std::vector<std::wstring> queried_;
  // The functions are given by position, so their order must follow the members of VolumeSystem.
  // They capture this object, which is why it cannot be copied.
  drives::windows_volumes::VolumeSystem system_{
      [this] {
        std::vector<std::wstring> names;
        // The name holds the index in the list, so volume 0 ends in Volume{0} and a backslash.
        // Lookups by name turn that number back into the index.
        for (std::size_t i = 0; i < volumes_.size(); ++i) names.push_back(L"\\\\?\\Volume{" + std::to_wstring(i) + L"}\\");
        return names;
      },
      [this](const std::wstring& name) {
        const std::size_t index = std::stoul(name.substr(name.find(L'{') + 1));
        return volumes_.at(index).paths;
      },
      [this](const std::wstring& root) { return at(root) ? at(root)->type : 0u; },
      [this](const std::wstring& root) -> std::optional<drives::windows_volumes::VolumeInformation> {
        const auto* volume = at(root);
        // An unknown root and a volume that cannot be read give the same answer.
        if (!volume || !volume->readable) return std::nullopt;
        return drives::windows_volumes::VolumeInformation{volume->label, volume->fs, volume->flags};
      },
      [this](const std::wstring& root) { return at(root) ? at(root)->space : std::nullopt; },
      [this](const std::wstring& device) -> std::optional<std::vector<std::uint8_t>> {
        // The descriptor and the number are looked up separately, so asking for both records the
        // device twice.
        const auto* volume = by_device(device);
        return volume ? volume->descriptor : std::nullopt;
      },
      [this](const std::wstring& device) -> std::optional<std::string> {
        const auto* volume = by_device(device);
        return volume ? volume->number : std::nullopt;
      },
      [this] { return own_; },
  };
};

// A device tree: nodes with parents and bus names, the USB ids listed, and
// disk interfaces with their instance ids and device numbers.
class FakeTree {
 public:
  // Nodes are known by their place in the list plus one, which keeps 0 free to mean no parent.
  struct Node {
    std::wstring id;
    unsigned long parent = 0;  // 0: none
    // Without a name the property query answers that there is no such value, which differs from an
    // empty name.
    std::optional<std::wstring> name;
  };
  struct Disk {
    std::wstring path;
    std::wstring instance_id;
    std::optional<std::string> number;
  };

  FakeTree() = default;
  // Resets the device tree even when this one was never put in use.
  ~FakeTree() { usbmpc::windows::testing::use_device_tree(nullptr); }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  // Adds a present device; returns its node.
  unsigned long node(const std::wstring& id, unsigned long parent = 0, std::optional<std::wstring> name = {}) {
    nodes_.push_back({id, parent, std::move(name)});
    // The size after adding is the new node's number: the first node is 1 and sits at index 0.
    return static_cast<unsigned long>(nodes_.size());
  }
  // The new parent is not checked, so a test can also build a loop.
  void reparent(unsigned long node, unsigned long parent) { nodes_.at(node - 1).parent = parent; }
  // Listed as USB ids (interfaces and absent devices may be listed too).
  std::vector<std::wstring> usb_ids;
  std::vector<Disk> disks;
  // How many list calls answer CR_BUFFER_SMALL before one succeeds.
  int growing = 0;
  // The name property's type and size as the first call reports them.
  unsigned long name_type = DEVPROP_TYPE_STRING;
  // When unset, the true size of the name is reported.
  std::optional<unsigned long> name_bytes;
  // Counts the reads of the disk list, including those that answer too small, but not the calls
  // that ask for its size.
  int interface_lists = 0;

  // Makes this tree the one the scan reads.
  void use() { usbmpc::windows::testing::use_device_tree(&tree_); }
  const usbmpc::windows::DeviceTree& tree() const { return tree_; }

 private:
  // Makes a list in the Windows form: a null after every item and one more at the end. AB and C
  // become 6 units, and an empty list is a single null.
  static std::wstring joined(const std::vector<std::wstring>& items) {
    std::wstring buffer;
    for (const auto& item : items) buffer += item + L'\0';
    return buffer + L'\0';
  }
  usbmpc::windows::DeviceTree::List list(const std::vector<std::wstring>& items, unsigned long units) {
    // Acts like a list that grew between the size call and the read. The counter is shared by the
    // USB ids and the disks.
    if (growing > 0) {
      --growing;
      return {CR_BUFFER_SMALL, {}};
    }
    const std::wstring buffer = joined(items);
    // Sizes here are in wide characters, the closing nulls included, not in bytes.
    if (units < buffer.size()) return {CR_BUFFER_SMALL, {}};
    return {CR_SUCCESS, buffer};
  }
  static usbmpc::windows::DeviceTree::Property property(const std::wstring& text, unsigned long bytes,
                                                       unsigned long type, std::optional<unsigned long> reported) {
    // The size is in bytes with the closing null, so MPC gives (3 + 1) * 2 = 8. A reported size
    // replaces this number but leaves the text as it is.
    const auto size = reported.value_or(static_cast<unsigned long>((text.size() + 1) * 2));
    // Zero bytes is the first of two calls: it gets the type and size but no text.
    if (bytes == 0) return {CR_BUFFER_SMALL, type, size, {}};
    std::wstring read = text + L'\0';
    // The text is cut or padded to the buffer the caller asked for. For MPC, 8 bytes hold the
    // closing null as well, while 6 bytes end without it.
    read.resize(bytes / 2, L'\0');
    return {CR_SUCCESS, type, size, read};
  }

  std::vector<Node> nodes_;
  // These too are given by position and must follow the member order of DeviceTree.
  usbmpc::windows::DeviceTree tree_{
      [this] { return std::pair<unsigned long, unsigned long>{CR_SUCCESS, joined(usb_ids).size()}; },
      [this](unsigned long units) { return list(usb_ids, units); },
      [this] {
        std::vector<std::wstring> paths;
        for (const auto& disk : disks) paths.push_back(disk.path);
        return std::pair<unsigned long, unsigned long>{CR_SUCCESS, joined(paths).size()};
      },
      [this](unsigned long units) {
        ++interface_lists;
        std::vector<std::wstring> paths;
        for (const auto& disk : disks) paths.push_back(disk.path);
        return list(paths, units);
      },
      [this](const std::wstring& path, unsigned long bytes) {
        // Instance ids are reported with their true type and size; the settings that distort the
        // answer apply to names alone.
        for (const auto& disk : disks)
          if (disk.path == path) return property(disk.instance_id, bytes, DEVPROP_TYPE_STRING, std::nullopt);
        return usbmpc::windows::DeviceTree::Property{CR_NO_SUCH_DEVICE_INTERFACE, 0, 0, {}};
      },
      [this](unsigned long devnode, unsigned long bytes) {
        // A number that no node has throws, and so does 0, because subtracting one wraps around to
        // a huge index.
        const auto& node = nodes_.at(devnode - 1);
        if (!node.name) return usbmpc::windows::DeviceTree::Property{CR_NO_SUCH_VALUE, 0, 0, {}};
        return property(*node.name, bytes, name_type, name_bytes);
      },
      [this](const std::wstring& id) -> std::optional<unsigned long> {
        // Ids are compared with case, and the first of two equal ids wins.
        for (std::size_t i = 0; i < nodes_.size(); ++i)
          if (nodes_[i].id == id) return static_cast<unsigned long>(i + 1);
        return std::nullopt;
      },
      [this](unsigned long devnode) -> std::optional<unsigned long> {
        const unsigned long parent = nodes_.at(devnode - 1).parent;
        // The stored 0 becomes an empty answer, which ends a walk up the tree.
        if (parent == 0) return std::nullopt;
        return parent;
      },
      [this](unsigned long devnode) -> std::optional<std::wstring> { return nodes_.at(devnode - 1).id; },
      [this](const std::wstring& path) -> std::optional<std::string> {
        // A disk without a number and an unknown path both give an empty answer.
        for (const auto& disk : disks)
          if (disk.path == path) return disk.number;
        return std::nullopt;
      },
  };
};

}  // namespace velmora::testing
