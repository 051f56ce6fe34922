// The link against the scripted stand-in device: sessions, signatures,
// renewal, answer bodies, connection failures, hello and pairing answers.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "desktop/base/utf16.h"
#include "desktop/link/api_calls.h"
#include "desktop/link/crypto.h"
#include "desktop/link/discovery.h"
#include "desktop/link/netdiag.h"
#include "desktop/link/pairing.h"
#include "desktop/link/tests/stand_in.h"
#include "desktop/link/upload.h"

namespace velmora::vornapi {
namespace {

using linktest::StandIn;
using nlohmann::json;

constexpr Ipv4 loopback{127, 0, 0, 1};
// The SHA-256 of no bytes, which a signed request without a body carries in x-vorn-body.
const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Flattens a result into one string, so a table can hold errors and answers in the same column. An
// error becomes its JSON with code, message and params, a JSON answer its own text, and other
// values just "ok". The branch is chosen at compile time because those other types need not have
// dump().
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return commands::error_to_json(result.error()).dump();
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return result->dump();
  } else {
    return "ok";
  }
}

// Arrays nested `depth` deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

#ifndef _WIN32
// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::size_t status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // A line reads like "VmRSS:   1234 kB". The cut drops the name and the colon; stoul then skips
    // the blanks and stops at the unit.
    if (line.starts_with(std::string(name) + ":")) return std::stoul(line.substr(name.size() + 1));
  }
  // Records a failure without ending the test, so the caller carries on with 0.
  ADD_FAILURE() << name << " is not in /proc/self/status";
  return 0;
}
#endif

// Starts a test with the same token in the store and in the device's script, and with a connection
// that has no session yet. The first signed request therefore makes the handshake, and tests count
// on seeing it in the log.
class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port stays 0 when the device's first line named none; going on would fail later with
    // misleading connection errors.
    ASSERT_NE(device.port(), 0) << "the stand-in device did not start";
    store->set("127.0.0.1", linktest::test_token);
    device.script({{"token", linktest::test_token}});
    auto made = connect(*link);
    ASSERT_TRUE(made);
    connection = std::move(*made);
  }
  Result<nlohmann::ordered_json> get(std::string_view path = "/api/state") {
    return signed_get(*link, connection, loopback, path);
  }

  // The order matters: the link's initializer reads the device's port and shares the store. The
  // fixture keeps its own pointer to the store, so a test can change the token under a live link.
  StandIn device;
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<VornClient> link = linktest::loopback_link(device.port(), store);
  Connection connection;
};

TEST_F(StandInTest, SignedRequestsCountTheirSequenceAndSignTheirBodies) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(outcome(get()), R"({"ok":true})");
  ASSERT_EQ(outcome(signed_post(*link, connection, loopback, "/api/refresh", "{}", sha256_hex("{}"))), R"({"ok":true})");
  const json log = device.requests();
  // One handshake, ten GETs and one POST: the session opened by the first request serves the other
  // ten too, and connect() in SetUp sent nothing.
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log[0]["target"], "/api/session");
  EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "VelmoraDesktop/0.1.1");
  // The sequence starts at 1 with the first signed request. Entry 0 of the log is the handshake,
  // so here the index and the sequence number are the same.
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const json& r = log[static_cast<std::size_t>(i)];
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["headers"]["x-vorn-seq"], std::to_string(i));
    EXPECT_EQ(r["headers"]["x-vorn-body"], empty_digest);
    EXPECT_FALSE(r["headers"].contains("content-type"));
    // The device's own verdict on the signature, so the check does not rest on the client's code
    // alone.
    EXPECT_EQ(r["signOk"], true);
  }
  EXPECT_EQ(log[11]["method"], "POST");
  EXPECT_EQ(log[11]["body"], "{}");
  EXPECT_EQ(log[11]["headers"]["content-type"], "application/json");
  EXPECT_EQ(log[11]["headers"]["x-vorn-seq"], "11");
  EXPECT_EQ(log[11]["signOk"], true);
}

