/*
 * Sends commands by name through the dispatcher to a capturing app and checks the answers and the
 * log lines they leave. `log_ui` serves for the ordinary path: cleaned text, refused levels and
 * malformed arguments. Where a test must look at a call still in flight, `start_call` returns a
 * pending call whose future can be polled before `get` waits for the answer. The `test_` commands
 * work only between `enable_test_commands(true)` and `(false)`, a switch that outlives a fixture,
 * so each test using them turns it off again.
 */
#include <gtest/gtest.h>

#include "desktop/commands/app_state.h"
#include "desktop/commands/tests/call.h"
#include "desktop/testing/capture.h"

namespace velmora {
namespace {

using testing::call;
using testing::failed;
using testing::failed_text;
using testing::ok;

// `log` is declared before `app`, so capturing starts before the app exists and ends after it is
// gone.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { app.manage(std::make_shared<commands::AppState>("/logs", "/data")); }
  testing::LogCapture log;
  testing::CapturingApp app;
};

TEST_F(Dispatch, LogUiWritesTheCleanedLineAtItsLevel) {
  struct Case {
    const char* level;
    std::string message;
    std::string line;
  };
  // Exactly at the limit: 2000 characters pass unchanged, and with one more the excess is replaced
  // by an ellipsis.
  const std::string a2000(2000, 'a');
  // Tab, newline, U+007F and U+0085 each become one space, while the no-break space U+00A0 stays.
  // The literal is split after `\x7f` because the `de` of "del" would otherwise be read as more
  // hex digits.
  const Case cases[] = {
      {"warn", "x", " WARN ui: x"},
      {"error", "tab\tnew\nline\x7f" "del\u0085nel\u00a0nbsp", "ERROR ui: tab new line del nel\u00a0nbsp"},
      {"info", a2000, " INFO ui: " + a2000},
      {"debug", a2000 + "b", "DEBUG ui: " + a2000 + "\u2026"},
      // Characters, not bytes: 2001 two-byte characters keep 2000 of them.
      {"info", [] { std::string s; for (int i = 0; i < 2001; ++i) s += "\u00e9"; return s; }(),
       [] { std::string s = " INFO ui: "; for (int i = 0; i < 2000; ++i) s += "\u00e9"; return s + "\u2026"; }()},
  };
  for (const auto& c : cases) {
    log.sink().clear();
    EXPECT_EQ(call(app, "log_ui", {{"level", c.level}, {"message", c.message}}), ok(R"({"ok":true})"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.level;
  }
}

TEST_F(Dispatch, LogUiRefusesUnknownLevelsAndLogsNothing) {
  // Levels match exactly, so a capital letter is enough to be refused.
  for (const char* level : {"Warn", "trace", ""}) {
    EXPECT_EQ(call(app, "log_ui", {{"level", level}, {"message", "x"}}),
              failed(nlohmann::json{{"code", "invalid_input"},
                                    {"message", std::string("unknown log level \"") + level + "\""}}
                         .dump()));
  }
  // Repeats one case as literal text, to pin the escaped quotes without relying on the JSON
  // library to build them.
  EXPECT_EQ(call(app, "log_ui", {{"level", "Warn"}, {"message", "x"}}),
            failed(R"({"code":"invalid_input","message":"unknown log level \"Warn\""})"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Dispatch, ArgumentFailuresAreThePlainTextsOfTheBridge) {
  struct Case {
    nlohmann::json args;
    bool bytes;
    std::string text;
  };
  // `level` is looked up before `message`: the empty array lacks both, and the error names
  // `level`. These failures are plain text, not the JSON objects with a code that a command body
  // returns.
  const Case cases[] = {
      {{{"level", "info"}}, false, "command log_ui missing required key message"},
      {{{"message", "x"}}, false, "command log_ui missing required key level"},
      {{{"level", 5}, {"message", "x"}}, false,
       "invalid args `level` for command `log_ui`: invalid type: integer `5`, expected a string"},
      {{{"level", nullptr}, {"message", "x"}}, false,
       "invalid args `level` for command `log_ui`: invalid type: null, expected a string"},
      {{{"level", "info"}, {"message", {1, 2}}}, false,
       "invalid args `message` for command `log_ui`: invalid type: sequence, expected a string"},
      {nlohmann::json::array(), false, "command log_ui missing required key level"},
      {nlohmann::json::object(), true,
       "command log_ui expected a value for key level but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto pending = testing::start_call(app, "log_ui", c.args, c.bytes);
    EXPECT_EQ(pending.get(), failed_text(c.text));
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Dispatch, UnknownNamesAreNotHandledNorAnswered) {
  // Names match exactly, down to case and a trailing space. `test_throw` is unknown here because
  // the test commands are switched off.
  for (const char* name : {"nope", "LOG_UI", "log_ui ", "test_throw"}) {
    auto pending = testing::start_call(app, name);
    EXPECT_FALSE(pending.known) << name;
    // The dispatcher kept nothing, so the call's last copy failed it.
    EXPECT_EQ(pending.get(), failed_text("the call ended without an answer"));
  }
}

TEST_F(Dispatch, AThrowingBodyAnswersInternalErrorWhileASlowCallGoesOn) {
  commands::enable_test_commands(true);
  auto slow = testing::start_call(app, "test_sleep", {{"ms", 300}});
  auto boom = testing::start_call(app, "test_throw", {{"message", "boom"}});
  EXPECT_EQ(boom.get(), failed(R"({"code":"io","message":"internal error: boom"})"));
  // A wait of zero seconds only polls. The 300 ms call must still be pending after the other has
  // failed, which shows that the exception did not disturb it.
  EXPECT_EQ(slow.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(slow.get(), ok(R"({"slept":300})"));
  commands::enable_test_commands(false);
}

TEST_F(Dispatch, EveryBusyThreadMakesThePoolGrow) {
  commands::enable_test_commands(true);
  auto state = app.state<commands::AppState>();
  std::vector<testing::PendingCall> calls;
  for (int i = 0; i < 24; ++i) calls.push_back(testing::start_call(app, "test_task", {{"kind", "catalog"}}));
  // Every holder blocks until cancelled, so all 24 are listed only when each
  // has a thread of its own.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline keeps a pool that is too small from hanging the test. The loop then ends early
  // and the count returned by `cancel` comes out below 24.
  while (state->running_tasks() < calls.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With no task named, `cancel` stops every running one and returns how many. It must come before
  // the `get` calls, which would otherwise wait for tasks that end only when cancelled.
  EXPECT_EQ(state->cancel(std::nullopt), calls.size());
  for (auto& c : calls) EXPECT_EQ(c.get(), failed(R"({"code":"io","message":"cancelled","params":{"cancelled":true}})"));
  commands::enable_test_commands(false);
}

}  // namespace
}  // namespace velmora
