/*
 * Drives inspect_package through the dispatcher on zips built in a temporary folder and compares
 * the answers as JSON text. The mode is settled first, then the file is read and checked, and a
 * refusal from the check comes back as the command's own error. The two modes can judge one zip
 * differently, so the same file is sent through both. The fixture's state is shared with the app,
 * which lets a test hold the install lock while the command runs.
 */
#include <gtest/gtest.h>

#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/packages/package_check.h"
#include "desktop/packages/tests/package_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora {
namespace {

using testing::call;
using testing::failed;
using testing::ok;
using testing::plugin_json;
using testing::sound_package;
using testing::TempFolder;
using testing::ZipBytes;

class InspectPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<commands::AppState>("/logs", "/data");
    app.manage(state);
  }
  std::shared_ptr<commands::AppState> state;
  testing::CapturingApp app;
  TempFolder folder;
};

TEST_F(InspectPackage, RefusesUnknownModesBeforeOpeningTheFile) {
  // Modes are matched by exact case, and an empty one is refused although an omitted one is
  // accepted. The zip doesn't exist, so opening it first would give an io error instead of
  // invalid_input.
  for (const char* mode : {"Upload", "CABLE", ""}) {
    EXPECT_EQ(call(app, "inspect_package", {{"path", shell::path_utf8(folder / "missing.zip")}, {"mode", mode}}),
              failed(nlohmann::json{{"code", "invalid_input"},
                                    {"message", std::string("unknown check mode \"") + mode + "\" (cable or upload)"}}
                         .dump()));
  }
}

TEST_F(InspectPackage, DescribesThePackageInEitherMode) {
  // Half an output is the one oddity in an otherwise sound package, so it alone decides between
  // the modes: cable describes the zip, upload refuses it as bad_manifest.
  const auto path = sound_package(plugin_json({{"numOutputs", 0.5}})).write(folder);
  const std::string described =
      R"({"name":"Synth","manufacturer":"Maker","version":"1.2","folder":"Maker - VST - Synth","kind":"instrument",)"
      R"("arch":{"arm32":true,"arm64":true},"size":)" +
      std::to_string(std::filesystem::file_size(path)) + R"(,"warnings":[],"warningCodes":[]})";
  // Without a mode the check is the cable one, which lets 0.5 outputs pass.
  EXPECT_EQ(call(app, "inspect_package", {{"path", shell::path_utf8(path)}}), ok(described));
  EXPECT_EQ(call(app, "inspect_package", {{"path", shell::path_utf8(path)}, {"mode", "cable"}}), ok(described));
  const auto upload = call(app, "inspect_package", {{"path", shell::path_utf8(path)}, {"mode", "upload"}});
  EXPECT_EQ(upload, failed(commands::error_to_json(package::check::check_package(path, true).error()).dump()));
  EXPECT_NE(upload.json.find(R"("reason":"bad_manifest")"), std::string::npos) << upload.json;
}

TEST_F(InspectPackage, RefusalsPassThroughUnchangedAndNoLockIsTaken) {
  // Held until the test ends. If inspecting needed the install lock, the calls below could not
  // give their usual answers while an install is running.
  auto lock = state->try_install_lock();
  ASSERT_TRUE(lock);
  // The B folder goes in before the A folder, yet the message lists A first: the names are
  // reported in sorted order, not in the order of the zip.
  ZipBytes two = sound_package(plugin_json(), "B - VST - X");
  two.file("A - VST - X/plugin.json", plugin_json());
  const auto path = two.write(folder);
  EXPECT_EQ(call(app, "inspect_package", {{"path", shell::path_utf8(path)}, {"mode", "cable"}}),
            failed(R"({"code":"bad_package","message":"the zip has more than one top folder (A - VST - X, B - VST - X): )"
                   R"(a package holds one plugin","params":{"reason":"several_plugins"}})"));
  // The system's wording for a missing file differs by platform, so that part of the message comes
  // from a helper.
  const auto missing = shell::path_utf8(folder / "gone.zip");
  EXPECT_EQ(call(app, "inspect_package", {{"path", missing}, {"mode", "upload"}}),
            failed(nlohmann::json{{"code", "io"},
                                  {"message", "cannot read " + missing + ": " + testing::missing_file_text()}}
                       .dump()));
  // The path is required. Just the failure is checked here, not its text.
  EXPECT_EQ(call(app, "inspect_package", {{"mode", "upload"}}).ok, false);
}

}  // namespace
}  // namespace velmora
