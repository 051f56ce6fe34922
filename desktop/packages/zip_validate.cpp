/*
 * Decides whether a zip is an acceptable plugin package and gathers the facts an install needs
 * from it. validate opens the file and validate_zip runs the checks in a fixed order: first the
 * entry list, the single top folder and its name, then the manifest, binaries and UI version. The
 * later checks read a shared ZipLayout that the earlier ones filled, so their order matters. The
 * first refusal ends the run; in the checks that return an optional Error, nullopt means accepted,
 * while milder problems are collected as warnings in the layout.
 */
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/packages/elf_check.h"
#include "desktop/packages/entry_names.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/text.h"
#include "desktop/packages/unicode_text.h"
#include "desktop/packages/versions.h"
#include "desktop/packages/zip.h"

namespace velmora::package::zip {
namespace {

// Taken off the front of plugin.json before parsing, so a file saved with the mark is read like
// one without it.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// The limit is inclusive: a count of 127 passes and 128 is refused.
constexpr std::size_t folder_char_limit = 127;
// newer_ui_error also spells this version out in its message, so the two must change together.
constexpr std::string_view newest_ui = "0.1.0.0";

Error unsafe(std::string message) { return with_reason(PackageRefusal::UnsafeZip, std::move(message)); }

// Takes off every trailing slash, so "Kit//" becomes "Kit", and a name made only of slashes
// becomes empty. The result is a view into the caller's string.
std::string_view strip_slashes(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  return name;
}

// The entries that passed check_entries, in zip order and in their original spelling, but without
// trailing slashes. is_dir keeps what the slash said.
struct Listing {
  std::vector<EntryInfo> entries;
};

// Steps over every entry: kind, name rules, duplicates, method; then where
// the entries lie and what their local headers say, and the file-and-folder
// clash.
Result<Listing> check_entries(const OpenZip& zip) {
  const std::uint64_t count = zip.entries();
  if (count == 0) return std::unexpected(bad_package_error(PackageRefusal::Empty, "the zip is empty"));
  // Tested before the reserve calls below, so an inflated count cannot cause a huge allocation.
  // The message repeats the limit as a number.
  if (count > entry_count_limit)
    return std::unexpected(bad_package_error(PackageRefusal::TooLarge, "the zip has more than 20000 files"));
  Listing listing;
  listing.entries.reserve(count);
  // All three sets hold lower-case names without trailing slashes. seen has every entry, files the
  // plain files, and folders both the listed directories and the parents implied by longer paths.
  std::unordered_set<std::string> seen, folders, files;
  seen.reserve(count);
  for (std::uint64_t index = 0; index < count; ++index) {
    auto facts = entry_facts(zip, index);
    if (!facts) return std::unexpected(std::move(facts.error()));
    const std::string& name = facts->name;
    if (facts->encrypted) return std::unexpected(unsafe("the zip is encrypted"));
    if (facts->link) return std::unexpected(unsafe(fmt::format("the zip contains a symbolic link ({})", name)));
    // The name rules come before the name is stripped, lower-cased and split, so the steps below
    // work only on names that passed.
    if (const auto why = unsafe_name_reason(name)) return std::unexpected(unsafe_path_error(name, *why));
    const std::string_view stripped = strip_slashes(name);
    std::string lower = unicode_text::lower(stripped);
    // Lower-casing makes "Kit/A.wav" and "kit/a.wav" count as the same entry. Since slashes are
    // gone too, a file "kit" beside a directory entry "kit/" is also refused here.
    if (!seen.insert(lower).second)
      return std::unexpected(unsafe(fmt::format("the zip lists a file twice: {}", stripped)));
    const bool is_dir = name.ends_with('/');
    // Directory entries are exempt from the compression check, as their content is not read here.
    if (!is_dir && !facts->supported_method())
      return std::unexpected(unsafe(fmt::format("unsupported compression in the zip ({})", stripped)));
    // Adds each parent of the path: "a/b/c.wav" gives "a" and "a/b". This must come before lower
    // is moved into its set.
    for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1))
      folders.insert(lower.substr(0, slash));
    (is_dir ? folders : files).insert(std::move(lower));
    listing.entries.push_back({std::string(stripped), index, facts->size, is_dir});
  }
  if (auto refused = check_stored_entries(zip.stored)) return std::unexpected(std::move(*refused));
  // Catches a file "kit" beside "kit/a.wav" when the zip has no entry for the folder itself. It
  // waits until the loop is over because the two may come in either order.
  for (const auto& file : files)
    if (folders.contains(file))
      return std::unexpected(unsafe(fmt::format("the zip has a file and a folder with the same name: {}", file)));
  return listing;
}

