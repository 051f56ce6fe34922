// The set-up step: everything that lives as long as the app, made once on
// the main thread before the page is answered. Only a missing log or cache
// folder (or, once it is made here, an HTTPS client that cannot be built)
// stops the start; every other failure is logged and the app runs without
// the part that failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/base/log.h"
#include "desktop/base/paths.h"
#include "desktop/base/test_hooks.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/catalog/bundled_manifest.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/catalog/releases.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/catalog_commands.h"
#include "desktop/commands/github_build.h"
#include "desktop/commands/included_packages.h"
#include "desktop/commands/release_slot.h"
#include "desktop/commands/update.h"
#include "desktop/commands/upload.h"
#include "desktop/drives/system_root.h"
#include "desktop/github/client.h"
#include "desktop/github/toolchain/prepare.h"
#include "desktop/link/token_store.h"
#include "desktop/link/vorn_client.h"
#include "desktop/packages/files.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/startup.h"

namespace velmora::main {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReleaseListLimit = 8 * 1024 * 1024;

// resources/ beside the program; test runs may point elsewhere.
Result<fs::path> resources() {
  if (auto folder = shell::test_hook("VELMORA_TEST_RESOURCES")) return shell::utf8_path(*folder);
  auto folder = shell::resource_folder();
  if (!folder) return std::unexpected(Error(ErrorCode::Io, "cannot find the app's resources: " + folder.error()));
  return *folder;
}

Result<std::vector<catalog::CatalogPackage>> load_included() {
  auto folder = resources();
  if (!folder) return std::unexpected(folder.error());
  // Test runs with a fixture resource folder name its manifest's digest.
  const auto digest = shell::test_hook("VELMORA_TEST_MANIFEST_DIGEST");
  return catalog::bundled::load_manifest(*folder / "olvo-plugins",
                                         digest ? *digest : catalog::bundled::built_in_manifest_digest());
}

// The Olvo Plugins that ship with the app, checked against this build's
// manifest digest; none when the manifest cannot be used.
std::vector<catalog::CatalogPackage> included_packages() {
  auto packages = load_included();
  if (!packages) {
    logging::error(logging::targets::commands, "the Olvo Plugins included with the app cannot be used",
                   {logging::display("code", error_code_name(packages.error().code)),
                    logging::text("error", packages.error().message)});
    return {};
  }
  std::vector<std::string> names;
  for (const auto& p : *packages) names.push_back(p.name + " " + p.versions.front().version);
  logging::info(logging::targets::commands, "Olvo Plugins included with the app", {logging::text_list("packages", names)});
  return std::move(*packages);
}

// The release list cached by the last update check, read again with this
// installation's slot; none without a slot or a cached list, silently.
std::optional<releases::ReleaseList> cached_releases(const shell::App& app, const fs::path& cache) {
  auto slot = commands::release_slot(app);
  if (!slot) return std::nullopt;
  auto keys = releases::signing_keys();
  auto text = read_text_file_capped(catalog::client::releases_cache_path(cache), kReleaseListLimit);
  if (!text) return std::nullopt;
  auto list = releases::fetch_releases(*text, keys, *slot, commands::release_folder);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// The device link's record. Test runs (--test) may reach a device on
// loopback and may keep tokens in memory instead of the system's store.
std::shared_ptr<vornapi::VornClient> device_link() {
  const bool test = shell::test_hooks_enabled();
  std::shared_ptr<vornapi::TokenStore> store;
  if (test && shell::test_hook("VELMORA_TEST_TOKEN_STORE") == "memory") {
    store = std::make_shared<vornapi::MemoryTokenStore>();
  } else {
    store = vornapi::keyring_token_store(kAppId);
  }
  return vornapi::make_vorn_client(std::move(store), test);
}

// Test runs may send GitHub's hosts, by their own names, to a server on
// loopback (VELMORA_TEST_GITHUB_PORT) whose certificates a test authority
// signed (VELMORA_TEST_GITHUB_CA).
github::GithubConfig github_config() {
  github::GithubConfig config;
  if (auto ca = shell::test_hook("VELMORA_TEST_GITHUB_CA")) config.ca_file = *ca;
  if (auto port = shell::test_hook("VELMORA_TEST_GITHUB_PORT")) {
    auto hosts = config.github_hosts();
    hosts.push_back(config.toolchain_host);
    for (const auto& host : hosts) config.connect_to.push_back(host + ":443:127.0.0.1:" + *port);
  }
  return config;
}

// Test runs may build with a stand-in compiler archive instead of the
// release's own: its file (served by the test as the toolchain host serves
// the real one) and its SHA-256.
void use_test_toolchain() {
  auto archive = shell::test_hook("VELMORA_TEST_TOOLCHAIN_ARCHIVE");
  auto digest = shell::test_hook("VELMORA_TEST_TOOLCHAIN_SHA256");
  if (!archive || !digest) return;
  std::error_code error;
  const fs::path path = shell::utf8_path(*archive);
  const auto size = fs::file_size(path, error);
  if (error) return;
  static std::string name;
  static std::string sha;
  static github::toolchain::ToolchainArchive table[1];
  name = shell::path_utf8(path.filename());
  sha = *digest;
  table[0] = {github::toolchain::host_key(), name, sha, size};
  commands::set_build_toolchain_for_tests({table});
}

}  // namespace

std::expected<void, std::string> setup(shell::App& app) {
  if (auto delay = shell::test_hook("VELMORA_TEST_SETUP_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay->c_str())));
  }
  if (auto failure = shell::test_hook("VELMORA_TEST_SETUP_FAIL")) return std::unexpected(*failure);
  // A fake system tree for the drive list, so test drives on loop devices
  // show as removable sticks.
  if (auto root = shell::test_hook("VELMORA_TEST_SYSTEM_ROOT")) drives::testing::set_system_root(*root);
  // A test run may pose as the other desktop build ("windows-x86_64"), so
  // the page meets that build's answers.
  if (auto platform = shell::test_hook("VELMORA_TEST_BUILD_PLATFORM")) velmora::testing::set_build_platform(*platform);
  // A fixture resources/velmora.zip comes with its own digest.
  if (auto digest = shell::test_hook("VELMORA_TEST_VORN_DIGEST")) commands::testing::set_vorn_package_digest(*digest);
  const shell::Folders& folders = app.folders();
  if (folders.log.empty()) return std::unexpected("no log folder");
  // Without its log the app still runs; the reason goes to stderr once.
  if (auto logged = logging::init(folders.log, shell::test_hooks_enabled() ? stderr : nullptr); !logged) {
    std::fprintf(stderr, "Velmora: %s\n", logged.error().c_str());
  }
  const fs::path& cache = folders.data;
  if (cache.empty()) return std::unexpected("no cache folder");

  // The built-in API and toolchain addresses and their two HTTPS clients; a
  // client that cannot be built stops the start.
  use_test_toolchain();
  auto github = github::make_github_client(github_config());
  if (!github) return std::unexpected(github.error().message);
  // The catalog client record is made here (the cache folder, its time-outs,
  // the included-packages and release-list slots) and handed to the state.
  auto state = std::make_shared<commands::AppState>(folders.log, cache, device_link());
  state->github = std::make_shared<const github::GithubClient>(std::move(*github));
  state->catalog = catalog::client::make_catalog_context(cache);
  // Test runs may send every catalog transfer to a loopback stand-in whose
  // certificate only a test CA signs.
  if (auto to = shell::test_hook("VELMORA_TEST_CONNECT_TO")) state->catalog->test_network.connect_to = *to;
  if (auto ca = shell::test_hook("VELMORA_TEST_CA_FILE")) state->catalog->test_network.ca_file = *ca;
  if (auto folder = resources()) state->resources = *folder;
  state->catalog->included_packages.replace(included_packages());
  if (auto release_list = cached_releases(app, cache)) state->catalog->release_list.replace(std::move(*release_list));
  app.manage(std::move(state));
  commands::set_drive_catalog(commands::cached_drive_catalog);
  // What vorn_upload_bundled sends: the newest release, else the included copy.
  app.manage(std::make_shared<commands::IncludedPackageFiles>(commands::IncludedPackageFiles{
      commands::newest_vorn_package,
      [](shell::App& a, std::string_view id) -> Result<fs::path> {
        auto found = commands::download_newest_or_included(a, id);
        if (!found) return std::unexpected(found.error());
        return std::move(found->second);
      }}));

  // An app update leaves its downloaded installer here.
  std::error_code ignored;
  fs::remove_all(cache / "update", ignored);
  return {};
}

}  // namespace velmora::main
