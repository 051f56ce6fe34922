// The device commands' own rules against the stand-in device: which paths
// may be read or sent, the body, the PIN, reachability and its log lines,
// and forgetting.
#include <gtest/gtest.h>

#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/link/tests/stand_in.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

using nlohmann::json;
using testing::call;
using testing::CallAnswer;
using testing::failed;
using testing::ok;

// Members are built in declaration order, so `device` must come before `link`, which takes its
// port, and `store` before `link`, which is handed it. Tests keep hold of `store` and `link` after
// `AppState` has been given the link, and steer the commands by changing them in place.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(device.port(), 0);
    // The store and the device script get the same token, so each test starts out paired.
    store->set("127.0.0.1", linktest::test_token);
    device.script({{"token", linktest::test_token}});
    app.manage(std::make_shared<AppState>(app.folders().log, app.folders().data, link));
  }
  // The log lines that hold `text`.
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  linktest::StandIn device;
  std::shared_ptr<vornapi::MemoryTokenStore> store = std::make_shared<vornapi::MemoryTokenStore>();
  std::shared_ptr<vornapi::VornClient> link = linktest::loopback_link(device.port(), store);
  testing::CapturingApp app;
  testing::LogCapture log;
};

// A row's message also shows which check comes first. A bad host wins over the bad path
// `/api/nope`, and that path wins over an array body. Paths must match exactly: a query, another
// letter case or a trailing slash is refused. Reading and sending have separate lists, since
// `/api/refresh` is refused for `vorn_get` but gets as far as the body check in `vorn_post`.
TEST_F(DeviceCommands, PathsBodiesAndHostsAreCheckedBeforeAnythingIsSent) {
  struct Row {
    std::string command;
    json args;
    std::string message;
  };
  // The raw string keeps the backslashes because the loop pastes each message unescaped into JSON
  // text, where a bare quote would end the string.
  const std::string not_ipv4 = R"(\"mpc.local\" is not an IPv4 address (e.g. 192.168.1.20))";
  const std::vector<Row> rows{
      {"vorn_get", {{"path", "/api/state?x"}}, "/api/state?x cannot be read from the app"},
      {"vorn_get", {{"path", "/API/state"}}, "/API/state cannot be read from the app"},
      {"vorn_get", {{"path", "/api/state/"}}, "/api/state/ cannot be read from the app"},
      {"vorn_get", {{"path", "/api/forget-device"}}, "/api/forget-device cannot be read from the app"},
      {"vorn_get", {{"path", "/api/refresh"}}, "/api/refresh cannot be read from the app"},
      {"vorn_post", {{"path", "/api/state"}}, "/api/state cannot be sent from the app"},
      {"vorn_post", {{"path", "/api/forget-device"}}, "/api/forget-device cannot be sent from the app"},
      {"vorn_post", {{"path", "/api/upload"}}, "/api/upload cannot be sent from the app"},
      {"vorn_post", {{"path", "/api/nope"}, {"body", json::array()}}, "/api/nope cannot be sent from the app"},
      {"vorn_post", {{"path", "/api/refresh"}, {"body", json::array()}}, "the request body must be a JSON object"},
      {"vorn_post", {{"path", "/api/refresh"}, {"body", "x"}}, "the request body must be a JSON object"},
      {"vorn_post", {{"path", "/api/refresh"}, {"body", 5}}, "the request body must be a JSON object"},
      {"vorn_get", {{"host", "mpc.local"}, {"path", "/api/nope"}}, not_ipv4},
      {"vorn_post", {{"host", "mpc.local"}, {"path", "/api/nope"}}, not_ipv4},
      {"vorn_hello", {{"host", "8.8.8.8"}}, "8.8.8.8 is not a local network address; Velmora is only reached on the LAN"},
      {"vorn_forget", {{"host", "192.168.001.20"}}, R"(\"192.168.001.20\" is not an IPv4 address (e.g. 192.168.1.20))"},
  };
  // Each row is copied, since `rows` is const and a missing host is filled in below.
  for (auto row : rows) {
    SCOPED_TRACE(row.args.dump());
    if (!row.args.contains("host")) row.args["host"] = "127.0.0.1";
    EXPECT_EQ(call(app, row.command, row.args), failed(R"({"code":"invalid_input","message":")" + row.message + "\"}"));
  }
  // Checked once after all rows, so one request from any of them fails the test, even one that
  // merely opens a session. The token must survive the refused `vorn_forget` too.
  EXPECT_TRUE(device.requests().empty());
  EXPECT_EQ(store->get("127.0.0.1").value(), std::optional<std::string>(linktest::test_token));
}