// Takes the first path part of each entry that is not junk and requires exactly one distinct
// result. Plain files at the root are passed over, so a loose readme beside the plugin folder does
// no harm.
Result<std::string> find_plugin_folder(const Listing& listing) {
  std::map<std::string, std::string> tops;  // lower case to the first spelling
  for (const auto& entry : listing.entries) {
    if (is_junk_entry(entry.name)) continue;
    const std::size_t slash = entry.name.find('/');
    if (!entry.is_dir && slash == std::string::npos) continue;
    // For a bare directory entry slash is npos, and substr then takes the whole name.
    std::string top = entry.name.substr(0, slash);
    // try_emplace keeps the first spelling. "Kit/a" followed by "kit/b" finds the key "kit" with
    // "Kit" stored, and the mismatch is refused, so later steps can match the folder name exactly.
    auto [it, added] = tops.try_emplace(unicode_text::lower(top), top);
    if (!added && it->second != top)
      return std::unexpected(
          unsafe(fmt::format("the zip has the top folder in two spellings (\"{}\" and \"{}\")", it->second, top)));
  }
  if (tops.empty())
    return std::unexpected(bad_package_error(PackageRefusal::NoPlugin,
                                             "the zip has no plugin folder (\"<Manufacturer> - VST - <Name>\")"));
  if (tops.size() > 1) {
    std::string list;
    // The map is ordered by lower-case key, so the message lists the folders in that order and not
    // in zip order.
    for (const auto& [key, spelling] : tops) list += (list.empty() ? "" : ", ") + spelling;
    return std::unexpected(with_reason(
        PackageRefusal::SeveralPlugins,
        fmt::format("the zip has more than one top folder ({}): a package holds one plugin", list)));
  }
  return tops.begin()->second;
}

std::optional<Error> check_folder_name(std::string_view folder) {
  const auto refuse = [](std::string message) { return with_reason(PackageRefusal::BadFolderName, std::move(message)); };
  if (char_count(folder) > folder_char_limit)
    return refuse("the plugin folder name is longer than the MPC allows (127)");
  // The second form lets through a name with no manufacturer part, such as "VST - Synth".
  if (folder.find(" - VST - ") == std::string_view::npos && !folder.starts_with("VST - "))
    return refuse(fmt::format("the plugin folder \"{}\" is not named \"<Manufacturer> - VST - <Name>\"", folder));
  if (folder.starts_with('.') || folder.find_first_of(folder_name_forbidden_chars) != std::string_view::npos)
    return refuse(fmt::format("the plugin folder \"{}\" has characters the MPC does not allow", folder));
  return std::nullopt;
}

// Collects the files under the plugin folder and sums their declared sizes. total is set to zero
// first, and on a refusal it holds only the sum so far.
Result<std::vector<PluginFile>> list_plugin_files(const Listing& listing, std::string_view folder,
                                                  std::uint64_t& total) {
  std::vector<PluginFile> files;
  // The slash keeps a longer name that merely starts with the folder's name from matching.
  const std::string prefix = std::string(folder) + '/';
  total = 0;
  for (const auto& entry : listing.entries) {
    if (entry.is_dir || is_junk_entry(entry.name) || !entry.name.starts_with(prefix)) continue;
    // Testing the entry alone first keeps the sum from wrapping, because total never passes the
    // limit either. With 1000 MB counted, a 500 MB file still fits and a 501 MB one is refused.
    if (entry.size > unpacked_size_limit || total + entry.size > unpacked_size_limit)
      return std::unexpected(bad_package_error(PackageRefusal::TooLarge, "the plugin unpacks to more than 1500 MB"));
    // Paths are stored relative to the plugin folder, the form in which the manifest names its
    // binaries and find_file is asked.
    files.push_back({entry.name.substr(prefix.size()), entry.index, entry.size});
    total += entry.size;
  }
  return files;
}

// Reads and parses plugin.json, then merges in mpc-plugin.json if the package has one. The caller
// stores the result, so the later checks see the merged values.
Result<manifest::PluginManifest> check_plugin_json(const ZipLayout& layout) {
  const auto index = find_file(layout.plugin_files, "plugin.json");
  if (!index)
    return std::unexpected(with_reason(PackageRefusal::NoPlugin,
                                       fmt::format("no plugin.json in \"{}\"", layout.inspection.folder)));
  // Asking for one byte more than the limit lets the size test tell a file of exactly the limit
  // from a longer one.
  auto bytes = read_entry(layout.zip, *index, manifest::manifest_limit + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > manifest::manifest_limit)
    return std::unexpected(bad_package_error(PackageRefusal::BadManifest, "plugin.json is too large"));
  if (!is_valid_utf8(*bytes))
    return std::unexpected(bad_package_error(PackageRefusal::BadManifest, "plugin.json is not UTF-8 text"));
  // A view into bytes, which must stay alive until parsing is done.
  std::string_view text = *bytes;
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  auto parsed = manifest::parse_plugin_json(text);
  if (!parsed) return parsed;
  // This file is optional and held to looser rules: one over the limit is ignored and bad UTF-8 is
  // read lossily, but a failed read still refuses the package.
  if (const auto extra = find_file(layout.plugin_files, "mpc-plugin.json")) {
    auto more = read_entry(layout.zip, *extra, manifest::manifest_limit + 1);
    if (!more) return std::unexpected(std::move(more.error()));
    if (more->size() <= manifest::manifest_limit) manifest::merge_mpc_plugin_json(*parsed, utf8_lossy(*more));
  }
  return parsed;
}

