#include "desktop/commands/catalog_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "desktop/base/log.h"
#include "desktop/base/progress.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/download_cache.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/catalog_sources.h"
#include "desktop/commands/drive_commands.h"
#include "desktop/commands/included_packages.h"
#include "desktop/commands/install_commands.h"
#include "desktop/drives/drive_list.h"

namespace velmora::catalog {

nlohmann::ordered_json version_to_json(const CatalogVersion& v) {
  nlohmann::ordered_json out;
  out["version"] = v.version;
  out["beta"] = v.beta;
  out["date"] = v.date;
  out["notes"] = v.notes;
  out["size"] = v.size;
  out["url"] = v.url;
  out["sha256"] = v.sha256;
  if (v.minVorn) out["minVorn"] = *v.minVorn;
  out["arch"] = {{"arm32", v.arm32}, {"arm64", v.arm64}};
  if (v.local) out["local"] = true;
  if (v.needsCpu) out["needsCpu"] = true;
  if (v.vornOnly) out["vornOnly"] = true;
  return out;
}

nlohmann::ordered_json package_to_json(const CatalogPackage& p) {
  nlohmann::ordered_json out;
  out["source"] = p.source;
  out["id"] = p.id;
  out["name"] = p.name;
  out["manufacturer"] = p.manufacturer;
  out["author"] = p.author;
  out["kind"] = p.kind;
  out["summary"] = p.summary;
  out["license"] = p.license;
  out["homepage"] = p.homepage;
  out["screenshot"] = p.screenshot;
  out["folder"] = p.folder;
  out["tags"] = p.tags;
  auto versions = nlohmann::ordered_json::array();
  for (const auto& v : p.versions) versions.push_back(version_to_json(v));
  out["versions"] = std::move(versions);
  out["latest"] = p.latest;
  if (p.installed) out["installed"] = *p.installed;
  if (p.bundled) out["bundled"] = true;
  if (p.unavailable) out["unavailable"] = true;
  if (!p.presets.empty()) out["presets"] = p.presets;
  return out;
}

nlohmann::ordered_json write_packages(std::span<const CatalogPackage> packages) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : packages) out.push_back(package_to_json(p));
  return out;
}

}  // namespace velmora::catalog

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace client = catalog::client;
namespace install = package::install;

Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

Result<std::vector<catalog::CatalogSource>> stored_sources(const shell::App& app) {
  auto path = catalog_sources_path(app);
  if (!path) return std::unexpected(path.error());
  return load_catalog_sources(*path);
}

Result<client::CatalogView> refresh_for(shell::App& app, AppState& state, client::RefreshMode mode,
                                        const std::optional<drives::Drive>& drive) {
  auto sources = stored_sources(app);
  if (!sources) return std::unexpected(sources.error());
  std::optional<client::DriveRef> ref;
  if (drive) ref = client::DriveRef{drive->path, drive->label};
  return client::refresh_catalogs(*state.catalog, *sources, mode, ref);
}

Answer catalog_get(shell::App& app, const Args& args) {
  VELMORA_TAKE(refresh, args.optional_bool("refresh"));
  VELMORA_TAKE(drive_id, args.optional_text("drive"));
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return no_state();
  std::optional<drives::Drive> drive;
  if (drive_id) {
    auto found = drive_by_id(*drive_id);
    if (!found) return std::move(found.error());
    drive = std::move(*found);
  }
  auto view = refresh_for(app, *state, refresh.value_or(false) ? client::RefreshMode::Fetch
                                                                : client::RefreshMode::CacheIfFresh,
                          drive);
  if (!view) return std::move(view.error());
  return catalog_view_text(*view);
}

