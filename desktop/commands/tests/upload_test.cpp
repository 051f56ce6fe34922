// Uploads against the scripted stand-in device: the name rules, the target
// and body on the wire, progress, the stall rule, renewal after a 401 and the
// install lock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/commands/upload.h"
#include "desktop/link/crypto.h"
#include "desktop/link/tests/stand_in.h"
#include "desktop/link/upload.h"
#include "desktop/packages/package_check.h"
#include "desktop/packages/tests/package_fixture.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using nlohmann::json;
using testing::call;
using testing::failed;
using testing::ok;
using testing::start_call;

// The answer to a name that is refused before the file is looked at.
const std::string not_zip =
    R"({"code":"bad_package","message":"only .zip packages can be uploaded","params":{"reason":"not_zip"}})";

class Upload : public ::testing::Test {
 protected:
  // Both sides get the same token, so the computer counts as paired unless a test removes it from
  // the store.
  void SetUp() override {
    ASSERT_NE(device.port(), 0);
    store->set("127.0.0.1", linktest::test_token);
    device.script({{"token", linktest::test_token}});
    app.manage(state);
  }
  std::filesystem::path package(std::string_view name) { return testing::sound_package().write(folder, name); }
  // A drive that is not given leaves the key out, which is not the same request as an empty drive;
  // the target test sends both.
  json upload_args(const std::filesystem::path& path, std::optional<std::string> drive = std::nullopt) {
    json args{{"host", "127.0.0.1"}, {"path", path.string()}};
    if (drive) args["drive"] = *drive;
    return args;
  }
  // The requests that went to the upload address.
  json uploads() {
    // The tests rely on requests() handing over only what came since the last look: one upload is
    // expected per row, not a growing list. Session requests dropped here are therefore gone for
    // later checks too.
    json out = json::array();
    for (auto& r : device.requests()) {
      if (r["target"].get<std::string>().starts_with("/api/upload")) out.push_back(r);
    }
    return out;
  }
  // Unlike the device's requests, the events pile up over the whole test, so a caller has to note
  // the count before its call.
  std::vector<std::string> payloads(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  bool logged(std::string_view text) {
    for (const auto& line : log.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The order of the members matters: the link takes the device's port and the store when it is
  // built, and the state takes the link.
  linktest::StandIn device;
  std::shared_ptr<vornapi::MemoryTokenStore> store = std::make_shared<vornapi::MemoryTokenStore>();
  std::shared_ptr<vornapi::VornClient> link = linktest::loopback_link(device.port(), store);
  std::shared_ptr<AppState> state = std::make_shared<AppState>("/logs", "/data", link);
  testing::CapturingApp app;
  testing::LogCapture log;
  testing::TempFolder folder;
};

TEST_F(Upload, NamesAreJudgedBeforeTheFileIsOpened) {
  struct Row {
    std::string name;
    bool passes;
  };
  // The longest name that passes has 200 characters, 196 plus ".zip"; 201 are too many. The case
  // of the ending does not matter, but a leading dot, a trailing space and control characters such
  // as tab or U+0085 are refused.
  const std::vector<Row> rows{
      {"PKG.ZIP", true},          {std::string(196, 'a') + ".zip", true}, {".a.zip", false},
      {"a.zip ", false},          {"a\tb.zip", false},                     {std::string(197, 'a') + ".zip", false},
      {"a.zi", false},            {"zip", false},                          {"a\u0085.zip", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(uploadable_name(row.name), row.passes);
    if (row.passes) {
      EXPECT_EQ(call(app, "vorn_upload", upload_args(package(row.name))), ok(R"({"ok":true})"));
      const json sent = uploads();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["target"], "/api/upload?name=" + vornapi::percent_encode(row.name));
    } else {
      // The file does not exist: a refusal by name never looks.
      EXPECT_EQ(call(app, "vorn_upload", upload_args(folder / row.name)), failed(not_zip));
      // Not even a session was opened for the refused name.
      EXPECT_TRUE(device.requests().empty());
    }
  }
}

TEST_F(Upload, ChecksComeBeforeThePairing) {
  // A manifest with both plugin files set to null makes a real zip that fails the package check,
  // so the name rule passes and the next check has to refuse it.
  auto broken = testing::sound_package(testing::plugin_json({{"file64", nullptr}, {"file32", nullptr}}));
  const auto bad = broken.write(folder, "bad.zip");
  // The expected error comes from the check itself; the test asks that the command passes it on
  // unchanged, not for its wording.
  const auto expected = ::velmora::package::check::check_package(bad, true);
  ASSERT_FALSE(expected);
  const auto sound = package("good.zip");
  // Without the token, a call that gets past the file checks ends in "not_paired", so any other
  // error shows a check that comes before the pairing.
  store->remove("127.0.0.1");
  // This file neither exists nor ends in .zip. The answer names the ending, so the name is judged
  // before the file is opened.
  EXPECT_EQ(call(app, "vorn_upload", upload_args(folder / "gone.txt")), failed(not_zip));
  EXPECT_EQ(call(app, "vorn_upload", upload_args(bad)), failed(error_to_json(expected.error()).dump()));
  EXPECT_EQ(call(app, "vorn_upload", upload_args(sound)),
            failed(R"({"code":"not_paired","message":"this computer is not paired with Velmora at 127.0.0.1",)"
                   R"("params":{"host":"127.0.0.1"}})"));
  EXPECT_EQ(call(app, "vorn_upload", {{"host", "8.8.8.8"}, {"path", sound.string()}}),
            failed(R"({"code":"invalid_input","message":"8.8.8.8 is not a local network address; )"
                   R"(Velmora is only reached on the LAN"})"));
  EXPECT_TRUE(device.requests().empty());
  // The refused uploads must not leave the install lock taken, or the next install would be told
  // that another one is running.
  EXPECT_TRUE(state->try_install_lock());
}

TEST_F(Upload, TargetHeadersBodyAndProgress) {
  struct Row {
    std::string name;
    std::optional<std::string> drive;
    std::string target;
  };
  // An empty drive sends no drive parameter, the same as none at all. In a drive that is given,
  // slashes, spaces, & and = are escaped; a bare & in "a&b=c" would start a new parameter.
  const std::vector<Row> rows{
      {"a b.zip", std::nullopt, "/api/upload?name=a%20b.zip"},
      {"\u00e9.zip", "", "/api/upload?name=%C3%A9.zip"},
      {"Plugin.ZIP", "/media/MPC Drive", "/api/upload?name=Plugin.ZIP&drive=%2Fmedia%2FMPC%20Drive"},
      {"x~y_z-1.zip", "a&b=c", "/api/upload?name=x~y_z-1.zip&drive=a%26b%3Dc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = package(row.name);
    const std::string bytes = testing::read_file(path);
    // Events of earlier rows are still in the list, so this row's first one is at index before.
    const std::size_t before = payloads("upload-progress").size();
    EXPECT_EQ(call(app, "vorn_upload", upload_args(path, row.drive)), ok(R"({"ok":true})"));
    const json sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], row.target);
    EXPECT_EQ(sent[0]["method"], "POST");
    // The device checks the signature over the request as it arrived, so a target that was signed
    // in one form and sent in another would fail here.
    EXPECT_EQ(sent[0]["signOk"], true);
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/zip");
    EXPECT_EQ(sent[0]["headers"]["content-length"], std::to_string(bytes.size()));
    EXPECT_FALSE(sent[0]["headers"].contains("expect"));
    EXPECT_EQ(sent[0]["bodySha256"], vornapi::sha256_hex(bytes));
    const auto events = payloads("upload-progress");
    // At least the report at 0 and the one at the full size; how many come between depends on how
    // the body is cut up, so they are not counted.
    ASSERT_GE(events.size(), before + 2);
    const std::string total = std::to_string(bytes.size());
    EXPECT_EQ(events[before], R"({"sent":0,"total":)" + total + "}");
    EXPECT_EQ(events.back(), R"({"sent":)" + total + R"(,"total":)" + total + "}");
  }
  EXPECT_TRUE(logged("uploaded"));
}

// Calls the link directly, past the command's checks, because an empty file or one that vanishes
// after the checks would not get this far through the command.
TEST_F(Upload, EmptyMissingAndRenewedFilesAtTheLink) {
  auto connection = vornapi::connect(*link);
  ASSERT_TRUE(connection);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  const auto note = [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); };
  const vornapi::Ipv4 here{127, 0, 0, 1};

