/*
 * Holds the rules that turn catalog data into finished package records. File and version fields
 * are checked and normalised first, then finish_version derives the CPU flags and the shown file
 * from the file list, and dedup_versions orders the versions, drops repeats and sets the latest
 * stable one. A release entry takes a shorter path through package_from_entry, which has a single
 * version and so needs no sorting. Unusable input gives an empty result or is dropped, not thrown.
 */
#include "desktop/catalog/catalog_model.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "desktop/catalog/catalog_json.h"
#include "desktop/catalog/release_entry.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/url_rules.h"
#include "desktop/packages/versions.h"

namespace velmora {
namespace {

// Changes only A to Z, whatever the locale, and leaves the bytes of UTF-8 letters alone.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_valid_folder_name(std::string_view folder) {
  constexpr std::size_t max_bytes = 127;
  // The limit counts bytes, not characters, so a name with accented letters reaches it sooner.
  return !folder.empty() && folder.size() <= max_bytes && folder.front() != '.' &&
         folder.find_first_of(folder_name_forbidden_chars) == std::string_view::npos &&
         folder.find(" - VST - ") != std::string_view::npos;
}

std::vector<std::string> json_short_strings(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& element : value) {
    if (!element.is_string()) continue;
    const auto& text = element.get_ref<const std::string&>();
    // Skipped whole, never cut, so no UTF-8 character is split. Skipped elements do not use up the
    // limit: three long texts followed by twelve short ones still give twelve.
    if (text.size() > max_short_string_bytes) continue;
    out.push_back(text);
    if (out.size() == max_short_strings) break;
  }
  return out;
}

}  // namespace velmora