TEST_F(StandInTest, A401OnACachedSessionRenewsItOnce) {
  ASSERT_EQ(outcome(get()), R"({"ok":true})");
  // Reading the log also empties it, so the counts below cover just the next request.
  device.requests();
  // The answers are used up in order: the first try gets the 401, a new session is opened, and the
  // repeat gets the 200. The caller sees just the second answer.
  device.script({{"answers", json::array({{{"status", 401}}, {{"status", 200}, {"body", R"({"again":1})"}}})}});
  EXPECT_EQ(outcome(get()), R"({"again":1})");
  json log = device.requests();
  EXPECT_EQ(StandIn::count(log, "/api/state"), 2u);
  EXPECT_EQ(StandIn::count(log, "/api/session"), 1u);

  const std::string not_paired = R"({"code":"not_paired","message":"unknown session","params":{"host":"127.0.0.1"}})";
  // A single scripted answer keeps being served, so the repeat after the renewal meets a 401 as
  // well. The request then gives up after two tries, with the text of the answer as the message.
  device.script({{"answers", json::array({{{"status", 401}, {"body", R"({"error":"unknown session"})"}}})}});
  EXPECT_EQ(outcome(get()), not_paired);
  log = device.requests();
  EXPECT_EQ(StandIn::count(log, "/api/state"), 2u);
  EXPECT_EQ(StandIn::count(log, "/api/session"), 1u);
  // The session is gone; a session this request opened is not renewed.
  EXPECT_EQ(outcome(get()), not_paired);
  log = device.requests();
  EXPECT_EQ(StandIn::count(log, "/api/state"), 1u);
  EXPECT_EQ(StandIn::count(log, "/api/session"), 1u);
}

TEST_F(StandInTest, AnswersAreCheckedThenInterpreted) {
  // An answer as the device is told to give it, and the outcome the caller must see. The "sign"
  // entry spoils the signature or leaves it out; without it the answer is signed properly.
  struct Row {
    json answer;
    std::string want;
  };
  const std::string unsigned_text =
      R"({"code":"io","message":"the answer from 127.0.0.1 is not signed by the paired Velmora"})";
  // The signature comes before the status: a 409 with a bad signature is an unsigned answer, while
  // the same 409 signed is "busy". Error texts from the device are tidied before they are shown:
  // control characters become blanks, and 600 letters are cut to 500. A body of 16777217 bytes is
  // one over the limit. A 401 whose body is too deep or too long still means not paired; just its
  // text is lost and "HTTP 401" stands in.
  const std::vector<Row> rows{
      {{{"status", 409}, {"body", R"({"error":"busy"})"}, {"sign", "none"}}, unsigned_text},
      {{{"status", 409}, {"body", R"({"error":"busy"})"}, {"sign", "wrong"}}, unsigned_text},
      {{{"status", 200}, {"body", R"({"ok":true})"}, {"sign", "wrong"}}, unsigned_text},
      {{{"status", 409}, {"body", R"({"error":"busy"})"}},
       R"({"code":"busy","message":"busy","params":{"host":"127.0.0.1"}})"},
      {{{"status", 500}, {"body", "Internal trouble"}},
       R"({"code":"io","message":"Velmora at 127.0.0.1 answered 500: HTTP 500"})"},
      {{{"status", 403}, {"body", R"({"error":"too many wrong PINs","lockSeconds":60})"}},
       R"({"code":"io","message":"Velmora at 127.0.0.1 answered 403: too many wrong PINs"})"},
      {{{"status", 302}, {"body", ""}}, R"({"code":"io","message":"Velmora at 127.0.0.1 answered 302: HTTP 302"})"},
      {{{"status", 404}, {"body", R"({"error":"no\u0001such\npath\u0085here"})"}},
       R"({"code":"io","message":"Velmora at 127.0.0.1 answered 404: no such path here"})"},
      {{{"status", 404}, {"body", json{{"error", std::string(600, 'x')}}.dump()}},
       R"({"code":"io","message":"Velmora at 127.0.0.1 answered 404: )" + std::string(500, 'x') + R"("})"},
      {{{"status", 200}, {"body", ""}}, R"({"code":"io","message":"Velmora at 127.0.0.1 sent an answer that is not JSON"})"},
      {{{"status", 200}, {"size", 16777217}}, R"({"code":"io","message":"the answer from 127.0.0.1 is too large"})"},
      // Signed answers keep their size but are held to a nesting depth.
      {{{"status", 200}, {"body", nested(signed_answer_depth)}}, nested(signed_answer_depth)},
      {{{"status", 200}, {"body", nested(signed_answer_depth + 1)}},
       R"({"code":"io","message":"Velmora at 127.0.0.1 sent an answer that is not JSON"})"},
      // A 401 is not signed: it is read as an unsigned answer.
      {{{"status", 401}, {"body", R"({"error":[[[1]]]})"}},
       R"({"code":"not_paired","message":"HTTP 401","params":{"host":"127.0.0.1"}})"},
      {{{"status", 401}, {"body", json{{"error", std::string(unsigned_answer_limit, 'x')}}.dump()}},
       R"({"code":"not_paired","message":"HTTP 401","params":{"host":"127.0.0.1"}})"},
  };
  for (const auto& row : rows) {
    // Cut short, since some rows carry very long bodies.
    SCOPED_TRACE(row.answer.dump().substr(0, 200));
    device.script({{"answers", json::array({row.answer})}});
    EXPECT_EQ(outcome(get()), row.want);
  }
  // Exactly at the limit, one byte less than the refused row above.
  device.script({{"answers", json::array({{{"status", 200}, {"size", 16777216}}})}});
  auto biggest = get();
  ASSERT_TRUE(biggest) << outcome(biggest);
  // The body is one JSON string, so the text is the 16777216 bytes less its two quotes.
  EXPECT_EQ(biggest->get<std::string>().size(), 16777214u);
}

