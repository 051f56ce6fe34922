/*
 * Builds the package list in one pass under the context's refresh lock. When a fetch is due, the
 * enabled sources are downloaded in parallel and each answer is written to its cache file; the
 * lists are then read back from those files, so fetched and cached runs share one parsing path.
 * Earlier lists win over later ones by folder, the result is sorted by name behind the bundled
 * packages, and installed versions are marked last. A single source's failure becomes an entry in
 * the view's errors, while a failed client setup or cache folder ends the refresh.
 */
#include "desktop/catalog/refresh.h"


#include <algorithm>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/bundled.h"
#include "desktop/catalog/fetch.h"
#include "desktop/packages/files.h"
#include "desktop/packages/install.h"
#include "desktop/packages/scan.h"
#include "desktop/packages/text.h"
#include "desktop/packages/versions.h"

namespace velmora::catalog::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vorndesk_core::catalog::client";
// Caps handed to read_text_file_capped: one for the state file, one for a drive's index, one for
// each source's cached copy.
constexpr std::size_t kStateLimit = 1024 * 1024;
constexpr std::size_t kLocalCatalogLimit = 8 * 1024 * 1024;
constexpr std::size_t kCopyLimit = 64 * 1024 * 1024;

std::mutex clock_mutex;
std::function<std::int64_t()> clock_override;

std::uint64_t now_seconds() {
  std::int64_t now;
  {
    // The override is called with the mutex held, so a clock function must not call set_clock
    // itself.
    std::lock_guard lock(clock_mutex);
    now = clock_override ? clock_override()
                         : std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  }
  // Times before 1970 become 0, because the callers compute with unsigned seconds.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::string rfc3339(std::uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  try {
    // fmt::gmtime throws for a time it cannot represent; the caller then gets an empty text
    // instead of an exception.
    tm = fmt::gmtime(t);  // gmtime_r or gmtime_s, whichever the system has
  } catch (const fmt::format_error&) {
    return "";
  }
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return text;
}

SourceError source_error(std::string source, std::string code, std::string message) {
  return {std::move(source), std::move(message), std::move(code), nlohmann::json::object()};
}

// The failure of a fetch as listed, wrapped when a last copy stands in.
SourceError fetch_failure(const std::string& source, const Error& failure, bool cached) {
  const bool download = failure.code == ErrorCode::Download;
  SourceError error = source_error(source, download ? "download" : "failed",
                                   cached ? fmt::format("offline, showing the last copy ({})", failure.message)
                                          : failure.message);
  // Only host and status are carried over; other parameters of the failure do not reach the state
  // file or the view.
  if (download && failure.params && failure.params->is_object()) {
    for (const char* key : {"host", "status"})
      if (failure.params->contains(key)) error.params[key] = (*failure.params)[key];
  }
  if (cached) error.params["cached"] = true;
  return error;
}

bool is_plain_file(const fs::path& path) {
  std::error_code ignored;
  // symlink_status does not follow links, so a link to a regular file is refused; a missing path
  // or an error also gives false.
  return fs::symlink_status(path, ignored).type() == fs::file_type::regular;
}

