/*
 * Surveys a GitHub repository from a link: its description, its releases and whether it holds a
 * plugin project that can be built. inspect_repo makes the requests in order through Reader,
 * asking for the repository, its releases, possibly the linked tag, then the file tree of a branch
 * and the project's plugin.json. The read_ functions turn loosely typed answers into plain
 * records, and walk_tree finds project folders from paths alone. A failed request usually ends the
 * survey with an error, while a repository that cannot be built is a normal result with a reason
 * code. inspection_to_json writes the finished record.
 */
#include "desktop/github/repo_survey.h"

#include <sodium.h>

#include <algorithm>

#include "desktop/base/log.h"
#include "desktop/github/api.h"
#include "desktop/github/link.h"
#include "desktop/packages/text.h"

namespace velmora::github::inspect {
namespace {

constexpr std::string_view inspect_target = "vorndesk_github::inspect";

// The first `count` code points of a UTF-8 text.
std::string first_chars(std::string text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are passed over, so seen counts characters and the cut falls on a
    // character's first byte. For "aéb" and a count of 2, the "b" at byte 3 is where the text is
    // cut, leaving "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// Null for a missing key and also for a value that is not an object, so callers can probe an
// answer of any shape. The pointer is into object and lasts no longer than it does.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> clean_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = member(object, key);
  return value ? clean_text(*value) : std::nullopt;
}

std::optional<std::uint64_t> whole_number(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Values held as signed are accepted from zero up. Fractions and negative numbers give none.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return value->get<std::uint64_t>();
  return std::nullopt;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool is_mpc_asset(const ReleaseAsset& asset) {
  // The upper bound equals max_asset_bytes in release.h. If the two drift apart, the survey offers
  // files that the download refuses, or hides ones it would take.
  return lower_ascii(asset.name).ends_with(".zip") && asset.size >= 1 && asset.size <= 734003200;
}

// None when the error carries no HTTP status; comparing that with 404 is then simply false.
std::optional<std::uint16_t> status_of(const Error& error) {
  if (!error.params) return std::nullopt;
  const auto found = error.params->find("status");
  if (found == error.params->end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint16_t>();
}

// The presence of the key is what counts, not its value.
bool rate_limited(const Error& error) { return error.params && error.params->contains("rateLimited"); }

std::vector<std::string> split_folder(std::string_view folder) {
  std::vector<std::string> parts;
  if (folder.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = folder.find('/', start);
    // For the last part slash is npos, and substr shortens the oversized count to what is left.
    parts.emplace_back(folder.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string plugin_json_path(std::string_view folder) {
  return folder.empty() ? "plugin.json" : std::string(folder) + "/plugin.json";
}

// The folder a source file makes a project root, for "<F>/src/<name>.cpp"
// and "src/<name>.cpp" (the root).
std::optional<std::string> root_of_source(std::string_view path) {
  // "synth/src/main.cpp" has the directory "synth/src", and removing its last four characters
  // gives "synth". "synth/src/dsp/main.cpp" gives none, because the source must lie directly in
  // src.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!lower_ascii(std::string(path.substr(slash + 1))).ends_with(".cpp")) return std::nullopt;
  const std::string_view dir = path.substr(0, slash);
  if (dir == "src") return std::string();
  // A bare "/src" is left out, since its empty remainder would be mistaken for the repository
  // root.
  if (dir.size() > 4 && dir.ends_with("/src")) return std::string(dir.substr(0, dir.size() - 4));
  return std::nullopt;
}

// Limits the search to folders at most four levels deep with no hidden or skipped name anywhere in
// their path. The names are compared with their case.
bool searchable(const std::vector<std::string>& parts) {
  if (parts.size() > 4) return false;
  for (const std::string& part : parts) {
    if (part.starts_with('.')) return false;
    if (std::ranges::find(project_skip_names, part) != std::end(project_skip_names)) return false;
  }
  return true;
}

// Builds the result for a source that cannot be built. It leaves buildable alone; read_source sets
// it to true on its one successful path.
SourceInfo refused(std::string reason, std::string ref, std::string path) {
  SourceInfo source;
  source.reason = std::move(reason);
  source.ref = std::move(ref);
  source.path = std::move(path);
  return source;
}

nlohmann::ordered_json release_json(const Release& release) {
  nlohmann::ordered_json out;
  out["tag"] = release.tag;
  out["name"] = release.name;
  out["prerelease"] = release.prerelease;
  // A missing date is written as null, so the key is present for every release.
  out["publishedAt"] = release.published_at ? nlohmann::ordered_json(*release.published_at) : nullptr;
  out["assets"] = nlohmann::ordered_json::array();
  for (const ReleaseAsset& asset : release.assets) {
    nlohmann::ordered_json entry;
    entry["name"] = asset.name;
    entry["size"] = asset.size;
    out["assets"].push_back(std::move(entry));
  }
  out["mpcAssets"] = release.mpc_assets;
  return out;
}

}  // namespace

std::optional<std::string> clean_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string out;
  for (char32_t c : utf8_code_points(value.get_ref<const std::string&>())) {
    // Drops control characters but keeps line feeds, so a tab between two words disappears and
    // joins them.
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(out, c);
  }
  return out;
}

std::optional<ReleaseAsset> read_asset(const nlohmann::json& element) {
  auto name = clean_member(element, "name");
  const auto size = whole_number(member(element, "size"));
  // An asset without a usable name or size is left out, and read_release carries on with the
  // others.
  if (!name || !size) return std::nullopt;
  return ReleaseAsset{std::move(*name), *size};
}

std::optional<Release> read_release(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  // Drafts are not shown. Only a JSON true counts, so a missing or oddly typed value means no
  // draft.
  if (const auto* draft = member(element, "draft"); draft && *draft == true) return std::nullopt;
  auto tag = clean_member(element, "tag_name");
  if (!tag) return std::nullopt;
  Release release;
  release.tag = std::move(*tag);
  if (const auto* assets = member(element, "assets"); assets && assets->is_array())
    for (const auto& item : *assets)
      if (auto asset = read_asset(item)) {
        // The name is copied before the asset is moved into the list on the next line; the other
        // way round it would be empty.
        if (is_mpc_asset(*asset)) release.mpc_assets.push_back(asset->name);
        release.assets.push_back(std::move(*asset));
      }
  auto name = clean_member(element, "name");
  // A missing or blank name falls back to the tag, so a release has something to show. Trimming is
  // just for the test.
  release.name = name && !trim_unicode_blanks(*name).empty() ? first_chars(std::move(*name), 200) : release.tag;
  const auto* prerelease = member(element, "prerelease");
  release.prerelease = prerelease && *prerelease == true;
  release.published_at = clean_member(element, "published_at");
  return release;
}

std::optional<TreeEntry> read_tree_entry(const nlohmann::json& element) {
  auto path = clean_member(element, "path");
  const auto* type = member(element, "type");
  if (!path || !type || !type->is_string()) return std::nullopt;
  // Folders are kept as entries with is_blob false, and walk_tree ignores them.
  return TreeEntry{std::move(*path), *type == "blob"};
}

std::vector<TreeEntry> collect_paths(const nlohmann::json& tree) {
  std::vector<TreeEntry> entries;
  if (!tree.is_array()) return entries;
  for (const auto& element : tree)
    if (auto entry = read_tree_entry(element)) entries.push_back(std::move(*entry));
  return entries;
}

bool is_project_at(const std::set<std::string>& files, const std::set<std::string>& roots, std::string_view folder) {
  return files.contains(plugin_json_path(folder)) && roots.contains(std::string(folder));
}

// Finds project folders in a listing without further requests. It collects the files, derives
// candidate roots from the .cpp paths and keeps the roots that also have a plugin.json. The set
// makes the result sorted and free of duplicates.
std::vector<std::string> walk_tree(const std::vector<TreeEntry>& entries) {
  std::set<std::string> files;
  for (const TreeEntry& entry : entries)
    if (entry.is_blob) files.insert(entry.path);
  std::set<std::string> roots;
  for (const std::string& path : files)
    if (auto root = root_of_source(path)) roots.insert(std::move(*root));
  // A project at the root hides the others. The single empty string means the root, unlike an
  // empty list, which means no project.
  if (is_project_at(files, roots, "")) return {""};
  std::vector<std::string> projects;
  for (const std::string& folder : roots) {
    if (folder.empty()) continue;
    const auto parts = split_folder(folder);
    if (!searchable(parts) || !is_project_at(files, roots, folder)) continue;
    bool nested = false;
    std::string ancestor;
    // Tests the folders above this one but not the folder itself: for "a/b/c" it tries "a" and
    // then "a/b". If "a" and "a/b" are both projects, only "a" is listed.
    for (std::size_t i = 0; i + 1 < parts.size() && !nested; ++i) {
      ancestor += (i ? "/" : "") + parts[i];
      nested = is_project_at(files, roots, ancestor);
    }
    if (!nested) projects.push_back(folder);
  }
  return projects;
}

std::optional<nlohmann::ordered_json> read_contents(const nlohmann::json& answer) {
  const auto* encoding = member(answer, "encoding");
  const auto* content = member(answer, "content");
  // Any encoding other than base64 is refused, since the decoding below depends on it.
  if (!encoding || *encoding != "base64" || !content || !content->is_string()) return std::nullopt;
  std::string packed;
  // The encoded text arrives broken into lines. The decoder is given no characters to ignore, so
  // blanks are removed first.
  for (char32_t c : utf8_code_points(content->get_ref<const std::string&>()))
    if (!is_unicode_blank(c)) append_utf8(packed, c);
  // Standard base64 with padding decodes to at most 3/4 of its length.
  if (packed.size() / 4 * 3 > max_plugin_json_bytes + 2) return std::nullopt;
  std::string bytes(packed.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, the decoder can succeed after stopping at a foreign character.
  // Comparing end with the end of the input makes sure that all of it was read.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), packed.data(), packed.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != packed.data() + packed.size())
    return std::nullopt;
  bytes.resize(length);
  if (bytes.size() > max_plugin_json_bytes) return std::nullopt;
  // With exceptions turned off, invalid JSON comes back as a discarded value.
  const auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  // Copies just the listed keys, in the list's order. Arrays, objects and nulls are left out, and
  // strings are cut to 500 characters.
  for (std::string_view key : plugin_json_keys) {
    const auto found = parsed.find(key);
    if (found == parsed.end()) continue;
    if (found->is_string())
      shown[std::string(key)] = first_chars(found->get<std::string>(), 500);
    else if (found->is_boolean())
      shown[std::string(key)] = found->get<bool>();
    else if (found->is_number_unsigned())
      shown[std::string(key)] = found->get<std::uint64_t>();
    else if (found->is_number_integer())
      shown[std::string(key)] = found->get<std::int64_t>();
    else if (found->is_number_float())
      shown[std::string(key)] = found->get<double>();
  }
  return shown;
}

void write_releases(nlohmann::ordered_json& out, const std::vector<Release>& releases) {
  out["releases"] = nlohmann::ordered_json::array();
  for (const Release& release : releases) out["releases"].push_back(release_json(release));
}

void write_project(nlohmann::ordered_json& out, const SourceInfo& source) {
  nlohmann::ordered_json shown;
  shown["buildable"] = source.buildable;
  // An absent reason, pluginJson or projects leaves its key out, where a missing description in
  // inspection_to_json is written as null.
  if (source.reason) shown["reason"] = *source.reason;
  shown["ref"] = source.ref;
  shown["path"] = source.path;
  if (source.plugin_json) shown["pluginJson"] = *source.plugin_json;
  if (!source.projects.empty()) shown["projects"] = source.projects;
  out["source"] = std::move(shown);
}

nlohmann::ordered_json inspection_to_json(const RepoInspection& inspection) {
  nlohmann::ordered_json out;
  out["owner"] = inspection.owner;
  out["repo"] = inspection.repo;
  out["description"] = inspection.description ? nlohmann::ordered_json(*inspection.description) : nullptr;
  out["defaultBranch"] = inspection.default_branch;
  if (inspection.license) out["license"] = *inspection.license;
  write_releases(out, inspection.releases);
  write_project(out, inspection.source);
  if (inspection.link_tag) out["linkTag"] = *inspection.link_tag;
  return out;
}

namespace {

// Holds references, so it must not outlive the client and the link. Requests through get start at
// repos, owner and repo; an empty tail asks for the repository itself.
struct Reader {
  const GithubClient& client;
  const link::RepoLink& link;

  Result<nlohmann::json> get(std::vector<std::string> tail, std::vector<std::pair<std::string, std::string>> query = {}) {
    std::vector<std::string> segments = {"repos", link.owner, link.repo};
    segments.insert(segments.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return http::api_get({client, std::move(segments), std::move(query)});
  }
};

// Steps 7 to 9: the project inside a branch's listing and its plugin.json.
Result<SourceInfo> read_source(Reader& reader, const nlohmann::json& tree_answer, const link::TreeCandidate& candidate) {
  const nlohmann::json* tree = member(tree_answer, "tree");
  const auto entries = tree ? collect_paths(*tree) : std::vector<TreeEntry>{};
  const auto* truncated_value = member(tree_answer, "truncated");
  const bool truncated = truncated_value && *truncated_value == true;
  const auto projects = walk_tree(entries);
  std::string folder;
  if (!candidate.folder.empty()) {
    // A folder missing from a complete listing is not a project. A truncated listing proves
    // nothing, so the request for plugin.json below decides.
    if (!truncated && std::ranges::find(projects, candidate.folder) == projects.end())
      return refused("not_project", candidate.branch, candidate.folder);
    folder = candidate.folder;
  } else if (projects.size() > 1) {
    SourceInfo several = refused("several_projects", candidate.branch, "");
    several.projects = projects;
    return several;
  } else if (projects.empty()) {
    // With a truncated listing the project may be in the part that was cut off, so the reason is
    // the size and not a missing project.
    return refused(truncated ? "too_large" : "no_project", candidate.branch, "");
  } else {
    folder = projects.front();
  }
  // For the folder "a/b" this asks for contents/a/b/plugin.json on the candidate's branch.
  std::vector<std::string> tail = {"contents"};
  for (std::string& part : split_folder(folder)) tail.push_back(std::move(part));
  tail.emplace_back("plugin.json");
  auto contents = reader.get(std::move(tail), {{"ref", candidate.branch}});
  if (!contents) {
    // Only a 404 says something about the project. Other failures are passed on, so that a network
    // problem is not shown as a property of the repository.
    if (status_of(contents.error()) == 404) return refused("not_project", candidate.branch, folder);
    return std::unexpected(std::move(contents.error()));
  }
  auto shown = read_contents(*contents);
  if (!shown) return refused("bad_plugin_json", candidate.branch, folder);
  SourceInfo source;
  source.buildable = true;
  source.ref = candidate.branch;
  source.path = std::move(folder);
  source.plugin_json = std::move(*shown);
  return source;
}

}  // namespace

Result<RepoInspection> inspect_repo(std::string_view link_text, const GithubClient& client) {
  auto parsed = link::parse_repo_link(link_text, client.config->web_host);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const link::RepoLink& link = *parsed;
  logging::info(inspect_target, "inspect", {logging::text("owner", link.owner), logging::text("repo", link.repo)});
  Reader reader{client, link};

  auto repository = reader.get({});
  if (!repository) return std::unexpected(std::move(repository.error()));
  RepoInspection inspection;
  const nlohmann::json* owner = member(*repository, "owner");
  // Takes GitHub's own spelling for display, with the link's as fallback. Requests keep using the
  // link's.
  inspection.owner = (owner ? clean_member(*owner, "login") : std::nullopt).value_or(link.owner);
  inspection.repo = clean_member(*repository, "name").value_or(link.repo);
  if (auto description = clean_member(*repository, "description"))
    inspection.description = first_chars(std::move(*description), 1000);
  inspection.default_branch = clean_member(*repository, "default_branch").value_or("main");
  // NOASSERTION is GitHub's mark for a licence it could not identify, so it is treated as none.
  if (const nlohmann::json* license = member(*repository, "license"))
    if (auto spdx = clean_member(*license, "spdx_id"); spdx && *spdx != "NOASSERTION") inspection.license = *spdx;
  const auto size = whole_number(member(*repository, "size"));
  // An unknown size does not count as too large.
  const bool too_large = size && *size > max_repo_kilobytes;

  // One page of 30 is read, so an older release that the link names may be absent; the lookup by
  // tag below covers that case.
  auto releases = reader.get({"releases"}, {{"per_page", "30"}});
  if (!releases) return std::unexpected(std::move(releases.error()));
  if (releases->is_array())
    for (const auto& element : *releases)
      if (auto release = read_release(element)) inspection.releases.push_back(std::move(*release));

  inspection.link_tag = link.tag;
  if (link.tag && std::ranges::none_of(inspection.releases, [&](const Release& r) { return r.tag == *link.tag; })) {
    auto tagged = reader.get({"releases", "tags", *link.tag});
    if (tagged) {
      if (auto release = read_release(*tagged)) inspection.releases.push_back(std::move(*release));
    } else if (status_of(tagged.error()) == 404) {
      logging::info(inspect_target, "the release of the link does not exist");
    } else {
      return std::unexpected(std::move(tagged.error()));
    }
  }

  // Branch names may contain slashes, so a link ending in a/b can mean folder b on branch a, or
  // branch a/b. The candidates are tried in turn until a tree is found. A link without such a part
  // means the root of the default branch.
  std::vector<link::TreeCandidate> candidates =
      link.tree.empty() ? std::vector<link::TreeCandidate>{{inspection.default_branch, ""}}
                        : link::tree_ref_candidates(link, 1, link.tree.size());
  // Each candidate can cost a request, so their number is capped.
  if (candidates.size() > max_branch_candidates) candidates.resize(max_branch_candidates);
  std::optional<SourceInfo> source;
  for (const link::TreeCandidate& candidate : candidates) {
    auto tree = reader.get({"git", "trees", candidate.branch}, {{"recursive", "1"}});
    if (!tree) {
      const auto status = status_of(tree.error());
      // GitHub answers 409 for a repository without commits, where trying other branches is
      // pointless.
      if (status == 409) {
        source = refused("empty", inspection.default_branch, "");
        break;
      }
      // No such branch, so the next candidate is tried. A rate limit must not pass for a missing
      // branch, or the survey would end in "ref_not_found".
      if ((status == 404 || status == 422) && !rate_limited(tree.error())) continue;
      return std::unexpected(std::move(tree.error()));
    }
    // Tested after the tree request, so an empty repository or an unknown branch is reported as
    // that and not as too large.
    if (too_large) {
      source = refused("too_large", candidate.branch, candidate.folder);
      break;
    }
    auto found = read_source(reader, *tree, candidate);
    if (!found) return std::unexpected(std::move(found.error()));
    source = std::move(*found);
    // The first branch that exists settles the matter, even if its source was refused.
    break;
  }
  // Still unset when no candidate named an existing branch; the reason then carries the link's own
  // ref and path where it has them.
  inspection.source = source ? std::move(*source)
                             : refused("ref_not_found", link.tree_ref.value_or(inspection.default_branch),
                                       link.tree_path.value_or(""));
  return inspection;
}

}  // namespace velmora::github::inspect
