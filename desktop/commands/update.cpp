/*
 * Answers whether a newer version of the app is out, in two independent steps. The first asks the
 * version page at most one answered question a day, with its memory in update-check.json and a
 * lock file that keeps several processes from asking at once. The second fetches the signed list
 * of releases, keeps a copy on disk and puts it into the catalog context, where newest_app_release
 * finds it. A failure in either request is only logged, so the answer then comes from the list
 * already held.
 */
#include "desktop/commands/update.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "desktop/base/log.h"
#include "desktop/base/package_facts.h"
#include "desktop/base/utf16.h"
#include "desktop/catalog/build_platform.h"
#include "desktop/catalog/bundled.h"
#include "desktop/catalog/fetch.h"
#include "desktop/catalog/releases.h"
#include "desktop/catalog/update_check.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/release_slot.h"
#include "desktop/commands/settings.h"
#include "desktop/packages/files.h"
#include "desktop/packages/text.h"
#ifdef _WIN32
#include "desktop/base/system_error.h"
#endif

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Closing the handle lets the lock go.
struct LockFile {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~LockFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Opens the lock file and waits for its exclusive lock.
Result<void> take_lock(LockFile& lock, const fs::path& lock_path) {
  // Sharing lets a second process open the file too and then wait at the lock; without it the open
  // itself would fail.
  lock.h = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock.h == INVALID_HANDLE_VALUE) return std::unexpected(io_error("cannot write", lock_path, shell::last_error_text()));
  OVERLAPPED whole{};
  if (!LockFileEx(lock.h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return std::unexpected(io_error("cannot lock", lock_path, shell::last_error_text()));
  }
  return {};
}
#else
// Closing the descriptor lets the lock go.
struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the lock file and waits for its exclusive lock.
Result<void> take_lock(LockFile& lock, const fs::path& lock_path) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile; a child that inherited it
  // would hold the lock after this process closed its own.
  lock.fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (lock.fd < 0) return std::unexpected(io_error("cannot write", lock_path, std::error_code(errno, std::system_category())));
  // A signal can interrupt the wait; that is no failure, so the wait starts again.
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io_error("cannot lock", lock_path, std::error_code(errno, std::system_category())));
  }
  return {};
}
#endif

// Returns success without asking if today's answer is already kept. The error returned after a
// failed question also covers the case where the mark was taken back.
Result<void> daily_question(const catalog::client::CatalogContext& context, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error("cannot create", folder, ec));
  const fs::path path = folder / "update-check.json";
  const fs::path lock_path = folder / "update-check.lock";
  // Held until the function returns, over the request as well, so a process that waited reads the
  // finished answer and does not ask again. The memory must be read only after the lock is taken.
  LockFile lock;
  if (auto locked = take_lock(lock, lock_path); !locked) return locked;
  std::optional<update::Memory> memory;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    auto text = read_text_file_capped(path, update::max_memory_bytes);
    // A file that cannot be read counts as an empty memory, not as a missing one, so the question
    // is marked "month" and not "ever".
    memory = text ? update::read_memory(*text) : update::Memory{};
  }
  const std::string today = update::today();
  if (memory && memory->day == today) return {};
  std::optional<std::string> mark;
  if (!memory) {
    mark = "ever";
  } else if (memory->counted != today) {
    // Compares year and month: counted 2026-03-31 and today 2026-04-01 give "month", while
    // 2026-04-01 and 2026-04-02 give "day".
    mark = memory->counted.substr(0, 7) == today.substr(0, 7) && memory->counted.size() >= 7 ? "day" : "month";
  }
  update::Memory asked = memory.value_or(update::Memory{});
  if (mark) {
    asked.counted = today;
    // Saved before the request goes out, so a program that ends in between does not send the same
    // mark twice. Only counted changes; day stays old, so an unanswered question is asked again.
    if (auto saved = update::save_check_state(path, asked); !saved) return saved;
  }
  std::string address = fmt::format("{}?platform={}&current={}", update::version_page, build_platform(), main::kVersion);
  if (mark) address = fmt::format("{}&first={}", address, *mark);
  auto latest = update::fetch_latest_version(context, address);
  if (latest) return update::save_check_state(path, {today, *latest, asked.counted});
  if (mark && !latest.error().counted) {
    // The server cannot have counted this one: take the mark back.
    if (!memory) {
      std::error_code removal;
      fs::remove(path, removal);
      if (auto removed = update::remove_error(path, removal); !removed) return removed;
    } else if (auto restored = update::save_check_state(path, *memory); !restored) {
      return restored;
    }
  }
  return std::unexpected(latest.error().error);
}

