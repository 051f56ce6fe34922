// The included packages' commands without a drive: what the app can
// install, and the refusals that come before any drive is touched.
#include "desktop/commands/included_packages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "desktop/catalog/build_platform.h"
#include "desktop/catalog/bundled_manifest.h"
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

// Fixture whose resources folder starts with an intact device package and whose expected digest
// matches it. Tests then damage, remove or outdate that package. The drive they name, /media/none,
// is never set up, so a refusal has to come from the checks before it.
class IncludedPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->catalog = catalog::client::make_catalog_context(dir_ / "cache");
    state_->resources = dir_ / "resources";
    fs::create_directories(state_->resources);
    app_.manage(state_);
    PluginPackage vorn{"0.3.7"};
    // Folder and id come from the program's own constants, so the fixture package is taken for the
    // device plugin rather than for some other one.
    vorn.folder = std::string(vorn_folder);
    vorn.manifest_changes = {{"name", "Velmora"}, {"manufacturer", "OLVOMPC"}, {"id", std::string(velmora::vorn_package_id)}};
    // The bytes are kept as the intact original: the digest, the expected size and the damaged
    // copy are all derived from them.
    zip_bytes_ = vorn.zip().bytes();
    velmora::testing::write_file(state_->resources / "velmora.zip", zip_bytes_);
    // Without this the fixture zip would be measured against another digest and count as changed
    // in every test.
    testing::set_vorn_package_digest(velmora::testing::digest_of(zip_bytes_));
  }
  // Both overrides are set through free functions and so outlive the fixture object. They are
  // undone here to keep them out of the next test.
  void TearDown() override {
    testing::set_vorn_package_digest(std::nullopt);
    velmora::testing::set_build_platform("");
  }

  // Returning plain json sorts the keys, so a test of key order must parse the answer itself. The
  // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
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
  // Naming the platform makes the answer independent of the computer that runs the test. The part
  // before the dash is what the page gets: "linux-x86_64" becomes "linux".
  velmora::testing::set_build_platform("linux-x86_64");
  const auto info = nlohmann::ordered_json::parse(call(app_, "app_info").json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "vornPackage", "olvoPlugins", "os"}));
  EXPECT_EQ(info["version"], "0.1.1");
  EXPECT_EQ(info["vornPackage"], (nlohmann::ordered_json{{"version", "0.3.7"}, {"size", zip_bytes_.size()}}));
  // With no included packages loaded the list is empty, not null or left out.
  EXPECT_EQ(info["olvoPlugins"], nlohmann::ordered_json::array());
  EXPECT_EQ(info["os"], "linux");
  velmora::testing::set_build_platform("windows-x86_64");
  EXPECT_EQ(app_info()["os"], "windows");

  // A newer stable device release is offered in the included zip's place.
  releases::ReleaseEntry newer;
  // The release is matched to the device package by this platform name. Its 0.4.0 is above the
  // zip's 0.3.7, so both version and size must now come from the entry.
  newer.platform = "mpc-velmora";
  newer.version = "0.4.0";
  newer.file = {"https://releases.example/v.zip", std::string(64, 'e'), std::nullopt, 777, true, true, false};
  state_->catalog->release_list.replace({newer});
  EXPECT_EQ(app_info()["vornPackage"], (nlohmann::json{{"version", "0.4.0"}, {"size", 777}}));
}

