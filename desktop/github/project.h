// What a build knows of a project's plugin.json, and the small naming rules
// derived from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/error.h"

namespace velmora::github::build {

struct PluginFacts {
  std::string raw;           // the file as read; the plugin folder gets these bytes
  std::string name;          // untrimmed
  std::string manufacturer;  // untrimmed
  std::string version;       // value_text of "version", or "1.0.0"
  nlohmann::json object = nlohmann::json::object();
};

// At most `limit` bytes of a regular file (a link is not followed). The
// error's message is the bare reason: "not a regular file", "larger than N
// bytes" or the system's text.
Result<std::string> read_file_limited(const std::filesystem::path& path, std::uint64_t limit);

// "{manufacturer} - VST - {name}" without the characters a folder name may not hold.
std::string plugin_folder_name(std::string_view manufacturer, std::string_view name);

// Lower-cased, each character other than a-z and 0-9 replaced by "-".
std::string library_base_name(std::string_view text);

// A string's own text, "None", "True", "False", or compact JSON.
std::string value_text(const nlohmann::json& value);

}  // namespace velmora::github::build
