// Putting a project's own files into the staging plugin folder beside the
// built libraries: plugin.json at the top, the hand-written screen files and
// assets under "Plugin Skins", and "Content". Nothing from the repository is
// run, so a project that makes its screen files with a script gets a warning
// in place of "Plugin Skins".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/github/build/build_log.h"

namespace velmora::github::build {

struct ProjectCopy {
  std::vector<std::string> lines;  // for the build log, phase package
  std::vector<BuildWarning> warnings;
  std::uint64_t content_files = 0;
  bool has_tui = false;  // "Plugin Skins/TUI.json" is a file after the copy
};

// The path itself (not a link's target) is a directory; any failure is false.
bool is_real_dir(const std::filesystem::path& path);

// Copies every file below the source into the target, leaving out
// ".DS_Store" and "Thumbs.db" wherever they appear. Blocking.
Result<std::uint64_t> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

// Blocking; the first failure ends it, leaving what was written in place.
Result<ProjectCopy> copy_project_files(const std::filesystem::path& staging, std::string_view plugin_json,
                                       const std::filesystem::path& project);

}  // namespace velmora::github::build
