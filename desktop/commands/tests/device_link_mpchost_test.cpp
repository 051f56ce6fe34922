// The device commands against the real device plugin running in mpchost,
// inside private mount and network namespaces that the test makes: only
// loopback exists, port 8770 is free, and the plugin's state folder is a
// fresh tmpfs. The PIN is read from the plugin's screen texts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/link/crypto.h"
#include "desktop/link/discovery.h"
#include "desktop/link/session.h"
#include "desktop/link/tests/stand_in.h"
#include "desktop/packages/tests/package_fixture.h"
#include "desktop/testing/capture.h"

#ifndef MPCHOST_PROGRAM
#error "the build names mpchost and the device plugin"
#endif

namespace velmora::commands {
namespace {

using testing::call;
using testing::CallAnswer;
using testing::failed;
using testing::ok;

// Only its presence counts: set, the process is the inner run and does the real test; unset, it is
// the outer run, which starts the inner one.
constexpr const char* inside_variable = "VELMORA_LINK_TEST_INSIDE";
// Exit code by which the inner run reports a skip. A gtest program ends with 0 when its tests were
// skipped, so the outer run could not tell a skip from a pass without it.
constexpr int skipped_inside = 77;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Outside: this test once more inside `unshare -m -n`; its output is shown
// when it fails.
void run_inside_namespaces() {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for private mount and network namespaces";
  // Tried with a harmless command first, because even root may be refused new namespaces, for
  // example in a container. That is a skip and not a failure.
  if (!run("unshare -m -n true >/dev/null 2>&1")) GTEST_SKIP() << "unshare -m -n is refused here";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096] = {};
  // readlink writes no closing zero. The buffer starts zeroed and its last byte is held back, so
  // the path is terminated at any length.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The filter names exactly the running test, so the inner process runs this one alone. Its
  // stderr joins stdout so that a skip reason reaches the pipe.
  const std::string command = std::string("unshare -m -n env ") + inside_variable + "=1 " + self + " --gtest_filter=" +
                              test->test_suite_name() + "." + test->name() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Read to the end before pclose: the inner run would block on a full pipe while pclose waited
  // for it.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  if (WEXITSTATUS(status) == skipped_inside) GTEST_SKIP() << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

// Leaves the inner process at once, without destructors or gtest's own ending. A test that has
// already started the device must therefore call stop_device first. The do-while makes the macro a
// single statement after an unbraced if.
#define SKIP_INSIDE(why)          \
  do {                            \
    std::fprintf(stderr, "%s\n", why); \
    std::_Exit(skipped_inside);   \
  } while (0)

// A file that cannot be opened gives an empty text, so a search in it fails the check.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test starts by handing over to run_inside_namespaces unless it is already inside. Inside,
// it registers an AppState holding the link, starts the device and waits until hello answers. The
// members are destroyed in reverse order, so the device process goes before the app and the link
// that talk to it.
class DeviceInMpchost : public ::testing::Test {
 protected:
  bool inside() const { return std::getenv(inside_variable) != nullptr; }

  // Loopback up, fresh tmpfs on the plugin's state folder and on /media
  // (no drives), then the plugin resumed in mpchost with its PIN read off
  // the screen.
  void start_device() {
    // Without the private setting, the mounts below could spread back to the machine's own mount
    // tree. Loopback starts down in a new network namespace.
    if (!run("mount --make-rprivate / && ip link set lo up")) SKIP_INSIDE("the namespaces could not be set up");
    // These folders are made in the real file system and stay there; only the mounts over them are
    // private. A failure here shows up in the mount that follows.
    run("mkdir -p /tmp/velmora /media");
    if (!run("mount -t tmpfs tmpfs /tmp/velmora && mount -t tmpfs tmpfs /media")) SKIP_INSIDE("tmpfs cannot be mounted");
    host = std::make_unique<linktest::LineChild>(
        std::vector<std::string>{MPCHOST_PROGRAM, VELMORA_PLUGIN, "resume", "realtime 1", "params", "realtime 100000"});
    // Wants exactly six digits, so a PIN line without them is passed over and reading goes on. The
    // raw string has its own delimiter because the pattern holds a closing bracket followed by a
    // quote.
    const std::regex pin_line(R"re(^param \d+ "PIN" = "(\d{6})")re");
    for (std::string line; pin.empty();) {
      line = host->read_line();
      // An empty line is taken as the end of the output. This ASSERT leaves only start_device and
      // not the test, which is why each test that needs the PIN checks it again.
      ASSERT_FALSE(line.empty()) << "mpchost ended before it showed the PIN";
      std::smatch m;
      if (std::regex_search(line, m, pin_line)) pin = m[1];
    }
  }
  void stop_device() { host.reset(); }

