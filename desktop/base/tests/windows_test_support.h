// What the Windows-layer tests share: built programs' paths, a folder with
// a non-ASCII name, variables for this process and its children, and the
// stand-in's record.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/base/utf16.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// A built program's path as CMake gives it; a host path under wine is on Z:.
inline fs::path built(std::string_view path) {
  if (!path.starts_with("/")) return shell::utf8_path(path);
  std::string windows = "Z:" + std::string(path);
  for (char& c : windows) c = c == '/' ? '\\' : c;
  return shell::utf8_path(windows);
}

// A fresh folder whose name is not ASCII, removed with what it holds.
struct Folder {
  fs::path path;
  Folder() {
    static int made = 0;
    path = fs::temp_directory_path() /
           (L"velmora-Zo\u00eb-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++made));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Sets a variable for this process and the programs it starts; empty unsets.
struct Variable {
  std::wstring name;
  Variable(std::wstring n, const std::wstring& value) : name(std::move(n)) { _wputenv_s(name.c_str(), value.c_str()); }
  ~Variable() { _wputenv_s(name.c_str(), L""); }
};

inline std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The stand-in's record once it has written its last line.
inline std::vector<std::string> record_of(const fs::path& file, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = lines_of(file);
    if ((!lines.empty() && lines.back() == "end") || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmora::testing
