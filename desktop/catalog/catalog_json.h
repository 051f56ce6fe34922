// Small readers the two catalog formats share; internal to the catalog
// module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/catalog/catalog_model.h"

namespace velmora::catalog::formats {

// The whole text as JSON, or "catalog is not valid JSON: <reason>".
std::expected<nlohmann::json, std::string> parse_catalog_json(std::string_view text);

// The member of an object, or a null value when it is absent or the value
// is no object.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);

// The member's text when it is a string, else empty; borrowed from the
// object.
std::string_view member_text(const nlohmann::json& object, std::string_view key);

// The member is the JSON value true.
bool is_true(const nlohmann::json& object, std::string_view key);

// The rules of parse_version, parse_file and file_size on values already
// taken out of their objects, for readers that build records straight from
// the parse. An absent channel is nothing; absent texts are empty.
CatalogVersion version_from_fields(std::string version_text, std::optional<std::string_view> channel, std::string date,
                                   std::string notes, std::string min_vorn);
std::optional<PackageFile> file_from_fields(std::string url, std::string sha256, std::uint64_t size,
                                            bool arm32, bool arm64,
                                            const std::optional<std::filesystem::path>& local_folder);
// A "size" value: a number from 0 below 1.8e19, truncated; else 0.
std::uint64_t number_size(const nlohmann::json& size);

}  // namespace velmora::catalog::formats
