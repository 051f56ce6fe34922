/*
 * Lists mounted Windows volumes with their label, space, bus and disk number, and offers helpers
 * for opening volumes and comparing paths. The listing goes from volume names to mount paths and
 * asks for the details of each path through a VolumeSystem of functions. These are the real
 * Windows calls unless a test has set another system, a choice guarded by a mutex. Details that
 * cannot be read mostly leave a field at its default, but a volume without basic information is
 * dropped.
 */
#include "desktop/drives/windows_volumes.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: it needs its types.
#include <winioctl.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "desktop/base/system_error.h"
#include "desktop/base/utf16.h"

namespace velmora::drives::windows_volumes {
namespace {

constexpr std::size_t descriptor_bytes = 1024;

// Closes the handle on every path.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that is the value that
    // must not be closed.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// A NUL-separated list up to its first empty entry.
std::vector<std::wstring> split_multi(const std::wstring& buffer) {
  std::vector<std::wstring> items;
  std::size_t at = 0;
  // For "C:\", NUL, "E:\", NUL, NUL the entries start at 0 and 4, and the NUL at 8 ends the list.
  // An unterminated last entry is kept.
  while (at < buffer.size() && buffer[at] != L'\0') {
    const auto nul = buffer.find(L'\0', at);
    items.push_back(buffer.substr(at, nul - at));
    if (nul == std::wstring::npos) break;
    at = nul + 1;
  }
  return items;
}

std::vector<std::wstring> real_volume_names() {
  std::vector<std::wstring> names;
  wchar_t name[MAX_PATH + 1] = {};
  HANDLE find = FindFirstVolumeW(name, MAX_PATH + 1);
  if (find == INVALID_HANDLE_VALUE) return names;
  // FindFirstVolumeW has already filled in the first name, so it is stored before the next one is
  // requested.
  do {
    names.emplace_back(name);
  } while (FindNextVolumeW(find, name, MAX_PATH + 1));
  FindVolumeClose(find);
  return names;
}

std::vector<std::wstring> real_mount_paths(const std::wstring& volume) {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = 0;
    if (GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
      return split_multi(buffer);
    // Tries again only when Windows asks for more room than the buffer has; any other failure
    // gives an empty list, the same as a volume mounted nowhere.
    if (GetLastError() != ERROR_MORE_DATA || needed <= buffer.size()) break;
    buffer.assign(needed, L'\0');
  }
  return {};
}

std::optional<VolumeInformation> real_information(const std::wstring& root) {
  wchar_t label[MAX_PATH + 1] = {};
  wchar_t fs[MAX_PATH + 1] = {};
  DWORD flags = 0;
  if (!GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr, nullptr, &flags, fs, MAX_PATH + 1))
    return std::nullopt;
  return VolumeInformation{label, fs, flags};
}

std::optional<Space> real_space(const std::wstring& root) {
  ULARGE_INTEGER caller{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &caller, &total, &free)) return std::nullopt;
  // Uses the free bytes of the whole volume, not the amount available to the calling user, which a
  // quota can lower.
  return Space{total.QuadPart, free.QuadPart};
}

std::optional<std::vector<std::uint8_t>> real_storage_descriptor(const std::wstring& device) {
  // Access 0 is enough to query the device and needs no right to read its contents.
  const Handle volume(CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
  if (volume.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  std::vector<std::uint8_t> answer(descriptor_bytes);
  DWORD got = 0;
  if (!DeviceIoControl(volume.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, answer.data(),
                       static_cast<DWORD>(answer.size()), &got, nullptr))
    return std::nullopt;
  // Cut to the bytes actually returned, so a parser does not take the zero padding for data.
  answer.resize(got);
  return answer;
}

std::optional<std::wstring> real_own_program() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return std::nullopt;
    // A truncated path returns the full buffer size, so only a smaller count is a complete path.
    // The buffer doubles from 260 to 520 and so on up to 33280, where a path that still does not
    // fit gives none.
    if (got < path.size()) {
      path.resize(got);
      return path;
    }
    if (path.size() >= 32768) return std::nullopt;
    path.assign(path.size() * 2, L'\0');
  }
}

VolumeSystem make_system_volumes() {
  VolumeSystem system;
  system.volume_names = real_volume_names;
  system.mount_paths = real_mount_paths;
  system.drive_type = [](const std::wstring& root) { return static_cast<unsigned>(GetDriveTypeW(root.c_str())); };
  system.information = real_information;
  system.space = real_space;
  system.storage_descriptor = real_storage_descriptor;
  system.device_number = [](const std::wstring& device) { return windows_volumes::device_number(device); };
  system.own_program = real_own_program;
  return system;
}

std::mutex stand_in_mutex;
const VolumeSystem* stand_in = nullptr;

}  // namespace

const VolumeSystem& system_volumes() {
  static const VolumeSystem system = make_system_volumes();
  std::lock_guard lock(stand_in_mutex);
  // The lock protects the pointer, not the system behind it, so a system set by a test must
  // outlive the use of this reference.
  return stand_in ? *stand_in : system;
}