TEST_F(DeviceCommands, PinsThatAreNotSixDigitsSendNothing) {
  // The escaped entry is six full-width digits: six characters but 18 bytes in UTF-8, and digits
  // in Unicode terms. It must fail like the rest, so only ASCII digits count.
  for (const std::string pin : {"12345", "1234567", "123 456", "12345a", "\uff11\uff12\uff13\uff14\uff15\uff16", ""}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(call(app, "vorn_pair", {{"host", "127.0.0.1"}, {"pin", pin}}),
              failed(R"({"code":"wrong_pin","message":"the PIN has 6 digits","params":{"host":"127.0.0.1"}})"));
  }
  EXPECT_TRUE(device.requests().empty());
}

// A missing body and a null body both go out as `{}`, while the non-object bodies of the path test
// are refused.
TEST_F(DeviceCommands, PostsSendAnObjectAndLogTheAction) {
  EXPECT_EQ(call(app, "vorn_post", {{"host", "127.0.0.1"}, {"path", "/api/refresh"}}), ok(R"({"ok":true})"));
  EXPECT_EQ(call(app, "vorn_post", {{"host", "127.0.0.1"}, {"path", "/api/forget-devices"}, {"body", nullptr}}),
            ok(R"({"ok":true})"));
  EXPECT_EQ(call(app, "vorn_post",
                 {{"host", "127.0.0.1"}, {"path", "/api/install"}, {"body", {{"id", "x"}, {"version", 2}, {"drive", nullptr}}}}),
            ok(R"({"ok":true})"));
  const json log_of = device.requests();
  std::vector<std::string> bodies;
  for (const auto& r : log_of) {
    // Session requests are skipped because opening a session is a side effect of the first post,
    // not an action.
    if (r["target"] != "/api/session") bodies.push_back(r["body"]);
  }
  // The keys were given as id, version, drive but arrive as drive, id, version, since
  // nlohmann::json sorts object keys. The null drive is sent on, not dropped.
  EXPECT_EQ(bodies, (std::vector<std::string>{"{}", "{}", R"({"drive":null,"id":"x","version":2})"}));
  const auto accepted = lines_with("Velmora accepted the action");
  // Fatal, because the next line indexes the third entry.
  ASSERT_EQ(accepted.size(), 3u);
  // In the log the number 2 becomes "2", and both the null drive and the absent folder become
  // empty strings.
  EXPECT_NE(accepted[2].find(R"(id="x" version="2" folder="" drive="")"), std::string::npos) << accepted[2];

  // A 409 from the device becomes the code `busy`, with the text of its `error` field as the
  // message.
  device.script({{"answers", json::array({{{"status", 409}, {"body", R"({"error":"unknown package"})"}}})}});
  EXPECT_EQ(call(app, "vorn_post", {{"host", "127.0.0.1"}, {"path", "/api/install"}, {"body", {{"id", "x"}}}}),
            failed(R"({"code":"busy","message":"unknown package","params":{"host":"127.0.0.1"}})"));
  EXPECT_EQ(lines_with("post failed").size(), 1u);
}