TEST_F(IncludedPackages, AChangedDevicePackageIsRefusedAndNotOffered) {
  std::string changed = zip_bytes_;
  // Flips one bit of the last byte. The length stays the same, so a size check would miss it and
  // the digest has to catch it.
  changed.back() ^= 1;
  velmora::testing::write_file(state_->resources / "velmora.zip", changed);
  const auto answer = call(app_, "install_vorn_to_drive", {{"drive", "/media/none"}});
  EXPECT_EQ(answer, failed(R"({"code":"bad_package","message":"the bundled Velmora package is damaged or was replaced; reinstall the app","params":{"vornVersion":"0.3.7"}})"));
  bool logged = false;
  for (const auto& line : log_.lines()) logged |= line.find("the bundled Velmora package was changed") != std::string::npos;
  EXPECT_TRUE(logged);
  // A damaged package is reported as null, so the page has no version to offer from it.
  EXPECT_TRUE(app_info()["vornPackage"].is_null());
  // A missing zip is a different case from a changed one: it answers "io" rather than
  // "bad_package", and without the version.
  fs::remove(state_->resources / "velmora.zip");
  EXPECT_EQ(call(app_, "install_vorn_to_drive", {{"drive", "/media/none"}}),
            failed(R"({"code":"io","message":"the Velmora package is missing from this installation; reinstall the app"})"));
  // Neither refusal may leave the drive marked as being written.
  EXPECT_EQ(state_->drive_writing.load(), 0u);
}

TEST_F(IncludedPackages, AnUnknownIdIsRefusedBeforeTheDrive) {
  EXPECT_EQ(call(app_, "bundled_install_to_drive", {{"id", "olvo-nope"}, {"drive", "/media/none"}}),
            failed(R"({"code":"invalid_input","message":"olvo-nope is not included with this app"})"));
  // Held until the test ends. The same unknown id now answers busy instead of invalid_input, which
  // shows that the lock is tried before the id is looked up. Both install commands share this one
  // lock.
  auto lock = state_->try_install_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(call(app_, "bundled_install_to_drive", {{"id", "olvo-nope"}, {"drive", "/media/none"}}),
            failed(R"({"code":"busy","message":"another install is running; wait until it has finished"})"));
  EXPECT_EQ(call(app_, "install_vorn_to_drive", {{"drive", "/media/none"}}),
            failed(R"({"code":"busy","message":"another install is running; wait until it has finished"})"));
}