// The device plugin's own folder, in any case as the MPC's drives match
// names, takes only the device plugin's package: another one there would
// replace Velmora on the MPC.
std::optional<Error> check_own_folder(const ZipLayout& layout) {
  // Only the manifest's id is lowered in the second test, so vorn_package_id has to be lower case
  // itself.
  if (unicode_text::lower(layout.inspection.folder) != unicode_text::lower(vorn_folder_name) ||
      unicode_text::lower(layout.manifest.id) == vorn_package_id)
    return std::nullopt;
  return with_reason(PackageRefusal::BadFolderName,
                     fmt::format("the plugin folder \"{}\" is Velmora's own, and this package is not Velmora",
                                 layout.inspection.folder));
}

// Refuses only an output count that is not above zero; everything else here adds a warning and
// lets the package through.
std::optional<Error> manifest_warnings(ZipLayout& layout) {
  const auto& manifest = layout.manifest;
  auto& warnings = layout.inspection.warnings;
  if (!(manifest.num_outputs > 0))
    return bad_package_error(PackageRefusal::BadManifest,
                             "plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)");
  // The comparison is exact, so a difference in case alone also gives the warning.
  const std::string expected = plugin_folder_name(manifest.manufacturer, manifest.name);
  if (expected != layout.inspection.folder)
    warnings.warn(check::PackageWarning::folder_name_differs, {{"expected", expected}},
                  fmt::format("the folder name differs from plugin.json (\"{}\"): the MPC may show the default screen",
                              expected));
  if (!manifest.uid_valid)
    warnings.warn_plain(check::PackageWarning::no_uid,
                        "plugin.json has no valid uid: saved projects may not find this plugin");
  if (manifest.kind != "instrument" && manifest.kind != "effect")
    warnings.warn(check::PackageWarning::unknown_kind, {{"kind", manifest.kind}},
                  fmt::format("unknown kind \"{}\": the MPC treats it as an instrument", manifest.kind));
  if (!find_file(layout.plugin_files, "Plugin Skins/TUI.json"))
    warnings.warn_plain(check::PackageWarning::no_skins, "no Plugin Skins/TUI.json: the MPC shows its generic screen");
  return std::nullopt;
}

std::optional<Error> check_binaries(ZipLayout& layout) {
  // The members refer to strings in layout.manifest, which must not change while the list is in
  // use. An empty expected accepts either ARM kind.
  struct Library {
    std::string_view key;
    const std::string& path;
    std::optional<manifest::ArmKind> expected;
  };
  const auto& m = layout.manifest;
  std::vector<Library> libraries;
  // The general file entry counts only when both specific ones are empty; otherwise it is ignored.
  if (m.file32.empty() && m.file64.empty()) {
    libraries.push_back({"file", m.file, std::nullopt});
  } else {
    libraries.push_back({"file32", m.file32, manifest::ArmKind::Arm32});
    libraries.push_back({"file64", m.file64, manifest::ArmKind::Arm64});
  }
  const auto no_binary = [](std::string message) { return with_reason(PackageRefusal::NoBinary, std::move(message)); };
  bool checked = false;
  for (const auto& library : libraries) {
    // A plugin may name just one of file32 and file64.
    if (library.path.empty()) continue;
    if (!is_safe_relative_path(library.path))
      return with_reason(PackageRefusal::BadManifest, fmt::format("the {} binary path \"{}\" leaves the plugin folder",
                                                                  library.key, library.path));
    const auto index = find_file(layout.plugin_files, library.path);
    if (!index)
      return no_binary(
          fmt::format("the {} binary \"{}\" named in plugin.json is missing", library.key, library.path));
    // The start of the library is enough for elf_check, so the whole binary is not unpacked.
    auto head = read_entry(layout.zip, *index, library_head_size);
    if (!head) return std::move(head.error());
    const auto kind = manifest::elf_check(
        std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
    if (!kind) return no_binary(fmt::format("{}: {}", library.path, kind.error()));
    // Refuses, for example, a 64-bit library named under file64's counterpart file32.
    if (library.expected && *kind != *library.expected)
      return no_binary(fmt::format("{} ({}) is not {} ARM library", library.path, library.key,
                                   *library.expected == manifest::ArmKind::Arm32 ? "a 32-bit" : "a 64-bit"));
    (*kind == manifest::ArmKind::Arm32 ? layout.inspection.arm32 : layout.inspection.arm64) = true;
    checked = true;
  }
  // Reached when every path was empty, since a named binary either passes or returns an error
  // above.
  if (!checked) return no_binary("plugin.json names no binary (file32 / file64)");
  return std::nullopt;
}

// A package without version.xml, or with one that holds no version element, is accepted.
std::optional<Error> check_ui_version(const ZipLayout& layout) {
  const auto index = find_file(layout.plugin_files, "version.xml");
  if (!index) return std::nullopt;
  auto bytes = read_entry(layout.zip, *index, small_text_limit);
  if (!bytes) return std::move(bytes.error());
  const auto version = ui_version_in(utf8_lossy(*bytes));
  return version ? newer_ui_error(*version) : std::nullopt;
}

}  // namespace

