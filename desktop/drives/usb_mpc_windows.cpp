/*
 * Finds MPC devices and their disks through the Windows configuration manager. The scan reads the
 * USB device ids, keeps those of the MPC vendor, then climbs from each present disk interface
 * through its parent devices to see whether an MPC owns it. All system access goes through a
 * DeviceTree of functions, so the same scan runs on the real system or on a tree set by a test. A
 * mutex guards the pointer that selects between them.
 */
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: these need its types. initguid.h makes the keys and
// the disk interface class defined here, not only declared.
#include <initguid.h>
#include <cfgmgr32.h>
#include <devpkey.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/drives/usb_mpc.h"
#include "desktop/drives/windows_volumes.h"

// In the import library but missing from mingw's header.
extern "C" CMAPI CONFIGRET WINAPI CM_Get_Device_Interface_PropertyW(LPCWSTR pszDeviceInterface,
                                                                   const DEVPROPKEY* PropertyKey,
                                                                   DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer,
                                                                   PULONG PropertyBufferSize, ULONG ulFlags);

namespace velmora::usbmpc::windows {
namespace {

constexpr int list_attempts = 4;
constexpr int owner_levels = 32;
// A property that reports a larger size is treated as unreadable, which bounds the allocation.
constexpr unsigned long max_property_bytes = 4096;
// Both the size call and the list call must use the same flags, or the size would describe another
// list.
constexpr unsigned long id_list_flags = CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT;
// CM_Get_Device_IDW's buffer: MAX_DEVICE_ID_LEN and its NUL.
constexpr unsigned long device_id_units = 201;

// Size, then the list into one unit more; a list that grew in between is
// asked for again, a few times at most.
std::optional<std::wstring> read_list(const std::function<std::pair<unsigned long, unsigned long>()>& size,
                                      const std::function<DeviceTree::List(unsigned long)>& list) {
  // If 100 units are reported, the list gets room for 101. Only CR_BUFFER_SMALL leads to another
  // try, with a freshly read size; other failures end at once, and so does the fourth short
  // buffer.
  for (int attempt = 0; attempt < list_attempts; ++attempt) {
    const auto [sized, units] = size();
    if (sized != CR_SUCCESS) return std::nullopt;
    auto answer = list(units + 1);
    if (answer.result == CR_SUCCESS) return std::move(answer.buffer);
    if (answer.result != CR_BUFFER_SMALL) return std::nullopt;
  }
  return std::nullopt;
}

// The first call tells the size and type, the second reads the text.
template <class Read, class Key>
std::optional<std::wstring> read_string_property(const Read& read, const Key& key) {
  // A reader that is not set counts as an unreadable property, so a tree may leave it out.
  if (!read) return std::nullopt;
  const auto first = read(key, 0);
  // A call without a buffer is expected to fail with CR_BUFFER_SMALL; even success is refused
  // here, as it would mean there is no text to fetch.
  if (first.result != CR_BUFFER_SMALL || first.type != DEVPROP_TYPE_STRING || first.bytes < 1 ||
      first.bytes > max_property_bytes)
    return std::nullopt;
  // Rounds up to whole UTF-16 units: 23 bytes become 24, which is 12 units.
  const unsigned long bytes = first.bytes + first.bytes % 2;
  const auto second = read(key, bytes);
  if (second.result != CR_SUCCESS || second.type != DEVPROP_TYPE_STRING) return std::nullopt;
  std::wstring text = second.text.substr(0, bytes / 2);
  // The reported size normally covers the terminating NUL, and the text ends at the first one.
  if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return text;
}

// Returns the handle of the device node rather than a yes or no; none means the id could not be
// located.
std::optional<unsigned long> devnode_exists(const DeviceTree& tree, std::string_view instance_id) {
  return tree.locate ? tree.locate(shell::wide(instance_id)) : std::nullopt;
}

// Folds only a to z, so the result does not depend on the locale. Texts of different length are
// unequal, since std::equal gets both ends.
bool same_ascii_case(std::string_view a, std::string_view b) {
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return upper(x) == upper(y); });
}

// The real calls. Each buffer lives in a std::wstring or a vector, so it is
// released on every path.
std::pair<unsigned long, unsigned long> real_usb_ids_size() {
  ULONG units = 0;
  const CONFIGRET result = CM_Get_Device_ID_List_SizeW(&units, L"USB", id_list_flags);
  return {result, units};
}

