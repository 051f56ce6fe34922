/*
 * Checks the shared application state both directly and through the commands cancel_task and
 * app_exit. Each test starts tasks, locks or drive writes as guards and reads their effect from
 * stop tokens, close_state, the answer's JSON and the captured log. How long a guard lives is part
 * of what is tested: a task, lock or write counts until its guard is destroyed, so the inner
 * blocks, resets and temporaries mark the moment at which it ends.
 */
#include "desktop/commands/app_state.h"

#include <gtest/gtest.h>

#include "desktop/commands/tests/call.h"
#include "desktop/testing/capture.h"

namespace velmora {
namespace {

using commands::AppState;
using commands::CloseState;
using commands::TaskKind;
using testing::call;
using testing::failed;
using testing::ok;

class State : public ::testing::Test {
 protected:
  // Hands the app the same object the tests hold, so what a command does through the app shows up
  // in `state`.
  void SetUp() override { app.manage(state); }
  testing::LogCapture log;
  testing::CapturingApp app;
  std::shared_ptr<AppState> state = std::make_shared<AppState>("/logs", "/data");
};

TEST_F(State, CancelTaskRefusesAnUnknownKindAndCancelsNothing) {
  auto task = state->start_task(TaskKind::GithubBuild);
  EXPECT_EQ(call(app, "cancel_task", {{"kind", "build"}}),
            failed(R"j({"code":"invalid_input","message":"unknown task \"build\" (catalog, github_fetch or github_build)"})j"));
  EXPECT_FALSE(task.token().stop_requested());
  // Cancelling writes a line for each task, so an empty log also shows that the refusal came
  // before any cancel.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(State, CancelTaskWithNullKindStopsEveryTask) {
  auto a = state->start_task(TaskKind::Catalog);
  auto b = state->start_task(TaskKind::GithubFetch);
  // The null kind reaches the command as no kind at all. The log then has one line per task in the
  // order they were started, and the command's own summary last.
  EXPECT_EQ(call(app, "cancel_task", {{"kind", nullptr}}), ok(R"({"ok":true,"cancelled":2})"));
  EXPECT_TRUE(a.token().stop_requested());
  EXPECT_TRUE(b.token().stop_requested());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             " INFO velmora_desktop::commands: cancelling task=catalog",
                             " INFO velmora_desktop::commands: cancelling task=github_fetch",
                             " INFO velmora_desktop::commands: cancel_task cancelled=2 kind=all"}));
  // Still listed until their work ends, so a second cancel counts them again.
  EXPECT_EQ(call(app, "cancel_task"), ok(R"({"ok":true,"cancelled":2})"));
}

TEST_F(State, CancelTaskOfOneKindLeavesTheOthers) {
  auto a = state->start_task(TaskKind::Catalog);
  auto b = state->start_task(TaskKind::GithubBuild);
  auto c = state->start_task(TaskKind::Catalog);
  EXPECT_EQ(call(app, "cancel_task", {{"kind", "catalog"}}), ok(R"({"ok":true,"cancelled":2})"));
  EXPECT_TRUE(a.token().stop_requested());
  EXPECT_FALSE(b.token().stop_requested());
  EXPECT_TRUE(c.token().stop_requested());
  // A kind with nothing running is no error: the answer is ok with a count of 0.
  EXPECT_EQ(call(app, "cancel_task", {{"kind", "github_fetch"}}), ok(R"({"ok":true,"cancelled":0})"));
}

