/*
 * Answers the page's request for the catalog source list and replaces that list in a JSON file.
 * Reading is lenient: text that does not parse to a list gives way to the default list. Writing is
 * strict: a new list passes from argument through the check to the file, and the first failure
 * ends the command with its error. The list is not kept in memory here, so each get reads the file
 * again. Saving does not check anything itself, so the check must come first.
 */
#include "desktop/commands/catalog_sources.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/base/log.h"
#include "desktop/commands/settings.h"
#include "desktop/packages/files.h"
#include "desktop/packages/url.h"

#ifndef VELMORA_OPENMPC_CATALOG_URL
#error "the build sets VELMORA_OPENMPC_CATALOG_URL, the community catalog's address"
#endif

namespace velmora::commands {
namespace {

// Largest file accepted, in bytes: 65536 is still parsed, 65537 gives the default list.
constexpr std::size_t file_limit = 65536;
constexpr std::string_view file_name = "catalog-sources.json";

Error invalid(std::string message) { return Error(ErrorCode::InvalidInput, std::move(message)); }

Answer get_command(shell::App& app, const Args&) {
  auto path = catalog_sources_path(app);
  if (!path) return path.error();
  return ordered_json_text(catalog_sources_json(load_catalog_sources(*path)));
}

Answer set_command(shell::App& app, const Args& args) {
  // Declares `sources`, or leaves the function with an ArgFailure, which is answered as plain text
  // and not as an Error record.
  VELMORA_TAKE(sources, args.value("sources"));
  auto checked = check_catalog_sources(sources);
  if (!checked) return checked.error();
  auto path = catalog_sources_path(app);
  if (!path) return path.error();
  if (auto saved = save_catalog_sources(*path, *checked); !saved) return saved.error();
  // Answers with the checked list as it was saved, so the page sees the parsed form and not its
  // own input.
  return ordered_json_text(catalog_sources_json(*checked));
}

// The false marks both commands as not sync: they touch the disk, so they run on the blocking pool
// and not on the main thread.
const Command table[] = {
    {"catalog_sources_get", false, get_command},
    {"catalog_sources_set", false, set_command},
};

}  // namespace

std::string default_catalog_sources_text() {
  return nlohmann::ordered_json::array(
             {{{"name", "Open MPC"}, {"type", "openmpc"}, {"url", VELMORA_OPENMPC_CATALOG_URL}, {"enabled", false}}})
      .dump();
}

Result<std::filesystem::path> catalog_sources_path(const shell::App& app) {
  auto folder = settings_folder(app);
  if (!folder) return std::unexpected(folder.error());
  return *folder / file_name;
}

std::vector<catalog::CatalogSource> load_catalog_sources(const std::filesystem::path& path) {
  // Asks for one byte above the limit so that an oversized file shows by its size; capped at the
  // limit itself, a cut-off file would look like a full one.
  if (auto text = read_text_file_capped(path, file_limit + 1); text && text->size() <= file_limit) {
    // With false for exceptions, damaged text yields a discarded value, which is no array and so
    // falls through to the default.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_array()) return catalog::formats::parse_sources(parsed);
  }
  return catalog::formats::parse_sources(nlohmann::json::parse(default_catalog_sources_text()));
}

nlohmann::ordered_json catalog_sources_json(const std::vector<catalog::CatalogSource>& sources) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& source : sources) {
    out.push_back({{"name", source.name},
                   {"type", catalog::source_kind_name(source.kind)},
                   {"url", source.url},
                   {"enabled", source.enabled}});
  }
  return out;
}

Result<std::vector<catalog::CatalogSource>> check_catalog_sources(const nlohmann::json& sources) {
  if (!sources.is_array()) return std::unexpected(invalid("the catalog sources must be a list"));
  // Checked before the loop, which also bounds the pairwise name comparison below.
  if (sources.size() > catalog::max_sources)
    return std::unexpected(invalid(fmt::format("at most {} catalog sources", catalog::max_sources)));
  std::vector<catalog::CatalogSource> checked;
  for (const auto& element : sources) {
    if (!element.is_object()) return std::unexpected(invalid("a catalog source must be an object"));
    auto source = catalog::formats::parse_source(element);
    if (!source) return std::unexpected(invalid(source.error()));
    const auto url = parse_url(source->url);
    if (!url)
      return std::unexpected(invalid(fmt::format("the address of \"{}\" is not valid: {}", source->name, url.error())));
    if (url->scheme != "https" || url->hostname().empty())
      return std::unexpected(invalid(fmt::format("the address of \"{}\" must be https://<host>/...", source->name)));
    if (!url->username.empty() || !url->password.empty())
      return std::unexpected(invalid(fmt::format("the address of \"{}\" may not hold a password", source->name)));
    // Names must be unique within the list: for A, B, A the third element is refused and the whole
    // list with it.
    if (std::ranges::any_of(checked, [&](const auto& kept) { return kept.name == source->name; }))
      return std::unexpected(invalid(fmt::format("two catalog sources are called \"{}\"", source->name)));
    checked.push_back(std::move(*source));
  }
  return checked;
}

Result<void> save_catalog_sources(const std::filesystem::path& path,
                                  const std::vector<catalog::CatalogSource>& checked) {
  const auto folder = path.parent_path();
  if (folder.empty()) return std::unexpected(Error(ErrorCode::Io, "invalid settings path"));
  // The error_code form reports failure without throwing, and a folder that already exists is no
  // error.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(io_error("cannot create", folder, error));
  // The replace handler substitutes invalid UTF-8, where the default handler would throw out of
  // this function.
  const std::string text =
      catalog_sources_json(checked).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto written = files::write_file_atomic(path, text); !written)
    return std::unexpected(io_error("cannot write", path, written.error()));
  // Only the names of enabled sources go to the log, and only after the write succeeded.
  std::vector<std::string> enabled;
  for (const auto& source : checked)
    if (source.enabled) enabled.push_back(source.name);
  logging::info(logging::targets::commands, "catalog sources saved",
                {logging::display("sources", checked.size()), logging::display("enabled", json_text(enabled))});
  return {};
}

std::span<const Command> catalog_source_commands() { return table; }

}  // namespace velmora::commands