DeviceTree::List real_usb_ids(unsigned long units) {
  DeviceTree::List list;
  list.buffer.assign(units, L'\0');
  list.result = CM_Get_Device_ID_ListW(L"USB", list.buffer.data(), units, id_list_flags);
  return list;
}

// Returns a copy because the list calls take a pointer to a non-const GUID.
GUID disk_class() { return GUID_DEVINTERFACE_DISK; }

std::pair<unsigned long, unsigned long> real_disk_interfaces_size() {
  ULONG units = 0;
  GUID guid = disk_class();
  const CONFIGRET result =
      CM_Get_Device_Interface_List_SizeW(&units, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  return {result, units};
}

DeviceTree::List real_disk_interfaces(unsigned long units) {
  DeviceTree::List list;
  list.buffer.assign(units, L'\0');
  GUID guid = disk_class();
  list.result = CM_Get_Device_Interface_ListW(&guid, nullptr, list.buffer.data(), units,
                                              CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  return list;
}

// Makes one property call and packs its outcome. With zero bytes it passes a null buffer, so only
// the type and needed size come back. Otherwise the text covers the entire buffer, not just the
// part written, and the zero-filled rest lets the reader cut at a NUL. An odd last byte would be
// dropped, which is why the reader asks for even sizes.
template <class Call>
DeviceTree::Property real_property(unsigned long bytes, Call call) {
  DeviceTree::Property property;
  std::vector<BYTE> buffer(bytes);
  DEVPROPTYPE type = 0;
  ULONG size = bytes;
  property.result = call(&type, bytes == 0 ? nullptr : buffer.data(), &size);
  property.type = type;
  property.bytes = size;
  if (bytes != 0) {
    property.text.assign(bytes / 2, L'\0');
    std::memcpy(property.text.data(), buffer.data(), property.text.size() * sizeof(wchar_t));
  }
  return property;
}

DeviceTree make_system_tree() {
  DeviceTree tree;
  tree.usb_ids_size = real_usb_ids_size;
  tree.usb_ids = real_usb_ids;
  tree.disk_interfaces_size = real_disk_interfaces_size;
  tree.disk_interfaces = real_disk_interfaces;
  tree.interface_instance_id = [](const std::wstring& path, unsigned long bytes) {
    return real_property(bytes, [&](DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
      return CM_Get_Device_Interface_PropertyW(path.c_str(), &DEVPKEY_Device_InstanceId, type, buffer, size, 0);
    });
  };
  tree.bus_description = [](unsigned long devnode, unsigned long bytes) {
    return real_property(bytes, [&](DEVPROPTYPE* type, PBYTE buffer, PULONG size) {
      return CM_Get_DevNode_PropertyW(devnode, &DEVPKEY_Device_BusReportedDeviceDesc, type, buffer, size, 0);
    });
  };
  tree.locate = [](const std::wstring& id) -> std::optional<unsigned long> {
    DEVINST node = 0;
    // The call takes a non-const string, so it gets its own copy.
    std::wstring text = id;
    if (CM_Locate_DevNodeW(&node, text.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return std::nullopt;
    return node;
  };
  tree.parent = [](unsigned long node) -> std::optional<unsigned long> {
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return std::nullopt;
    return parent;
  };
  tree.device_id = [](unsigned long node) -> std::optional<std::wstring> {
    std::wstring id(device_id_units, L'\0');
    if (CM_Get_Device_IDW(node, id.data(), device_id_units, 0) != CR_SUCCESS) return std::nullopt;
    // The buffer has a fixed size, so the id is cut at its NUL; otherwise the padding would become
    // part of it.
    id.resize(id.find(L'\0') == std::wstring::npos ? id.size() : id.find(L'\0'));
    return id;
  };
  tree.device_number = [](const std::wstring& path) { return drives::windows_volumes::device_number(path); };
  return tree;
}

std::mutex stand_in_mutex;
const DeviceTree* stand_in = nullptr;

}  // namespace

const DeviceTree& system_tree() {
  static const DeviceTree tree = make_system_tree();
  // The lock covers only the choice of pointer. The returned reference is used after it is
  // released, so swapping the tree does not wait for a running scan.
  std::lock_guard lock(stand_in_mutex);
  return stand_in ? *stand_in : tree;
}

namespace testing {
void use_device_tree(const DeviceTree* tree) {
  std::lock_guard lock(stand_in_mutex);
  stand_in = tree;
}
}  // namespace testing

// "A", NUL, "B", NUL, NUL gives A and B. An unterminated last entry is kept too, because substr
// with npos takes the rest.
std::vector<std::string> split_list(std::wstring_view buffer) {
  std::vector<std::string> items;
  while (!buffer.empty()) {
    const auto nul = buffer.find(L'\0');
    const std::wstring_view item = buffer.substr(0, nul);
    if (item.empty()) break;
    items.push_back(shell::narrow(item));
    if (nul == std::wstring_view::npos) break;
    buffer.remove_prefix(nul + 1);
  }
  return items;
}

std::optional<drives::UsbMpc> mpc_device_name(const DeviceTree& tree, std::string_view instance_id) {
  const auto ids = parse_usb_id(instance_id);
  // Checked before any tree call, so devices of other vendors cost no lookup.
  if (!ids || ids->vendor != mpc_vendor) return std::nullopt;
  drives::UsbMpc device{"", ids->vendor, ids->product};
  if (const auto node = devnode_exists(tree, instance_id)) {
    if (auto name = read_string_property(tree.bus_description, *node)) device.name = shell::narrow(*name);
  }
  return device;
}

drives::MpcMedia owning_usb_device(const DeviceTree& tree, std::string_view disk_instance_id) {
  // The chain starts with the disk's own id, and each round adds the parent of the last entry. It
  // ends when a lookup fails, which includes reaching the top, or when 32 ids are collected.
  std::vector<std::string> chain{std::string(disk_instance_id)};
  while (chain.size() < owner_levels) {
    const auto node = devnode_exists(tree, chain.back());
    const auto parent = node && tree.parent ? tree.parent(*node) : std::nullopt;
    const auto id = parent && tree.device_id ? tree.device_id(*parent) : std::nullopt;
    if (!id) break;
    std::string text = shell::narrow(*id);
    // An id already in the chain means the parents form a loop. Case is ignored because the same
    // id may be spelled in different case.
    if (std::any_of(chain.begin(), chain.end(), [&](const std::string& seen) { return same_ascii_case(seen, text); }))
      break;
    chain.push_back(std::move(text));
  }
  drives::MpcMedia media = drives::MpcMedia::None;
  for (const auto& id : chain) {
    const auto ids = parse_usb_id(id);
    if (!ids || ids->vendor != mpc_vendor) continue;
    // A card slot settles the answer at once, while a drive is only remembered. For a chain of
    // disk, drive product and card slot, the result is therefore Card.
    if (ids->product == card_product) return drives::MpcMedia::Card;
    media = drives::MpcMedia::Drive;
  }
  return media;
}

drives::UsbScan usb_mpc_drives(const DeviceTree& tree) {
  drives::UsbScan scan;
  const auto ids = read_list(tree.usb_ids_size, tree.usb_ids);
  if (!ids) {
    logging::debug(drives::log_target, "the configuration manager did not list the USB devices");
    return scan;
  }
  // Set as soon as the list is read, so a system without an MPC can be told from one whose devices
  // could not be listed.
  scan.listed = true;
  for (const auto& id : split_list(*ids)) {
    // The interfaces of a composite device carry its vendor and product ids too, and would count
    // the same MPC again.
    if (is_interface_id(id)) continue;
    if (auto device = mpc_device_name(tree, id)) scan.devices.push_back(std::move(*device));
  }
  if (scan.devices.empty()) return scan;
  const auto interfaces = read_list(tree.disk_interfaces_size, tree.disk_interfaces);
  // The devices already found are still reported, only without disks.
  if (!interfaces) return scan;
  for (const auto& path : split_list(*interfaces)) {
    // split_list returns UTF-8, while the tree's functions take UTF-16, so the path is converted
    // back.
    const std::wstring wide_path = shell::wide(path);
    const auto instance = read_string_property(tree.interface_instance_id, wide_path);
    if (!instance) continue;
    const auto media = owning_usb_device(tree, shell::narrow(*instance));
    if (media == drives::MpcMedia::None) continue;
    // A disk without a readable number is left out, since the number is what identifies it in the
    // scan.
    if (auto number = tree.device_number ? tree.device_number(wide_path) : std::nullopt)
      scan.disks.emplace_back(std::move(*number), media);
  }
  return scan;
}

}  // namespace velmora::usbmpc::windows

namespace velmora::usbmpc {
drives::UsbScan usb_mpc_drives() { return windows::usb_mpc_drives(windows::system_tree()); }
}  // namespace velmora::usbmpc
