#include "desktop/shell/edge_door_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/commands/app_state.h"
#include "desktop/shell/log.h"
#include "desktop/shell/system_error.h"
#include "desktop/shell/utf16.h"
#include "desktop/shell/windows_process.h"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;

// A page that has just connected sets up its listeners first.
constexpr auto kPageSettles = std::chrono::milliseconds(1500);

std::optional<fs::path> app_path(HKEY root) {
  wchar_t value[MAX_PATH * 2] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  fs::path found(value);
  std::error_code ec;
  if (found.empty() || !fs::is_regular_file(found, ec)) return std::nullopt;
  return found;
}

std::optional<fs::path> environment_folder(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

// The job that holds the browser: closed with the process, it ends the browser too.
HANDLE browser_job() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (!made) return made;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return made;
  }();
  return job;
}

// Starts the browser inside the job, suspended until it is there, so none
// of its children escapes it.
std::expected<HANDLE, std::string> start_browser(const fs::path& browser, const std::vector<std::wstring>& arguments) {
  HANDLE job = browser_job();
  if (!job) return std::unexpected("cannot make a job object: " + last_error_text());
  std::wstring line = command_line(browser, arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(browser.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &startup, &process)) {
    return std::unexpected(last_error_text());
  }
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    std::string error = last_error_text();
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::unexpected("cannot place the browser in its job: " + error);
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Edge hands a start with a profile already in use to the browser that
// holds it, and that start ends at once, which would read as a close: each
// running app takes a profile no other one holds, marked by a named mutex
// kept for the life of the process.
fs::path free_profile(const fs::path& base) {
  for (int i = 0;; ++i) {
    const std::wstring name = L"Local\\velmora-browser-window-" + std::to_wstring(i);
    HANDLE mark = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mark && GetLastError() != ERROR_ALREADY_EXISTS) {
      fs::path profile = base;
      if (i > 0) profile += L"-" + std::to_wstring(i);
      return profile;
    }
    if (mark) CloseHandle(mark);
    if (!mark || i >= 64) return base;
  }
}

bool close_is_blocked(Shell& shell) {
  auto state = shell.state<commands::AppState>();
  return state && state->close_state().kind != commands::CloseState::Kind::Nothing;
}

struct Window {
  Shell& shell;
  ServeDoor& door;
  fs::path browser;
  std::vector<std::wstring> arguments;
  bool replay_close = false;  // main thread only

  // Starts the browser and watches for its end.
  std::expected<void, std::string> show() {
    auto process = start_browser(browser, arguments);
    if (!process) return std::unexpected(process.error());
    HANDLE handle = *process;
    std::thread([this, handle] {
      WaitForSingleObject(handle, INFINITE);
      CloseHandle(handle);
      door.post([this] { closed(); });
    }).detach();
    return {};
  }

  // The browser has ended: the window was closed. While work must not be
  // cut, the window comes back and its page is told why, as a kept window's
  // page is; otherwise the app ends.
  void closed() {
    if (!close_is_blocked(shell)) {
      shell.close_requested();
      shell.exit(0);
      return;
    }
    if (auto shown = show(); !shown) {
      logging::warn(logging::targets::shell, "the window cannot be shown again", {logging::display("error", shown.error())});
      shell.close_requested();
      return;
    }
    replay_close = true;
  }

  void page_connected() {
    if (!replay_close) return;
    replay_close = false;
    std::thread([this] {
      std::this_thread::sleep_for(kPageSettles);
      door.post([this] {
        if (!shell.close_requested()) logging::info(logging::targets::shell, "the work that kept the window has ended");
      });
    }).detach();
  }
};

}  // namespace

std::optional<fs::path> find_edge() {
  if (auto found = app_path(HKEY_CURRENT_USER)) return found;
  if (auto found = app_path(HKEY_LOCAL_MACHINE)) return found;
  for (const wchar_t* variable : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    auto folder = environment_folder(variable);
    if (!folder) continue;
    fs::path candidate = *folder / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::wstring> edge_arguments(std::string_view url, const fs::path& profile) {
  return {
      L"--app=" + wide(url),
      L"--user-data-dir=" + profile.native(),
      L"--no-first-run",
      L"--no-default-browser-check",
      L"--new-window",
      L"--window-size=1180,780",
  };
}

int run_browser_window(Shell& shell, ServeDoor& door, const std::optional<fs::path>& browser, const fs::path& profile) {
  static std::optional<Window> window;
  if (browser) {
    window.emplace(Window{shell, door, *browser, edge_arguments(door.url(), free_profile(profile))});
    door.on_page([] { window->page_connected(); });
    door.open();
    if (auto shown = window->show(); shown) return door.run();
    else {
      logging::warn(logging::targets::shell, "the browser window cannot be started",
                    {logging::display("error", shown.error()), logging::text("browser", path_utf8(*browser))});
    }
  } else {
    door.open();
    logging::info(logging::targets::shell, "Microsoft Edge was not found; the page opens in the default browser");
  }
  // The default browser shares its process with other pages, so its end
  // says nothing: the app serves until it is told to exit.
  if (auto opened = shell_execute(door.url()); !opened) {
    logging::warn(logging::targets::shell, "the page cannot be opened in the default browser",
                  {logging::display("error", opened.error())});
  }
  return door.run();
}

}  // namespace velmora::shell