  CallAnswer hello() { return call(app, "vorn_hello", {{"host", "127.0.0.1"}}); }

  // The link shares this store, so a test can read, plant or remove tokens behind the commands'
  // back. It is declared before the link because the link's initialiser uses it.
  std::shared_ptr<vornapi::MemoryTokenStore> store = std::make_shared<vornapi::MemoryTokenStore>();
  std::shared_ptr<vornapi::VornClient> link = vornapi::make_vorn_client(store, true);
  testing::CapturingApp app;
  testing::LogCapture log;
  std::unique_ptr<linktest::LineChild> host;
  std::string pin;
};

TEST_F(DeviceInMpchost, PairsSignsForgetsAndLocksWrongPins) {
  if (!inside()) return run_inside_namespaces();
  app.manage(std::make_shared<AppState>(app.folders().log, app.folders().data, link));
  start_device();
  ASSERT_FALSE(pin.empty());
  const std::string not_paired_hello = R"({"name":"Velmora","version":"0.3.7","paired":false,"old":false})";

  // The web server comes up with the plugin; hello waits for it.
  CallAnswer first;
  // Up to 200 tries with 50 ms between them, so at least ten seconds before giving up. The spaces
  // around the host are deliberate: the token is later found under the trimmed address.
  for (int i = 0; i < 200 && !first.ok; ++i) {
    first = call(app, "vorn_hello", {{"host", " 127.0.0.1 "}});
    if (!first.ok) usleep(50000);
  }
  ASSERT_EQ(first, ok(not_paired_hello));

  ASSERT_EQ(call(app, "vorn_pair", {{"host", " 127.0.0.1 "}, {"pin", " " + pin + " "}}), ok(R"({"ok":true})"));
  // Two layers: whether the store could be read, and whether it holds a token for this address.
  // The text itself is therefore **token.
  const auto token = store->get("127.0.0.1");
  ASSERT_TRUE(token && *token);
  // The device keeps the SHA-256 of the token in its state folder, so finding the hash there shows
  // that both sides hold the same pairing.
  EXPECT_NE(read_file("/tmp/velmora/tokens.json").find(vornapi::sha256_hex(**token)), std::string::npos);
  EXPECT_EQ(hello(), ok(R"({"name":"Velmora","version":"0.3.7","paired":true,"old":false})"));

  const CallAnswer state = call(app, "vorn_get", {{"host", "127.0.0.1"}, {"path", "/api/state"}});
  ASSERT_TRUE(state.ok) << state.json;
  EXPECT_TRUE(nlohmann::json::parse(state.json).is_object());

  // Emptied so that the search below sees only what the next command logs.
  log.sink().clear();
  EXPECT_EQ(call(app, "vorn_post", {{"host", "127.0.0.1"}, {"path", "/api/refresh"}}), ok(R"({"ok":true})"));
  bool accepted = false;
  for (const auto& line : log.lines()) accepted |= line.find("Velmora accepted the action") != std::string::npos;
  EXPECT_TRUE(accepted);
  EXPECT_EQ(call(app, "vorn_post", {{"host", "127.0.0.1"}, {"path", "/api/install"}, {"body", {{"id", "x"}}}}),
            failed(R"({"code":"busy","message":"unknown package","params":{"host":"127.0.0.1"}})"));

  // Wrong PINs: the fifth still says so and closes pairing for a while.
  const std::string wrong = std::string(1, pin[0] == '9' ? '0' : static_cast<char>(pin[0] + 1)) + pin.substr(1);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(call(app, "vorn_pair", {{"host", "127.0.0.1"}, {"pin", wrong}}),
              failed(R"({"code":"wrong_pin","message":"wrong PIN","params":{"host":"127.0.0.1"}})"));
  }
  // The sixth try is the first to be told of the lock. Its seconds run down, so they are only
  // checked to be above zero.
  const CallAnswer locked = call(app, "vorn_pair", {{"host", "127.0.0.1"}, {"pin", wrong}});
  ASSERT_FALSE(locked.ok);
  const auto params = nlohmann::json::parse(locked.json)["params"];
  EXPECT_EQ(params["host"], "127.0.0.1");
  EXPECT_EQ(params["locked"], true);
  EXPECT_GT(params["lockSeconds"].get<int>(), 0);
  // A failed pairing leaves the stored token alone.
  EXPECT_EQ(store->get("127.0.0.1").value(), *token);

