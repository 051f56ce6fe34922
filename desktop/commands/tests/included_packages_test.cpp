// The included packages' commands without a drive: what the app can
// install, and the refusals that come before any drive is touched.
#include "desktop/commands/included_packages.h"

#include <gtest/gtest.h>

#include "desktop/catalog/build_platform.h"
#include "desktop/commands/app_state.h"
#include "desktop/packages/path_rules.h"
#include "desktop/commands/tests/call.h"
#include "desktop/packages/tests/install_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using velmora::testing::call;
using velmora::testing::failed;
using velmora::testing::PluginPackage;

class IncludedPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->catalog = catalog::client::make_catalog_context(dir_ / "cache");
    state_->resources = dir_ / "resources";
    fs::create_directories(state_->resources);
    app_.manage(state_);
    PluginPackage vorn{"0.3.7"};
    vorn.folder = std::string(vorn_folder);
    vorn.manifest_changes = {{"name", "Velmora"}, {"manufacturer", "OLVOMPC"}, {"id", std::string(velmora::vorn_package_id)}};
    zip_bytes_ = vorn.zip().bytes();
    velmora::testing::write_file(state_->resources / "velmora.zip", zip_bytes_);
    testing::set_vorn_package_digest(velmora::testing::digest_of(zip_bytes_));
  }
  void TearDown() override {
    testing::set_vorn_package_digest(std::nullopt);
    velmora::testing::set_build_platform("");
  }

  nlohmann::json app_info() {
    const auto answer = call(app_, "app_info");
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::ordered_json::parse(answer.json);
  }

  velmora::testing::TempFolder dir_;
  velmora::testing::LogCapture log_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>("/logs", "/data");
  velmora::testing::CapturingApp app_;
  std::string zip_bytes_;
};

TEST_F(IncludedPackages, AppInfoTellsWhatTheAppCanInstall) {
  velmora::testing::set_build_platform("linux-x86_64");
  const auto info = nlohmann::ordered_json::parse(call(app_, "app_info").json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "vornPackage", "olvoPlugins", "os"}));
  EXPECT_EQ(info["version"], "0.1.1");
  EXPECT_EQ(info["vornPackage"], (nlohmann::ordered_json{{"version", "0.3.7"}, {"size", zip_bytes_.size()}}));
  EXPECT_EQ(info["olvoPlugins"], nlohmann::ordered_json::array());
  EXPECT_EQ(info["os"], "linux");
  velmora::testing::set_build_platform("windows-x86_64");
  EXPECT_EQ(app_info()["os"], "windows");

  // A newer stable device release is offered in the included zip's place.
  releases::ReleaseEntry newer;
  newer.platform = "mpc-velmora";
  newer.version = "0.4.0";
  newer.file = {"https://releases.example/v.zip", std::string(64, 'e'), std::nullopt, 777, true, true, false};
  state_->catalog->release_list.replace({newer});
  EXPECT_EQ(app_info()["vornPackage"], (nlohmann::json{{"version", "0.4.0"}, {"size", 777}}));
}

TEST_F(IncludedPackages, AChangedDevicePackageIsRefusedAndNotOffered) {
  std::string changed = zip_bytes_;
  changed.back() ^= 1;
  velmora::testing::write_file(state_->resources / "velmora.zip", changed);
  const auto answer = call(app_, "install_vorn_to_drive", {{"drive", "/media/none"}});
  EXPECT_EQ(answer, failed(R"({"code":"bad_package","message":"the bundled Velmora package is damaged or was replaced; reinstall the app","params":{"vornVersion":"0.3.7"}})"));
  bool logged = false;
  for (const auto& line : log_.lines()) logged |= line.find("the bundled Velmora package was changed") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(app_info()["vornPackage"].is_null());
  fs::remove(state_->resources / "velmora.zip");
  EXPECT_EQ(call(app_, "install_vorn_to_drive", {{"drive", "/media/none"}}),
            failed(R"({"code":"io","message":"the Velmora package is missing from this installation; reinstall the app"})"));
  EXPECT_EQ(state_->drive_writing.load(), 0u);
}

TEST_F(IncludedPackages, AnUnknownIdIsRefusedBeforeTheDrive) {
  EXPECT_EQ(call(app_, "bundled_install_to_drive", {{"id", "olvo-nope"}, {"drive", "/media/none"}}),
            failed(R"({"code":"invalid_input","message":"olvo-nope is not included with this app"})"));
  auto lock = state_->try_install_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(call(app_, "bundled_install_to_drive", {{"id", "olvo-nope"}, {"drive", "/media/none"}}),
            failed(R"({"code":"busy","message":"another install is running; wait until it has finished"})"));
  EXPECT_EQ(call(app_, "install_vorn_to_drive", {{"drive", "/media/none"}}),
            failed(R"({"code":"busy","message":"another install is running; wait until it has finished"})"));
}

}  // namespace
}  // namespace velmora::commands
