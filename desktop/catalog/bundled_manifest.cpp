/*
 * Reads the manifest of the included packages and turns it into catalog entries, refusing the
 * whole manifest at the first fault. load_manifest hashes the raw text and compares digests before
 * parse_manifest sees it; parse_manifest then checks the frame and passes each entry to
 * read_entry. Entry checks report plain text, to which parse_manifest adds the entry's position
 * and the refusal code. parse_manifest does no digest check of its own, so a caller that needs one
 * must go through load_manifest.
 */
#include "desktop/catalog/bundled_manifest.h"

#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/packages/codes.h"
#include "desktop/packages/files.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/text.h"

namespace velmora::catalog {

CatalogVersion latest_version(CatalogVersion version) { return finish_version(std::move(version)); }

}  // namespace velmora::catalog

namespace velmora::catalog::bundled {
namespace {

using nlohmann::json;

const json& member(const json& entry, std::string_view key) {
  // Static, so the returned reference outlives the call. An absent key thus looks like a JSON
  // null, and the callers' type tests turn both away.
  static const json none;
  auto it = entry.find(key);
  return it == entry.end() ? none : *it;
}

bool has_control(std::string_view text) {
  // Works on code points, not bytes: "É" is C3 89 in UTF-8, and its second byte alone would look
  // like a control character.
  return std::ranges::any_of(utf8_code_points(text),
                             [](char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); });
}

// nullopt when the member is absent or no string; else the trimmed text or
// why it is invalid.
std::optional<std::expected<std::string, std::string>> checked_text(const json& entry, std::string_view key,
                                                                    std::size_t limit) {
  const json& value = member(entry, key);
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trim_unicode_blanks(value.get_ref<const std::string&>());
  // The limit counts bytes, not characters, and applies after trimming, so blanks around the text
  // do not use it up.
  if (text.size() > limit || has_control(text)) return std::unexpected(fmt::format("\"{}\" is invalid", key));
  return std::string(text);
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_package_id(std::string_view id) {
  // An empty id would pass here; read_entry has already refused it through manifest_text.
  return std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_zip_file_name(std::string_view file) {
  // The length test keeps size() - 4 below from wrapping round on short names. Refusing "/" keeps
  // the file directly in the manifest's folder.
  if (!is_safe_relative_path(file) || file.find('/') != std::string_view::npos || file.size() < 4) return false;
  std::string end(file.substr(file.size() - 4));
  // Lowers ASCII letters only, independent of the locale, so "A.ZIP" is accepted as well.
  std::ranges::transform(end, end.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return end == ".zip";
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_string(digest);
}

Error bad_manifest(std::string message) {
  return package::bad_package_error(package::PackageRefusal::BadManifest, message);
}

// Declares a string named var, or returns the error from the enclosing function. It expands to
// several statements, so it cannot be the body of an if without braces, and the function must
// return an expected whose error is a string.
#define VELMORA_TEXT(var, expr)   \
  auto var##_read = (expr);       \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  std::string var = std::move(*var##_read)

// One entry, or the check's text.
std::expected<CatalogPackage, std::string> read_entry(const json& entry, const std::filesystem::path& folder) {
  if (!entry.is_object()) return std::unexpected("not an object");
  VELMORA_TEXT(id, manifest_text(entry, "id", 80));
  if (!is_package_id(id)) return std::unexpected(fmt::format("the id \"{}\" is not lower-case letters, digits and -", id));
  VELMORA_TEXT(name, manifest_text(entry, "name", 80));
  VELMORA_TEXT(manufacturer, manifest_text(entry, "manufacturer", 80));
  VELMORA_TEXT(plugin_folder, manifest_text(entry, "folder", 127));
  if (!is_valid_folder_name(plugin_folder)) {
    return std::unexpected(fmt::format("\"{}\" is not a plugin folder name", plugin_folder));
  }
  VELMORA_TEXT(version, manifest_text(entry, "version", 40));
  VELMORA_TEXT(kind, manifest_text(entry, "kind", 20));
  if (kind != "instrument" && kind != "effect") return std::unexpected(fmt::format("unknown kind \"{}\"", kind));
  VELMORA_TEXT(file, manifest_text(entry, "file", 200));
  if (!is_zip_file_name(file)) return std::unexpected(fmt::format("\"{}\" is not a .zip file name", file));
  VELMORA_TEXT(sha256, manifest_text(entry, "sha256", 64));
  if (!is_lower_hex_digest(sha256)) return std::unexpected("\"sha256\" is not 64 lower-case hex digits");
  const json& size_value = member(entry, "size");
  // Negative numbers, fractions and strings are not unsigned in the parser's terms, so the
  // conversion below cannot change the value.
  if (!size_value.is_number_unsigned()) return std::unexpected(size_invalid());
  const auto size = size_value.get<std::uint64_t>();
  if (size < 1 || size > kMaxPackageSize) return std::unexpected(size_invalid());
  // The views borrow from the entry, which outlives them here. Unknown CPU names are ignored as
  // long as arm32 or arm64 is also listed.
  const auto arch = manifest_text_list(member(entry, "arch"));
  const bool arm32 = std::ranges::find(arch, "arm32") != arch.end();
  const bool arm64 = std::ranges::find(arch, "arm64") != arch.end();
  if (!arm32 && !arm64) return std::unexpected("\"arch\" names no CPU");
  auto presets = json_short_strings(member(entry, "presets"));
  // Surplus presets are dropped, not treated as a fault: of ten, the first eight stay.
  if (presets.size() > kKeptPresets) presets.resize(kKeptPresets);
  VELMORA_TEXT(date, manifest_optional_text(entry, "date", 20));
  VELMORA_TEXT(author, manifest_optional_text(entry, "author", 80));
  VELMORA_TEXT(summary, manifest_optional_text(entry, "summary", 400));
  VELMORA_TEXT(license, manifest_optional_text(entry, "license", 40));

  // The order of the moves matters: author falls back to manufacturer, so it is set before
  // manufacturer is moved away.
  CatalogPackage package;
  package.source = std::string(maker_source_name);
  package.id = std::move(id);
  package.name = std::move(name);
  package.author = author.empty() ? manufacturer : std::move(author);
  package.manufacturer = std::move(manufacturer);
  package.kind = std::move(kind);
  package.summary = std::move(summary);
  package.license = std::move(license);
  package.folder = std::move(plugin_folder);
  package.tags = json_short_strings(member(entry, "tags"));
  package.presets = std::move(presets);
  package.bundled = true;
  CatalogVersion v;
  // Copied, not moved, because package.latest takes the same string further down.
  v.version = version;
  v.date = std::move(date);
  // The local path set here is what bundled_zip later requires, and the size and digest are what
  // it compares the file with.
  v.files.push_back(PackageFile{"", std::move(sha256), folder / file, size, arm32, arm64, false});
  package.versions.push_back(latest_version(std::move(v)));
  package.latest = std::move(version);
  return package;
}

#undef VELMORA_TEXT

}  // namespace

std::expected<std::string, std::string> manifest_text(const json& entry, std::string_view key, std::size_t limit) {
  auto text = checked_text(entry, key, limit);
  // Only a valid text is tested for being empty. An "is invalid" error from checked_text skips
  // this line and is returned as it is.
  if (!text || (*text && (*text)->empty())) return std::unexpected(fmt::format("\"{}\" is missing", key));
  return *text;
}

std::expected<std::string, std::string> manifest_optional_text(const json& entry, std::string_view key,
                                                               std::size_t limit) {
  auto text = checked_text(entry, key, limit);
  if (!text) return std::string();
  // Optional covers absence only: a text that is too long or holds a control character still
  // refuses the entry.
  return *text;
}

std::vector<std::string_view> manifest_text_list(const json& items) {
  std::vector<std::string_view> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

std::string size_invalid() { return "\"size\" is invalid"; }

Result<std::vector<CatalogPackage>> parse_manifest(std::string_view text, const std::filesystem::path& folder) {
  json manifest;
  // json::parse reports bad input by throwing; caught here, it becomes an ordinary error result
  // for the caller.
  try {
    manifest = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(bad_manifest(fmt::format("the bundled manifest is not valid JSON: {}", e.what())));
  }
  // A manifest that is no object gets a null here and fails the schema test, so member() below
  // works on an object. The conditional yields a temporary, which the reference keeps alive.
  const json& schema = manifest.is_object() ? member(manifest, "schema") : json();
  // The number must be written as an integer: 1 passes, while 1.0 and "1" do not.
  if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() != 1) {
    return std::unexpected(bad_manifest("the bundled manifest is not schema 1"));
  }
  const json& entries = member(manifest, "packages");
  if (!entries.is_array()) return std::unexpected(bad_manifest("the bundled manifest has no packages"));
  if (entries.empty() || entries.size() > kMaxPackages) {
    return std::unexpected(bad_manifest(fmt::format("the bundled manifest must list 1 to {} packages", kMaxPackages)));
  }
  std::vector<CatalogPackage> packages;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto package = read_entry(entries[i], folder);
    // Counted from 1 for the reader: a fault in entries[0] is reported as "bundled package 1".
    if (!package) return std::unexpected(bad_manifest(fmt::format("bundled package {}: {}", i + 1, package.error())));
    // Folders must differ as well as ids, because bundled_packages matches a release by either one
    // and takes the first hit.
    const bool twice = std::ranges::any_of(
        packages, [&](const CatalogPackage& p) { return p.id == package->id || p.folder == package->folder; });
    if (twice) return std::unexpected(bad_manifest(fmt::format("the bundled manifest lists {} twice", package->id)));
    packages.push_back(std::move(*package));
  }
  return packages;
}

Result<std::vector<CatalogPackage>> load_manifest(const std::filesystem::path& folder,
                                                  std::string_view expected_digest) {
  const auto path = folder / "manifest.json";
  // The size cap applies while reading, before anything is hashed or parsed.
  auto text = read_text_file_capped(path, kManifestLimit);
  if (!text) return std::unexpected(io_error("cannot read", path, text.error()));
  // Taken over the bytes as read, so even a changed blank or line ending in the manifest gives
  // another digest.
  std::string actual = sha256_hex(*text);
  std::string expected(expected_digest);
  // The comparison below is exact text, so an expected digest in upper case is lowered first.
  std::ranges::transform(expected, expected.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  // A mismatch returns before parsing, with the reason Damaged; text that matches but breaks a
  // manifest rule gives BadManifest instead. Both digests go to the log, as the message for the
  // user names neither.
  if (actual != expected) {
    logging::error(log_target, "the bundled Olvo Plugins manifest was changed",
                   {logging::text("expected", expected), logging::text("actual", actual)});
    return std::unexpected(package::bad_package_error(
        package::PackageRefusal::Damaged,
        "the Olvo Plugins included with the app are damaged or were replaced; reinstall the app"));
  }
  return parse_manifest(*text, folder);
}

}  // namespace velmora::catalog::bundled
