/*
 * Installs the packages that come with the app, or newer releases of them, and answers what the
 * app includes. Both install commands take the install lock, choose a zip, announce the drive
 * write and only then install. Choosing tries a download first and falls back to the included zip
 * when that fails, so an install can still work offline. The included Velmora zip is compared with
 * an expected digest before it is used. Tests can replace that digest, which is kept under a
 * mutex.
 */
#include "desktop/commands/included_packages.h"

#include <fmt/format.h>

#include <mutex>

#include "desktop/base/log.h"
#include "desktop/base/package_facts.h"
#include "desktop/base/paths.h"
#include "desktop/base/progress.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/catalog/bundled.h"
#include "desktop/catalog/download_cache.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/catalog_commands.h"
#include "desktop/commands/install_commands.h"
#include "desktop/commands/vorn_digest.h"
#include "desktop/drives/drive_list.h"
#include "desktop/packages/files.h"
#include "desktop/packages/package_check.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
namespace install = package::install;

constexpr std::string_view kCatalogTarget = "vorndesk_core::catalog::client";

std::mutex digest_mutex;
std::optional<std::string> digest_override;

// Returns a copy made under the lock, so the caller can compare without holding it. The built-in
// digest applies unless an override is set.
std::string expected_vorn_digest() {
  std::lock_guard lock(digest_mutex);
  return digest_override.value_or(std::string(kVornPackageDigest));
}

Error no_state() { return Error(ErrorCode::Io, "the application state is not set up yet"); }

Error with_vorn_version(ErrorCode code, std::string message) {
  Error error(code, std::move(message));
  error.params = nlohmann::json{{"vornVersion", included_vorn_version}};
  return error;
}

// A download that nothing cancels, reported as "download-progress".
Result<fs::path> download_quietly(shell::App& app, catalog::client::CatalogContext& context,
                                  const catalog::PackageFile& file) {
  progress::ProgressEmitter emitter(app, "download-progress");
  const catalog::client::Progress report = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
    progress::download_progress(emitter, {done, total});
  };
  // The download requires a stop token. Nothing calls request_stop on this source, so its token
  // stays unsignalled.
  std::stop_source never;
  return catalog::client::download_package(context, file, report, never.get_token());
}

Answer install_vorn_to_drive(shell::App& app, const Args& args) {
  VELMORA_TAKE(drive, args.text("drive"));
  auto state = app.state<AppState>();
  if (!state) return no_state();
  // Held until the command returns, so choosing the zip and writing it belong to one install. If
  // the lock cannot be had, the command ends with that error.
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  auto zip = newest_vorn_package(app);
  if (!zip) return std::move(zip.error());
  // Begins after the zip is chosen, so a long download does not count as writing a drive. While a
  // command is writing, settle_drives leaves the drives alone.
  DriveWrite writing = state->begin_drive_write();
  auto inspection = package::check::check_package(*zip, false);
  if (!inspection) return with_vorn_version(ErrorCode::BadPackage, inspection.error().message);
  // A package can be valid and still belong to another plugin. The folder check stops such a zip
  // from being installed by this command, whether it was downloaded or included.
  if (inspection->folder != vorn_folder)
    return with_vorn_version(ErrorCode::BadPackage, "the bundled package is not Velmora; reinstall the app");
  auto result = install_local_zip(app, *zip, drive);
  if (!result) return std::move(result.error());
  return ordered_json_text(result->to_json());
}

Answer bundled_install_to_drive(shell::App& app, const Args& args) {
  VELMORA_TAKE(id, args.text("id"));
  VELMORA_TAKE(drive, args.text("drive"));
  auto state = app.state<AppState>();
  if (!state) return no_state();
  auto lock = state->try_install_lock();
  if (!lock) return lock.error();
  logging::Span span(logging::Level::Info, logging::targets::commands, "bundled_install",
                     {logging::text("id", id), logging::text("drive", drive)});
  auto chosen = download_newest_or_included(app, id);
  if (!chosen) return std::move(chosen.error());
  DriveWrite writing = state->begin_drive_write();
  // Resolved after the download, which may take long, so the root is looked up just before it is
  // written to.
  auto root = drives::resolve_drive(drive);
  if (!root) return std::move(root.error());
  // The package and the zip come from the same pair, so the recorded origin describes the files
  // that are installed.
  auto result = install_to_drive(app, chosen->second, shell::utf8_path(*root), origin_from_package(chosen->first));
  if (!result) return std::move(result.error());
  return ordered_json_text(result->to_json());
}

Answer app_info(shell::App& app, const Args&) { return ordered_json_text(bundled_vorn_package(app)); }

const Command table[] = {
    {"install_vorn_to_drive", false, install_vorn_to_drive},
    {"bundled_install_to_drive", false, bundled_install_to_drive},
    {"app_info", false, app_info},
};

}  // namespace

Result<fs::path> app_resources(const AppState& state) {
  // A folder set in the state wins over the one that is looked up.
  if (!state.resources.empty()) return state.resources;
  auto folder = shell::resource_folder();
  if (!folder) return std::unexpected(Error(ErrorCode::Io, "cannot find the app's resources: " + folder.error()));
  return *folder;
}

