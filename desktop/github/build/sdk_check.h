// The MPC SDK that the app carries among its resources: before every build
// it must be complete and unchanged, file by file against its manifest.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"

namespace velmora::github::build {

struct SdkFiles {
  std::filesystem::path framework;    // canonical, without a verbatim prefix
  std::filesystem::path exports_map;  // SDK/tools/exports.map
};

inline constexpr std::size_t sdk_manifest_limit = 1048576;

Result<SdkFiles> check_sdk(const std::filesystem::path& sdk);
Error sdk_error(std::string_view detail);
std::optional<std::string> unlisted_sdk_file(const std::vector<std::string>& framework_files,
                                             const nlohmann::json& files);
std::filesystem::path simplify_windows_path(const std::filesystem::path& path);

}  // namespace velmora::github::build
