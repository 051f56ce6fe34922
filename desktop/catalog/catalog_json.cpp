/*
 * Parses catalog text into JSON and reads members without throwing, so that a value of the wrong
 * shape reads as absent.
 */
#include "desktop/catalog/catalog_json.h"

#include "desktop/packages/manifest.h"

namespace velmora::catalog::formats {

std::expected<nlohmann::json, std::string> parse_catalog_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& fault) {
    return std::unexpected("catalog is not valid JSON: " + json_fault_text(fault));
  }
}

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  // Static, so the returned reference stays valid after the call; a found member is borrowed from
  // the object instead.
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

bool is_true(const nlohmann::json& object, std::string_view key) {
  // The text "true" and the number 1 do not count.
  const auto& value = member(object, key);
  return value.is_boolean() && value.get<bool>();
}

}  // namespace velmora::catalog::formats