  // An empty file goes as an empty body with the empty text's digest.
  testing::write_file(folder / "empty.zip", "");
  ASSERT_TRUE(vornapi::upload_blocking(*link, *connection, here, linktest::test_token,
                                       {.path = folder / "empty.zip", .name = "empty.zip", .drive = ""}, note));
  json sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["content-length"], "0");
  EXPECT_EQ(sent[0]["headers"]["x-vorn-body"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // With nothing to send, start and end are the same point, and it is reported once.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));

  // A file gone after the checks: the session is opened, the upload is not sent.
  const auto gone = folder / "gone.zip";
  auto missing = vornapi::upload_blocking(*link, *connection, here, linktest::test_token,
                                          {.path = gone, .name = "gone.zip", .drive = ""}, note);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_to_json(missing.error()),
            json({{"code", "io"}, {"message", "cannot read " + gone.string() + ": No such file or directory"}}));
  sent = device.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "/api/session");

  // A 401 to the upload: one new session, the whole file once more.
  const std::string bytes(300000, 'v');
  testing::write_file(folder / "big.zip", bytes);
  // The answers are used in order: the first upload gets the 401 and the second the 200.
  device.script({{"answers", json::array({{{"status", 401}, {"body", R"({"error":"unknown session"})"}},
                                          {{"status", 200}, {"body", R"({"ok":true})"}}})}});
  reports.clear();
  auto renewed = vornapi::upload_blocking(*link, *connection, here, linktest::test_token,
                                          {.path = folder / "big.zip", .name = "big.zip", .drive = ""}, note);
  ASSERT_TRUE(renewed) << renewed.error().message;
  sent = device.requests();
  std::vector<std::string> targets;
  for (const auto& r : sent) targets.push_back(r["target"]);
  // The new session comes before the repeated upload, since the repeat has to be signed with it.
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/session", "/api/upload?name=big.zip", "/api/session",
                                               "/api/upload?name=big.zip"}));
  EXPECT_EQ(sent[1]["bodySha256"], vornapi::sha256_hex(bytes));
  // The digest matches the whole file again, so the second attempt began at the first byte and not
  // where the first one had ended.
  EXPECT_EQ(sent[3]["bodySha256"], vornapi::sha256_hex(bytes));
  EXPECT_EQ(sent[3]["signOk"], true);
  ASSERT_FALSE(reports.empty());
  // Only the ends are fixed, (0, 300000) and (300000, 300000). The file is sent twice, so what
  // lies between need not rise steadily.
  EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{bytes.size()}));
  EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{bytes.size()}, std::uint64_t{bytes.size()}));
}

