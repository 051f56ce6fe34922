// The package download cache: the checked copy of a catalog's file, either
// where it lies in a drive's local catalog or as "<sha256>.zip" in the
// cache's "downloads" folder, downloaded or reused. Partial downloads carry
// ".part-" names, so a file under its final name is always a checked one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/catalog/catalog_model.h"
#include "desktop/catalog/fetch.h"

namespace velmora::catalog::client {

// The path of a checked copy of the file. Blocking: worker threads only.
Result<std::filesystem::path> download_package(CatalogContext& context, const PackageFile& file,
                                               const Progress& progress, const std::stop_token& cancellation);
Result<std::filesystem::path> download_package(CatalogContext& context, const FileCheck& file,
                                               const Progress& progress, const std::stop_token& cancellation);

// Deletes the file when it lies directly in the download cache; any other
// path (a local-catalog file on a drive, the app's own resources) is left
// alone. Never fails; a failed delete is logged.
void delete_download(const CatalogContext& context, const std::filesystem::path& path);

// Deletes every plain file of the download cache and gives the bytes freed.
Result<std::uint64_t> clear_downloads(CatalogContext& context);

}  // namespace velmora::catalog::client
