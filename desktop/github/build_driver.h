// The whole build of a downloaded repository: unpack, find the project,
// guard its sources, prepare the compiler, compile both ARM kinds, assemble,
// check and zip the plugin folder, then check the package as the device
// would. Each step is its own piece; this one only sequences them and
// words what passes between them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/github/build/build_log.h"
#include "desktop/github/build/sdk_check.h"
#include "desktop/github/client.h"
#include "desktop/github/toolchain/prepare.h"
#include "desktop/packages/codes.h"

namespace velmora::github::build {

struct BuildRequest {
  std::string owner;
  std::string repository;
  std::optional<std::string> link_folder;  // the link's /tree/ folder; empty or none: search
  std::filesystem::path work;              // holds source.tar.gz on entry
  std::filesystem::path cache;             // packages go under cache/github/builds
  std::filesystem::path tools;             // the compiler is kept in tools/zig
  std::shared_ptr<const GithubClient> client;
  SdkFiles sdk;
  BuildLog* log = nullptr;
  toolchain::PrepareSeams toolchain_seams{};
};

struct BuiltPackage {
  std::filesystem::path path;
  package::check::PackageInspection package;
};

// Blocking: runs on a worker thread; the compilers run as child processes.
Result<BuiltPackage> build_plugin(const BuildRequest& request);

struct FoundProject {
  std::filesystem::path folder;
  std::string relative;  // "" for the repository root
};

inline constexpr std::size_t search_depth = 3;  // folders listed down to this depth
inline constexpr std::size_t listed_projects = 5;

Result<FoundProject> find_project(const std::filesystem::path& root, const std::optional<std::string>& link_folder);

// The sub-folders the project search looks into, with their relative paths.
std::vector<std::pair<std::filesystem::path, std::string>> folder_listing(const std::filesystem::path& folder,
                                                                          std::string_view relative);

// The four numbers of version.xml, with the version_truncated warning.
std::string version_xml_version(std::string_view version, BuildLog& log);
std::string version_xml_text(std::string_view four_part, bool has_tui);
// Writes version.xml into the staging folder; gives the four-part version.
Result<std::string> write_version_xml(const std::filesystem::path& staging, std::string_view version, bool has_tui,
                                      BuildLog& log);

}  // namespace velmora::github::build
