// Which relative paths, folder names and user-data paths a package may use.
// All of these judge text only and never touch the disk.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The device plugin's own folder in "VST2 Plugins", and its package id.
inline constexpr std::string_view vorn_folder_name = "OLVOMPC - VST - Velmora";
inline constexpr std::string_view vorn_package_id = "olvompc-velmora";

// The 14 characters the MPC does not allow in a plugin folder name.
inline constexpr std::string_view folder_name_forbidden_chars = "\"#@,;:<>*^|?\\/";

// A '/'-separated path that stays inside the folder it is taken from: not
// empty, not absolute, no backslash, NUL, drive prefix or ".." part.
bool is_safe_relative_path(std::string_view path);

// The text after the last '/' (the whole text without one).
std::string_view last_path_component(std::string_view path);

// The last component looks like "<Manufacturer> - VST - <Name>" or
// "VST - <Name>".
bool is_plugin_folder_name(std::string_view path);

// "<manufacturer> - VST - <name>" with the forbidden characters removed, or
// "VST - <name>" when nothing of the manufacturer is left.
std::string plugin_folder_name(std::string_view manufacturer, std::string_view name);

}  // namespace velmora

namespace velmora::package::manifest {

// The next item (advancing `it`) that is a non-empty plugin folder name.
template <class It>
std::optional<std::string> next_plugin_folder(It& it, It end) {
  for (; it != end; ++it) {
    const std::string_view item = *it;
    if (!item.empty() && is_plugin_folder_name(item)) return std::string(*it++);
  }
  return std::nullopt;
}

// As next_plugin_folder, but an empty item (a zip's root) also counts.
template <class It>
std::optional<std::string> next_folder_or_root(It& it, It end) {
  for (; it != end; ++it) {
    const std::string_view item = *it;
    if (item.empty() || is_plugin_folder_name(item)) return std::string(*it++);
  }
  return std::nullopt;
}

// A path of user files that an update carries over: safe, no ".." anywhere,
// and its first component (in any case, with trailing dots and blanks) is
// none of the package's own entries: "vst", "plugin.json", "version.xml",
// "plugin skins", "plugin-meta.xml".
bool is_user_data_path(std::string_view path);

// The path without trailing '/' when that is a user-data path.
std::optional<std::string> user_data_entry(std::string_view path);

// Runs over several user-data lists in turn (the new package's, then the
// installed plugin's).
struct UserDataCursor {
  std::vector<std::span<const std::string>> lists;
  std::size_t list = 0;
  std::size_t item = 0;
};

// The next accepted entry, duplicates included; none at the end.
std::optional<std::string> next_user_data_path(UserDataCursor& cursor);

}  // namespace velmora::package::manifest