// The shipped manifest's four packages with a small sound package of each
// folder as its zip, in resources/olvo-plugins; a build without the ARM
// libraries ships the manifest without the zips.
TEST_F(IncludedPackages, AnIncludedPackageWithoutItsZipIsListedAsUnavailable) {
  // Read as binary because the text is later checked against the built-in digest, which a changed
  // line ending would break.
  std::ifstream shipped_file(fs::path(VELMORA_OLVO_MANIFEST), std::ios::binary);
  const std::string shipped{std::istreambuf_iterator<char>(shipped_file), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(shipped.empty());
  const fs::path folder = state_->resources / "olvo-plugins";
  // A parsed copy to be altered; shipped itself stays untouched for the last part of the test.
  auto manifest = nlohmann::json::parse(shipped);
  std::vector<std::string> ids, zips;
  // Gives each package a fixture zip and rewrites its file name, digest and size to match. ids and
  // zips are filled in manifest order, so index i means the same package in both and in the app's
  // list.
  for (auto& entry : manifest["packages"]) {
    PluginPackage plugin{entry["version"].get<std::string>()};
    plugin.folder = entry["folder"].get<std::string>();
    plugin.manifest_changes = {{"name", entry["name"]}, {"manufacturer", entry["manufacturer"]}, {"id", entry["id"]}};
    zips.push_back(plugin.zip().bytes());
    ids.push_back(entry["id"].get<std::string>());
    entry["file"] = ids.back() + ".zip";
    entry["sha256"] = velmora::testing::digest_of(zips.back());
    entry["size"] = zips.back().size();
  }
  // The cases below name zips by index 0 to 3 and expect four answers each, so another count has
  // to stop the test here.
  ASSERT_EQ(ids.size(), 4u);
  // Dumped once, since the file written and the digest handed to load_manifest must come from the
  // very same text.
  const std::string text = manifest.dump(2);
  velmora::testing::write_file(folder / "manifest.json", text);
  auto included = catalog::bundled::load_manifest(folder, velmora::testing::digest_of(text));
  ASSERT_TRUE(included) << included.error().message;
  state_->catalog->included_packages.replace(*included);
  const auto zip = [&](std::size_t i) { return folder / (ids[i] + ".zip"); };
  // One flag per package, in manifest order. The key is either absent or true; a false would fail
  // the check inside. Each call asks app_info again, so it sees the files as they are at that
  // moment.
  const auto unavailable = [&] {
    std::vector<bool> out;
    const auto info = app_info();
    for (const auto& p : info["olvoPlugins"]) {
      EXPECT_TRUE(!p.contains("unavailable") || p["unavailable"] == true) << p.dump();
      out.push_back(p.contains("unavailable"));
    }
    return out;
  };

  // One change to a complete set of zips, and the flags expected after it.
  struct Case {
    std::string what;
    std::function<void()> change;
    std::vector<bool> unavailable;
  };
  // Covers the ways a zip can be unusable: gone, of the wrong size, or a path that exists but is a
  // folder. Each case marks just the packages it touches, so one bad zip must not hide its
  // neighbours.
  const std::vector<Case> cases = {
      {"every zip there", [] {}, {false, false, false, false}},
      {"Ambrel's zip missing", [&] { fs::remove(zip(1)); }, {false, true, false, false}},
      {"the last zip one byte short", [&] { velmora::testing::write_file(zip(3), zips[3].substr(1)); },
       {false, false, false, true}},
      {"a folder in the first zip's place", [&] { fs::remove(zip(0)); fs::create_directories(zip(0)); },
       {true, false, false, false}},
      {"every zip missing", [&] { for (std::size_t i = 0; i < 4; ++i) fs::remove(zip(i)); },
       {true, true, true, true}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < 4; ++i) {
      // remove_all, because an earlier case may have left a folder at this path, which could not
      // be written as a file. It also accepts a path that is already gone.
      fs::remove_all(zip(i));
      velmora::testing::write_file(zip(i), zips[i]);
    }
    c.change();
    EXPECT_EQ(unavailable(), c.unavailable) << c.what;
  }

  // The missing zip is refused before any drive; a newer release of it can
  // be downloaded, so it is offered again.
  const auto answer = call(app_, "bundled_install_to_drive", {{"id", ids[1]}, {"drive", "/media/none"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.json.find(R"("code":"io")"), std::string::npos) << answer.json;
  EXPECT_EQ(state_->drive_writing.load(), 0u);
  releases::ReleaseEntry newer;
  // The platform is "mpc-" followed by the package id, the same pattern as "mpc-velmora" for the
  // device package.
  newer.platform = "mpc-" + ids[1];
  newer.version = "9.0.0";
  newer.file = {"https://releases.example/a.zip", std::string(64, 'e'), std::nullopt, 777, true, true, false};
  newer.about = {{"id", ids[1]}, {"name", "Ambrel"}, {"folder", manifest["packages"][1]["folder"]}};
  state_->catalog->release_list.replace({newer});
  // The last case removed all four zips and nothing has put them back. The release covers index 1,
  // so that flag alone turns false.
  EXPECT_EQ(unavailable(), (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(app_info()["olvoPlugins"][1]["latest"], "9.0.0");

  // The manifest as this build ships it, alone in its folder.
  const fs::path bare = dir_ / "bare" / "olvo-plugins";
  // The unaltered text is needed here: this time the manifest is checked against the digest built
  // into the program.
  velmora::testing::write_file(bare / "manifest.json", shipped);
  auto as_shipped = catalog::bundled::load_manifest(bare, catalog::bundled::built_in_manifest_digest());
  ASSERT_TRUE(as_shipped) << as_shipped.error().message;
  // Left in place, the 9.0.0 release could keep index 1 available, and the missing zips would not
  // be tested alone.
  state_->catalog->release_list.replace({});
  state_->catalog->included_packages.replace(*as_shipped);
  EXPECT_EQ(unavailable(), (std::vector<bool>{true, true, true, true}));
}

}  // namespace
}  // namespace velmora::commands