TEST_F(Upload, AStalledDeviceEndsTheUploadAndHoldsTheLockMeanwhile) {
  // Shortened so that the test does not wait long; the same 2 appears in the expected message
  // below.
  link->stall_timeout = std::chrono::seconds(2);
  device.script({{"stall", 1000}});
  const auto path = package("Plugin.zip");
  // Runs beside the test, which needs the upload to be stuck while it tries other commands.
  const auto first = start_call(app, "vorn_upload", upload_args(path));
  // Wait until the device has the request, so the upload holds the lock.
  json seen = json::array();
  while (seen.empty()) {
    seen = uploads();
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string busy = R"({"code":"busy","message":"another install is running; wait until it has finished"})";
  // The second upload is refused at once and not queued behind the first. The bundled upload is
  // refused by the same lock.
  EXPECT_EQ(call(app, "vorn_upload", upload_args(path)), failed(busy));
  EXPECT_EQ(call(app, "vorn_upload_bundled", {{"host", "127.0.0.1"}, {"id", "olvompc-velmora"}}), failed(busy));
  EXPECT_FALSE(state->try_install_lock());
  // Only new requests are affected; the upload already running stays stalled. The vorn_get that
  // follows shows that commands which do not install anything still work meanwhile.
  device.script({{"stall", nullptr}});
  EXPECT_EQ(call(app, "vorn_get", {{"host", "127.0.0.1"}, {"path", "/api/state"}}), ok(R"({"ok":true})"));

  // get() waits until the stall rule has ended the upload. The raw string has its own delimiter
  // because the message contains a closing bracket followed by a quote, which would end a plain
  // one.
  EXPECT_EQ(first.get(), failed(R"x({"code":"offline","message":"the upload to 127.0.0.1 stalled (2 s without progress)",)x"
                                R"("params":{"host":"127.0.0.1"}})"));
  EXPECT_TRUE(state->try_install_lock());
  EXPECT_TRUE(logged("upload failed"));
}

TEST_F(Upload, BundledPackagesComeFromTheIncludedPackages) {
  const auto vorn = package("velmora-0.3.7.zip");
  const auto olvo = package("quellis.zip");
  std::vector<std::string> asked;
  auto included = std::make_shared<IncludedPackageFiles>();
  included->newest_vorn_package = [&](shell::App&) -> Result<std::filesystem::path> {
    asked.push_back("device plugin");
    return vorn;
  };
  included->download_newest_or_included = [&](shell::App&, std::string_view id) -> Result<std::filesystem::path> {
    asked.push_back(std::string(id));
    if (id == "olvo-quellis") return olvo;
    return std::unexpected(Error(ErrorCode::InvalidInput, "no included package " + std::string(id)));
  };
  // Asked before the included packages are handed to the app: the command answers with an error
  // and does not crash on the missing state.
  EXPECT_EQ(call(app, "vorn_upload_bundled", {{"host", "127.0.0.1"}, {"id", "olvompc-velmora"}}),
            failed(R"({"code":"io","message":"the included packages are not set up"})"));
  app.manage(included);

  EXPECT_EQ(call(app, "vorn_upload_bundled", {{"host", "127.0.0.1"}, {"id", "olvompc-velmora"}}), ok(R"({"ok":true})"));
  EXPECT_EQ(call(app, "vorn_upload_bundled", {{"host", "127.0.0.1"}, {"id", "olvo-quellis"}, {"drive", "/media/A"}}),
            ok(R"({"ok":true})"));
  EXPECT_EQ(call(app, "vorn_upload_bundled", {{"host", "127.0.0.1"}, {"id", "olvo-nope"}}),
            failed(R"({"code":"invalid_input","message":"no included package olvo-nope"})"));
  // The id "olvompc-velmora" goes to the device plugin's own source and the others to the download
  // function. The call made before the setup left no trace here.
  EXPECT_EQ(asked, (std::vector<std::string>{"device plugin", "olvo-quellis", "olvo-nope"}));
  const json sent = uploads();
  // Three calls but two uploads, as the unknown id ended before anything was sent. The name in the
  // target is that of the file, not the id.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["target"], "/api/upload?name=velmora-0.3.7.zip");
  EXPECT_EQ(sent[1]["target"], "/api/upload?name=quellis.zip&drive=%2Fmedia%2FA");
  EXPECT_TRUE(logged(R"(sending an included package to Velmora id="olvompc-velmora" host="127.0.0.1")"));
  // The upload only reads the included package; deleting it would take it away from the next use.
  EXPECT_TRUE(std::filesystem::exists(vorn));
  EXPECT_TRUE(state->try_install_lock());
}

}  // namespace
}  // namespace velmora::commands
