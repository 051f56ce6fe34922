/*
 * Checks when a close request keeps the window open, and what the page and the log are told. Each
 * test puts the shared AppState into a condition by holding a task or a drive write, then calls
 * the window event handler directly, where true means the window stays. CapturingApp records the
 * events sent and LogCapture the lines written.
 */
#include <gtest/gtest.h>

#include "desktop/commands/app_state.h"
#include "desktop/shell/window_events.h"
#include "desktop/testing/capture.h"

namespace velmora {
namespace {

using commands::TaskKind;
using main::WindowEvent;
using testing::SentEvent;

class Close : public ::testing::Test {
 protected:
  // The handler finds the state through the app, so it is registered before each test body runs.
  void SetUp() override { app.manage(state); }
  bool close() { return main::on_window_event(app, WindowEvent::CloseRequested); }
  testing::LogCapture log;
  testing::CapturingApp app;
  std::shared_ptr<commands::AppState> state = std::make_shared<commands::AppState>("/logs", "/data");
};

TEST_F(Close, NothingRunningClosesSilently) {
  EXPECT_FALSE(close());
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Close, WithoutTheStateTheWindowCloses) {
  testing::CapturingApp bare;
  EXPECT_FALSE(main::on_window_event(bare, WindowEvent::CloseRequested));
  EXPECT_FALSE(main::on_window_event(app, WindowEvent::Other));
}

// A drive write outranks a running task: both passes expect close-blocked, not the question about
// the task.
TEST_F(Close, ADriveWriteRefusesWithOrWithoutTasks) {
  for (bool with_task : {false, true}) {
    // Clears the first pass's line so the exact comparison below sees one line; the events are
    // kept, hence two at the end.
    log.sink().clear();
    std::optional<commands::TaskGuard> task;
    if (with_task) task.emplace(state->start_task(TaskKind::GithubBuild));
    auto write = state->begin_drive_write();
    EXPECT_TRUE(close());
    EXPECT_EQ(app.events().back(), (SentEvent{"close-blocked", "null"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               " INFO velmora_desktop::main: closing the window was refused: a change is being "
                               "written onto a drive"});
  }
  EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(Close, RunningTasksAskFirstNamingTheOldest) {
  // The catalog task starts first, so it is the one named although a build runs too.
  auto a = state->start_task(TaskKind::Catalog);
  auto b = state->start_task(TaskKind::GithubBuild);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(close());
  EXPECT_EQ(app.events(), std::vector<SentEvent>(3, {"close-confirm-download", R"({"task":"catalog"})"}));
  EXPECT_EQ(log.lines()[0], " INFO velmora_desktop::main: closing the window: asking first, a task runs task=catalog");
  // Asking must not cancel: the task's token stays untouched after three requests.
  EXPECT_FALSE(a.token().stop_requested());
}

TEST_F(Close, AnEventThatCannotBeSentStillKeepsTheWindow) {
  auto write = state->begin_drive_write();
  app.fail_emits("no page");
  EXPECT_TRUE(close());
  EXPECT_EQ(log.lines().back(), " WARN velmora_desktop::main: could not tell the window why it stays open error=no page");
}

}  // namespace
}  // namespace velmora
