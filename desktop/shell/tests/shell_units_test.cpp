#include <gtest/gtest.h>

#include "desktop/commands/tests/call.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/dialogs.h"
#include "desktop/shell/invoke_reader.h"
#include "desktop/shell/opener.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/capture.h"

namespace velmora {
namespace {

using shell::AssetEntry;

// A table of uncompressed bytes is not valid brotli, so these tests use the
// packed test pages the program embeds.
TEST(Assets, LookupTriesThePathThenHtmlThenIndexThenTheStartPage) {
  const auto& table = shell::front_end_assets();
  struct Case {
    const char* asked;
    const char* served;
  };
  const Case cases[] = {
      {"/app.js", "/app.js"},           {"/probe", "/probe.html"},          {"/img/pin.svg", "/img/pin.svg"},
      {"/", "/index.html"},             {"/no/such", "/index.html"},        {"/img", "/index.html"},
      {"/img/mpc/menu-1.webp", "/img/mpc/menu-1.webp"}, {"//", "/index.html"}, {"/APP.JS", "/index.html"},
  };
  for (const auto& c : cases) {
    auto file = shell::serve_front_end(table, c.asked);
    ASSERT_TRUE(file) << c.asked;
    EXPECT_EQ(file->path, c.served) << c.asked;
  }
}

TEST(Assets, ContentTypesFollowTheKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"}, {"/app.js", "text/javascript"}, {"/app.css", "text/css"},
      {"/a.svg", "image/svg+xml"},  {"/a.webp", "image/webp"},      {"/lang/de.json", "application/json"},
      {"/x.bin", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(shell::content_type_for(path), type) << path;
}

TEST(Assets, TheBridgeTagGoesBeforeTheFirstScript) {
  const std::string tag(shell::kBridgeScriptTag);
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><SCRIPT src=a></script></head>", "<html><head>" + tag + "<SCRIPT src=a></script></head>"},
      {"<html><head><title>t</title></HEAD><body>", "<html><head><title>t</title>" + tag + "</HEAD><body>"},
      {"plain", tag + "plain"},
  };
  for (const auto& [html, out] : cases) EXPECT_EQ(shell::add_bridge_script(html), out);
}

TEST(Assets, BrotliIsTakenUnlessItsWeightIsZero) {
  const std::pair<const char*, bool> cases[] = {
      {"br", true},      {"gzip, deflate, br", true}, {" BR ;q=1", true},   {"br;q=0.001", true},
      {"gzip", false},   {"", false},                 {"br;q=0", false},    {"gzip, br; q=0.00", false},
      {"brotli", false}, {"xbr, br2", false},
  };
  for (auto [accept, taken] : cases) EXPECT_EQ(shell::accepts_brotli(accept), taken) << accept;
}

TEST(Assets, TheCacheSendsTheStoredStreamOrTheFileUnpackedOnce) {
  const auto& table = shell::front_end_assets();
  shell::AssetCache cache(table);
  const AssetEntry* script = table.find("/app.js");
  ASSERT_TRUE(script);
  auto packed = cache.front_end("/app.js", true);
  ASSERT_TRUE(packed);
  EXPECT_TRUE(packed->brotli);
  EXPECT_EQ(packed->body.data(), reinterpret_cast<const char*>(script->data));
  EXPECT_EQ(packed->body.size(), script->size);
  auto plain = cache.front_end("/app.js", false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->brotli);
  EXPECT_EQ(plain->body, shell::serve_front_end(table, "/app.js")->body);
  // Unpacked once: the second answer is the same kept bytes.
  EXPECT_EQ(cache.front_end("/app.js", false)->body.data(), plain->body.data());
  // HTML gains the bridge tag, so it is never sent as stored.
  for (const char* path : {"/", "/no/such", "/probe"}) {
    auto page = cache.front_end(path, true);
    ASSERT_TRUE(page) << path;
    EXPECT_TRUE(page->html) << path;
    EXPECT_FALSE(page->brotli) << path;
    EXPECT_EQ(page->body, shell::serve_front_end(table, path)->body) << path;
  }
  EXPECT_FALSE(cache.exact("/no/such", false));
}

TEST(InvokeReader, ReadsNameArgumentsAndTheBytesMarker) {
  auto call = shell::read_invoke(R"({"client":"c1","id":7,"cmd":"log_ui","args":{"level":"info"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->client, "c1");
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "log_ui");
  EXPECT_EQ(call->payload.args, (nlohmann::json{{"level", "info"}}));
  auto none = shell::read_invoke(R"({"id":1,"cmd":"app_exit"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->payload.args, nlohmann::json::object());
  auto bytes = shell::read_invoke(R"({"id":1,"cmd":"x","bytes":true})");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->payload.bytes);
}

TEST(InvokeReader, RefusesWhatIsNotACall) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the call is not a JSON object"},
      {"{\"id\":1,\"cmd\":\"x\"", "the call is not a JSON object"},
      {"\"text\"", "the call is not a JSON object"},
      {R"({"id":1.5,"cmd":"x"})", "the call has no id"},
      {R"({"id":9007199254740992,"cmd":"x"})", "the call has no id"},
      {R"({"id":1,"cmd":""})", "the call has no command name"},
      {R"({"id":1,"cmd":7})", "the call has no command name"},
      {R"({"id":1,"cmd":")" + std::string(257, 'a') + "\"}", "the call has no command name"},
      {R"({"id":1,"cmd":"x","client":5})", "the call's client is not a text"},
      {R"({"id":1,"cmd":"x","bytes":true,"args":{}})", "the call's bytes marker is not valid"},
      {"{\"id\":1,\"cmd\":\"\xff\"}", "the call is not a JSON object"},
  };
  for (const auto& [body, text] : cases) {
    auto call = shell::read_invoke(body);
    ASSERT_FALSE(call) << body;
    EXPECT_EQ(call.error(), text) << body;
  }
}