Result<fs::path> verify_bundled_vorn_package(shell::App& app) {
  auto state = app.state<AppState>();
  if (!state) return std::unexpected(no_state());
  auto folder = app_resources(*state);
  if (!folder) return std::unexpected(folder.error());
  const fs::path zip = *folder / "velmora.zip";
  std::error_code error;
  // The link itself is examined, not its target, so a link named velmora.zip is treated like a
  // missing file. The error code keeps a missing file from throwing.
  if (fs::symlink_status(zip, error).type() != fs::file_type::regular)
    return std::unexpected(
        Error(ErrorCode::Io, "the Velmora package is missing from this installation; reinstall the app"));
  auto digest = files::sha256_file(zip);
  if (!digest) return std::unexpected(io_error("cannot read", zip, digest.error()));
  const std::string expected = expected_vorn_digest();
  const std::string actual = hex_string(*digest);
  // Compared as text, so the expected digest must be written in the same form and letter case that
  // hex_string produces.
  if (actual == expected) return zip;
  logging::error(logging::targets::commands, "the bundled Velmora package was changed",
                 {logging::text("expected", expected), logging::text("actual", actual)});
  return std::unexpected(with_vorn_version(ErrorCode::BadPackage,
                                           "the bundled Velmora package is damaged or was replaced; reinstall the app"));
}

Result<fs::path> newest_vorn_package(shell::App& app) {
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return std::unexpected(no_state());
  if (auto newer = catalog::client::newest_release(*state->catalog, vorn_platform, included_vorn_version)) {
    // A failed download is not an error here. It is logged, and the included zip is used after its
    // digest check.
    auto downloaded = download_quietly(app, *state->catalog, newer->file);
    if (downloaded) return downloaded;
    logging::warn(logging::targets::commands, "the newest Velmora cannot be downloaded, using the included one",
                  {logging::text("error", downloaded.error().message)});
  }
  return verify_bundled_vorn_package(app);
}

Result<std::pair<catalog::CatalogPackage, fs::path>> download_newest_or_included(shell::App& app, std::string_view id) {
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return std::unexpected(no_state());
  auto& context = *state->catalog;
  auto package = catalog::take_package(catalog::bundled::bundled_packages(context), id);
  if (!package)
    return std::unexpected(Error(ErrorCode::InvalidInput, fmt::format("{} is not included with this app", id)));
  // Takes the first file of the first version. A package without versions or files leaves this
  // empty and goes on to bundled_zip below.
  const auto build = package->versions.empty() || package->versions.front().files.empty()
                         ? std::nullopt
                         : std::optional(package->versions.front().files.front());
  if (build && !build->local) {
    auto downloaded = download_quietly(app, context, *build);
    if (downloaded) return std::pair(std::move(*package), std::move(*downloaded));
    // Looked up again in the included catalog, because package still describes the release that
    // could not be downloaded. If 1.1.0 fails and 1.0.0 is included, the pair must name 1.0.0, as
    // origin_from_package passes on its latest version. If the id is not in that catalog, the
    // caller gets the download error.
    auto included = catalog::take_package(catalog::bundled::bundled_catalog(context), id);
    if (!included) return std::unexpected(std::move(downloaded.error()));
    logging::warn(kCatalogTarget, "the newest release cannot be downloaded, using the included one",
                  {logging::text("id", id), logging::text("error", downloaded.error().message)});
    auto zip = catalog::bundled::bundled_zip(*included);
    if (!zip) return std::unexpected(std::move(zip.error()));
    return std::pair(std::move(*included), std::move(*zip));
  }
  auto zip = catalog::bundled::bundled_zip(*package);
  if (!zip) return std::unexpected(std::move(zip.error()));
  return std::pair(std::move(*package), std::move(*zip));
}

install::InstallSource origin_from_package(const catalog::CatalogPackage& package) {
  return {package.source, package.id, package.folder, package.latest};
}

nlohmann::ordered_json bundled_vorn_package(shell::App& app) {
  nlohmann::ordered_json info;
  info["version"] = main::kVersion;
  // Null stays as the answer when the zip is missing, changed or fails the package check, so
  // app_info still succeeds. Setting the key here also fixes its place in the ordered output.
  info["vornPackage"] = nullptr;
  auto state = app.state<AppState>();
  if (auto zip = verify_bundled_vorn_package(app)) {
    if (auto inspection = package::check::check_package(*zip, false)) {
      std::string version = inspection->version;
      std::uint64_t size = inspection->size;
      if (state && state->catalog) {
        // Version and size are replaced together. With 1.0.0 included and 1.1.0 released, the
        // answer shows 1.1.0 and the size of its file, although nothing has been downloaded yet.
        if (auto newer = catalog::client::newest_release(*state->catalog, vorn_platform, version)) {
          version = newer->version;
          size = newer->file.size;
        }
      }
      info["vornPackage"] = {{"version", version}, {"size", size}};
    }
  }
  std::vector<catalog::CatalogPackage> plugins;
  // Without a catalog the list stays empty, and the key is still written.
  if (state && state->catalog) plugins = catalog::bundled::bundled_packages(*state->catalog);
  info["olvoPlugins"] = catalog::write_packages(plugins);
  info["os"] = build_os();
  return info;
}

std::span<const Command> included_package_commands() { return table; }

namespace testing {
// Passing nullopt brings the built-in digest back. In a build without the test hooks the call does
// nothing, so the built-in digest stays in force.
void set_vorn_package_digest(std::optional<std::string> digest) {
#if VELMORA_DESKTOP_TEST_HOOKS
  std::lock_guard lock(digest_mutex);
  digest_override = std::move(digest);
#else
  (void)digest;
#endif
}
}  // namespace testing

}  // namespace velmora::commands
