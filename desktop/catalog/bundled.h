// The maker's own plugins as the app offers them: the packages that come
// with it, each replaced by a newer stable release when the verified list
// has one, and the checked path of an included file. Also the release-list
// look-ups the device plugin and the app update use.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/catalog/release_entry.h"

namespace velmora::catalog::bundled {

// The included packages as the manifest lists them.
std::vector<CatalogPackage> bundled_catalog(const client::CatalogContext& context);

// The included packages, each replaced by a newer stable release of the same
// id or folder (keeping the included presets when the release has none),
// then stable releases of further plugins; never the device plugin. An
// included package whose file is not a plain file of its manifest size is
// marked unavailable, so that nothing offers to install it.
std::vector<CatalogPackage> bundled_packages(const client::CatalogContext& context);

// The path of an included package's file once it is still the file the app
// was built with.
Result<std::filesystem::path> bundled_zip(const CatalogPackage& package);

}  // namespace velmora::catalog::bundled

namespace velmora::catalog::client {

// A copy of the verified release list.
std::vector<releases::ReleaseEntry> release_snapshot(const CatalogContext& context);

// The newest stable entry of the platform whose version is above `version`
// (of equal versions the later entry); none otherwise.
std::optional<releases::ReleaseEntry> newest_release(const CatalogContext& context, std::string_view platform,
                                                     std::string_view version);

}  // namespace velmora::catalog::client
