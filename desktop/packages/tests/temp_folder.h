// Fixture makers for the package tests: a fresh folder removed with all it
// holds, small file writers and a link to a folder.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/base/utf16.h"
#include "desktop/packages/fd.h"

namespace velmora::testing {

class TempFolder {
 public:
  TempFolder() {
#ifdef _WIN32
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    std::random_device device;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto candidate = base / ("velmora-packages-" + std::to_string(device()));
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
    }
#else
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-packages-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
#endif
  }
  // Links inside go themselves, never what they name.
  ~TempFolder() {
    if (!path_.empty()) (void)files::remove_tree(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The name is UTF-8 text; its '/' become the system's separator.
  std::filesystem::path operator/(std::string_view name) const {
    return (path_ / shell::utf8_path(name)).make_preferred();
  }

 private:
  std::filesystem::path path_;
};

// Writes the bytes, creating missing parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wine 8 cannot delete a Unix link to a folder by any call (it answers
// "directory not empty"); it leaves what the link names alone.
inline bool under_wine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Makes `link` a link to the folder `target`; false where this system cannot
// make one. On Windows the link is a reparse point. Wine 8 answers
// CreateSymbolicLinkW without making a link but shows a Unix link to a
// folder as a reparse point, so there the link is made by the host's ln.
inline bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  const auto is_reparse = [&] {
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      is_reparse())
    return true;
  using UnixName = char* (*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  char* from = unix_name(target.c_str());
  char* to = unix_name(link.c_str());
  if (!from || !to) return false;
  std::wstring command = L"Z:\\bin\\ln -s \"" + shell::wide(from) + L"\" \"" + shell::wide(to) + L"\"";
  ::HeapFree(::GetProcessHeap(), 0, from);
  ::HeapFree(::GetProcessHeap(), 0, to);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
    return false;
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Wine does not wait on a Unix child: look for the link instead.
  for (int look = 0; look < 100 && !is_reparse(); ++look) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return is_reparse();
#else
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  return !error;
#endif
}

}  // namespace velmora::testing