// __MACOSX counts only at the top of the zip, while the two file names count at any depth. The
// match is case-sensitive.
bool is_junk_entry(std::string_view name) {
  if (name == "__MACOSX" || name.starts_with("__MACOSX/")) return true;
  const auto last = last_path_component(name);
  return last == ".DS_Store" || last == "Thumbs.db";
}

// Returns the entry's index in the zip, ready for read_entry, and not its position in files. The
// path must match exactly, case included.
std::optional<std::uint64_t> find_file(std::span<const PluginFile> files, std::string_view path) {
  for (const auto& file : files)
    if (file.path == path) return file.index;
  return std::nullopt;
}

Error unsafe_path_error(std::string_view name, std::string_view why) {
  return unsafe(fmt::format("unsafe path in the zip ({}): {}", why, quoted_name(name)));
}

std::optional<std::string> ui_version_in(std::string_view text) {
  constexpr std::string_view open = "<uiversion>", close = "</uiversion>";
  const std::size_t begin = text.find(open);
  const std::size_t end = text.find(close);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin + open.size())
    return std::nullopt;
  return std::string(trim_unicode_blanks(text.substr(begin + open.size(), end - begin - open.size())));
}

std::optional<Error> newer_ui_error(std::string_view version) {
  // An equal version passes; only a greater one is refused.
  if (compare_versions(version, newest_ui) != std::strong_ordering::greater) return std::nullopt;
  return with_reason(PackageRefusal::NewerUi,
                     fmt::format("version.xml asks for UI version {}, newer than MPC OS supports (0.1.0.0)", version));
}

Result<ZipLayout> validate(const std::filesystem::path& path) {
  auto zip = open_zip(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return validate_zip(std::move(*zip));
}

// Takes the zip by value because an accepted one moves on into the returned layout.
Result<ZipLayout> validate_zip(OpenZip zip) {
  auto listing = check_entries(zip);
  if (!listing) return std::unexpected(std::move(listing.error()));
  auto folder = find_plugin_folder(*listing);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto refused = check_folder_name(*folder)) return std::unexpected(std::move(*refused));
  std::uint64_t total = 0;
  auto files = list_plugin_files(*listing, *folder, total);
  if (!files) return std::unexpected(std::move(files.error()));

  // zip is moved from here on, so the code below uses layout.zip. The two empty braces are the
  // inspection and the manifest, filled in next.
  ZipLayout layout{std::move(zip), {}, {}, std::move(*files)};
  layout.inspection.folder = std::move(*folder);
  layout.inspection.size = layout.zip.size;
  layout.inspection.unpacked_size = total;
  auto parsed = check_plugin_json(layout);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Must be stored before the checks below, which read the manifest from the layout.
  layout.manifest = std::move(*parsed);
  if (auto refused = check_own_folder(layout)) return std::unexpected(std::move(*refused));
  if (auto refused = manifest_warnings(layout)) return std::unexpected(std::move(*refused));
  if (auto refused = check_binaries(layout)) return std::unexpected(std::move(*refused));
  if (auto refused = check_ui_version(layout)) return std::unexpected(std::move(*refused));
  auto& inspection = layout.inspection;
  inspection.name = layout.manifest.name;
  inspection.manufacturer = layout.manifest.manufacturer;
  inspection.version = layout.manifest.version;
  inspection.kind = layout.manifest.kind;
  inspection.id = layout.manifest.id;
  return layout;
}

}  // namespace velmora::package::zip
