// The catalog's JSON for the page: package and version records with their
// keys in a fixed order and the optional marks written only when set.
#pragma once

#include <nlohmann/json.hpp>
#include <span>

#include "desktop/catalog/catalog_model.h"

namespace velmora::catalog {

nlohmann::ordered_json version_to_json(const CatalogVersion& version);
nlohmann::ordered_json package_to_json(const CatalogPackage& package);
nlohmann::ordered_json write_packages(std::span<const CatalogPackage> packages);

}  // namespace velmora::catalog
