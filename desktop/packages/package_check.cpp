/*
 * Decides whether a zip can be taken as a plugin package and describes it in a PackageInspection.
 * An upload first has its whole entry list tested, then one plugin folder is chosen, and the files
 * below it are renamed relative to that folder; the manifest, library and version lookups work on
 * those relative names, so this order matters. A zip that is not an upload goes to
 * zip::validate_zip instead. Grave findings end the check with the first error, while lesser ones
 * gather in the inspection's warnings and are lost if an error follows.
 */
#include "desktop/packages/package_check.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "desktop/packages/elf_check.h"
#include "desktop/packages/path_rules.h"
#include "desktop/packages/text.h"

namespace velmora::package::check {
namespace {

using zip::PluginFile;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// Counted in UTF-8 bytes, as folder.size() does, so a name with accented letters reaches it with
// fewer than 127 characters.
constexpr std::size_t folder_byte_limit = 127;
constexpr std::size_t attribute_limit = 64;

// One zip entry that has passed the path tests of list_entries. `index` is its place in the zip,
// which later reads use; `supported` matters only for files that belong to the plugin.
struct Entry {
  std::string name;  // without trailing '/'
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool supported = false;
};

Error unsafe(std::string message) { return with_reason(PackageRefusal::UnsafeZip, std::move(message)); }

// Leftovers of desktop systems, kept out of the folder choice and the file list. They still go
// through list_entries, so an unsafe junk path refuses the zip too.
bool is_junk(std::string_view name) {
  if (name.starts_with("__MACOSX/")) return true;
  const auto last = last_path_component(name);
  return last == ".DS_Store" || last == "Thumbs.db";
}

// A folder name made from plugin.json's name and maker can hold any
// character; the names of zip entries may hold no control character.
bool has_control_character(std::string_view text) {
  // Works on code points because the bytes 0x80 to 0x9F also occur inside ordinary UTF-8
  // characters: É is C3 89, and a byte test would take 89 for a control character.
  for (const char32_t c : utf8_code_points(text))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

std::string parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

Result<std::vector<Entry>> list_entries(const OpenZip& zip) {
  const std::uint64_t count = zip.entries();
  if (count == 0) return std::unexpected(bad_package_error(PackageRefusal::Empty, "the zip is empty"));
  // Comes before the two reserve calls, so that the count stated by the zip cannot ask for
  // unbounded memory.
  if (count > entry_count_limit)
    return std::unexpected(bad_package_error(PackageRefusal::TooLarge, "the zip has too many files"));
  std::vector<Entry> entries;
  entries.reserve(count);
  std::unordered_set<std::string> seen;
  seen.reserve(count);
  for (std::uint64_t index = 0; index < count; ++index) {
    auto facts = zip::entry_facts(zip, index);
    if (!facts) return std::unexpected(std::move(facts.error()));
    const std::string& name = facts->name;
    if (facts->encrypted) return std::unexpected(unsafe("the zip is encrypted"));
    if (facts->link) return std::unexpected(unsafe(fmt::format("the zip contains a symbolic link ({})", name)));
    // Trailing slashes go before the tests so that "lib/" and "lib" count as the same path and are
    // refused as a duplicate. `is_dir` is therefore taken from the unstripped name.
    std::string_view stripped = name;
    while (stripped.ends_with('/')) stripped.remove_suffix(1);
    if (stripped.empty() || !is_safe_relative_path(stripped))
      return std::unexpected(unsafe(fmt::format("unsafe path in the zip: {}", name)));
    if (std::any_of(stripped.begin(), stripped.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return std::unexpected(unsafe("control character in a zip path"));
    // Unique names are relied on later: choose_folder would take the same folder listed twice for
    // two plugins.
    if (!seen.emplace(stripped).second)
      return std::unexpected(unsafe(fmt::format("the zip lists a file twice: {}", stripped)));
    entries.push_back({std::string(stripped), index, facts->size, name.ends_with('/'), facts->supported_method()});
  }
  if (auto refused = zip::check_stored_entries(zip.stored)) return std::unexpected(std::move(*refused));
  return entries;
}

struct Choice {
  std::string folder;  // the plugin folder's path; empty for the zip's top
  bool legacy = false;
};

// Prefers folders with a plugin.json, which may also sit at the zip's top. Failing those, it takes
// folders with a plugin-meta.xml and marks the package legacy; there the top does not qualify.
Result<Choice> choose_folder(const std::vector<Entry>& entries) {
  std::vector<std::string> with_json, with_meta;
  for (const auto& entry : entries) {
    if (entry.is_dir || is_junk(entry.name)) continue;
    const auto last = last_path_component(entry.name);
    if (last == "plugin.json") with_json.push_back(parent_folder(entry.name));
    else if (last == "plugin-meta.xml") with_meta.push_back(parent_folder(entry.name));
  }
  Choice choice;
  std::vector<std::string> candidates;
  for (const auto& folder : with_json)
    if (folder.empty() || is_plugin_folder_name(folder)) candidates.push_back(folder);
  if (candidates.empty()) {
    for (const auto& folder : with_meta)
      if (!folder.empty() && is_plugin_folder_name(folder)) candidates.push_back(folder);
    choice.legacy = true;
  }
  if (candidates.empty())
    return std::unexpected(bad_package_error(
        PackageRefusal::NoPlugin, with_json.empty()
                                      ? "no plugin.json in the zip: this is not an MPC OS 3.10.1 plugin package"
                                      : "plugin.json is not inside a \"<Manufacturer> - VST - <Name>\" folder"));
  // A folder sorts before the paths inside it, so the front is the only one that can contain the
  // rest. "X" and "X/Y" give X, with Y as part of the plugin; "X" and "Z" are two plugins.
  std::stable_sort(candidates.begin(), candidates.end());
  choice.folder = candidates.front();
  if (!choice.folder.empty()) {
    // The slash keeps "A - VST - B2" from passing as something inside "A - VST - B". When the
    // zip's top is chosen, nested folders are accepted without this test.
    const std::string inside = choice.folder + '/';
    for (std::size_t i = 1; i < candidates.size(); ++i)
      if (!candidates[i].starts_with(inside))
        return std::unexpected(bad_package_error(PackageRefusal::SeveralPlugins, "the zip contains more than one plugin"));
  }
  return choice;
}

Result<std::vector<PluginFile>> list_plugin_files(const std::vector<Entry>& entries, std::string_view folder,
                                                  std::uint64_t& total) {
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + '/';
  std::vector<PluginFile> files;
  total = 0;
  for (const auto& entry : entries) {
    if (entry.is_dir || is_junk(entry.name) || !entry.name.starts_with(prefix)) continue;
    // Subtracting avoids the overflow that total + entry.size could have with a huge stated size.
    // The difference cannot wrap, because `total` grows only after this test and stays within the
    // limit: with 100 bytes left, an entry of 101 is refused.
    if (entry.size > unpacked_size_limit - total)
      return std::unexpected(bad_package_error(PackageRefusal::TooLarge, "the plugin unpacks to more than 1500 MB"));
    if (!entry.supported)
      return std::unexpected(unsafe(fmt::format("unsupported compression in the zip ({})", entry.name)));
    files.push_back({entry.name.substr(prefix.size()), entry.index, entry.size});
    total += entry.size;
  }
  return files;
}

// The entry's text when it is listed and within the limit; none otherwise.
Result<std::optional<std::string>> read_text_entry(const OpenZip& zip, std::span<const PluginFile> files,
                                                   std::string_view name, std::size_t limit) {
  const auto index = zip::find_file(files, name);
  if (!index) return std::nullopt;
  // One byte beyond the limit is asked for so that a text of exactly `limit` bytes can be told
  // from a longer one. A longer one counts as absent, whereas a failed read is an error.
  auto bytes = zip::read_entry(zip, *index, limit + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > limit) return std::nullopt;
  return utf8_lossy(*bytes);
}

Result<manifest::PluginManifest> parse_manifest_text(std::string_view text) {
  if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  return manifest::parse_plugin_json(text);
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Builds the manifest of an older package from the attributes of its PLUGIN element. The library
// goes into `file`, with file32 and file64 left empty, so check_binaries tries it for both CPU
// kinds. The id stays empty until read_manifest merges mpc-plugin.json.
Result<manifest::PluginManifest> convert_plugin_meta(std::string_view text, std::string_view folder,
                                                     const std::optional<std::string>& mpc_json, Warnings& warnings) {
  const auto refuse = [](std::string_view message) {
    return std::unexpected(bad_package_error(PackageRefusal::BadManifest, message));
  };
  manifest::PluginManifest m;
  if (mpc_json) {
    // With exceptions turned off, broken JSON yields a discarded value that is not an object, and
    // the version stays empty.
    const auto parsed = nlohmann::json::parse(*mpc_json, nullptr, false);
    if (parsed.is_object() && parsed.contains("version")) m.version = json_value_text(parsed["version"]);
  }
  warnings.warn_plain(PackageWarning::legacy_package, "older package: plugin.json was generated from plugin-meta.xml");
  const auto attributes = plugin_element_attributes(text);
  if (!attributes) return refuse("plugin-meta.xml has no <PLUGIN/> element");
  const auto value = [&](std::string_view name) { return manifest::attribute_value(*attributes, name); };
  m.name = trim_unicode_blanks(value("name"));
  m.manufacturer = trim_unicode_blanks(value("manufacturer"));
  if (m.name.empty() || m.manufacturer.empty()) return refuse("plugin-meta.xml has no name or manufacturer");
  const std::string uid(trim_unicode_blanks(value("uid")));
  // Eight hex digits fit in 32 bits, so stoul cannot go out of range; the test below also keeps
  // out signs and a 0x prefix, which stoul would accept.
  if (uid.empty() || uid.size() > 8) return refuse("plugin-meta.xml has no valid uid");
  if (!is_hex(uid)) return refuse("plugin-meta.xml uid is not hexadecimal");
  m.uid = static_cast<std::uint32_t>(std::stoul(uid, nullptr, 16));
  m.uid_valid = true;
  const std::string file = value("file");
  // The path must name this very folder. With folder "A - VST - B", "%payload-path%/A - VST -
  // B/lib/b.so" becomes "lib/b.so", the form find_file is given.
  const std::string prefix = fmt::format("%payload-path%/{}/", folder);
  if (!file.starts_with(prefix)) return refuse("plugin-meta.xml points outside its folder");
  m.file = file.substr(prefix.size());
  if (!is_safe_relative_path(m.file)) return refuse("plugin-meta.xml library path is unsafe");
  const std::string outputs = value("numOutputs");
  // Three digits cannot overflow stoi. "8" gives 8, while empty text, "1000" and "-1" fall back to
  // 2; "0" is kept and refused later by check_upload.
  const bool digits = !outputs.empty() && outputs.size() <= 3 &&
                      std::all_of(outputs.begin(), outputs.end(), [](char c) { return c >= '0' && c <= '9'; });
  m.num_outputs = digits ? std::stoi(outputs) : 2;
  m.kind = value("isInstrument") == "0" ? "effect" : "instrument";
  return m;
}

Result<manifest::PluginManifest> read_manifest(const OpenZip& zip, std::span<const PluginFile> files,
                                               std::string_view folder, bool legacy, Warnings& warnings) {
  auto mpc_json = read_text_entry(zip, files, "mpc-plugin.json", manifest::manifest_limit);
  if (!mpc_json) return std::unexpected(std::move(mpc_json.error()));
  Result<manifest::PluginManifest> result = std::unexpected(Error(ErrorCode::BadPackage, ""));
  if (!legacy || zip::find_file(files, "plugin.json")) {
    auto text = read_text_entry(zip, files, "plugin.json", manifest::manifest_limit);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::unexpected(bad_package_error(PackageRefusal::NoPlugin, "no plugin.json"));
    result = parse_manifest_text(**text);
  } else {
    auto text = read_text_entry(zip, files, "plugin-meta.xml", small_text_limit);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::unexpected(bad_package_error(PackageRefusal::NoPlugin, "cannot read plugin-meta.xml"));
    result = convert_plugin_meta(**text, folder, *mpc_json, warnings);
  }
  if (result && *mpc_json) manifest::merge_mpc_plugin_json(*result, **mpc_json);
  return result;
}

// The problem of one CPU kind's library, none when it is sound.
Result<std::optional<std::string>> check_binaries(const OpenZip& zip, const manifest::PluginManifest& m,
                                                  std::span<const PluginFile> files, bool want64) {
  const std::string_view label = want64 ? "64-bit (file64)" : "32-bit (file32)";
  // `file` serves both CPU kinds only when neither specific path is given. With file64 alone set,
  // the 32-bit build counts as absent even if `file` is filled.
  const std::string& path = m.file32.empty() && m.file64.empty() ? m.file : want64 ? m.file64 : m.file32;
  // check_upload recognises this case by the leading "no " and then adds no warning, so the
  // wording matters.
  if (path.empty()) return fmt::format("no {} build in this package", label);
  const auto index = zip::find_file(files, path);
  if (!index) return fmt::format("the {} binary \"{}\" is missing", label, path);
  auto head = zip::read_entry(zip, *index, library_head_size);
  if (!head) return std::unexpected(std::move(head.error()));
  const auto kind =
      manifest::elf_check(std::span(reinterpret_cast<const std::uint8_t*>(head->data()), head->size()));
  const auto file_name = last_path_component(path);
  if (!kind) return fmt::format("{}: {}", file_name, kind.error());
  // One library in `file` can match one kind only: a 64-bit one is sound with want64 and a problem
  // without it. The package can still pass, with the only_arm64 warning.
  if ((*kind == manifest::ArmKind::Arm64) != want64)
    return fmt::format("{}: {}", file_name, want64 ? "not a 64-bit ARM library" : "not a 32-bit ARM library");
  return std::nullopt;
}

std::optional<Error> check_ui_version(const OpenZip& zip, std::span<const PluginFile> files) {
  auto text = read_text_entry(zip, files, "version.xml", small_text_limit);
  if (!text) return std::move(text.error());
  if (!*text) return std::nullopt;
  const auto version = zip::ui_version_in(**text);
  return version ? zip::newer_ui_error(*version) : std::nullopt;
}

Result<PackageInspection> check_upload(const OpenZip& zip) {
  auto entries = list_entries(zip);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto choice = choose_folder(*entries);
  if (!choice) return std::unexpected(std::move(choice.error()));
  std::uint64_t total = 0;
  auto files = list_plugin_files(*entries, choice->folder, total);
  if (!files) return std::unexpected(std::move(files.error()));

  PackageInspection inspection;
  if (!choice->folder.empty()) {
    inspection.folder = last_path_component(choice->folder);
  } else {
    // A plugin at the zip's top has no folder to take a name from, so the manifest is parsed here
    // for maker and name, and again in read_manifest. Missing text becomes "", which is not JSON
    // and ends in a manifest error.
    auto text = read_text_entry(zip, *files, "plugin.json", manifest::manifest_limit);
    if (!text) return std::unexpected(std::move(text.error()));
    auto top = parse_manifest_text(text->value_or(""));
    if (!top) return std::unexpected(std::move(top.error()));
    inspection.folder = plugin_folder_name(top->manufacturer, top->name);
  }
  auto& warnings = inspection.warnings;
  auto parsed = read_manifest(zip, *files, inspection.folder, choice->legacy, warnings);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto& m = *parsed;
  const std::string& folder = inspection.folder;
  const auto bad_name = [](std::string_view message) {
    return std::unexpected(bad_package_error(PackageRefusal::BadFolderName, message));
  };
  if (folder.size() > folder_byte_limit) return bad_name("folder name is longer than the MPC allows (127)");
  if (folder.find(" - VST - ") == std::string::npos && !folder.starts_with("VST - "))
    return bad_name("folder name must be \"<Manufacturer> - VST - <Name>\"");
  if (folder.starts_with('.') || folder.find_first_of(folder_name_forbidden_chars) != std::string::npos ||
      has_control_character(folder))
    return bad_name("folder name has characters the MPC does not allow");
  const std::string expected = plugin_folder_name(m.manufacturer, m.name);
  if (expected != folder)
    warnings.warn(PackageWarning::folder_name_differs, {{"expected", expected}},
                  fmt::format("folder name differs from plugin.json (\"{}\"): the MPC may show the default screen",
                              expected));
  if (!(m.num_outputs >= 1))
    return std::unexpected(bad_package_error(
        PackageRefusal::BadManifest,
        "plugin.json numOutputs must be greater than 0 (the MPC hides the plugin otherwise)"));
  if (!m.uid_valid)
    warnings.warn_plain(PackageWarning::no_uid, "plugin.json has no valid uid: saved projects may not find this plugin");
  if (m.kind != "instrument" && m.kind != "effect")
    warnings.warn(PackageWarning::unknown_kind, {{"kind", m.kind}},
                  fmt::format("unknown kind \"{}\", the MPC treats it as an instrument", m.kind));
  // Tested before check_binaries looks the paths up, and for all three fields, so an unsafe path
  // refuses the package even when that field would go unused.
  for (const std::string* path : {&m.file, &m.file32, &m.file64})
    if (!path->empty() && !is_safe_relative_path(*path))
      return std::unexpected(with_reason(PackageRefusal::BadManifest,
                                         fmt::format("binary path \"{}\" leaves the plugin folder", *path)));
  auto p32 = check_binaries(zip, m, *files, false);
  if (!p32) return std::unexpected(std::move(p32.error()));
  auto p64 = check_binaries(zip, m, *files, true);
  if (!p64) return std::unexpected(std::move(p64.error()));
  // Each result holds a problem text, or none for a sound library. One sound kind is enough; the
  // package is refused when both have a problem.
  if (*p32 && *p64)
    return std::unexpected(with_reason(
        PackageRefusal::NoBinary, fmt::format("the package installs on no MPC: 32-bit: {}; 64-bit: {}", **p32, **p64)));
  // A build that was simply left out shows in arm32 alone; the warning is for one that is named
  // but unusable.
  if (*p32 && !(*p32)->starts_with("no "))
    warnings.warn_plain(PackageWarning::only_arm64,
                        **p32 + ": it installs only on 64-bit MPCs (Live II, Key 61 and newer)");
  if (*p64 && !(*p64)->starts_with("no "))
    warnings.warn_plain(PackageWarning::only_arm32, **p64 + ": it installs only on 32-bit MPCs (Live, One, X, Force)");
  if (auto refused = check_ui_version(zip, *files)) return std::unexpected(std::move(*refused));
  if (!zip::find_file(*files, "Plugin Skins/TUI.json"))
    warnings.warn_plain(PackageWarning::no_skins, "no Plugin Skins/TUI.json: the MPC shows its generic screen");
  inspection.name = m.name;
  inspection.manufacturer = m.manufacturer;
  inspection.version = m.version;
  inspection.kind = m.kind;
  inspection.arm32 = !*p32;
  inspection.arm64 = !*p64;
  inspection.size = zip.size;
  inspection.id = m.id;
  inspection.unpacked_size = total;
  return inspection;
}

// Goes through the text once and does not look at its own output, so "&amp;lt;" becomes "&lt;" and
// not "<". Other entities, such as "&#65;", are copied unchanged.
std::string decode_entities(std::string_view value) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  for (std::size_t at = 0; at < value.size();) {
    bool replaced = false;
    if (value[at] == '&') {
      for (const auto& [entity, c] : entities) {
        if (value.substr(at).starts_with(entity)) {
          out.push_back(c);
          at += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(value[at++]);
  }
  return out;
}

}  // namespace

// A small scanner for one element, not a full XML reader. The attributes name="A &amp; B" uid='1F'
// give the pairs (name, A & B) and (uid, 1F). A malformed attribute gives none rather than the
// pairs read so far.
std::optional<std::vector<std::pair<std::string, std::string>>> plugin_element_attributes(std::string_view text) {
  const std::size_t start = text.find("<PLUGIN");
  if (start == std::string_view::npos) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::size_t at = start + 7;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at >= text.size() || text[at] == '/' || text[at] == '>') break;
    // The name is what stands before '=', and the quote must follow at once, so uid= "1F" with a
    // blank after the sign is refused.
    const std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos || equals + 1 >= text.size()) return std::nullopt;
    const char quote = text[equals + 1];
    if (quote != '"' && quote != '\'') return std::nullopt;
    const std::size_t close = text.find(quote, equals + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (attributes.size() == attribute_limit) return std::nullopt;
    attributes.emplace_back(std::string(text.substr(at, equals - at)),
                            decode_entities(text.substr(equals + 2, close - equals - 2)));
    at = close + 1;
    if (at >= text.size()) return std::nullopt;
  }
  if (attributes.empty()) return std::nullopt;
  return attributes;
}

// The zip is taken by value because it is moved on into validate_zip; the upload check merely
// reads it.
Result<PackageInspection> check_open_zip(OpenZip zip, bool upload) {
  if (upload) return check_upload(zip);
  auto layout = zip::validate_zip(std::move(zip));
  if (!layout) return std::unexpected(std::move(layout.error()));
  return std::move(layout->inspection);
}

Result<PackageInspection> check_package(const std::filesystem::path& path, bool upload) {
  auto zip = open_zip(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return check_open_zip(std::move(*zip), upload);
}

}  // namespace velmora::package::check
