// The built plugin zip: the checked staging folder under its plugin folder
// name, INSTALL.txt for people, and the project's README.md when it has one.
// Entries carry a fixed date and mode, so identical files give an identical
// zip, and the file appears under its name only once it is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/github/project.h"

namespace velmora::github::build {

inline constexpr std::uint64_t max_readme_bytes = 4194304;

// "{base}-{version}-mpc.zip", without a folder.
std::string package_name(const PluginFacts& facts);

// The files to pack below the folder, as "/"-joined relative paths: a
// folder's own files by name, then its sub-folders' contents by name. Links,
// names that are not UTF-8, ".DS_Store" and "Thumbs.db" are left out.
Result<std::vector<std::string>> add_tree(const std::filesystem::path& folder, std::string_view prefix);

// The INSTALL.txt text, ending in a line feed.
std::string install_text(std::string_view plugin_folder, const PluginFacts& facts);

// Blocking. Gives the number of entries written; on failure the temporary
// file is gone and the package path is as it was.
Result<std::uint64_t> write_package_zip(const std::filesystem::path& staging, std::string_view plugin_folder,
                                        const PluginFacts& facts, const std::filesystem::path& project,
                                        const std::filesystem::path& package);

}  // namespace velmora::github::build
