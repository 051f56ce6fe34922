// A path as UTF-8 text for messages, logs and command lines: exact on
// Windows (UTF-16 inside), and on Linux with bytes that are not UTF-8 shown
// as U+FFFD.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/base/utf16.h"
#include "desktop/packages/text.h"

namespace velmora::github {

inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return shell::path_utf8(path);
#else
  return utf8_lossy(path.native());
#endif
}

}  // namespace velmora::github
