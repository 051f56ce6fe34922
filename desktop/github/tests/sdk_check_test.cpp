// The SDK check on the shipped SDK and on damaged copies of it.
#include "desktop/github/build/sdk_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "desktop/github/tests/fake_fixture.h"
#include "desktop/packages/tests/temp_folder.h"

namespace velmora::github::build {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks that check_sdk accepts the shipped SDK and refuses copies with a damaged manifest or
// damaged files, each with its own detail in the error. Each case damages a fresh copy through a
// function that may change the files on disk, the parsed manifest or both, and the manifest is
// written back before the check. A last test covers how Windows path prefixes are simplified.
TEST(SdkCheck, ShippedSdkPasses) {
  auto sdk = check_sdk(SHIPPED_SDK);
  ASSERT_TRUE(sdk) << sdk.error().message;
  // The framework folder comes back with links resolved, while the exports map keeps the path as
  // it was given.
  EXPECT_EQ(sdk->framework, fs::canonical(fs::path(SHIPPED_SDK) / "framework"));
  EXPECT_EQ(sdk->exports_map, fs::path(SHIPPED_SDK) / "tools" / "exports.map");
}

// The format must be the whole number 1: 2, 1.0, "1" and a missing value are refused. A file that
// is not listed is refused in framework but accepted in docs.
TEST(SdkCheck, DamagedCopiesAreRefused) {
  using Damage = std::function<void(const fs::path& sdk, json& manifest)>;
  struct Case {
    std::string detail;  // empty: passes
    Damage damage;
  } cases[] = {
      {"sdk-manifest.json: unknown format", [](auto&, json& m) { m["format"] = 2; }},
      {"sdk-manifest.json: unknown format", [](auto&, json& m) { m["format"] = 1.0; }},
      {"sdk-manifest.json: unknown format", [](auto&, json& m) { m["format"] = "1"; }},
      {"sdk-manifest.json: unknown format", [](auto&, json& m) { m.erase("format"); }},
      {"sdk-manifest.json: no file list", [](auto&, json& m) { m["files"] = json::array(); }},
      {"sdk-manifest.json: no file list", [](auto&, json& m) { m["files"]["x"] = 1; }},
      {"tools/exports.map is not listed", [](auto&, json& m) { m["files"].erase("tools/exports.map"); }},
      {"framework/extra.h is not listed",
       [](const fs::path& sdk, json&) { velmora::testing::write_file(sdk / "framework" / "extra.h", "int x;\n"); }},
      {"", [](const fs::path& sdk, json&) { velmora::testing::write_file(sdk / "docs" / "notes.txt", "x\n"); }},
      {"bad name a/../b", [](auto&, json& m) { m["files"]["a/../b"] = std::string(64, '0'); }},
      {"framework/mpc_plugin.h was changed",
       [](const fs::path& sdk, json&) { std::ofstream(sdk / "framework" / "mpc_plugin.h", std::ios::app) << "\n"; }},
      {"framework/mpc_plugin.h was changed",
       [](auto&, json& m) {
         // A reference into the manifest, so the loop changes the digest in place. The same digest
         // in capitals counts as a changed file, because the comparison is exact.
         std::string& hex = m["files"]["framework/mpc_plugin.h"].get_ref<std::string&>();
         for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
      {"framework/gone.h: No such file or directory",
       [](auto&, json& m) { m["files"]["framework/gone.h"] = std::string(64, '0'); }},
      {"tools is not a file", [](auto&, json& m) { m["files"]["tools"] = std::string(64, '0'); }},
  };
  for (const Case& c : cases) {
    velmora::testing::TempFolder folder;
    fs::path sdk = folder / "mpc-sdk";
    // A full copy for each case keeps the shipped SDK as it is and stops one damage from reaching
    // the next case.
    fs::copy(SHIPPED_SDK, sdk, fs::copy_options::recursive);
    json manifest = json::parse(std::ifstream(sdk / "sdk-manifest.json"));
    c.damage(sdk, manifest);
    // Written after the damage has run, since the function changes only the parsed manifest and
    // the check reads the file.
    std::ofstream(sdk / "sdk-manifest.json", std::ios::trunc) << manifest.dump();
    auto checked = check_sdk(sdk);
    if (c.detail.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.detail;
    EXPECT_EQ(testing::verdict(checked.error()), "toolchain: the MPC SDK files of the app are damaged (" + c.detail +
                                                     R"(); reinstall the app {"phase":"sdk"})");
  }
}

// A drive path loses its prefix, and a UNC path becomes an ordinary "\\server" path. A volume name
// has no shorter form, so it stays whole, as does a path without the prefix.
TEST(SdkCheck, VerbatimPrefixesAreSimplified) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\\\?\\C:\\app\\resources", "C:\\app\\resources"},
      {"\\\\?\\UNC\\server\\share\\app", "\\\\server\\share\\app"},
      {"\\\\?\\Volume{x}\\a", "\\\\?\\Volume{x}\\a"},
      {"/usr/share/velmora", "/usr/share/velmora"},
  };
  for (const Case& c : cases) EXPECT_EQ(simplify_windows_path(c.in).string(), c.out);
}

}  // namespace
}  // namespace velmora::github::build