Result<install::InstallResult> install_from_catalog(shell::App& app, AppState& state, std::optional<TaskGuard>& task,
                                                    std::string_view source, std::string_view id,
                                                    std::optional<std::string_view> version,
                                                    std::string_view drive_id, std::optional<std::string_view> cpu) {
  if (source == catalog::maker_source_name && (!version || version->empty())) {
    auto chosen = download_newest_or_included(app, id);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    DriveWrite writing = state.begin_drive_write();
    task.reset();
    auto root = drives::resolve_drive(drive_id);
    if (!root) return std::unexpected(std::move(root.error()));
    return install_to_drive(app, chosen->second, shell::utf8_path(*root), origin_from_package(chosen->first));
  }
  auto drive = drive_by_id(drive_id);
  if (!drive) return std::unexpected(std::move(drive.error()));
  auto view = refresh_for(app, state, client::RefreshMode::CacheIfFresh, *drive);
  if (!view) return std::unexpected(std::move(view.error()));
  if (task->token().stop_requested()) return std::unexpected(client::cancelled_error());
  const auto* package = catalog::find_package(view->packages, source, id);
  if (!package)
    return std::unexpected(
        Error(ErrorCode::InvalidInput, fmt::format("{} is not in the catalog \"{}\"", id, source)));
  auto choice = catalog_version_error(*package, version, cpu);
  if (!choice) return std::unexpected(std::move(choice.error()));
  const auto& [chosen_version, file] = *choice;
  logging::info(logging::targets::commands, "installing from the catalog",
                {logging::text("version", chosen_version.version), logging::text("cpu", cpu.value_or("")),
                 logging::display("local", file.local.has_value())});
  progress::ProgressEmitter emitter(app, "download-progress");
  const client::Progress report = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    progress::download_progress(emitter, {done, total});
  };
  auto zip = client::download_package(*state.catalog, file, report, task->token());
  if (!zip) return std::unexpected(std::move(zip.error()));
  DriveWrite writing = state.begin_drive_write();
  const bool cancelled = task->token().stop_requested();
  task.reset();
  if (cancelled) {
    client::delete_download(*state.catalog, *zip);
    return std::unexpected(client::cancelled_error());
  }
  auto again = drive_by_id(drive_id);
  if (!again) {
    client::delete_download(*state.catalog, *zip);
    return std::unexpected(std::move(again.error()));
  }
  auto result = install_to_drive(app, *zip, shell::utf8_path(again->path),
                                 {package->source, package->id, package->folder, chosen_version.version});
  client::delete_download(*state.catalog, *zip);
  return result;
}

Answer catalog_install_to_drive(shell::App& app, const Args& args) {
  VELMORA_TAKE(source, args.text("source"));
  VELMORA_TAKE(id, args.text("id"));
  VELMORA_TAKE(version, args.optional_text("version"));
  VELMORA_TAKE(drive, args.text("drive"));
  VELMORA_TAKE(arch, args.optional_text("arch"));
  if (arch && *arch != "arm32" && *arch != "arm64")
    return Error(ErrorCode::InvalidInput, fmt::format("unknown CPU \"{}\" (arm32 or arm64)", *arch));
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return no_state();
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  std::optional<TaskGuard> task(state->start_task(TaskKind::Catalog));
  logging::Span span(logging::Level::Info, logging::targets::commands, "catalog_install",
                     {logging::text("source", source), logging::text("id", id), logging::text("drive", drive)});
  auto result = install_from_catalog(app, *state, task, source, id, version, drive, arch);
  if (!result) return std::move(result.error());
  return ordered_json_text(result->to_json());
}

const Command table[] = {
    {"catalog_get", false, catalog_get},
    {"catalog_install_to_drive", false, catalog_install_to_drive},
};

}  // namespace

nlohmann::ordered_json catalog_view_json(const client::CatalogView& view) {
  nlohmann::ordered_json out;
  out["gen"] = view.gen;
  out["time"] = view.time;
  out["errors"] = nlohmann::ordered_json::array();
  for (const auto& e : view.errors) out["errors"].push_back(client::source_error_json(e));
  out["packages"] = catalog::write_packages(view.packages);
  return out;
}

namespace {

// A JSON string as ordered_json_text writes it: printable ASCII as it is,
// any other text through the JSON writer itself.
void append_text(std::string& out, std::string_view text) {
  const bool plain = std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += ordered_json_text(nlohmann::ordered_json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    append_text(out, texts[i]);
  }
  out += ']';
}

// `"key":`, after a comma unless it is the first member.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void append_version(std::string& out, const catalog::CatalogVersion& v) {
  const auto flag = [&](bool on) { out += on ? "true" : "false"; };
  out += '{';
  append_key(out, "version", true);
  append_text(out, v.version);
  append_key(out, "beta");
  flag(v.beta);
  append_key(out, "date");
  append_text(out, v.date);
  append_key(out, "notes");
  append_text(out, v.notes);
  append_key(out, "size");
  fmt::format_to(std::back_inserter(out), "{}", v.size);
  append_key(out, "url");
  append_text(out, v.url);
  append_key(out, "sha256");
  append_text(out, v.sha256);
  if (v.minVorn) {
    append_key(out, "minVorn");
    append_text(out, *v.minVorn);
  }
  append_key(out, "arch");
  out += "{\"arm32\":";
  flag(v.arm32);
  out += ",\"arm64\":";
  flag(v.arm64);
  out += '}';
  if (v.local) out += ",\"local\":true";
  if (v.needsCpu) out += ",\"needsCpu\":true";
  if (v.vornOnly) out += ",\"vornOnly\":true";
  out += '}';
}

