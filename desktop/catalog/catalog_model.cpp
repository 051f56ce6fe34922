#include "desktop/catalog/catalog_model.h"

#include <nlohmann/json.hpp>

#include "desktop/packages/path_rules.h"

namespace velmora {

bool is_valid_folder_name(std::string_view folder) {
  constexpr std::size_t max_bytes = 127;
  return !folder.empty() && folder.size() <= max_bytes && folder.front() != '.' &&
         folder.find_first_of(folder_name_forbidden_chars) == std::string_view::npos &&
         folder.find(" - VST - ") != std::string_view::npos;
}

std::vector<std::string> json_short_strings(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (!element.is_string()) continue;
    const auto& text = element.get_ref<const std::string&>();
    if (text.size() > max_short_string_bytes) continue;
    out.push_back(text);
    if (out.size() == max_short_strings) break;
  }
  return out;
}

std::string json_string_or(const nlohmann::json& value, std::string_view key, std::string_view fallback) {
  if (value.is_object()) {
    const auto member = value.find(key);
    if (member != value.end() && member->is_string()) return member->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace velmora
