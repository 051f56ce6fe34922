// plugin.json and mpc-plugin.json as the desktop reads them, and the JSON
// scalar helpers the package and catalog code share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/base/error.h"

namespace velmora {

// A JSON scalar as text: booleans as true/false, strings unchanged, numbers
// as a 64-bit float (whole numbers below 9.007e15 as integers, others with
// 17 significant digits), anything else empty.
std::string json_value_text(const nlohmann::json& value);

// The member `key` of an object when it is a string, else the fallback.
std::string json_string_or(const nlohmann::json& value, std::string_view key, std::string_view fallback);

// The member `key` of an object when it is a string; empty text otherwise.
std::string json_string_field(const nlohmann::json& value, std::string_view key);

// The JSON reader's description of a fault, kept short and valid UTF-8.
std::string json_fault_text(const nlohmann::json::exception& fault);

}  // namespace velmora

namespace velmora::package::manifest {

inline constexpr std::size_t manifest_limit = 1048576;  // plugin.json and mpc-plugin.json on a drive

struct PluginManifest {
  std::string name;          // never empty in a parsed manifest
  std::string manufacturer;  // never empty in a parsed manifest
  std::string version;
  std::string kind = "instrument";
  std::string id;
  std::string file;    // one library for both CPU kinds
  std::string file32;  // relative to the plugin folder
  std::string file64;
  std::vector<std::string> user_data;
  double num_outputs = 2;
  std::uint32_t uid = 0;
  bool uid_valid = false;
  bool operator==(const PluginManifest&) const = default;
};

// Reads a plugin.json text as it is (a byte-order mark is not removed here).
// Fails with bad_package, reason bad_manifest.
Result<PluginManifest> parse_plugin_json(std::string_view text);

// Completes the manifest from mpc-plugin.json: its "id" fills an empty id,
// its safe "user_data" items follow plugin.json's. Unreadable text changes
// nothing.
void merge_mpc_plugin_json(PluginManifest& manifest, std::string_view text);

// The manifest of a plugin folder on disk, or why there is none: "no
// plugin.json" or the parse message.
std::expected<PluginManifest, std::string> read_plugin_json(const std::filesystem::path& folder);

// The value of the first pair named exactly `name`, or empty text.
std::string attribute_value(std::span<const std::pair<std::string, std::string>> attributes, std::string_view name);

}  // namespace velmora::package::manifest
