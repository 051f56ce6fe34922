#include "desktop/catalog/releases.h"

namespace velmora::releases {

std::span<const SigningKey> signing_keys() { return {}; }

Result<std::optional<ReleaseList>> fetch_releases(std::string_view, std::span<const SigningKey>, std::uint8_t,
                                                  std::string_view) {
  return std::optional<ReleaseList>();
}

}  // namespace velmora::releases

namespace velmora::catalog::client {

std::filesystem::path releases_cache_path(const std::filesystem::path& cache_folder) {
  return cache_folder / "catalog" / "releases.json";
}

}  // namespace velmora::catalog::client
