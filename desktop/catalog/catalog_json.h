// Small readers the two catalog formats share; internal to the catalog
// module.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmora::catalog::formats {

// The whole text as JSON, or "catalog is not valid JSON: <reason>".
std::expected<nlohmann::json, std::string> parse_catalog_json(std::string_view text);

// The member of an object, or a null value when it is absent or the value
// is no object.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

// The member is the JSON value true.
bool is_true(const nlohmann::json& object, std::string_view key);

}  // namespace velmora::catalog::formats
