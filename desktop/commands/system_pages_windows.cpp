/*
 * Starts the opener with CreateProcessW and polls its process handle until it ends or its time
 * runs out. Settings pages do not take that way: open_settings_target hands the address to
 * shell::shell_execute, so neither the opener program nor its time limit applies to them. The
 * child gets the null device as its standard handles, and an attribute list names the handles it
 * may inherit.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "desktop/base/system_error.h"
#include "desktop/base/utf16.h"
#include "desktop/base/windows_process.h"
#include "desktop/commands/system_pages.h"

namespace velmora::commands {
namespace {

// Closes its handle at the end of the scope. Both empty values are skipped, since CreateFileW
// reports failure with INVALID_HANDLE_VALUE and not with null. A copy would close the same handle
// twice, so each one stays where it was made.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The null device, inheritable, for the child's standard handles: nothing
// is read from it and its output is of no use to us.
HANDLE null_device(DWORD access) {
  // TRUE makes the handle inheritable; without it the child could not use it as a standard handle.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

std::filesystem::path default_opener() {
  std::filesystem::path windows = L"C:\\Windows";
  if (const wchar_t* root = _wgetenv(L"SystemRoot"); root && *root) {
    std::filesystem::path given(root);
    if (given.is_absolute()) windows = given;
  }
  return windows / L"explorer.exe";
}

std::expected<void, std::string> open_settings_target(std::string_view uri) { return shell::shell_execute(uri); }

Result<int> run_opener(const std::filesystem::path& program, std::string_view argument) {
  const std::string shown = shell::path_utf8(program);
  // Kept in a writable string because CreateProcessW may change the command line in place.
  std::wstring line = shell::command_line(program, {shell::wide(argument)});
  Handle in{null_device(GENERIC_READ)}, out{null_device(GENERIC_WRITE)};
  // Only the two null handles: a compiler's pipe ends inherited here would
  // keep its output open for as long as the opener runs.
  shell::InheritOnly inherit({in.h, out.h});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.h;
  startup.StartupInfo.hStdOutput = out.h;
  startup.StartupInfo.hStdError = out.h;
  startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(inherit.get());
  DWORD flags = CREATE_NO_WINDOW;
  // The flag tells CreateProcessW to read lpAttributeList behind the plain startup record, so it
  // is set only when there is a list.
  if (inherit.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &process)) {
    return std::unexpected(Error(ErrorCode::Io, fmt::format("cannot run {}: {}", shown, shell::last_error_text())));
  }
  // Only the process handle is needed from here on; `child` closes it on every way out.
  CloseHandle(process.hThread);
  Handle child{process.hProcess};

  const auto limit = opener_limit_now();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // A timeout of 0 only asks for the state and returns at once; the pause between two questions
    // is the sleep at the loop's end.
    const DWORD waited = WaitForSingleObject(child.h, 0);
    if (waited == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(child.h, &code);
      return static_cast<int>(code);
    }
    if (waited == WAIT_FAILED) {
      // Taken before TerminateProcess, which may replace the thread's last error.
      const std::string error = shell::last_error_text();
      TerminateProcess(child.h, 1);
      return std::unexpected(Error(ErrorCode::Io, fmt::format("cannot wait for {}: {}", shown, error)));
    }
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Whole seconds are compared: with a limit of 2 s, 1.9 s counts as 1 and goes on, while 2.0 s
    // counts as 2, is above 1 and ends the wait.
    if (whole > limit - std::chrono::seconds(1)) {
      TerminateProcess(child.h, 1);
      // TerminateProcess only asks for the end; this wait makes sure the process is gone before
      // the refusal is returned.
      WaitForSingleObject(child.h, INFINITE);
      return std::unexpected(Error(ErrorCode::Io, fmt::format("{} did not finish within {} s", shown, limit.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmora::commands