// Each fetch runs on its own thread with its own client and runtime, so all
// of them run together; the results keep the sources' order.
Result<std::vector<Result<std::string>>> fetch_all(const CatalogContext& context,
                                                   const std::vector<const CatalogSource*>& enabled) {
  // Both vectors get their full size up front and each worker writes only its own index, so the
  // threads need no lock.
  std::vector<Result<std::string>> results(enabled.size(), std::unexpected(Error(ErrorCode::Io, "not fetched")));
  std::vector<std::optional<Error>> setup(enabled.size());
  {
    // The jthreads join when this block ends, which is what makes reading setup and results below
    // it free of races.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < enabled.size(); ++i) {
      // The index is captured by value because the loop changes it while workers run.
      workers.emplace_back([&, i] {
        auto client = http_client(context);
        if (!client) return void(setup[i] = client.error());
        auto runtime = vornapi::network_runtime();
        if (!runtime) return void(setup[i] = runtime.error());
        results[i] = fetch_catalog(context, **client, **runtime, enabled[i]->url);
      });
    }
  }
  // A client or runtime that could not be set up fails the whole call, the first in source order
  // being reported; a failed download stays in its own slot.
  for (auto& failure : setup)
    if (failure) return std::unexpected(std::move(*failure));
  return results;
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names beyond ASCII pass
// through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Writes the installed version into each package that a plugin under the root matches, by folder
// or by id. The maps hold views and pointers into packages and plugins, so neither vector may be
// resized while they are in use.
void mark_installed(std::vector<CatalogPackage>& packages, const fs::path& root) {
  const fs::path vst = root / "VST2 Plugins";
  if (!is_plain_dir(vst)) return;
  const auto records = package::install::read_install_record(root);
  const auto names = package::manifest::plugin_subfolders(vst);
  auto plugins = package::manifest::scan_plugin_folders(names, vst, vst, records);
  // The order matters: where several plugins match one package, try_emplace below keeps the first.
  std::ranges::stable_sort(plugins, {}, [](const auto& p) { return lower(p.folder); });
  // Lists of thousands of packages and plugins: every lookup goes through an
  // index that keeps the first entry of each name, as the linear searches
  // it stands for would find it.
  std::unordered_map<std::string_view, std::size_t> package_by_folder;
  std::unordered_map<std::string_view, std::size_t> package_by_id;
  for (std::size_t i = 0; i < packages.size(); ++i) {
    package_by_folder.try_emplace(packages[i].folder, i);
    // Empty ids stay out of the index, otherwise a plugin without an id would match a package
    // without one.
    if (!packages[i].id.empty()) package_by_id.try_emplace(packages[i].id, i);
  }
  // Being the largest size_t, none loses every std::min: ids found at 7 and 3 give 3, and one
  // found at 7 with the other missing gives 7.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  const auto index_of = [](const auto& index, std::string_view key) {
    const auto found = index.find(key);
    return found == index.end() ? none : found->second;
  };
  std::unordered_map<std::string_view, const std::string*> version_by_folder;
  std::unordered_map<std::size_t, const std::string*> version_by_package;
  for (const auto& plugin : plugins) {
    version_by_folder.try_emplace(plugin.folder, &plugin.version);
    // The package this plugin belongs to: by folder, else the first package
    // with one of its ids.
    std::size_t target = index_of(package_by_folder, plugin.folder);
    if (target == none)
      target = std::min(index_of(package_by_id, plugin.manifest_id), index_of(package_by_id, plugin.record_id));
    if (target != none) version_by_package.try_emplace(target, &plugin.version);
  }
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // A plugin in the package's own folder decides first; a plugin matched by id from another
    // folder counts only when there is none.
    if (const auto same = version_by_folder.find(packages[i].folder); same != version_by_folder.end())
      packages[i].installed = *same->second;
    else if (const auto owner = version_by_package.find(i); owner != version_by_package.end())
      packages[i].installed = *owner->second;
  }
}

}  // namespace

// The name depends on the address alone, so a renamed source keeps its copy and two sources with
// the same address share one.
fs::path catalog_cache_path(const CatalogContext& context, std::string_view address) {
  Sha256 sha;
  sha.update(address.data(), address.size());
  const Sha256Digest digest = sha.finish();
  return context.cache_dir / "catalog" / (hex_string(std::span<const std::uint8_t>(digest.data(), 8)) + ".json");
}

CacheState load_cache_state(const CatalogContext& context) {
  auto text = read_text_file_capped(context.cache_dir / "catalog" / "state.json", kStateLimit);
  // Without a readable state, fetchedAt is 0, which makes CacheIfFresh fetch.
  return text ? parse_cache_state(*text) : CacheState{};
}