  ASSERT_EQ(call(app, "vorn_forget", {{"host", "127.0.0.1"}}), ok(R"({"ok":true})"));
  EXPECT_EQ(store->get("127.0.0.1").value(), std::optional<std::string>());
  EXPECT_FALSE(link->sessions.next_request({127, 0, 0, 1}, **token));
  auto connection = vornapi::connect(*link);
  ASSERT_TRUE(connection);
  // Offers the old token to the device directly, past the emptied store. NotPaired shows that the
  // device dropped the pairing too, and not just this computer.
  const auto refused = vornapi::open_session(*link, *connection, {127, 0, 0, 1}, **token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::NotPaired);
  EXPECT_EQ(hello(), ok(not_paired_hello));

  // With the device gone, forgetting still ends well and says why it could not tell the device.
  store->set("127.0.0.1", **token);
  stop_device();
  log.sink().clear();
  EXPECT_EQ(call(app, "vorn_forget", {{"host", "127.0.0.1"}}), ok(R"({"ok":true})"));
  bool told = false;
  for (const auto& line : log.lines()) {
    // Both texts must stand in the same log line, so an offline error from something else does not
    // count.
    told |= line.find("Velmora did not forget this computer") != std::string::npos &&
            line.find("code=\"offline\"") != std::string::npos;
  }
  EXPECT_TRUE(told) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(store->get("127.0.0.1").value(), std::optional<std::string>());
}


TEST_F(DeviceInMpchost, UploadsAPackageOntoTheDevicesDrive) {
  if (!inside()) return run_inside_namespaces();
  app.manage(std::make_shared<AppState>(app.folders().log, app.folders().data, link));
  start_device();
  ASSERT_FALSE(pin.empty());
  CallAnswer first;
  for (int i = 0; i < 200 && !first.ok; ++i) {
    first = hello();
    if (!first.ok) usleep(50000);
  }
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_EQ(call(app, "vorn_pair", {{"host", "127.0.0.1"}, {"pin", pin}}), ok(R"({"ok":true})"));

  // Random content keeps the zip large, so the device answers while the
  // body is still going out.
  testing::TempFolder folder;
  testing::ZipBytes zip = testing::sound_package();
  // 8 MiB from a generator with a fixed seed, so each run packs the same bytes.
  std::string noise(8 << 20, '\0');
  std::mt19937_64 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  zip.file("Maker - VST - Synth/Content/noise.bin", noise);
  const auto path = zip.write(folder, "Plugin.ZIP");
  const std::string total = std::to_string(std::filesystem::file_size(path));
  const nlohmann::json args{{"host", "127.0.0.1"}, {"path", path.string()}};

  // /media is still an empty tmpfs, so the device has no drive to offer and refuses the upload.
  EXPECT_EQ(call(app, "vorn_upload", args),
            failed(R"({"code":"busy","message":"no drive can take plugins","params":{"host":"127.0.0.1"}})"));

  // A 64 MiB image file stands in for a card. -F lets mkfs work on a plain file, and -m 0 reserves
  // no blocks, which leaves more room for the upload and its unpacked copy.
  if (!run("truncate -s 64M " + folder.path().string() + "/card.img && mkfs.ext4 -q -m 0 -F " + folder.path().string() +
           "/card.img && mkdir -p /media/card")) {
    // Needed before the skip, which ends the process without running the destructor that would
    // stop the device.
    stop_device();
    SKIP_INSIDE("no ext4 image can be made here");
  }
  if (!run("mount -o loop " + folder.path().string() + "/card.img /media/card")) {
    stop_device();
    SKIP_INSIDE("loop devices refused here");
  }
  // The device sees the new drive after a refresh.
  ASSERT_EQ(call(app, "vorn_post", {{"host", "127.0.0.1"}, {"path", "/api/refresh"}}), ok(R"({"ok":true})"));
  // Waits up to about 30 seconds for a listed drive and for the job to be idle with nothing
  // queued. If time runs out, the upload below fails the test.
  for (int i = 0; i < 600; ++i) {
    const CallAnswer state = call(app, "vorn_get", {{"host", "127.0.0.1"}, {"path", "/api/state"}});
    ASSERT_TRUE(state.ok) << state.json;
    const auto seen = nlohmann::json::parse(state.json);
    if (!seen["drives"].empty() && !seen["job"]["busy"].get<bool>() && seen["job"]["queued"] == 0) break;
    usleep(50000);
  }
  // The refused upload may have sent events as well; only those from here on are looked at.
  const std::size_t before = app.events().size();
  ASSERT_EQ(call(app, "vorn_upload", args), ok(R"({"ok":true})"));
  std::vector<std::string> progress;
  const auto events = app.events();
  for (std::size_t i = before; i < events.size(); ++i) {
    if (events[i].event == "upload-progress") progress.push_back(events[i].payload);
  }
  // At least the report at 0 bytes and the one at the full size; how many come between depends on
  // the transfer.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), R"({"sent":0,"total":)" + total + "}");
  EXPECT_EQ(progress.back(), R"({"sent":)" + total + R"(,"total":)" + total + "}");

  // The install runs on the device after the answer; its history says how it went.
  std::string newest;
  for (int i = 0; i < 600 && newest.empty(); ++i) {
    const CallAnswer state = call(app, "vorn_get", {{"host", "127.0.0.1"}, {"path", "/api/state"}});
    ASSERT_TRUE(state.ok) << state.json;
    const auto history = nlohmann::json::parse(state.json)["history"];
    // The state folder was fresh, so the history stays empty until this install has ended, well or
    // badly.
    if (!history.empty()) newest = history[0]["text"];
    if (newest.empty()) usleep(50000);
  }
  EXPECT_TRUE(newest.starts_with("Maker - VST - Synth installed from Plugin.ZIP on card ")) << newest;
  EXPECT_TRUE(std::filesystem::exists("/media/card/VST2 Plugins/Maker - VST - Synth/plugin.json"));
  // The device may still have files open on the card, which would make the umount fail as busy.
  stop_device();
  run("umount /media/card");
}

TEST_F(DeviceInMpchost, TheScanFindsTheDeviceOnRealSockets) {
  if (!inside()) return run_inside_namespaces();
  app.manage(std::make_shared<AppState>(app.folders().log, app.folders().data, link));
  // Addresses routed into a dummy interface go nowhere: they stay silent.
  // Without the dummy driver, a route into loopback drops them the same way
  // (they are not this namespace's own addresses).
  if (!run("ip link set lo up && ((ip link add velmora0 type dummy && ip addr add 198.18.0.1/15 dev velmora0 && "
           "ip link set velmora0 up) 2>/dev/null || ip route add 198.18.0.0/15 dev lo)")) {
    // Runs before start_device, so there is no device process to stop first. That is also why the
    // command brings loopback up itself.
    SKIP_INSIDE("no silent addresses can be routed here");
  }
  start_device();
  ASSERT_FALSE(pin.empty());
  CallAnswer first;
  for (int i = 0; i < 200 && !first.ok; ++i) {
    first = call(app, "vorn_hello", {{"host", "127.0.0.5"}});
    if (!first.ok) usleep(50000);
  }
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_EQ(call(app, "vorn_pair", {{"host", "127.0.0.5"}, {"pin", pin}}), ok(R"({"ok":true})"));
  std::vector<vornapi::Ipv4> candidates{{127, 0, 0, 5}};
  // Hosts 10 to 39 give 30 silent addresses, 31 candidates with the device.
  for (std::uint8_t host = 10; host < 40; ++host) candidates.push_back({198, 18, 0, host});

  using discovery::Knock;
  auto connector = discovery::socket_connector();
  const auto knocks = discovery::probe_pass(*connector, candidates, 1, std::chrono::milliseconds(200),
                                            discovery::Clock::now() + std::chrono::seconds(5), link->port, {});
  ASSERT_EQ(knocks.size(), candidates.size());
  EXPECT_EQ(discovery::addresses_with_knock(knocks, Knock::Open), std::vector<vornapi::Ipv4>{candidates[0]});
  EXPECT_EQ(discovery::addresses_with_knock(knocks, Knock::Silent).size(), candidates.size() - 1);
  // The same addresses on a port where nothing listens: loopback refuses at once, while the routed
  // addresses still say nothing and so are not counted as refused.
  const auto refused = discovery::probe_pass(*connector, candidates, 1, std::chrono::milliseconds(200),
                                             discovery::Clock::now() + std::chrono::seconds(5),
                                             linktest::closed_port(), {});
  EXPECT_EQ(discovery::addresses_with_knock(refused, Knock::Refused), std::vector<vornapi::Ipv4>{candidates[0]});

  // Start values that differ from the expected 31 and 31, so a scan that never reports progress
  // fails the checks below.
  std::uint64_t last_done = 0, last_total = 99;
  const auto outcome = discovery::scan(*connector, discovery::link_identify(*link), std::nullopt, candidates, link->port,
                                       discovery::Clock::now() + discovery::scan_budget,
                                       [&](std::uint64_t done, std::uint64_t total, std::uint8_t) {
                                         last_done = done;
                                         last_total = total;
                                       });
  EXPECT_EQ(outcome.found,
            (std::vector<discovery::FoundVorn>{{"127.0.0.5", "Velmora", "0.3.7", true, false}}));
  EXPECT_EQ(outcome.probed, candidates.size());
  EXPECT_FALSE(outcome.second_pass);
  EXPECT_FALSE(outcome.local_network_denied);
  EXPECT_EQ(last_done, candidates.size());
  EXPECT_EQ(last_total, candidates.size());

  // Without the token the same device is found, not paired.
  store->remove("127.0.0.5");
  const auto unpaired = discovery::scan(*connector, discovery::link_identify(*link), std::nullopt, candidates,
                                        link->port, discovery::Clock::now() + discovery::scan_budget, {});
  EXPECT_EQ(unpaired.found,
            (std::vector<discovery::FoundVorn>{{"127.0.0.5", "Velmora", "0.3.7", false, false}}));
}

}  // namespace
}  // namespace velmora::commands