// Hello, the handshake and the pairing steps are read before any signature
// can be checked: whatever answers on the address may send anything, and
// the desktop keeps at most a few KiB of it, nested two levels at most.
TEST_F(StandInTest, UnsignedAnswersAreSmallAndFlat) {
  // The flood replaces the answer of one target: a piece, optionally repeated and followed by a
  // tail. The wanted text is what hello or pairing makes of it.
  struct Row {
    std::string target;
    json flood;
    std::string want;
  };
  // Left without its closing brace so that rows can add a member or padding.
  const std::string good_hello = R"({"name":"Velmora","version":"0.3.7","api":3)";
  const std::string too_large = R"({"code":"io","message":"the answer from 127.0.0.1 is too large"})";
  const std::string not_json = R"({"code":"io","message":"Velmora at 127.0.0.1 sent an answer that is not JSON"})";
  const std::string paired = R"({"name":"Velmora","version":"0.3.7","paired":true,"old":false})";
  const auto body = [](std::string text) { return json{{"piece", std::move(text)}}; };
  // Builds a valid hello of exactly the given size; the 1 accounts for the closing brace. Blanks
  // after the value change nothing in its meaning, so the rows at the limit and one byte above
  // differ in size alone. The size must exceed the hello's own length, or the unsigned subtraction
  // wraps.
  const auto padded = [&](std::size_t size) {
    return body(good_hello + "}" + std::string(size - good_hello.size() - 1, ' '));
  };
  const json deep_16_mib = {{"piece", "["}, {"repeat", 16 << 20}};
  // The piece is 6 bytes long, so 16777216 / 6 gives 2796202 repeats, about 16 MiB without
  // nesting. It tests the size limit apart from the depth limit.
  const json wide_16_mib = {{"piece", R"("abc",)"}, {"repeat", (16 << 20) / 6}, {"tail", "1]"}};
  // Two levels pass and three do not: {"x":1} inside the hello is the second level, while the []
  // in {"x":[]} would be a third. Where the status already decides, an unreadable body does not
  // change the result: a 401 from the handshake is still "not paired", and a 403 from pairing is
  // still a wrong PIN, with the bare status as its text.
  const std::vector<Row> rows{
      {"/api/hello", deep_16_mib, too_large},
      {"/api/hello", wide_16_mib, too_large},
      {"/api/hello", padded(unsigned_answer_limit), paired},
      {"/api/hello", padded(unsigned_answer_limit + 1), too_large},
      {"/api/hello", body(nested(2000)), not_json},
      {"/api/hello", body(good_hello + R"(,"more":{"x":1}})"), paired},
      {"/api/hello", body(good_hello + R"(,"more":{"x":[]}})"), not_json},
      // Brackets inside texts are not nesting.
      {"/api/hello", body(R"({"name":"Velmora","version":"[[[\"{{{","api":3})"),
       R"({"name":"Velmora","version":"[[[\"{{{","paired":true,"old":false})"},
      {"/api/session", deep_16_mib, too_large},
      {"/api/session", body(nested(3)), not_json},
      {"/api/session", json{{"status", 401}, {"piece", nested(1000)}},
       R"({"name":"Velmora","version":"0.3.7","paired":false,"old":false})"},
      {"/api/pair", deep_16_mib, too_large},
      {"/api/pair", wide_16_mib, too_large},
      {"/api/pair", body(nested(3)), not_json},
      {"/api/pair", json{{"status", 403}, {"piece", nested(1000)}},
       R"({"code":"wrong_pin","message":"HTTP 403","params":{"host":"127.0.0.1"}})"},
  };
#ifndef _WIN32
  // The idle figure, then the peak from here on ("5" resets VmHWM).
  const std::size_t idle_kib = status_kib("VmRSS");
  // The temporary stream closes at the end of the statement, so the reset is in force before the
  // loop starts.
  std::ofstream("/proc/self/clear_refs") << "5";
#endif
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + " " + row.flood.dump().substr(0, 120));
    // The script replaces the whole flood entry, so the target of the row before answers normally
    // again. The handshake and pairing rows need that, because both begin with a good hello.
    device.script({{"flood", {{row.target, row.flood}}}});
    if (row.target == "/api/pair") {
      EXPECT_EQ(outcome(pair(*link, connection, loopback, "123456")), row.want);
    } else {
      // With a token stored, hello goes on to the handshake, so this one call covers the
      // /api/session rows too.
      auto got = hello_blocking(*link, "127.0.0.1");
      const std::string seen = got ? nlohmann::ordered_json({{"name", got->name},
                                                             {"version", got->version},
                                                             {"paired", got->paired},
                                                             {"old", got->old}})
                                         .dump()
                                   : outcome(got);
      EXPECT_EQ(seen, row.want);
    }
    device.requests();
  }
#ifndef _WIN32
  // The peak over all rows may exceed the idle figure by 20 MiB, that is 20480 KiB. Parsing 16 MiB
  // of brackets into values would take many times the size of the text. The device runs in its own
  // process, so its buffers do not count.
  EXPECT_LE(status_kib("VmHWM"), idle_kib + 20 * 1024) << "idle " << idle_kib << " KiB";
#endif
}

// An answer that does not prove knowledge of the token gets one fixed message, whatever is wrong
// with the proof. A 401 keeps the device's own text, and an empty body is reported as not JSON.
TEST_F(StandInTest, HandshakeAnswersThatAreNotThePairedDevice) {
  const std::string stranger =
      R"({"code":"not_paired","message":"what answers at 127.0.0.1 is not the Velmora this computer is paired with","params":{"host":"127.0.0.1"}})";
  const std::vector<std::pair<std::string, std::string>> rows{
      {"upper", stranger},
      {"badproof", stranger},
      {"noproof", stranger},
      {"401", R"({"code":"not_paired","message":"pair this browser first","params":{"host":"127.0.0.1"}})"},
      {"empty", R"({"code":"io","message":"Velmora at 127.0.0.1 sent an answer that is not JSON"})"},
  };
  for (const auto& [mode, want] : rows) {
    SCOPED_TRACE(mode);
    device.script({{"session", json::array({mode})}});
    EXPECT_EQ(outcome(get()), want);
    // The signed request is held back until the handshake has succeeded, so a stranger on the
    // address does not get to see it.
    EXPECT_EQ(StandIn::count(device.requests(), "/api/state"), 0u);
  }
}

TEST_F(StandInTest, ANewTokenNeverUsesTheOldSession) {
  ASSERT_EQ(outcome(get()), R"({"ok":true})");
  // The session opened under the first token is still held by the connection at this point. The
  // new token has the usual length but is not the one the device knows.
  store->set("127.0.0.1", std::string(64, 'b'));
  device.requests();
  EXPECT_EQ(outcome(get()), R"({"code":"not_paired","message":"pair this browser first","params":{"host":"127.0.0.1"}})");
  const json log = device.requests();
  // One new handshake, which fails, and no state request: a session counts just for the token it
  // was opened with, so a changed token cannot ride on the old one.
  EXPECT_EQ(StandIn::count(log, "/api/session"), 1u);
  EXPECT_EQ(StandIn::count(log, "/api/state"), 0u);
}

TEST_F(StandInTest, NoTokenMeansNotPairedAndNothingSent) {
  store->remove("127.0.0.1");
  EXPECT_EQ(outcome(get()),
            R"({"code":"not_paired","message":"this computer is not paired with Velmora at 127.0.0.1","params":{"host":"127.0.0.1"}})");
  // The script and log commands of SetUp do not show up here; an empty log means that not even a
  // handshake was tried.
  EXPECT_TRUE(device.requests().empty());
}

TEST_F(StandInTest, UploadsTheFileBytesFromAFolderNamedOutsideAscii) {
  // Bytes that a text-mode read would change, under names that the ANSI code
  // page would garble.
  std::string bytes("PK\x03\x04\r\n\x1a\n", 8);
  // The cast keeps the low byte of i * 7. As 7 and 256 share no factor, every byte value turns up,
  // line ends and 0x1a included, and the file comes to 200008 bytes.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  // The random part keeps runs side by side out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / shell::utf8_path("velmora-upload-é-" + random_hex(6));
  std::filesystem::create_directories(folder);
  const auto path = folder / shell::utf8_path("Paket ü.zip");
  // The temporary stream is flushed and closed at the end of this statement, so the upload reads a
  // complete file.
  std::ofstream(path, std::ios::binary) << bytes;
  const auto answer = upload_blocking(*link, connection, loopback, linktest::test_token,
                                      {.path = path, .name = "Paket ü.zip", .drive = ""}, {});
  // Removed before the checks, so a failing one leaves nothing behind.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(outcome(answer), R"({"ok":true})");
  const auto requests = device.requests();
  ASSERT_FALSE(requests.empty());
  // The last entry is the upload, whatever came before it.
  const auto& sent = requests.back();
  // The blank becomes %20 and ü its two UTF-8 bytes, %C3%BC. The empty drive adds no parameter.
  EXPECT_EQ(sent["target"], "/api/upload?name=Paket%20%C3%BC.zip");
  EXPECT_EQ(sent["bodySize"], bytes.size());
  EXPECT_EQ(sent["bodySha256"], sha256_hex(bytes));
}

TEST(LinkOffline, ClosedPortsAndSilentListeners) {
  auto store = std::make_shared<MemoryTokenStore>();
  store->set("127.0.0.1", linktest::test_token);
  linktest::SilentListener silent;
  // Both rows are "offline" for the caller and differ in the message: a closed port refuses at
  // once, while the silent one accepts the connection and then lets the request time out.
  const std::vector<std::pair<std::uint16_t, std::string>> rows{
      {linktest::closed_port(), "Velmora at 127.0.0.1 does not answer (is it loaded on a track?)"},
      {silent.port(), "Velmora at 127.0.0.1 does not answer (timed out)"},
  };
  for (const auto& [port, message] : rows) {
    SCOPED_TRACE(port);
    auto link = linktest::loopback_link(port, store);
    // Kept short because the silent row has to wait it out.
    link->request_timeout = std::chrono::milliseconds(300);
    auto connection = connect(*link);
    // This succeeds even for the closed port, since the failure belongs to the first request and
    // not to connect().
    ASSERT_TRUE(connection);
    EXPECT_EQ(outcome(signed_get(*link, *connection, loopback, "/api/state")),
              json({{"code", "offline"}, {"message", message}, {"params", {{"host", "127.0.0.1"}}}}).dump());
  }
}

TEST(LinkOffline, KnocksAndProbesOnLoopback) {
  // The scan's connector and the diagnosis's probe on the system's own
  // sockets: a closed port refuses, a listener's backlog takes the connect;
  // more connects at once than a plain select set holds.
  linktest::SilentListener open;
  const std::uint16_t closed = linktest::closed_port();
  auto connector = discovery::socket_connector();
  // Tag 0 is the listener and tags 1 to 100 are the closed port, which makes 101 connects at once;
  // a select set on Windows holds 64 sockets by default.
  std::map<std::size_t, discovery::Knock> want{{0, discovery::Knock::Open}};
  connector->start(0, loopback, open.port(), std::chrono::seconds(3));
  for (std::size_t tag = 1; tag <= 100; ++tag) {
    connector->start(tag, loopback, closed, std::chrono::seconds(3));
    want[tag] = discovery::Knock::Refused;
  }
  std::map<std::size_t, discovery::Knock> knocks;
  // Each wait returns the connects that have ended so far, and an empty batch means that none are
  // left. They may end in any order, so they are gathered by tag, and comparing whole maps also
  // catches a tag that was not reported.
  for (auto ended = connector->wait(); !ended.empty(); ended = connector->wait()) {
    for (const auto& [tag, knock] : ended) knocks[tag] = knock;
  }
  EXPECT_EQ(knocks, want);
  EXPECT_EQ(netdiag::connect_probe(loopback, closed), netdiag::HostProbe::Refused);
  EXPECT_EQ(netdiag::connect_probe(loopback, open.port()), netdiag::HostProbe::Ok);
}

TEST_F(StandInTest, HelloTable) {
  // The hello text, whether a token is stored, how the device treats the handshake, the wanted
  // outcome and the number of handshakes that may be seen.
  struct Row {
    std::string hello;
    bool token;
    std::string session;
    std::string want;
    std::size_t sessions;
  };
  // The device picks its port when it starts, so the texts that name it are built here.
  const std::string port = std::to_string(device.port());
  const std::string not_velmora = R"({"code":"io","message":"127.0.0.1:)" + port + R"( is not Velmora"})";
  // Whether the link is paired comes from the handshake and not from the hello's own "paired": the
  // first row claims true, but without a token the result is false and no handshake is made. A
  // hello that is "old" is not asked for a session either. The list form is read by position and
  // may not have a fifth entry, while unknown members of an object are ignored. A doubled name, a
  // missing version, or an api that is negative, fractional or 4294967296 is refused. In the last
  // row five characters and 495 letters make the 500 that are shown.
  const std::vector<Row> rows{
      {R"({"name":"Velmora","version":"0.3.7","api":3,"paired":true})", false, "good",
       R"({"name":"Velmora","version":"0.3.7","paired":false,"old":false})", 0},
      {R"({"name":"Velmora","version":"0.3.7","api":3})", true, "good",
       R"({"name":"Velmora","version":"0.3.7","paired":true,"old":false})", 1},
      {R"({"name":"Velmora","version":"0.3.7","api":3})", true, "401",
       R"({"name":"Velmora","version":"0.3.7","paired":false,"old":false})", 1},
      {R"({"name":"Velmora","version":"0.3.7","api":3})", true, "close",
       R"({"code":"offline","message":"the connection to 127.0.0.1 failed: Empty reply from server","params":{"host":"127.0.0.1"}})",
       1},
      {R"({"name":"Velmora","version":"0.2.0","paired":true})", true, "good",
       R"({"name":"Velmora","version":"0.2.0","paired":false,"old":true})", 0},
      {R"(["Velmora","0.3.7",false,3])", true, "good", R"({"name":"Velmora","version":"0.3.7","paired":true,"old":false})",
       1},
      {R"({"name":"Velmora","version":"1","api":4,"extra":[1,2]})", false, "good",
       R"({"name":"Velmora","version":"1","paired":false,"old":false})", 0},
      {R"({"name":"Velmora","name":"Velmora","version":"0.3.7","api":3})", true, "good", not_velmora, 0},
      {R"({"name":"Velmora","version":"0.3.7","api":-1})", true, "good", not_velmora, 0},
      {R"({"name":"Velmora","version":"0.3.7","api":3.0})", true, "good", not_velmora, 0},
      {R"({"name":"Velmora","version":"0.3.7","api":4294967296})", true, "good", not_velmora, 0},
      {R"({"name":"Velmora","paired":true})", true, "good", not_velmora, 0},
      {R"(["Velmora","0.3.7",false,3,1])", true, "good", not_velmora, 0},
      {R"("Velmora")", true, "good", not_velmora, 0},
      {R"({"name":"Foo","version":"1"})", true, "good", R"({"code":"io","message":"127.0.0.1:)" + port + R"( is \"Foo\", not Velmora"})", 0},
      {json{{"name", "F\u0007o\no" + std::string(600, 'z')}, {"version", "1"}}.dump(), true, "good",
       json{{"code", "io"}, {"message", "127.0.0.1:" + port + " is \"F o o" + std::string(495, 'z') + "\", not Velmora"}}.dump(), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hello);
    device.script({{"hello", row.hello}, {"session", json::array({row.session})}});
    // Set or removed for each row, since the store keeps its state from one row to the next.
    if (row.token) {
      store->set("127.0.0.1", linktest::test_token);
    } else {
      store->remove("127.0.0.1");
    }
    auto got = hello_blocking(*link, "127.0.0.1");
    // The ordered type keeps the members as listed here, which is the order in the wanted texts.
    const std::string text = got ? nlohmann::ordered_json({{"name", got->name},
                                                           {"version", got->version},
                                                           {"paired", got->paired},
                                                           {"old", got->old}})
                                       .dump()
                                 : commands::error_to_json(got.error()).dump();
    EXPECT_EQ(text, row.want);
    // Shows that a refused or old hello ends the matter before anything is sent that depends on
    // the token.
    EXPECT_EQ(StandIn::count(device.requests(), "/api/session"), row.sessions);
  }
}

TEST_F(StandInTest, PairingAnswersTable) {
  // The pair entry lists the answers to /api/pair in order, and the last number tells how far the
  // exchange may get: 0 stops at the hello, 1 after the share, 2 after the confirmation.
  struct Row {
    std::string hello;
    json pair;
    std::string want;
    std::size_t pair_requests;
  };
  const std::string good_hello = R"({"name":"Velmora","version":"0.3.7","api":3})";
  // For a first answer that is malformed; the next text is for a second answer that is well formed
  // but does not prove knowledge of the PIN.
  const std::string invalid = R"({"code":"io","message":"Velmora sent an invalid pairing answer"})";
  const std::string unknown_pin = R"({"code":"io","message":"what answers at 127.0.0.1 does not know the PIN shown on the MPC"})";
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  const std::string id = std::string(32, 'a');
  const auto first = [&](json answer) { return json{{"status", 200}, {"body", answer.dump()}}; };
  // The id and the share must be lower-case hex, and the share a usable point; a missing member or
  // a number in place of a text is refused too. Each of these ends after one request, so the
  // confirmation is not sent. The "$first" body makes the device give a first answer that leads on
  // to the second step. A 403 means a wrong PIN at either step: lockSeconds 120 is passed on
  // together with "locked", while -5 is dropped and "locked" stays.
  const std::vector<Row> rows{
      {R"({"name":"Velmora","version":"0.2.0","api":2})", json::array(),
       R"({"code":"vorn_old","message":"Velmora 0.2.0 at 127.0.0.1 is too old for the secured connection","params":{"version":"0.2.0"}})",
       0},
      {good_hello, json::array({first({{"share", "5866666666666666666666666666666666666666666666666666666666666666"}, {"id", "A" + id.substr(1)}})}), invalid, 1},
      {good_hello, json::array({first({{"share", "58666666666666666666666666666666666666666666666666666666666666AA"}, {"id", id}})}), invalid, 1},
      {good_hello, json::array({first({{"share", base.substr(1)}, {"id", id}})}), invalid, 1},
      {good_hello, json::array({first({{"share", "01" + std::string(62, '0')}, {"id", id}})}), invalid, 1},
      {good_hello, json::array({first({{"share", 7}, {"id", id}})}), invalid, 1},
      {good_hello, json::array({first({{"id", id}})}), invalid, 1},
      {good_hello, json::array({first({{"share", base}})}), invalid, 1},
      {good_hello, json::array({{{"status", 200}, {"body", "$first"}}, {{"status", 200}, {"body", "{}"}}}), unknown_pin, 2},
      {good_hello,
       json::array({{{"status", 200}, {"body", "$first"}}, {{"status", 200}, {"body", json{{"confirm", std::string(64, '0')}}.dump()}}}),
       unknown_pin, 2},
      {good_hello, json::array({{{"status", 403}, {"body", R"({"error":"wrong PIN"})"}}}),
       R"({"code":"wrong_pin","message":"wrong PIN","params":{"host":"127.0.0.1"}})", 1},
      {good_hello,
       json::array({{{"status", 403}, {"body", R"({"error":"too many wrong PINs, wait a moment","lockSeconds":120})"}}}),
       R"({"code":"wrong_pin","message":"too many wrong PINs, wait a moment","params":{"host":"127.0.0.1","lockSeconds":120,"locked":true}})",
       1},
      {good_hello,
       json::array({{{"status", 200}, {"body", "$first"}},
                    {{"status", 403}, {"body", R"({"error":"too many wrong PINs, wait a moment","lockSeconds":-5})"}}}),
       R"({"code":"wrong_pin","message":"too many wrong PINs, wait a moment","params":{"host":"127.0.0.1","locked":true}})",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pair.dump());
    device.script({{"hello", row.hello}, {"pair", row.pair}});
    EXPECT_EQ(outcome(pair(*link, connection, loopback, "123456")), row.want);
    const json log = device.requests();
    EXPECT_EQ(StandIn::count(log, "/api/pair"), row.pair_requests);
    if (row.pair_requests == 2) {
      // The second step names the confirmation first, then the pairing id.
      const std::string body = log.back()["body"];
      EXPECT_TRUE(body.starts_with(R"({"confirm":")")) << body;
      // The leading quote closes the confirmation, so the match also fixes the order of the two
      // members. The raw text is searched because parsing would lose that order.
      EXPECT_NE(body.find(R"(","id":")"), std::string::npos) << body;
    }
  }

  // x is fresh each time: the same PIN gives two different shares.
  device.script({{"hello", good_hello}, {"pair", json::array({{{"status", 403}, {"body", R"({"error":"wrong PIN"})"}}})}});
  // A set drops duplicates, so a size of 2 means that both shares were sent and that they differ.
  std::set<std::string> shares;
  for (int i = 0; i < 2; ++i) {
    (void)pair(*link, connection, loopback, "123456");
    for (const auto& r : device.requests()) {
      // The 403 ends the exchange at its first step, so the requests found here carry a share and
      // not a confirmation.
      if (r["target"] == "/api/pair") shares.insert(json::parse(r["body"].get<std::string>())["share"]);
    }
  }
  EXPECT_EQ(shares.size(), 2u);
}


#ifndef _WIN32
// The system's secret store where there is none: no session bus at all, or
// a bus of the test's own on which no secret service runs (and none can be
// started). Hello still answers; pairing fails before it sends anything
// that comes from the PIN.
constexpr const char* bus_inside = "VELMORA_NO_SECRET_SERVICE_INSIDE";

// Shared by the two tests below, which differ in why the store is missing. It uses the system's
// own token store in place of the one in memory.
void expect_link_without_secret_store() {
  StandIn device;
  ASSERT_NE(device.port(), 0);
  auto link = make_vorn_client(keyring_token_store("com.olvoplugins.velmora.test"), true);
  link->port = device.port();
  auto hi = hello_blocking(*link, "127.0.0.1");
  ASSERT_TRUE(hi) << outcome(hi);
  // A store that cannot be read counts as having no token, so hello succeeds and reports "not
  // paired".
  EXPECT_FALSE(hi->paired);
  // A working first answer is ready, so a pairing request that did go out would be answered and
  // show up in the count below.
  device.script({{"pair", json::array({{{"body", "$first"}}})}});
  auto connection = connect(*link);
  ASSERT_TRUE(connection);
  auto paired = pair(*link, *connection, loopback, "123456");
  ASSERT_FALSE(paired);
  const json error = commands::error_to_json(paired.error());
  EXPECT_EQ(error["params"], json({{"reason", "no_secret_store"}})) << error;
  // Just the beginning is compared, since the rest is the system's own error text and varies.
  EXPECT_TRUE(paired.error().message.starts_with(
      "this computer cannot keep the pairing: the system's secret store is not available (a keyring such as GNOME "
      "Keyring or KWallet provides it); credential store: "))
      << paired.error().message;
  const json sent = device.requests();
  // One hello from the call above and one with which pairing begins. Pairing thus talks to the
  // device, yet stops before its first /api/pair request.
  EXPECT_EQ(StandIn::count(sent, "/api/hello"), 2u);
  EXPECT_EQ(StandIn::count(sent, "/api/pair"), 0u);
}

TEST(LinkWithoutSecretStore, NoSessionBus) {
  // The variable is set in the process that the next test starts on its own bus, where this case
  // would not apply.
  if (std::getenv(bus_inside)) GTEST_SKIP() << "runs outside the test's own bus";
  // The process id keeps parallel runs apart.
  const std::filesystem::path runtime = std::filesystem::temp_directory_path() / ("velmora-nobus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(runtime);
  // No address, no display to autolaunch one with, no user bus socket.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  expect_link_without_secret_store();
  std::filesystem::remove_all(runtime);
}

TEST(LinkWithoutSecretStore, BusWithoutSecretService) {
  // This test runs twice. The outer run starts this same program under a private bus with the
  // variable set and a filter for this test; the inner run finds the variable, does the real
  // checks and returns here.
  if (std::getenv(bus_inside)) return expect_link_without_secret_store();
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "dbus-run-session is not installed";
  }
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("velmora-bare-bus-" + std::to_string(::getpid()));
  // Made first because the configuration below names this folder.
  std::filesystem::create_directories(home / "services");
  // A session bus whose only service folder is empty: nothing can be
  // started on it, a keyring daemon included.
  std::ofstream(home / "session.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir=" << home.string() << "</listen>"
      << "<auth>EXTERNAL</auth><servicedir>" << (home / "services").string() << "</servicedir>"
      << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // readlink does not end its result with a zero. Reading one byte less than the buffer holds
  // leaves the last zero of the initializer in place.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // HOME and the runtime folder point into the temporary folder, so the user's own setup plays no
  // part. The timeout ends an inner run that hangs, and 2>&1 brings its error output into the text
  // shown on failure.
  const std::string command = "HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + home.string() + "' " + bus_inside +
                              "=1 timeout 60 dbus-run-session --config-file='" + (home / "session.conf").string() +
                              "' -- '" + self + "' --gtest_filter=LinkWithoutSecretStore.BusWithoutSecretService 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // Read to the end before closing: closing early could cut the inner run off while it is still
  // writing.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  std::error_code ignored;
  // The error_code form does not throw, so a failed clean-up cannot hide the result of the inner
  // run.
  std::filesystem::remove_all(home, ignored);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  // The exit code alone is not enough: googletest also exits with 0 when the filter matches
  // nothing or the test is skipped. This line appears just when the one test ran and passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
#endif

}  // namespace
}  // namespace velmora::vornapi