void append_package(std::string& out, const catalog::CatalogPackage& p) {
  out += '{';
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"source", &p.source},   {"id", &p.id},           {"name", &p.name},         {"manufacturer", &p.manufacturer},
      {"author", &p.author},   {"kind", &p.kind},       {"summary", &p.summary},   {"license", &p.license},
      {"homepage", &p.homepage}, {"screenshot", &p.screenshot}, {"folder", &p.folder}};
  bool first = true;
  for (const auto& [key, text] : texts) {
    append_key(out, key, first);
    first = false;
    append_text(out, *text);
  }
  append_key(out, "tags");
  append_texts(out, p.tags);
  append_key(out, "versions");
  out += '[';
  for (std::size_t i = 0; i < p.versions.size(); ++i) {
    if (i) out += ',';
    append_version(out, p.versions[i]);
  }
  out += ']';
  append_key(out, "latest");
  append_text(out, p.latest);
  if (p.installed) {
    append_key(out, "installed");
    append_text(out, *p.installed);
  }
  if (p.bundled) out += ",\"bundled\":true";
  if (p.unavailable) out += ",\"unavailable\":true";
  if (!p.presets.empty()) {
    append_key(out, "presets");
    append_texts(out, p.presets);
  }
  out += '}';
}

}  // namespace

std::string catalog_view_text(const client::CatalogView& view) {
  std::string out;
  // Room for a usual package, so that long lists are not copied over and
  // over while they grow.
  out.reserve(64 + view.packages.size() * 1024);
  fmt::format_to(std::back_inserter(out), "{{\"gen\":{}", view.gen);
  append_key(out, "time");
  append_text(out, view.time);
  append_key(out, "errors");
  out += '[';
  for (std::size_t i = 0; i < view.errors.size(); ++i) {
    if (i) out += ',';
    out += ordered_json_text(client::source_error_json(view.errors[i]));
  }
  out += ']';
  append_key(out, "packages");
  out += '[';
  for (std::size_t i = 0; i < view.packages.size(); ++i) {
    if (i) out += ',';
    append_package(out, view.packages[i]);
  }
  out += "]}";
  return out;
}

Result<std::pair<catalog::CatalogVersion, catalog::PackageFile>> catalog_version_error(
    const catalog::CatalogPackage& package, std::optional<std::string_view> version,
    std::optional<std::string_view> cpu) {
  const catalog::CatalogVersion* chosen = nullptr;
  if (version && !version->empty()) {
    for (const auto& v : package.versions)
      if (v.version == *version) chosen = &v;
    if (!chosen)
      return std::unexpected(Error(ErrorCode::InvalidInput,
                                   fmt::format("{} has no version {} in the catalog", package.name, *version)));
  } else {
    for (const auto& v : package.versions) {
      if (!v.beta) {
        chosen = &v;
        break;
      }
    }
    if (!chosen)
      return std::unexpected(
          Error(ErrorCode::InvalidInput, fmt::format("{} has no stable version", package.name)));
  }
  if (!cpu && chosen->needsCpu) {
    Error error(ErrorCode::InvalidInput,
                fmt::format("{} {} comes as separate packages for 32-bit and 64-bit MPCs: choose the CPU",
                            package.name, chosen->version));
    error.params = nlohmann::json{{"needsCpu", true}};
    return std::unexpected(std::move(error));
  }
  auto file = catalog::pick_version(*chosen, cpu);
  if (!file)
    return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("{} {} has no package for {}", package.name,
                                                                      chosen->version, cpu.value_or("this MPC"))));
  if (file->vornOnly) {
    Error error(ErrorCode::BadPackage,
                fmt::format("{} {} is an older Open MPC package that only Velmora can install: install it over Wi-Fi",
                            package.name, chosen->version));
    error.params = nlohmann::json{{"reason", "vorn_only"}};
    return std::unexpected(std::move(error));
  }
  return std::pair(*chosen, std::move(*file));
}

Result<std::vector<DriveCatalogPackage>> cached_drive_catalog(shell::App& app,
                                                              const std::vector<catalog::CatalogSource>& sources) {
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return std::unexpected(no_state());
  auto view = client::refresh_catalogs(*state->catalog, sources, client::RefreshMode::CacheOnly, std::nullopt);
  if (!view) return std::unexpected(std::move(view.error()));
  std::vector<DriveCatalogPackage> out;
  // An included package without its file offers no update.
  for (const auto& p : view->packages)
    if (!p.unavailable) out.push_back({p.source, p.id, p.folder, p.latest});
  return out;
}

std::span<const Command> catalog_commands() { return table; }

}  // namespace velmora::commands