namespace velmora::commands {
namespace {

// The diagnosis's probe and hello against the device plugin, then against
// the same port closed.
TEST_F(DeviceInMpchost, DiagnosisProbesAndGreetsTheDevice) {
  if (!inside()) return run_inside_namespaces();
  app.manage(std::make_shared<AppState>(app.folders().log, app.folders().data, link));
  start_device();
  CallAnswer first;
  for (int i = 0; i < 200 && !first.ok; ++i) {
    first = call(app, "vorn_hello", {{"host", "127.0.0.1"}});
    if (!first.ok) usleep(50000);
  }
  ASSERT_TRUE(first.ok) << first.json;
  // The command's success is not checked separately: an error answer has none of these keys, and
  // the comparisons then fail.
  auto report = nlohmann::ordered_json::parse(call(app, "network_diagnose", {{"host", "127.0.0.1"}}).json);
  EXPECT_EQ(report["hostProbe"], "ok");
  EXPECT_EQ(report["helloOk"], true);
  EXPECT_EQ(report["vornVersion"], "0.3.7");
  EXPECT_EQ(report["hostOnLocalSubnet"], false);  // loopback is no private network
  stop_device();
  // With the plugin stopped nothing listens on the port, and loopback refuses the connection at
  // once instead of letting it time out. The command still answers with a report.
  report = nlohmann::ordered_json::parse(call(app, "network_diagnose", {{"host", "127.0.0.1"}}).json);
  EXPECT_EQ(report["hostProbe"], "refused");
  EXPECT_EQ(report["helloOk"], false);
  // Keep this ahead of any read of report["vornVersion"]: indexing a non-const JSON object adds a
  // missing key, and contains would then find it.
  EXPECT_FALSE(report.contains("vornVersion"));
}

}  // namespace
}  // namespace velmora::commands
