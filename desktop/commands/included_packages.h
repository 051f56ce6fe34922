// The packages that come with the app: the device plugin's zip and the
// maker's plugins. The install commands prefer a newer stable release when
// one can be downloaded and fall back to the included copy.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/catalog/catalog_model.h"
#include "desktop/commands/dispatch.h"
#include "desktop/packages/install.h"

namespace velmora::commands {

class AppState;

// The device plugin version included with the app, and its plugin folder.
inline constexpr std::string_view included_vorn_version = "0.3.7";
inline constexpr std::string_view vorn_folder = "OLVOMPC - VST - Velmora";
inline constexpr std::string_view vorn_platform = "mpc-velmora";

// The app's resources folder (the state's, else resources/ beside the program).
Result<std::filesystem::path> app_resources(const AppState& state);

// resources/velmora.zip once its digest is the one built in.
Result<std::filesystem::path> verify_bundled_vorn_package(shell::App& app);
// The newest stable device plugin release, downloaded, else the included zip.
Result<std::filesystem::path> newest_vorn_package(shell::App& app);
// The included package `id` (or a released one), newest release first.
Result<std::pair<catalog::CatalogPackage, std::filesystem::path>> download_newest_or_included(shell::App& app,
                                                                                              std::string_view id);
// {source, id, folder, latest version} of the package.
package::install::InstallSource origin_from_package(const catalog::CatalogPackage& package);
// The app_info answer: version, vornPackage, olvoPlugins, os. Never fails.
nlohmann::ordered_json bundled_vorn_package(shell::App& app);

// install_vorn_to_drive, bundled_install_to_drive, app_info.
std::span<const Command> included_package_commands();

namespace testing {
// The expected digest of resources/velmora.zip in place of the built-in
// one (test builds only); none restores the built-in one.
void set_vorn_package_digest(std::optional<std::string> digest);
}  // namespace testing

}  // namespace velmora::commands