// The steps are one sequence, not separate cases, because what is logged depends on the state the
// previous call left. Going from closed to closed logs nothing, while closed to open logs
// "online". The last row shows that a call without a token is enough to bring the device back
// online.
TEST_F(DeviceCommands, ReachabilityIsLoggedOnChangesOnly) {
  // Saved first, because the loop overwrites `link->port`.
  const std::uint16_t open = link->port;
  const std::uint16_t closed = linktest::closed_port();
  const json get = {{"host", "127.0.0.1"}, {"path", "/api/state"}};
  struct Step {
    std::uint16_t port;
    bool token;
    std::string logged;  // "", "offline" or "online"
  };
  const std::vector<Step> steps{
      {closed, true, "offline"}, {closed, true, ""},  {open, true, "online"}, {open, true, ""},
      {open, false, ""},         {closed, true, "offline"}, {open, false, "online"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    link->port = steps[i].port;
    if (steps[i].token) {
      store->set("127.0.0.1", linktest::test_token);
    } else {
      store->remove("127.0.0.1");
    }
    // Emptied before each call so that the counts below belong to this step alone.
    log.sink().clear();
    (void)call(app, "vorn_get", get);
    // Both messages are counted at every step, so a wrong or extra line fails as well as a missing
    // one.
    EXPECT_EQ(lines_with("Velmora went offline").size(), steps[i].logged == "offline" ? 1u : 0u);
    EXPECT_EQ(lines_with("Velmora is back online").size(), steps[i].logged == "online" ? 1u : 0u);
  }
}

// A store error must not pass for "not paired": both commands report `io` with the store's own
// words and stop before contacting the device.
TEST_F(DeviceCommands, AFailingTokenStoreIsReportedAndNothingIsSent) {
  store->fail_with("no keyring");
  const std::string want = R"({"code":"io","message":"credential store: no keyring"})";
  EXPECT_EQ(call(app, "vorn_get", {{"host", "127.0.0.1"}, {"path", "/api/state"}}), failed(want));
  EXPECT_EQ(call(app, "vorn_post", {{"host", "127.0.0.1"}, {"path", "/api/cancel"}}), failed(want));
  EXPECT_TRUE(device.requests().empty());
}

TEST_F(DeviceCommands, WithoutATokenStoreHelloAnswersAndPairingSendsNoPin) {
  store->fail_with("Cannot autolaunch D-Bus without X11 $DISPLAY");
  // Whether a device is there needs no store: it counts as not paired, and
  // the log says why once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call(app, "vorn_hello", {{"host", "127.0.0.1"}}),
              ok(R"({"name":"Velmora","version":"0.3.7","paired":false,"old":false})"));
  }
  // Two hellos ran, so a count of one proves that the second stayed silent.
  EXPECT_EQ(lines_with("the token store cannot be read").size(), 1u);
  EXPECT_EQ(linktest::StandIn::count(device.requests(), "/api/session"), 0u);

  device.script({{"pair", json::array({{{"body", "$first"}}})}});
  // The PIN is well formed, so it passes the digit check and the failing store is what stops the
  // pairing.
  EXPECT_EQ(call(app, "vorn_pair", {{"host", "127.0.0.1"}, {"pin", "123456"}}),
            failed(R"({"code":"io","message":"this computer cannot keep the pairing: the system's secret store is not )"
                   R"(available (a keyring such as GNOME Keyring or KWallet provides it); credential store: Cannot )"
                   R"(autolaunch D-Bus without X11 $DISPLAY","params":{"reason":"no_secret_store"}})"));
  EXPECT_EQ(linktest::StandIn::count(device.requests(), "/api/pair"), 0u);
}

TEST_F(DeviceCommands, ForgetTellsTheDeviceThenDropsTokenAndSession) {
  // This read opens a session, so that forgetting has both a token and a session to drop.
  ASSERT_TRUE(call(app, "vorn_get", {{"host", "127.0.0.1"}, {"path", "/api/log"}}).ok);
  // Reading the requests also empties the record. Without this the count below would include the
  // traffic of the read.
  device.requests();
  // The blanks around the host are deliberate: they are trimmed before the address is parsed and
  // looked up.
  EXPECT_EQ(call(app, "vorn_forget", {{"host", " 127.0.0.1 "}}), ok(R"({"ok":true})"));
  json sent = device.requests();
  // Exactly one request, so the open session was used to sign it and no new one was made.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "/api/forget-device");
  EXPECT_EQ(sent[0]["body"], "{}");
  EXPECT_EQ(sent[0]["signOk"], true);
  EXPECT_EQ(store->get("127.0.0.1").value(), std::optional<std::string>());
  // `remove` returns whether a session was there, so false means the command had already dropped
  // it.
  EXPECT_FALSE(link->sessions.remove({127, 0, 0, 1}));
  EXPECT_EQ(call(app, "vorn_hello", {{"host", "127.0.0.1"}}),
            ok(R"({"name":"Velmora","version":"0.3.7","paired":false,"old":false})"));

  // No token: nothing is sent and forgetting still succeeds.
  device.requests();
  EXPECT_EQ(call(app, "vorn_forget", {{"host", "127.0.0.1"}}), ok(R"({"ok":true})"));
  EXPECT_TRUE(device.requests().empty());

  // A store that fails keeps the session and reports the store's words.
  store->set("127.0.0.1", linktest::test_token);
  // A new session is needed here, since the first forget removed the old one.
  ASSERT_TRUE(call(app, "vorn_get", {{"host", "127.0.0.1"}, {"path", "/api/log"}}).ok);
  store->fail_with("the keyring is locked");
  EXPECT_EQ(call(app, "vorn_forget", {{"host", "127.0.0.1"}}),
            failed(R"({"code":"io","message":"credential store: the keyring is locked"})"));
  // True this time: the failed forget left the session in place.
  EXPECT_TRUE(link->sessions.remove({127, 0, 0, 1}));
}

}  // namespace
}  // namespace velmora::commands
