// The user's list of catalog sources in catalog-sources.json and the two
// commands that answer and replace it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "desktop/catalog/sources.h"
#include "desktop/commands/dispatch.h"

namespace velmora::commands {

// The list the app starts with: the community catalog, switched off.
std::string default_catalog_sources_text();

// catalog-sources.json in the settings folder, or io "no settings folder: ...".
Result<std::filesystem::path> catalog_sources_path(const shell::App& app);

// The user's list from the file; a missing, oversized or damaged file, or one
// that is not a list, gives the default list. Never fails, logs nothing.
std::vector<catalog::CatalogSource> load_catalog_sources(const std::filesystem::path& path);

// The sources as the page receives them: name, type, url, enabled.
nlohmann::ordered_json catalog_sources_json(const std::vector<catalog::CatalogSource>& sources);

// Checks a whole list from the page; nothing is written on a refusal.
Result<std::vector<catalog::CatalogSource>> check_catalog_sources(const nlohmann::json& sources);

// Writes a checked list, creating the settings folder, and logs
// "catalog sources saved".
Result<void> save_catalog_sources(const std::filesystem::path& path,
                                  const std::vector<catalog::CatalogSource>& checked);

// catalog_sources_get, catalog_sources_set.
std::span<const Command> catalog_source_commands();

}  // namespace velmora::commands
