// The desktop's catalog records and the rules every catalog reader shares:
// which plugin folder names the MPC accepts and which short texts a package
// keeps as tags.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A plugin folder name the MPC lists: 1 to 127 bytes, not hidden, none of
// the 14 forbidden characters, and the " - VST - " part.
bool is_valid_folder_name(std::string_view folder);

// Tags and preset names: at most this many, each at most this many bytes.
inline constexpr std::size_t max_short_strings = 12;
inline constexpr std::size_t max_short_string_bytes = 40;

// The string elements of an array of at most 40 bytes, in order, the first
// 12 of them; anything but an array gives none.
std::vector<std::string> json_short_strings(const nlohmann::json& value);

// The member `key` of an object when it is a string, else the fallback.
std::string json_string_or(const nlohmann::json& value, std::string_view key, std::string_view fallback);

}  // namespace velmora
