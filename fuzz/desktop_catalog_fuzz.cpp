// The two catalog formats: any text gives packages that keep every rule of
// a finished package, or one of the whole-text refusals; never a crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "desktop/catalog/catalog_model.h"
#include "desktop/packages/url_rules.h"
#include "desktop/packages/versions.h"

using namespace velmora;
using namespace velmora::catalog;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

const std::filesystem::path local_folder = "/media/d/.velmora/local-catalog";

// A file has exactly one source: a path below local_folder with an empty url, or an https url with
// no path.
void check_file(const PackageFile& file, bool local) {
  require(file.sha256.size() == 64 && file.sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
  if (local) {
    // The added slash keeps out a sibling such as "local-catalog-old", which shares the bare
    // prefix.
    require(file.url.empty() && file.local && file.local->string().starts_with(local_folder.string() + "/"));
  } else {
    require(!file.local && is_https_url(file.url));
  }
}

void check(const std::expected<std::vector<CatalogPackage>, std::string>& parsed, bool local,
           std::string_view refusal) {
  if (!parsed) {
    require(parsed.error() == refusal || parsed.error().starts_with("catalog is not valid JSON: "));
    return;
  }
  for (const auto& package : *parsed) {
    require(!package.id.empty() && !package.name.empty() && is_valid_folder_name(package.folder));
    require(package.screenshot.empty() || is_https_url(package.screenshot));
    require(package.tags.size() <= 12);
    for (const auto& tag : package.tags) require(tag.size() <= 40);
    require(!package.versions.empty());
    std::set<std::string> texts;
    std::string latest;
    for (std::size_t i = 0; i < package.versions.size(); ++i) {
      const auto& version = package.versions[i];
      // insert reports false for a text already seen, so a version may not repeat within its
      // package.
      require(!version.version.empty() && texts.insert(version.version).second);
      // Versions run from newest to oldest. Neighbours may compare equal as long as their texts
      // differ.
      if (i > 0) require(compare_versions(package.versions[i - 1].version, version.version) != std::strong_ordering::less);
      // Given that order, the first version that is not a beta is the newest stable one: 2.0 beta,
      // 1.9, 1.8 gives "1.9". With betas only it stays empty, and package.latest must be empty
      // too.
      if (latest.empty() && !version.beta) latest = version.version;
      require(!version.files.empty());
      for (const auto& file : version.files) check_file(file, local);
      const auto shown = pick_version(version, std::nullopt);
      // The version's own url and sha256 must be those of the file picked when no CPU is named.
      require(shown && shown->url == version.url && shown->sha256 == version.sha256 && version.local == local);
      // A CPU is needed only when both are supported by separate files; one file serving both
      // gives false. The arm64 pick is dereferenced only after version.arm64 has been found true.
      require(version.needsCpu == (version.arm32 && version.arm64 && !pick_version(version, "arm64")->arm32));
    }
    require(package.latest == latest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(formats::parse_vorn_catalog(text, "Mine", std::nullopt), false, "not a Velmora catalog (schema 1)");
  // Only this call passes a folder, so only here must each file be local; the same text is held to
  // https urls in the other two.
  check(formats::parse_vorn_catalog(text, "This MPC (d)", local_folder), true, "not a Velmora catalog (schema 1)");
  check(formats::parse_openmpc_catalog(text, "Open MPC"), false, "not an Open MPC catalog");
  return 0;
}