TEST(InvokeReader, NestingDeeperThanArgumentsNeedIsRefusedAsInvalidInput) {
  auto call_at = [](std::size_t levels, std::string_view tail = "") {
    // The call's object and its args make two levels.
    return R"({"client":"c1","id":7,"cmd":"log_ui","args":{"x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}" + std::string(tail) + "}";
  };
  auto deepest = shell::read_invoke(call_at(shell::kMaxCallDepth));
  ASSERT_TRUE(deepest);
  EXPECT_FALSE(deepest->refusal);
  EXPECT_TRUE(deepest->payload.args.contains("x"));
  for (std::size_t levels : {shell::kMaxCallDepth + 1, std::size_t{400000}}) {
    auto call = shell::read_invoke(call_at(levels));
    ASSERT_TRUE(call) << levels;
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->client, "c1");
    EXPECT_EQ(call->cmd, "log_ui");
    ASSERT_TRUE(call->refusal) << levels;
    EXPECT_EQ(call->refusal->code, ErrorCode::InvalidInput);
    EXPECT_EQ(call->refusal->message, "the arguments of log_ui nest deeper than 63 levels");
    EXPECT_TRUE(call->payload.args.is_null() || call->payload.args.empty());
  }
  // Its own fields are still checked; those after the arguments count too.
  auto late = shell::read_invoke(R"({"args":)" + std::string(100, '[') + std::string(100, ']') +
                                 R"(,"id":3,"cmd":"x","client":"c2"})");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->id, 3u);
  EXPECT_EQ(late->client, "c2");
  EXPECT_TRUE(late->refusal);
  auto no_id = shell::read_invoke(R"({"cmd":"x","args":)" + std::string(100, '[') + std::string(100, ']') + "}");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "the call has no id");
  auto unfinished = shell::read_invoke(R"({"id":1,"cmd":"x","args":)" + std::string(100, '['));
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error(), "the call is not a JSON object");
  auto large = shell::read_invoke(std::string(shell::kMaxCallBytes + 1, ' '));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "the call is larger than 1 MiB");
}

