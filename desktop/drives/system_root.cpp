/*
 * Keeps one movable root for the process and builds system paths below it. set_system_root writes
 * the slot and system_root and system_drive read it, all under root_mutex, and they return copies
 * so that nobody holds a reference past the lock. On Windows system_root is derived from
 * system_drive, which looks at the slot first and at the environment only when it is empty.
 */
#include "desktop/drives/system_root.h"

#include <fstream>
#include <mutex>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "desktop/base/utf16.h"

namespace velmora::drives {
namespace {

std::mutex root_mutex;
// Empty: not moved by a test.
std::filesystem::path& root_slot() {
  static std::filesystem::path root;
  return root;
}

#ifdef _WIN32
std::string real_system_drive() {
  std::wstring text(MAX_PATH, L'\0');
  DWORD got = GetEnvironmentVariableW(L"SystemDrive", text.data(), static_cast<DWORD>(text.size()));
  // A result as large as the buffer is the size that was needed, not a length, so it counts as
  // unset and gives "C:".
  if (got >= text.size()) got = 0;
  std::string drive = got == 0 ? std::string("C:") : shell::narrow(std::wstring_view(text.data(), got));
  while (!drive.empty() && drive.back() == '\\') drive.pop_back();
  return drive + '\\';
}
#endif

}  // namespace

std::filesystem::path system_root() {
#ifdef _WIN32
  return shell::utf8_path(system_drive());
#else
  std::lock_guard lock(root_mutex);
  return root_slot().empty() ? std::filesystem::path("/") : root_slot();
#endif
}

std::filesystem::path system_path(std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  // The leading '/' had to go, since joining an absolute path would replace the root: /tmp/x and
  // "/sys/dev" give /tmp/x/sys/dev.
  return system_root() / shell::utf8_path(absolute);
}

std::string system_drive() {
#ifdef _WIN32
  {
    std::lock_guard lock(root_mutex);
    if (!root_slot().empty()) {
      std::string moved = shell::path_utf8(root_slot());
      while (!moved.empty() && (moved.back() == '\\' || moved.back() == '/')) moved.pop_back();
      return moved + '\\';
    }
  }
  return real_system_drive();
#else
  return "/";
#endif
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(65536, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the fail and end bits, which is normal here; only bad()
  // means a read error, and gcount has the real length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

namespace testing {
void set_system_root(const std::filesystem::path& root) {
  std::lock_guard lock(root_mutex);
  root_slot() = root;
}
}  // namespace testing

}  // namespace velmora::drives
