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

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/system_error.h"
#include "desktop/base/test_hooks.h"
#include "desktop/base/utf16.h"
#include "desktop/base/windows_process.h"
#include "desktop/commands/app_state.h"
#include "desktop/packages/files.h"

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

// A name for a folder in the names of marks: the same folder, however
// its letters are cased, gives the same name.
std::wstring folder_key(const fs::path& folder) {
  std::wstring key = folder.native();
  CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
  std::uint64_t hash = 14695981039346656037ull;
  for (const wchar_t c : key) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  return wide(fmt::format("{:016x}", hash));
}

// Edge hands a start with a profile already in use to the browser that
// holds it, and that start ends at once, which would read as a close: each
// running app takes a profile no other one holds, marked by a named mutex
// kept for the life of the process.
fs::path free_profile(const fs::path& base) {
  for (int i = 0;; ++i) {
    const std::wstring name = L"Local\\velmora-browser-window-" + folder_key(base) + L"-" + std::to_wstring(i);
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

// The default browser shows the page; a test run names a program in its
// place, which gets the address as its one argument.
std::expected<void, std::string> open_in_default_browser(const std::string& url) {
  if (auto stand_in = test_hook("VELMORA_TEST_DEFAULT_BROWSER")) {
    const fs::path program = utf8_path(*stand_in);
    std::wstring line = command_line(program, {wide(url)});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      return std::unexpected(last_error_text());
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
  }
  return shell_execute(url);
}

// Without a window of its own, the app ends as a closed window would once
// no page has held an event stream for this long and nothing must finish.
std::chrono::seconds idle_limit() {
  if (auto seconds = test_hook("VELMORA_TEST_IDLE_SECONDS")) {
    const int value = std::atoi(seconds->c_str());
    if (value > 0) return std::chrono::seconds(value);
  }
  return std::chrono::seconds(30);
}

void watch_for_no_page(Shell& shell, ServeDoor& door) {
  const auto limit = idle_limit();
  std::thread([&shell, &door, limit] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      door.post([&shell, &door, limit] {
        static bool ending = false;
        const auto since = door.no_page_since();
        if (ending || !since || std::chrono::steady_clock::now() - *since < limit || close_is_blocked(shell)) return;
        if (shell.close_requested()) return;
        ending = true;
        logging::info(logging::targets::shell, "no page has been open for a while; the app ends",
                      {logging::display("seconds", limit.count())});
        shell.exit(0);
      });
    }
  }).detach();
}

// The running copy's page, kept in the data folder while it runs: its
// address (with the key) and the browser profile of its window, if any.
fs::path page_file(const fs::path& data) { return data / L"running-page.txt"; }

void write_page_file(const fs::path& data, const std::string& url, const std::optional<fs::path>& profile) {
  std::error_code ec;
  fs::create_directories(data, ec);
  const std::string text = url + "\n" + (profile ? path_utf8(*profile) : std::string()) + "\n";
  if (auto written = files::write_file_atomic(page_file(data), text); !written) {
    logging::warn(logging::targets::shell, "the page's address cannot be kept for a second start",
                  {logging::display("error", written.error().message())});
  }
}

}  // namespace

bool first_copy(const fs::path& data) {
  // Named by the data folder, so that copies with folders of their own (test
  // runs) do not meet. Kept for the life of the process.
  const std::wstring name = L"Local\\velmora-desktop-" + folder_key(data);
  HANDLE mark = CreateMutexW(nullptr, FALSE, name.c_str());
  return !mark || GetLastError() != ERROR_ALREADY_EXISTS;
}

bool open_running_copy(const fs::path& data, const std::optional<fs::path>& browser) {
  // The running copy writes its address once its door listens.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 50 && lines.size() < 2; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto text = read_text_file_capped(page_file(data), 64 * 1024);
    lines.clear();
    if (!text) continue;
    std::size_t start = 0;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text->substr(start, end - start));
  }
  if (lines.size() < 2 || !lines[0].starts_with("http://127.0.0.1:")) return false;
  logging::info(logging::targets::shell, "the app runs already; its page opens again");
  if (browser && !lines[1].empty()) {
    // Edge hands a start with the running window's profile to that window's
    // browser, which opens the page beside it.
    std::wstring line = command_line(*browser, edge_arguments(lines[0], utf8_path(lines[1])));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(browser->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      return true;
    }
  }
  if (auto opened = open_in_default_browser(lines[0]); !opened) {
    logging::warn(logging::targets::shell, "the page cannot be opened in the default browser",
                  {logging::display("error", opened.error())});
  }
  return true;
}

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
  const fs::path data = shell.folders().data;
  if (browser) {
    const fs::path own_profile = free_profile(profile);
    window.emplace(Window{shell, door, *browser, edge_arguments(door.url(), own_profile)});
    door.on_page([] { window->page_connected(); });
    door.open();
    if (auto shown = window->show(); shown) {
      write_page_file(data, door.url(), own_profile);
      return door.run();
    } else {
      logging::warn(logging::targets::shell, "the browser window cannot be started",
                    {logging::display("error", shown.error()), logging::text("browser", path_utf8(*browser))});
    }
  } else {
    door.open();
    logging::info(logging::targets::shell, "Microsoft Edge was not found; the page opens in the default browser");
  }
  // The default browser shares its process with other pages, so its end
  // says nothing: the app serves until it is told to exit, or until no page
  // has been open for a while.
  write_page_file(data, door.url(), std::nullopt);
  if (auto opened = open_in_default_browser(door.url()); !opened) {
    logging::warn(logging::targets::shell, "the page cannot be opened in the default browser",
                  {logging::display("error", opened.error())});
  }
  watch_for_no_page(shell, door);
  return door.run();
}

}  // namespace velmora::shell
