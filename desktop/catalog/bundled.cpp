/*
 * Merges the packages that come with the app with the release list, and checks an included file
 * before its path is given out. Listing and installing are checked differently: bundled_packages
 * compares only file type and size, while bundled_zip also hashes the content. The functions work
 * on copies taken from the context, so they can change and move entries freely.
 */
#include "desktop/catalog/bundled.h"

#include <algorithm>
#include <fmt/format.h>

#include "desktop/base/utf16.h"
#include "desktop/packages/files.h"
#include "desktop/packages/versions.h"

namespace velmora::catalog::bundled {
namespace {

// A build made without the ARM libraries ships the manifest but not the
// zips; a stat per package keeps the listing cheap (bundled_zip still checks
// the digest before an install).
bool file_missing(const CatalogPackage& package) {
  // With no file recorded, or no local path below, there is nothing on disk to check, so the
  // package is not marked.
  if (package.versions.empty() || package.versions.front().files.empty()) return false;
  const PackageFile& file = package.versions.front().files.front();
  if (!file.local) return false;
  std::error_code error;
  // symlink_status does not follow links, so a link counts as missing even when its target is the
  // right file.
  if (std::filesystem::symlink_status(*file.local, error).type() != std::filesystem::file_type::regular) return true;
  const std::uint64_t size = std::filesystem::file_size(*file.local, error);
  return error || size != file.size;
}

}  // namespace

std::vector<CatalogPackage> bundled_catalog(const client::CatalogContext& context) {
  return context.included_packages.copy();
}

std::vector<CatalogPackage> bundled_packages(const client::CatalogContext& context) {
  std::vector<CatalogPackage> result = bundled_catalog(context);
  // Done before the merge, because a release that replaces an entry below replaces its flag along
  // with the rest.
  for (auto& package : result) package.unavailable = file_missing(package);
  for (const auto& entry : client::release_snapshot(context)) {
    if (entry.beta) continue;
    auto release = package_from_entry(entry);
    if (!release || release->id == "olvompc-velmora") continue;
    // The search covers releases added earlier in this loop too, so several releases of one plugin
    // end as a single entry with the highest version, whatever their order in the list.
    const auto found = std::ranges::find_if(
        result, [&](const CatalogPackage& p) { return p.id == release->id || p.folder == release->folder; });
    if (found == result.end()) {
      result.push_back(std::move(*release));
      continue;
    }
    const std::string& known = found->versions.empty() ? found->latest : found->versions.front().version;
    // An equal version keeps the entry already there, so an included package is not swapped for
    // the same version from the list.
    if (compare_versions(release->versions.front().version, known) != std::strong_ordering::greater) continue;
    // Must come before the move below, which overwrites the included presets.
    if (release->presets.empty()) release->presets = found->presets;
    *found = std::move(*release);
  }
  return result;
}

Result<std::filesystem::path> bundled_zip(const CatalogPackage& package) {
  if (!package.bundled || package.versions.empty() || package.versions.front().files.empty() ||
      !package.versions.front().files.front().local)
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("{} is not included with the app", package.name)));
  const CatalogVersion& version = package.versions.front();
  const std::filesystem::path path = *version.files.front().local;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) return std::unexpected(io_error("cannot read", path, error));
  // The size is asked only of a regular file; anything else gets 0 here and is refused by the type
  // test that follows.
  const std::uint64_t size = status.type() == std::filesystem::file_type::regular
                                 ? std::filesystem::file_size(path, error)
                                 : 0;
  if (status.type() != std::filesystem::file_type::regular || error || size != version.files.front().size)
    return std::unexpected(Error(ErrorCode::Checksum,
                                 fmt::format("{} is not the file the app was built with; reinstall the app",
                                             shell::path_utf8(path))));
  // Left until last because it reads the whole file; a wrong type or size has been refused by now.
  const auto digest = files::sha256_file(path);
  if (!digest) return std::unexpected(io_error("cannot read", path, digest.error()));
  if (!files::digest_matches(digest, version.files.front().sha256))
    return std::unexpected(Error(ErrorCode::Checksum,
                                 "the package included with the app is damaged or was replaced; reinstall the app"));
  return path;
}

}  // namespace velmora::catalog::bundled

namespace velmora::catalog::client {

std::vector<releases::ReleaseEntry> release_snapshot(const CatalogContext& context) {
  return context.release_list.copy();
}

std::optional<releases::ReleaseEntry> newest_release(const CatalogContext& context, std::string_view platform,
                                                     std::string_view version) {
  std::optional<releases::ReleaseEntry> best;
  for (auto& entry : release_snapshot(context)) {
    if (entry.platform != platform || entry.beta) continue;
    // Moving is fine here, as the loop runs over its own copy of the list. "Not less" lets a later
    // entry of equal version take over.
    if (!best || compare_versions(entry.version, best->version) != std::strong_ordering::less) best = std::move(entry);
  }
  // The caller's version is compared only with the winner: if the highest is not above it, no
  // other entry is.
  if (best && compare_versions(best->version, version) == std::strong_ordering::greater) return best;
  return std::nullopt;
}

}  // namespace velmora::catalog::client