namespace velmora::catalog {

namespace {

// The file shown without a CPU: the first for both CPUs, else the first
// 64-bit file, else the first file.
const PackageFile* shown_file(const CatalogVersion& version) {
  // The result points into the version's own file list and is good only while that list is
  // unchanged.
  const auto& files = version.files;
  if (const auto both = std::ranges::find_if(files, [](const PackageFile& f) { return f.arm32 && f.arm64; });
      both != files.end())
    return &*both;
  if (const auto arm64 = std::ranges::find_if(files, &PackageFile::arm64); arm64 != files.end()) return &*arm64;
  return files.empty() ? nullptr : &files.front();
}

}  // namespace

// Call it once the file list is complete, since everything it sets is derived from that list.
// Without files the flags become false and the shown-file fields keep what they held.
CatalogVersion finish_version(CatalogVersion version) {
  const auto& files = version.files;
  version.arm32 = std::ranges::any_of(files, &PackageFile::arm32);
  version.arm64 = std::ranges::any_of(files, &PackageFile::arm64);
  // One file for arm32 and another for arm64 make this true; adding a third file that serves both
  // makes it false, since that one fits either device.
  version.needsCpu = version.arm32 && version.arm64 &&
                     std::ranges::none_of(files, [](const PackageFile& f) { return f.arm32 && f.arm64; });
  if (const PackageFile* shown = shown_file(version)) {
    version.url = shown->url;
    version.sha256 = shown->sha256;
    version.size = shown->size;
    version.local = shown->local.has_value();
    version.vornOnly = shown->vornOnly;
  }
  return version;
}

// With a CPU given, the answer is a file that serves it or nothing, never a file for the other CPU
// alone. Without one, preferSingleCpu plays no part.
std::optional<PackageFile> pick_version(const CatalogVersion& version, std::optional<std::string_view> cpu) {
  if (!cpu) {
    const PackageFile* shown = shown_file(version);
    return shown ? std::optional<PackageFile>(*shown) : std::nullopt;
  }
  const auto& files = version.files;
  const auto first = [&](auto&& test) -> std::optional<PackageFile> {
    const auto found = std::ranges::find_if(files, test);
    if (found == files.end()) return std::nullopt;
    return *found;
  };
  const auto both = [](const PackageFile& f) { return f.arm32 && f.arm64; };
  const bool arm32 = *cpu == "arm32";
  // Files for both CPUs are left out here, so that the two candidates stay distinct. With an arm32
  // file A and a file B for both, asking for arm32 gives B by default and A when preferSingleCpu
  // is set.
  auto single = first([&](const PackageFile& f) { return (arm32 ? f.arm32 : f.arm64) && !both(f); });
  auto universal = first(both);
  if (version.preferSingleCpu) return single ? single : universal;
  return universal ? universal : single;
}

bool is_maker_package(std::string_view folder, std::string_view id) {
  static constexpr std::string_view maker_ids[] = {"olvompc-velmora", "olvo-quellis", "olvo-ambrel",
                                                   "olvompc-grizzet", "olvompc-tessarel"};
  // Every package of every catalog is looked at: compared in place, not
  // through lower-cased copies.
  const auto same = [](std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Lengths are compared first, so a folder shorter than the prefix fails here; substr has
    // merely clamped it.
    return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
  };
  constexpr std::string_view maker_prefix = "olvo plugins - ";
  return same(folder.substr(0, maker_prefix.size()), maker_prefix) || same(folder, vorn_folder_name) ||
         std::ranges::any_of(maker_ids, [&](std::string_view maker_id) { return same(id, maker_id); });
}

std::string_view about_text(const nlohmann::json& about, std::string_view key) {
  return formats::member_text(about, key);
}

std::optional<CatalogPackage> package_from_entry(const releases::ReleaseEntry& entry) {
  const auto& about = entry.about;
  const std::string_view folder = about_text(about, "folder");
  // The id passed on is empty and matches none of the maker's ids, so the folder name alone must
  // prove the package is the maker's. These checks come before any record is built.
  if (!entry.platform.starts_with("mpc-") || about_text(about, "id").empty() || about_text(about, "name").empty() ||
      !is_valid_folder_name(folder) || !is_maker_package(folder, ""))
    return std::nullopt;
  CatalogPackage package;
  package.source = maker_source_name;
  package.id = about_text(about, "id");
  package.name = about_text(about, "name");
  package.manufacturer = about_text(about, "manufacturer");
  package.author = package.manufacturer;
  package.kind = about_text(about, "kind");
  package.summary = about_text(about, "summary");
  package.license = about_text(about, "license");
  package.folder = folder;
  if (about.is_object()) {
    if (const auto tags = about.find("tags"); tags != about.end()) package.tags = json_short_strings(*tags);
    if (const auto presets = about.find("presets"); presets != about.end())
      package.presets = json_short_strings(*presets);
  }
  package.bundled = true;
  CatalogVersion version;
  version.version = entry.version;
  version.date = entry.released_at;
  version.notes = entry.notes;
  version.beta = entry.beta;
  // The files must be in place before finish_version runs below, or the version would have no
  // shown file or CPU flags.
  version.files = {entry.file};
  version.preferSingleCpu = true;
  package.versions.push_back(finish_version(std::move(version)));
  // A beta leaves latest empty, as dedup_versions does when it finds no stable version.
  if (!entry.beta) package.latest = entry.version;
  return package;
}

const CatalogPackage* find_package(std::span<const CatalogPackage> packages, std::string_view source,
                                   std::string_view id) {
  // The result points into the caller's list, so that list must outlive it and not be changed
  // meanwhile.
  const auto found =
      std::ranges::find_if(packages, [&](const CatalogPackage& p) { return p.source == source && p.id == id; });
  return found == packages.end() ? nullptr : &*found;
}

std::optional<CatalogPackage> take_package(std::vector<CatalogPackage> packages, std::string_view id) {
  const auto found = std::ranges::find_if(packages, [&](const CatalogPackage& p) { return p.id == id; });
  if (found == packages.end()) return std::nullopt;
  // The list is this call's own, so the match can be moved out; the rest is destroyed on return.
  return std::move(*found);
}

namespace formats {

CatalogVersion parse_version(const nlohmann::json& object, std::string version_text) {
  const auto& channel = member(object, "channel");
  return version_from_fields(std::move(version_text),
                             channel.is_string() ? std::optional<std::string_view>(member_text(object, "channel"))
                                                 : std::nullopt,
                             json_string_or(object, "date", ""), json_string_or(object, "notes", ""),
                             json_string_or(object, "minVorn", ""));
}

CatalogVersion version_from_fields(std::string version_text, std::optional<std::string_view> channel, std::string date,
                                   std::string notes, std::string min_vorn) {
  CatalogVersion version;
  version.version = std::move(version_text);
  // The match is exact: "beta", "Stable" and an empty text all count as beta; only an absent
  // channel or "stable" does not.
  version.beta = channel.value_or("stable") != "stable";
  version.date = std::move(date);
  version.notes = std::move(notes);
  if (!min_vorn.empty()) version.minVorn = std::move(min_vorn);
  return version;
}

std::uint64_t number_size(const nlohmann::json& size) {
  constexpr std::uint64_t limit = 18'000'000'000'000'000'000ull;
  // Must come before the signed test, which is also true for unsigned numbers and would misread
  // those above the signed range.
  if (size.is_number_unsigned()) {
    const auto value = size.get<std::uint64_t>();
    return value < limit ? value : 0;
  }
  if (size.is_number_integer()) {
    const auto value = size.get<std::int64_t>();
    return value >= 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  if (size.is_number_float()) {
    const double value = size.get<double>();
    // The upper bound keeps the cast within 64 bits, as converting a larger double is undefined.
    // 1536.9 gives 1536; negative numbers and NaN fail the test and give 0.
    return value >= 0 && value < 1.8e19 ? static_cast<std::uint64_t>(value) : 0;
  }
  return 0;
}

std::uint64_t file_size(const nlohmann::json& object) {
  if (!object.is_object()) return 0;
  const auto size = object.find("size");
  return size == object.end() ? 0 : number_size(*size);
}

std::optional<PackageFile> parse_file(const nlohmann::json& object, bool arm32, bool arm64,
                                      const std::optional<std::filesystem::path>& local_folder) {
  if (!object.is_object()) return std::nullopt;
  return file_from_fields(std::string(member_text(object, "url")), std::string(member_text(object, "sha256")),
                          file_size(object), arm32, arm64, local_folder);
}

std::optional<PackageFile> file_from_fields(std::string url, std::string sha256, std::uint64_t size, bool arm32,
                                            bool arm64, const std::optional<std::filesystem::path>& local_folder) {
  // The digest is required for local files too. Upper-case digits are accepted and lowered below,
  // so digests can later be compared as plain text.
  if (sha256.size() != 64 || !std::ranges::all_of(sha256, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return std::nullopt;
  PackageFile file;
  for (char& c : sha256)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  file.sha256 = std::move(sha256);
  if (local_folder) {
    // The path comes from the catalog's text, so it must be relative, not an address, and end in
    // ".zip" in any letter case. Otherwise the file is dropped before a path is built from it.
    if (!is_safe_relative_path(url) || url.find("://") != std::string_view::npos || !ascii_lower(url).ends_with(".zip"))
      return std::nullopt;
    std::filesystem::path local = *local_folder;
    std::string_view rest = url;
    // Adds one part per round: "packs/kit.zip" adds "packs", then "kit.zip", and stops when no
    // slash is left.
    for (;;) {
      const std::size_t slash = rest.find('/');
      local /= std::string(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    file.local = std::move(local);
  } else if (is_https_url(url)) {
    file.url = std::move(url);
  } else {
    return std::nullopt;
  }
  // A size of 0 means unknown and does not refuse the file.
  file.size = size;
  file.arm32 = arm32;
  file.arm64 = arm64;
  return file;
}

void dedup_versions(CatalogPackage package, std::vector<CatalogPackage>& output) {
  if (package.versions.empty() || package.folder.empty() || package.id.empty()) return;
  auto& versions = package.versions;
  // Strictly newer, so versions that compare equal keep their catalog order in both sorts below.
  // Of two entries with the same text, the one listed first therefore survives.
  const auto newer = [](const CatalogVersion& a, const CatalogVersion& b) {
    return compare_versions(a.version, b.version) == std::strong_ordering::greater;
  };
  // A package has a few versions: they are sorted and thinned in place,
  // without the buffers of stable_sort and a set; many go the long way.
  constexpr std::size_t few = 8;
  if (versions.size() <= few) {
    for (std::size_t i = 1; i < versions.size(); ++i)
      for (std::size_t j = i; j > 0 && newer(versions[j], versions[j - 1]); --j)
        std::swap(versions[j], versions[j - 1]);
  } else {
    std::ranges::stable_sort(versions, newer);
  }
  // Texts that compare equal sort next to each other but may be spelled
  // apart ("1.0", "1.0.0", "1.0"): only a text already kept is dropped.
  std::size_t kept = 0;
  // Filled only on the long way; a short list is checked against the versions already kept.
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const std::string& text = versions[i].version;
    const bool repeated = versions.size() <= few
                              ? std::any_of(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(kept),
                                            [&](const CatalogVersion& k) { return k.version == text; })
                              : !seen.insert(text).second;
    if (repeated) continue;
    // Moves a kept version down over the gap left by dropped ones, and skips moving a record onto
    // itself, which could empty it. With "2.0", "2.0", "1.0" the second is dropped, "1.0" moves
    // into its place, and the erase below removes the leftover last slot.
    if (kept != i) versions[kept] = std::move(versions[i]);
    ++kept;
  }
  versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(kept), versions.end());
  // The list is newest first by now, so the first version that is not a beta is the latest stable
  // one.
  const auto stable = std::ranges::find_if(versions, [](const CatalogVersion& v) { return !v.beta; });
  package.latest = stable == versions.end() ? std::string() : stable->version;
  output.push_back(std::move(package));
}

}  // namespace formats
}  // namespace velmora::catalog