namespace testing {
void use_volume_system(const VolumeSystem* system) {
  std::lock_guard lock(stand_in_mutex);
  stand_in = system;
}
}  // namespace testing

// A matching prefix is not enough: "C:\Musical\a.exe" starts with "C:\Music" but does not lie on
// it, because the next character is no separator. This relies on path_key giving the mount path
// without a trailing separator.
bool lies_on(std::string_view file, std::string_view mount_path) {
  const std::string file_key = path_key(file);
  const std::string mount_key = path_key(mount_path);
  if (file_key == mount_key) return true;
  return file_key.size() > mount_key.size() && file_key.starts_with(mount_key) &&
         (file_key[mount_key.size()] == '\\' || file_key[mount_key.size()] == '/');
}

// Accepts just a drive root: "E:" and "E:\" give the letter, while "E:\Music" is too long and
// "E:x" has no separator.
std::optional<char> root_letter(std::string_view path) {
  const auto letter = drive_letter(path);
  if (!letter || path.size() > 3 || (path.size() == 3 && path[2] != '\\' && path[2] != '/')) return std::nullopt;
  return letter;
}

// 'E' gives "\\.\E:". The missing final backslash matters, because with it the path would name the
// root folder instead of the volume device. The cast through unsigned char avoids sign extension.
std::wstring volume_device(char letter) {
  return std::wstring(L"\\\\.\\") + static_cast<wchar_t>(static_cast<unsigned char>(letter)) + L':';
}

std::string system_error_text(unsigned long code) {
  return fmt::format("{} ({})", shell::windows_error_text(code), code);
}

// The caller owns the returned handle and must close it. On failure the value is the Windows error
// code.
std::expected<void*, unsigned long> open_volume(char letter, unsigned long access) {
  HANDLE handle = CreateFileW(volume_device(letter).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
  return handle;
}

// The result joins device type and number, as in "7:1" for a disk with number 1. The partition is
// left out, so volumes on one disk share the same text, and it equals what the USB scan reports
// for that disk.
std::optional<std::string> device_number(const std::wstring& device_path) {
  const Handle device(CreateFileW(device_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr));
  if (device.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  STORAGE_DEVICE_NUMBER number{};
  static_assert(sizeof number == 12);
  DWORD got = 0;
  if (!DeviceIoControl(device.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got,
                       nullptr) ||
      got < sizeof number)
    return std::nullopt;
  return fmt::format("{}:{}", number.DeviceType, number.DeviceNumber);
}

std::vector<ListedVolume> listed_volumes(const VolumeSystem& system) {
  std::vector<ListedVolume> volumes;
  const auto own = system.own_program ? system.own_program() : std::nullopt;
  const std::string own_path = own ? shell::narrow(*own) : std::string();
  for (const auto& name : system.volume_names()) {
    // A volume mounted in two places gives two entries, and one without a mount path gives none.
    for (const auto& root : system.mount_paths(name)) {
      const unsigned type = system.drive_type(root);
      if (type != drive_removable && type != drive_fixed) continue;
      const auto information = system.information(root);
      if (!information) continue;
      ListedVolume volume;
      volume.mount_path = shell::narrow(root);
      volume.label = shell::narrow(information->label);
      volume.fs = shell::narrow(information->fs);
      if (const auto space = system.space(root)) {
        volume.total = space->total;
        volume.free = space->free;
      }
      volume.read_only = (information->flags & read_only_volume) != 0;
      // False when the program's own path could not be read.
      volume.own_program = own && lies_on(own_path, volume.mount_path);
      bool storage_removable = false;
      // A share gets no storage query and no device number. A folder mount
      // is asked through the volume's own name: the letter of the path it
      // lies in belongs to another volume.
      if (!is_network_fs(volume.fs)) {
        const auto letter = root_letter(volume.mount_path);
        // A volume name ends in a backslash, as in "\\?\Volume{...}\", which is removed so that
        // the path opens the device and not its root folder. A path built from a letter has none.
        std::wstring device = letter ? volume_device(*letter) : name;
        while (!letter && !device.empty() && device.back() == L'\\') device.pop_back();
        const auto answer = system.storage_descriptor(device);
        // Without an answer the default facts apply, and the volume is still listed.
        const StorageFacts facts = answer ? storage_facts(*answer) : StorageFacts{};
        storage_removable = facts.removable;
        volume.bus = facts.bus;
        volume.disk_image = facts.file_backed;
        volume.device_number = system.device_number(device).value_or("");
      }
      // Either source is enough: the storage descriptor or the drive type Windows reports.
      volume.removable = storage_removable || type == drive_removable;
      volumes.push_back(std::move(volume));
    }
  }
  return volumes;
}

std::vector<ListedVolume> listed_volumes() { return listed_volumes(system_volumes()); }

}  // namespace velmora::drives::windows_volumes