TEST_F(State, TaskIdsCountUpAndAGuardRemovesOnlyItsOwnEntry) {
  // Held in an optional so that reset() can end this task while the second one goes on.
  std::optional<commands::TaskGuard> first(state->start_task(TaskKind::GithubBuild));
  auto second = state->start_task(TaskKind::Catalog);
  EXPECT_EQ(first->id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  // With two tasks running, the one started first is reported; once it is gone, the catalog task
  // takes its place.
  EXPECT_EQ(state->close_state(), (CloseState{CloseState::Kind::Task, TaskKind::GithubBuild}));
  first.reset();
  EXPECT_EQ(state->close_state(), (CloseState{CloseState::Kind::Task, TaskKind::Catalog}));
  // This guard is a temporary that dies at the end of the statement. Its id is 3 although only one
  // other task runs, as ids are not reused, and the count is back at 1 on the next line.
  EXPECT_EQ(state->start_task(TaskKind::Catalog).id(), 3u);
  EXPECT_EQ(state->running_tasks(), 1u);
}

TEST_F(State, CancellingWakesAWaiter) {
  auto task = state->start_task(TaskKind::GithubFetch);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state->cancel(TaskKind::GithubFetch);
  });
  // Left alone this would wait ten minutes; the cancel after 50 ms makes it return false. EXPECT
  // rather than ASSERT matters here: leaving the test before join() would destroy a running thread
  // object and end the whole program.
  EXPECT_FALSE(commands::sleep_unless_stopped(task.token(), std::chrono::minutes(10)));
  canceller.join();
  // The other result: nobody cancels, the 1 ms passes and the answer is true. The temporary guard
  // lives until the call has returned.
  EXPECT_TRUE(commands::sleep_unless_stopped(state->start_task(TaskKind::Catalog).token(),
                                             std::chrono::milliseconds(1)));
}

TEST_F(State, InstallLockIsOnlyTriedAndFreedOnEveryWayOut) {
  {
    auto held = state->try_install_lock();
    ASSERT_TRUE(held);
    // Tried on the same thread that holds the lock, so a blocking lock would hang here instead of
    // answering busy.
    auto second = state->try_install_lock();
    ASSERT_FALSE(second);
    EXPECT_EQ(json_text(commands::error_to_json(second.error())),
              R"({"code":"busy","message":"another install is running; wait until it has finished"})");
  }
  auto throwing_holder = [&] {
    auto held = state->try_install_lock();
    // Without the lock nothing is thrown, and the EXPECT_THROW below then fails: it thus also
    // proves that the block above gave the lock back.
    if (!held) return;
    throw std::runtime_error("the holder fails");
  };
  EXPECT_THROW(throwing_holder(), std::runtime_error);
  EXPECT_TRUE(state->try_install_lock());
}

TEST_F(State, DriveWritesCountAndWinOverTasks) {
  auto task = state->start_task(TaskKind::Catalog);
  {
    auto w1 = state->begin_drive_write();
    auto w2 = state->begin_drive_write();
    EXPECT_EQ(state->drive_writing.load(), 2u);
    // The catalog task is still running, yet the drive write is what close_state reports. Both
    // writes end at the brace, which takes the counter from 2 to 0 and brings the task back.
    EXPECT_EQ(state->close_state().kind, CloseState::Kind::DriveWrite);
  }
  EXPECT_EQ(state->drive_writing.load(), 0u);
  EXPECT_EQ(state->close_state().kind, CloseState::Kind::Task);
}

TEST_F(State, AppExitIsRefusedDuringADriveWrite) {
  auto task = state->start_task(TaskKind::Catalog);
  {
    auto write = state->begin_drive_write();
    EXPECT_EQ(call(app, "app_exit"),
              failed(R"({"code":"busy","message":"a change is being written onto the drive; wait until it has finished"})"));
    EXPECT_FALSE(app.exit_code());
    // The refusal must come before any cancel: the task goes on and no exit code is set.
    EXPECT_FALSE(task.token().stop_requested());
  }
  EXPECT_EQ(call(app, "app_exit"), ok(R"({"ok":true})"));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_TRUE(task.token().stop_requested());
  // Only the last line is compared, because the cancelled task writes its own line before it.
  EXPECT_EQ(log.lines().back(), " INFO velmora_desktop::commands: the app closes at the user's request cancelled=1");
}

}  // namespace
}  // namespace velmora