TEST(Dialogs, OptionsAreReadOrRefused) {
  auto request = shell::read_dialog_options(
      {{"title", "Plugin package"}, {"filters", {{{"name", "Plugin package"}, {"extensions", {"zip"}}}}}}, false);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->filters, (std::vector<shell::DialogFilter>{{"Plugin package", {"zip"}}}));
  EXPECT_EQ(request->title, "Plugin package");
  const std::pair<nlohmann::json, std::string> bad[] = {
      {5, "invalid dialog options: not an object"},
      {{{"title", 1}}, "invalid dialog options: title is not a text"},
      {{{"multiple", "yes"}}, "invalid dialog options: multiple is not true or false"},
      {{{"filters", {{{"name", "x"}}}}}, "invalid dialog options: a filter needs a name and a list of extensions"},
      {{{"filters", {{{"name", "x"}, {"extensions", {""}}}}}}, "invalid dialog options: an extension is not a text"},
  };
  for (const auto& [options, text] : bad) EXPECT_EQ(shell::read_dialog_options(options, true).error(), text);
}

TEST(Opener, OnlyHttpsAddressesPass) {
  for (const char* ok : {"https://example.org", "https://example.org/a?b=c#d"}) EXPECT_TRUE(shell::check_openable(ok));
  for (const char* no : {"http://example.org", "mailto:a@b", "https://", "https://a b", "HTTPS://x", "file:///etc",
                         "https://x\n"}) {
    EXPECT_EQ(shell::check_openable(no).error(), "only https addresses can be opened") << no;
  }
}

// A door that only records, for the shell's own rules.
class RecordingDoor : public shell::Door {
 public:
  void post(std::function<void()> task) override { task(); }
  std::expected<void, std::string> broadcast(const std::string& message) override {
    messages.push_back(message);
    return {};
  }
  void quit(int code) override { exit_code = code; }
  std::vector<std::string> messages;
  std::optional<int> exit_code;
};

TEST(ShellCore, EventsAreCheckedAndFramedForTheBridge) {
  shell::Shell core({}, true, std::make_unique<shell::RecordingOpener>());
  EXPECT_EQ(core.emit("x", "1").error(), "the shell has no window yet");
  RecordingDoor door;
  core.attach(door);
  EXPECT_TRUE(core.emit("install-progress", R"({"done":1})"));
  EXPECT_EQ(core.emit("bad name", "1").error(), "the event name \"bad name\" is not allowed");
  EXPECT_EQ(core.emit("", "1").error(), "the event name \"\" is not allowed");
  EXPECT_EQ(core.emit("x", "{").error(), "the payload of the event x is not JSON");
  EXPECT_EQ(door.messages,
            std::vector<std::string>{R"({"type":"event","event":"install-progress","payload":{"done":1}})"});
  EXPECT_EQ(shell::result_message(3, false, R"("t")"), R"({"type":"result","id":3,"ok":false,"error":"t"})");
  core.exit(0);
  EXPECT_EQ(door.exit_code, 0);
}

TEST(ShellCore, UnknownNamesGetTheShellsRefusal) {
  testing::LogCapture log;
  shell::Shell core({}, true, std::make_unique<shell::RecordingOpener>());
  std::vector<std::string> answers;
  commands::Reply reply([&](bool ok, std::string json) { answers.push_back((ok ? "ok " : "failed ") + json); });
  core.handle_call("no_such_command", {}, reply);
  core.handle_call("shell|open_url", {false, {{"url", 5}}}, commands::Reply([&](bool ok, std::string json) {
                     answers.push_back((ok ? "ok " : "failed ") + json);
                   }));
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"(failed "command no_such_command not found")",
                         R"(failed "invalid args `url` for command `shell|open_url`: invalid type: integer `5`, expected a string")"}));
}

}  // namespace
}  // namespace velmora
