/*
 * Tracks running cancellable tasks and hands out guards whose lifetimes mark work in progress.
 * start_task lists an entry and returns a TaskGuard with its stop token; cancel only requests the
 * stop, and the entry goes when the guard's destructor calls end_task. tasks_mutex_ covers the
 * list and the id counter, while the drive-write count is a separate atomic. Guards point back
 * into the AppState, so it must outlive them.
 */
#include "desktop/commands/app_state.h"

#include <condition_variable>

#include "desktop/base/log.h"

namespace velmora::commands {

std::string_view task_kind_text(TaskKind kind) {
  switch (kind) {
    case TaskKind::Catalog: return "catalog";
    case TaskKind::GithubFetch: return "github_fetch";
    case TaskKind::GithubBuild: return "github_build";
  }
  return "catalog";
}

std::optional<TaskKind> task_kind_from_text(std::string_view text) {
  for (auto kind : {TaskKind::Catalog, TaskKind::GithubFetch, TaskKind::GithubBuild}) {
    if (task_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

TaskGuard::TaskGuard(AppState& state, std::uint64_t id, std::stop_token token)
    : state_(&state), id_(id), token_(std::move(token)) {}

// The moved-from guard is left with a null state_, so its destructor ends nothing and the entry is
// removed once, by the last owner.
TaskGuard::TaskGuard(TaskGuard&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(other.id_), token_(std::move(other.token_)) {}

TaskGuard::~TaskGuard() {
  if (state_) state_->end_task(id_);
}

DriveWrite::DriveWrite(std::atomic<std::uint64_t>& count) : count_(&count) { count_->fetch_add(1); }
DriveWrite::DriveWrite(DriveWrite&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
DriveWrite::~DriveWrite() {
  if (count_) count_->fetch_sub(1);
}

AppState::AppState(std::filesystem::path log_dir, std::filesystem::path data_dir,
                   std::shared_ptr<vornapi::VornClient> vorn_client)
    : log_dir(std::move(log_dir)), data_dir(std::move(data_dir)), vorn_client(std::move(vorn_client)) {}

Result<InstallLock> AppState::try_install_lock() {
  // The lock moves into the returned InstallLock. A std::mutex must be unlocked by the thread that
  // locked it, so that object has to be destroyed on the calling thread.
  std::unique_lock lock(install_lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return std::unexpected(Error(ErrorCode::Busy, "another install is running; wait until it has finished"));
  }
  return InstallLock(std::move(lock));
}

TaskGuard AppState::start_task(TaskKind kind) {
  std::lock_guard lock(tasks_mutex_);
  std::uint64_t id = ++next_id_;
  tasks_.push_back({id, kind, std::stop_source()});
  return TaskGuard(*this, id, tasks_.back().source.get_token());
}

void AppState::end_task(std::uint64_t id) {
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [id](const TaskEntry& e) { return e.id == id; });
}

std::size_t AppState::cancel(std::optional<TaskKind> kind) {
  std::lock_guard lock(tasks_mutex_);
  std::size_t count = 0;
  for (auto& entry : tasks_) {
    if (kind && entry.kind != *kind) continue;
    logging::info(logging::targets::commands, "cancelling",
                  {logging::display("task", task_kind_text(entry.kind))});
    entry.source.request_stop();
    ++count;
  }
  return count;
}

CloseState AppState::close_state() const {
  if (drive_writing.load() != 0) return {CloseState::Kind::DriveWrite};
  std::lock_guard lock(tasks_mutex_);
  if (tasks_.empty()) return {};
  // New entries go to the back and erasing keeps the order, so the front is the oldest still
  // running.
  return {CloseState::Kind::Task, tasks_.front().kind};
}

std::size_t AppState::running_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

bool sleep_unless_stopped(const std::stop_token& token, std::chrono::milliseconds timeout) {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  // Runs at once when the token is already stopped; otherwise on the
  // cancelling thread, where it only wakes this waiter.
  std::stop_callback wake(token, [&] {
    // wake is constructed before the lock below because an already stopped token runs this inline,
    // and taking m twice would deadlock. On return the lock is released before wake is destroyed,
    // which lets a callback still waiting for m finish.
    std::lock_guard lock(m);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The flag keeps a spurious wake-up from ending the wait early, and a stop that came before the
  // wait returns at once.
  cv.wait_for(lock, timeout, [&] { return stopped; });
  return !stopped;
}

}  // namespace velmora::commands