// Every failure ends here as a log line, and the list in the context stays as it was. Without
// signing keys nothing is fetched, as no list could be checked.
void read_release_list(shell::App& app, catalog::client::CatalogContext& context, std::uint8_t slot) {
  const auto keys = releases::signing_keys();
  if (keys.empty()) return;
  Result<releases::ReleaseList> list = [&]() -> Result<releases::ReleaseList> {
    auto client = catalog::client::http_client(context);
    if (!client) return std::unexpected(client.error());
    auto runtime = vornapi::network_runtime();
    if (!runtime) return std::unexpected(runtime.error());
    auto text = catalog::client::fetch_catalog(context, **client, **runtime, std::string(release_folder) + "/index.json");
    if (!text) return std::unexpected(text.error());
    auto read = releases::fetch_releases(*text, keys, slot, release_folder);
    if (!read) return std::unexpected(read.error());
    const fs::path cache = catalog::client::releases_cache_path(context.cache_dir);
    std::error_code ec;
    fs::create_directories(cache.parent_path(), ec);
    // Only text that fetch_releases accepted reaches the disk. The error from creating the folder
    // is not looked at, because the write then fails and is logged.
    if (auto kept = files::write_file_atomic(cache, *text); !kept) {
      logging::warn(logging::targets::commands, "could not keep the list of releases",
                    {logging::text("path", shell::path_utf8(cache)), logging::text("error", kept.error().message())});
    }
    return read;
  }();
  (void)app;
  if (!list) {
    logging::info(logging::targets::commands, "no answer about new releases",
                  {logging::text("error", list.error().message)});
    return;
  }
  logging::info(logging::targets::commands, "our releases read", {logging::display("releases", list->size())});
  context.release_list.replace(std::move(*list));
}

Answer update_check(shell::App& app, const Args&) {
  auto version = update_check_blocking(app);
  if (!version) return version.error();
  return *version ? json_text(**version) : std::string("null");
}

const Command table[] = {
    {"update_check", false, update_check},
};

}  // namespace

std::optional<releases::ReleaseEntry> newest_app_release(shell::App& app) {
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return std::nullopt;
  return catalog::client::newest_release(*state->catalog, build_platform(), main::kVersion);
}

// The order matters: the list has to be read before newest_app_release looks into it. An
// unanswered daily question does not stop the call, but a missing state, settings folder or
// release slot does. An empty optional means that nothing newer is known.
Result<std::optional<std::string>> update_check_blocking(shell::App& app) {
  auto state = app.state<AppState>();
  if (!state || !state->catalog) return std::unexpected(Error(ErrorCode::Io, "the application state is not set up yet"));
  auto folder = settings_folder(app);
  if (!folder) return std::unexpected(folder.error());
  if (auto asked = daily_question(*state->catalog, *folder); !asked) {
    logging::info(logging::targets::commands, "the daily question was not answered",
                  {logging::text("error", asked.error().message)});
  }
  auto slot = release_slot(app);
  if (!slot) return std::unexpected(slot.error());
  read_release_list(app, *state->catalog, *slot);
  auto newest = newest_app_release(app);
  if (!newest) return std::optional<std::string>();
  logging::info(logging::targets::commands, "a newer version is out", {logging::text("latest", newest->version)});
  return std::optional<std::string>(newest->version);
}

std::span<const Command> update_commands() { return table; }

}  // namespace velmora::commands
