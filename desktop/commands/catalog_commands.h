// The catalog's JSON for the page: package and version records with their
// keys in a fixed order and the optional marks written only when set.
#pragma once

#include <nlohmann/json.hpp>
#include <span>

#include "desktop/catalog/catalog_model.h"
#include "desktop/catalog/refresh.h"
#include "desktop/commands/dispatch.h"
#include "desktop/commands/drive_state.h"

namespace velmora::catalog {

nlohmann::ordered_json version_to_json(const CatalogVersion& version);
nlohmann::ordered_json package_to_json(const CatalogPackage& package);
nlohmann::ordered_json write_packages(std::span<const CatalogPackage> packages);

}  // namespace velmora::catalog

namespace velmora::commands {

// {gen, time, errors, packages}.
nlohmann::ordered_json catalog_view_json(const catalog::client::CatalogView& view);
// The same as its text (ordered_json_text), written straight from the
// records: catalog_get's answer for thousands of packages.
std::string catalog_view_text(const catalog::client::CatalogView& view);

// The version and file to install: the named version, else the newest
// stable one; a CPU when the version comes per CPU; never a file only the
// device plugin can install.
Result<std::pair<catalog::CatalogVersion, catalog::PackageFile>> catalog_version_error(
    const catalog::CatalogPackage& package, std::optional<std::string_view> version,
    std::optional<std::string_view> cpu);

// The drive state's catalog facts, from the cached catalogs only.
Result<std::vector<DriveCatalogPackage>> cached_drive_catalog(shell::App& app,
                                                              const std::vector<catalog::CatalogSource>& sources);

// catalog_get, catalog_install_to_drive.
std::span<const Command> catalog_commands();

}  // namespace velmora::commands
