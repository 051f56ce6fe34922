// What the build needs to know about a plugin project before compiling:
// whether a folder is one, what its plugin.json says, which sources it has,
// and the names derived from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"
#include "desktop/github/build/build_log.h"

namespace velmora::github::build {

struct PluginFacts {
  std::string raw;  // plugin.json as read; the plugin folder gets these bytes
  std::string name;
  std::string manufacturer;
  std::string version;  // "1.0.0" when plugin.json has none
  nlohmann::json object = nlohmann::json::object();
};

inline constexpr std::uint64_t plugin_json_limit = 1048576;
inline constexpr std::string_view assumed_version = "1.0.0";

// A directory entry that is neither a folder nor a symbolic link.
bool is_regular_entry(const std::filesystem::directory_entry& entry);
// plugin.json as a regular file and at least one src/*.cpp (any case).
bool is_project(const std::filesystem::path& folder);

// At most `limit` bytes of a regular file (a link is not followed). The
// error's message is the bare reason: "not a regular file", "larger than N
// bytes" or the system's text.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);

Result<PluginFacts> read_plugin_json(const std::filesystem::path& project, BuildLog& log);
Result<std::string> required_string(const nlohmann::json& object, std::string_view key);
// src/*.cpp sorted by file name.
Result<std::vector<std::filesystem::path>> project_layout(const std::filesystem::path& project);

std::string plugin_folder_name(std::string_view manufacturer, std::string_view name);
// Lower-cased, each character other than a-z and 0-9 replaced by "-".
std::string library_base_name(std::string_view text);
// A string's own text, "None", "True", "False", or compact JSON.
std::string value_text(const nlohmann::json& value);
// Creates the folder and joins the name.
Result<std::filesystem::path> package_path(const std::filesystem::path& folder, std::string_view file_name);

}  // namespace velmora::github::build
