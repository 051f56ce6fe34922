// The maker's own catalog format, schema 1, read for one CPU kind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/core/device_info.h"
#include "device/packages/catalog_model.h"

namespace vorn {

// Appends the catalog's usable packages in catalog order; the list is not
// cleared first. A version stays only with a package file for this CPU or a
// universal one. An empty base folder reads a catalog fetched over the
// network (https package addresses); otherwise it is the folder of a drive's
// local catalog and package files are paths inside it. On false `error` is
// the reason and nothing was appended; on true `error` is left alone.
bool parseVornCatalog(std::string_view text, const std::string& sourceName, CpuKind cpu,
                      std::vector<CatalogPackage>& packages, std::string& error, std::string_view baseFolder);

}  // namespace vorn
