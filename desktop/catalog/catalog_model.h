// The desktop's catalog records and the rules every catalog reader shares:
// which plugin folder names the MPC accepts and which short texts a package
// keeps as tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/packages/manifest.h"  // json_string_or, json_value_text

namespace velmora {

// A plugin folder name the MPC lists: 1 to 127 bytes, not hidden, none of
// the 14 forbidden characters, and the " - VST - " part.
bool is_valid_folder_name(std::string_view folder);

// Tags and preset names: at most this many, each at most this many bytes.
inline constexpr std::size_t max_short_strings = 12;
inline constexpr std::size_t max_short_string_bytes = 40;

// The string elements of an array of at most 40 bytes, in order, the first
// 12 of them; anything but an array gives none.
std::vector<std::string> json_short_strings(const nlohmann::json& value);

}  // namespace velmora

namespace velmora::releases {
struct ReleaseEntry;
}

namespace velmora::catalog {

// One file of a version (also the file of a release entry).
struct PackageFile {
  std::string url;     // https download address; empty for a local-catalog file
  std::string sha256;  // 64 lower-case hex digits
  std::optional<std::filesystem::path> local;  // inside a drive's local-catalog folder
  std::uint64_t size = 0;                      // 0 when the catalog gives none
  bool arm32 = false;     // holds a build for the 32-bit MPC
  bool arm64 = false;     // holds a build for the 64-bit MPC
  bool vornOnly = false;  // only the device plugin can install it

  bool operator==(const PackageFile&) const = default;
};

struct CatalogVersion {
  std::string version;  // as written in the catalog
  std::string date;
  std::string notes;
  // The file shown for the version (see finish_version).
  std::string url;
  std::string sha256;
  std::vector<PackageFile> files;  // every usable file, in catalog order
  std::optional<std::string> minVorn;
  std::uint64_t size = 0;
  bool arm32 = false;     // some file serves the 32-bit CPU
  bool arm64 = false;     // some file serves the 64-bit CPU
  bool beta = false;      // not on the stable channel
  bool local = false;     // the shown file is a local-catalog file
  bool needsCpu = false;  // both CPUs are served, only by separate files
  bool vornOnly = false;  // the shown file is the device plugin's to install
  // pick_version prefers a file for the asked CPU alone over one for both:
  // set for versions made from release entries.
  bool preferSingleCpu = false;

  bool operator==(const CatalogVersion&) const = default;
};

struct CatalogPackage {
  std::string source;  // the catalog source's name, "Olvo Plugins" or "This MPC (<drive>)"
  std::string id;      // never empty in a finished package
  std::string name;    // never empty
  std::string manufacturer;
  std::string author;
  std::string kind;
  std::string summary;
  std::string license;
  std::string homepage;
  std::string screenshot;  // empty unless a public https address
  std::string folder;      // passes is_valid_folder_name
  std::vector<std::string> tags;  // at most 12 of at most 40 bytes
  std::vector<CatalogVersion> versions;  // newest first, no text twice, never empty when finished
  std::string latest;                    // newest version that is not beta; empty when all are
  std::vector<std::string> presets;
  std::optional<std::string> installed;  // the version on the selected drive
  bool bundled = false;                  // one of the maker's own packages
  bool unavailable = false;              // included, but its file is not in this installation

  bool operator==(const CatalogPackage&) const = default;
};

// The name of the maker's own package list.
inline constexpr std::string_view maker_source_name = "Olvo Plugins";

// Where an Open MPC plugin's repository is shown when it names no homepage.
inline constexpr std::string_view github_web_host = "github.com";

// Fills the version's CPU flags and its shown file (the file picked without
// a CPU).
CatalogVersion finish_version(CatalogVersion version);

// The version's file for a CPU ("arm32"; any other text reads as arm64), or
// without one the file for both CPUs, else the first 64-bit file, else the
// first file.
std::optional<PackageFile> pick_version(const CatalogVersion& version, std::optional<std::string_view> cpu);

// The maker's own packages, by folder or id, letter case ignored.
bool is_maker_package(std::string_view folder, std::string_view id);

// The string member `key` of a release's package facts, or empty.
std::string_view about_text(const nlohmann::json& about, std::string_view key);

// The maker's package of a device release entry; none for other platforms
// or incomplete facts.
std::optional<CatalogPackage> package_from_entry(const releases::ReleaseEntry& entry);

// The first package with this source and id.
const CatalogPackage* find_package(std::span<const CatalogPackage> packages, std::string_view source,
                                   std::string_view id);

// The first package with this id, taken out of the list.
std::optional<CatalogPackage> take_package(std::vector<CatalogPackage> packages, std::string_view id);

namespace formats {

// A catalog in the product's own format (schema 1); with a local-catalog
// folder its files are relative paths in that folder. Gives the packages
// in catalog order, or why the whole text is refused.
std::expected<std::vector<CatalogPackage>, std::string> parse_vorn_catalog(
    std::string_view text, std::string_view source, const std::optional<std::filesystem::path>& local_folder);

// An Open MPC community catalog.
std::expected<std::vector<CatalogPackage>, std::string> parse_openmpc_catalog(std::string_view text,
                                                                              std::string_view source);

// A version's texts and channel, without files.
CatalogVersion parse_version(const nlohmann::json& object, std::string version_text);

// One file object; none when its digest or address is unusable.
std::optional<PackageFile> parse_file(const nlohmann::json& object, bool arm32, bool arm64,
                                      const std::optional<std::filesystem::path>& local_folder);

// The "size" member: a number from 0 below 1.8e19, truncated; else 0.
std::uint64_t file_size(const nlohmann::json& object);

// Sorts and thins the package's versions, sets latest and appends it to
// the output; a package without versions, folder or id is dropped.
void dedup_versions(CatalogPackage package, std::vector<CatalogPackage>& output);

}  // namespace formats
}  // namespace velmora::catalog
