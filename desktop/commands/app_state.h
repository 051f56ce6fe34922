// The desktop's one shared state: the install lock, the drive-write count
// and the running cancellable tasks. Set-up places it in the shell's
// managed state; commands and the window-close rules find it there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "desktop/base/error.h"
#include "desktop/catalog/catalog_context.h"
#include "desktop/commands/last_scan.h"
#include "desktop/link/vorn_client.h"

namespace velmora::github {
struct GithubClient;
}

namespace velmora::commands {

enum class TaskKind : std::uint8_t { Catalog, GithubFetch, GithubBuild };

// "catalog", "github_fetch", "github_build".
std::string_view task_kind_text(TaskKind kind);
std::optional<TaskKind> task_kind_from_text(std::string_view text);

// What stands in the way of closing: a drive write first, else the task
// that started first among those running.
struct CloseState {
  enum class Kind { Nothing, DriveWrite, Task };
  Kind kind = Kind::Nothing;
  TaskKind task = TaskKind::Catalog;  // meaningful for Kind::Task only
  bool operator==(const CloseState&) const = default;
};

class AppState;

// Held for the whole of one heavy operation; released on every way out.
class InstallLock {
 public:
  explicit InstallLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

// One registered task: its work watches `token()`; dropping the guard takes
// the entry off the list.
class TaskGuard {
 public:
  TaskGuard(AppState& state, std::uint64_t id, std::stop_token token);
  TaskGuard(TaskGuard&& other) noexcept;
  TaskGuard& operator=(TaskGuard&&) = delete;
  ~TaskGuard();

  std::uint64_t id() const { return id_; }
  const std::stop_token& token() const { return token_; }

 private:
  AppState* state_;
  std::uint64_t id_;
  std::stop_token token_;
};

// drive_writing raised for as long as the guard lives.
class DriveWrite {
 public:
  explicit DriveWrite(std::atomic<std::uint64_t>& count);
  DriveWrite(DriveWrite&& other) noexcept;
  DriveWrite& operator=(DriveWrite&&) = delete;
  ~DriveWrite();

 private:
  std::atomic<std::uint64_t>* count_;
};

class AppState {
 public:
  AppState(std::filesystem::path log_dir, std::filesystem::path data_dir,
           std::shared_ptr<vornapi::VornClient> vorn_client = nullptr);

  const std::filesystem::path log_dir;
  const std::filesystem::path data_dir;
  // The device link's record, shared by every device command; made by set-up.
  const std::shared_ptr<vornapi::VornClient> vorn_client;
  // The catalog client's record with the included packages and the release
  // list; set once by set-up (tests set their own) before any command runs.
  std::shared_ptr<catalog::client::CatalogContext> catalog;
  // The app's resources folder; empty: resources/ beside the program.
  std::filesystem::path resources;
  // Writes onto a drive in progress; read without a lock by the window and app_exit.
  std::atomic<std::uint64_t> drive_writing{0};
  // GitHub's API and the toolchain host, each through its own allow-listed
  // client; made once by set-up, before the state is shared.
  std::shared_ptr<const github::GithubClient> github;
  // The newest network scan; empty until one has finished.
  LastScanSlot last_scan;

  // Never waits: a second heavy operation gets busy at once.
  Result<InstallLock> try_install_lock();
  DriveWrite begin_drive_write() { return DriveWrite(drive_writing); }

  TaskGuard start_task(TaskKind kind);
  // Tells every task of the kind (every task for nullopt) to stop and
  // returns how many. Entries stay listed until their work ends. The stop
  // callbacks run under the task-list lock, so they may only wake waiters.
  std::size_t cancel(std::optional<TaskKind> kind);
  CloseState close_state() const;
  std::size_t running_tasks() const;

 private:
  friend class TaskGuard;
  void end_task(std::uint64_t id);

  struct TaskEntry {
    std::uint64_t id;
    TaskKind kind;
    std::stop_source source;
  };
  std::mutex install_lock_;
  mutable std::mutex tasks_mutex_;
  std::vector<TaskEntry> tasks_;
  std::uint64_t next_id_ = 0;
};

// Waits up to `timeout`; false when the token was stopped first.
bool sleep_unless_stopped(const std::stop_token& token, std::chrono::milliseconds timeout);

}  // namespace velmora::commands
