// The Open MPC community catalog, read into the same records as the maker's
// own format, for one CPU kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/core/device_info.h"
#include "device/packages/catalog_model.h"

namespace vorn {

// Appends the effect and instrument plugins whose releases name a usable
// plugin folder and offer a package file for this CPU, in catalog order; the
// list is not cleared first. On false `error` is the reason and nothing was
// appended; on true `error` is left alone.
bool parseOpenMpcCatalog(std::string_view text, const std::string& sourceName, CpuKind cpu,
                         std::vector<CatalogPackage>& packages, std::string& error);

}  // namespace vorn