Result<CatalogView> refresh_catalogs(CatalogContext& context, std::span<const CatalogSource> sources,
                                     RefreshMode mode, const std::optional<DriveRef>& drive) {
  // Held to the end, so two refreshes of one context cannot interleave their reads and writes of
  // the state and the copies.
  std::lock_guard refreshing(context.refresh_lock);
  std::vector<const CatalogSource*> enabled;
  std::vector<std::string> urls;
  for (const auto& s : sources) {
    if (!s.enabled) continue;
    enabled.push_back(&s);
    urls.push_back(s.url);
  }
  const std::uint64_t now = now_seconds();
  CacheState state = load_cache_state(context);
  bool fetch = mode == RefreshMode::Fetch;
  if (mode == RefreshMode::CacheIfFresh) {
    // With now at 10000, a fetch at 6400 is still fresh and one at 6399 is not; up to 10060 is
    // accepted for a clock that was set back slightly. The conditional avoids unsigned wrap-around
    // for such times. The urls must match in order, so adding, disabling or reordering sources
    // also causes a fetch.
    const bool fresh = state.fetchedAt != 0 && state.fetchedAt <= now + 60 &&
                       (now > state.fetchedAt ? now - state.fetchedAt : 0) <= 3600 && state.urls == urls;
    fetch = !fresh;
  }
  const fs::path folder = context.cache_dir / "catalog";
  if (fetch) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(io_error("cannot create", folder, error));
    auto results = fetch_all(context, enabled);
    if (!results) return std::unexpected(std::move(results.error()));
    std::vector<SourceError> errors;
    for (std::size_t i = 0; i < enabled.size(); ++i) {
      const CatalogSource& source = *enabled[i];
      const fs::path copy = catalog_cache_path(context, source.url);
      auto& got = (*results)[i];
      if (got) {
        logging::info(kTarget, "catalog fetched",
                      {logging::text("source", source.name), logging::display("bytes", got->size())});
        // Only a successful fetch replaces the copy; after a failed one the previous copy remains
        // for the reading below.
        if (auto written = files::write_file_atomic(copy, *got); !written)
          logging::warn(kTarget, "could not cache a catalog",
                        {logging::text("path", shell::path_utf8(copy)), logging::text("error", written.error().message())});
      } else {
        logging::warn(kTarget, "catalog fetch failed",
                      {logging::text("source", source.name), logging::text("code", error_code_name(got.error().code)),
                       logging::text("error", got.error().message)});
        errors.push_back(fetch_failure(source.name, got.error(), is_plain_file(copy)));
      }
    }
    // The time advances even if sources failed, so CacheIfFresh does not retry them until the hour
    // is over.
    state = {state.gen + 1, rfc3339(now), now, urls, std::move(errors)};
    const fs::path state_path = folder / "state.json";
    if (auto written = files::write_file_atomic(state_path, cache_state_text(state)); !written)
      logging::warn(kTarget, "could not save the catalog cache state",
                    {logging::text("path", shell::path_utf8(state_path)), logging::text("error", written.error().message())});
  }

  // A copy, so that drive and parse errors found below reach this view but not the stored state.
  std::vector<SourceError> errors = state.errors;
  std::vector<std::vector<CatalogPackage>> lists;
  // The drive's list goes in first and therefore wins over the sources for the same folder. A
  // drive without a local catalog is not an error.
  if (drive) {
    const fs::path state_dir = drive->root / ".velmora";
    const fs::path local = state_dir / "local-catalog";
    const fs::path index = local / "index.json";
    if (is_plain_dir(state_dir) && is_plain_dir(local) && is_plain_file(index)) {
      const std::string name = fmt::format("This MPC ({})", drive->name);
      auto text = read_text_file_capped(index, kLocalCatalogLimit);
      if (!text) {
        errors.push_back(source_error(name, "unreadable", fmt::format("cannot read {}", shell::path_utf8(index))));
      } else if (auto parsed = formats::parse_vorn_catalog(*text, name, local); !parsed) {
        errors.push_back(source_error(name, "invalid", parsed.error()));
      } else {
        lists.push_back(std::move(*parsed));
      }
    }
  }
  for (const CatalogSource* source : enabled) {
    auto text = read_text_file_capped(catalog_cache_path(context, source->url), kCopyLimit);
    if (!text) {
      // A failed fetch has already listed this source; the entry is for one with neither a copy
      // nor an error, such as under CacheOnly before the first fetch.
      if (std::ranges::none_of(errors, [&](const SourceError& e) { return e.source == source->name; }))
        errors.push_back(source_error(source->name, "not_loaded", "not loaded yet"));
      continue;
    }
    auto parsed = source->kind == SourceKind::Vorn ? formats::parse_vorn_catalog(*text, source->name, std::nullopt)
                                                   : formats::parse_openmpc_catalog(*text, source->name);
    if (!parsed) {
      errors.push_back(source_error(source->name, "invalid", parsed.error()));
      continue;
    }
    std::erase_if(*parsed, [](const CatalogPackage& p) { return is_maker_package(p.folder, p.id); });
    logging::debug(kTarget, "catalog parsed",
                   {logging::text("source", source->name), logging::display("packages", parsed->size())});
    lists.push_back(std::move(*parsed));
  }

  // The packages are large: the merge, the sort and the maker's list work
  // on pointers into the lists, and each package is moved once, into the
  // result.
  std::vector<CatalogPackage*> merged;
  std::unordered_set<std::string_view> kept_folders;
  for (auto& list : lists) {
    for (auto& p : list) {
      // The first package with a folder name stays, whatever the versions: the drive's before any
      // source's, then in source order.
      if (kept_folders.insert(p.folder).second) merged.push_back(&p);
    }
  }
  {
    // Lowercase keys are made once per package instead of at each comparison; the stable sort
    // leaves equal names in merge order.
    std::vector<std::pair<std::string, CatalogPackage*>> order;
    order.reserve(merged.size());
    for (CatalogPackage* p : merged) order.emplace_back(lower(p->name), p);
    std::ranges::stable_sort(order, {}, &std::pair<std::string, CatalogPackage*>::first);
    for (std::size_t i = 0; i < order.size(); ++i) merged[i] = order[i].second;
  }

  std::vector<CatalogPackage> packages;
  for (auto& m : bundled::bundled_packages(context)) {
    // A bundled package gives way only to a strictly newer one with its folder or id; at equal
    // versions the bundled one stays.
    const bool beaten = std::ranges::any_of(merged, [&](const CatalogPackage* p) {
      return (p->folder == m.folder || p->id == m.id) &&
             compare_versions(p->latest, m.latest) == std::strong_ordering::greater;
    });
    if (!beaten) packages.push_back(std::move(m));
  }
  const std::size_t makers = packages.size();
  packages.reserve(makers + merged.size());
  for (CatalogPackage* p : merged) {
    // Only the bundled packages at the front are compared, as merged ones are already unique by
    // folder. The iterator is taken anew each round because push_back invalidates the old end.
    const auto kept_maker = packages.begin() + static_cast<std::ptrdiff_t>(makers);
    if (std::any_of(packages.begin(), kept_maker,
                    [&](const CatalogPackage& m) { return p->folder == m.folder || p->id == m.id; }))
      continue;
    packages.push_back(std::move(*p));
  }
  // Runs once the list is final, since the indexes inside refer to the packages' own strings.
  if (drive) mark_installed(packages, drive->root);
  // Without a fetch, time and gen are those of the last recorded one, not of this call.
  return CatalogView{state.time, std::move(errors), std::move(packages), state.gen};
}

namespace testing {
// A refresh reads the clock once, near its start, so a change made later applies from the next
// refresh.
void set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}
}  // namespace testing

}  // namespace velmora::catalog::client
