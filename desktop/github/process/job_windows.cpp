// The Windows form of the job: the child starts suspended and without a
// window, goes into a fresh job object that caps it and everything it
// starts, and only then runs. Stopping terminates the job; closing the
// job's last handle (ours, or the system's when the app dies) kills every
// process left in it. Both output streams come through overlapped pipes, so
// one thread waits on the pipes, the child, the cancellation and the tick.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/utf16.h"
#include "desktop/base/windows_process.h"
#include "desktop/github/process/output_lines.h"
#include "desktop/github/process/run_in_job.hpp"

namespace velmora::github::process {

namespace {

constexpr std::string_view process_target = "vorndesk_github::process";
constexpr DWORD read_buffer_bytes = 8192;
constexpr auto tick_interval = std::chrono::milliseconds(250);
constexpr DWORD job_limit_flags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY |
                                  JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
static_assert(job_limit_flags == 0x2508);
constexpr DWORD all_ui_restrictions = 0xFF;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The system's own wording of an error, without its closing line break.
std::string system_text(DWORD error) {
  wchar_t* buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  if (text.empty()) return fmt::format("system error {}", error);
  return shell::narrow(text);
}

Error toolchain_error(std::string message) {
  return Error(ErrorCode::Toolchain, std::move(message)).with_param("phase", "run");
}

// One argument as the C runtime's and CommandLineToArgvW's rules read it
// back: quotes only where needed, backslashes doubled only before a quote.
void append_argument(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const RunRequest& request) {
  // The program's own name is read without escapes; a path holds no quote.
  std::wstring line = L"\"" + request.program.wstring() + L"\"";
  for (const std::string& argument : request.arguments) append_argument(line, shell::wide(argument));
  return line;
}

// The child's whole environment: exactly the request's pairs.
std::wstring environment_block(const build::Environment& environment) {
  std::wstring block;
  for (const auto& [name, value] : environment) {
    block += shell::wide(name + "=" + value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

std::expected<Handle, Error> create_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(toolchain_error("cannot create a job object: " + system_text(::GetLastError())));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = job_limit_flags;
  limits.BasicLimitInformation.ActiveProcessLimit = active_process_limit;
  limits.ProcessMemoryLimit = static_cast<SIZE_T>(process_memory_limit);
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{all_ui_restrictions};
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof ui))
    return std::unexpected(toolchain_error("cannot create a job object: " + system_text(::GetLastError())));
  return job;
}

// One output stream: the overlapped read end of a pipe whose other end only
// the child's tree holds.
class Stream {
 public:
  Stream() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { close(); }

  // Makes the pipe; gives the inheritable write end for the child.
  std::expected<Handle, DWORD> create() {
    static std::atomic<unsigned> serial{0};
    if (!event_) return std::unexpected(::GetLastError());
    std::wstring name = shell::wide(
        fmt::format(R"(\\.\pipe\velmora-job-{}-{})", ::GetCurrentProcessId(), serial.fetch_add(1)));
    pipe_ = Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, read_buffer_bytes,
                                      0, nullptr));
    if (!pipe_) return std::unexpected(::GetLastError());
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr));
    if (!write) return std::unexpected(::GetLastError());
    open_ = true;
    return write;
  }

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Asks for the next bytes; a stream that has ended closes here.
  void start(const LineCutter::OnLine& line) {
    while (open_ && !pending_) {
      overlapped_ = {};
      overlapped_.hEvent = event_.get();
      DWORD got = 0;
      if (::ReadFile(pipe_.get(), buffer_.data(), read_buffer_bytes, &got, &overlapped_) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        return;
      }
      ended(::GetLastError(), line);
    }
  }

  // The event fired: takes what the read brought, then asks again.
  void finish(const LineCutter::OnLine& line) {
    DWORD got = 0;
    BOOL done = ::GetOverlappedResult(pipe_.get(), &overlapped_, &got, FALSE);
    if (!done && ::GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending_ = false;
    if (!done) {
      ended(::GetLastError(), line);
      return;
    }
    if (!cutter_.feed(std::string_view(buffer_.data(), got), line)) {
      close();
      return;
    }
    start(line);
  }

  void close() {
    if (pending_) {
      DWORD got = 0;
      ::CancelIoEx(pipe_.get(), &overlapped_);
      ::GetOverlappedResult(pipe_.get(), &overlapped_, &got, TRUE);
      pending_ = false;
    }
    pipe_.reset();
    open_ = false;
  }

 private:
  // A broken pipe is the end of the stream; any other error just closes it.
  void ended(DWORD error, const LineCutter::OnLine& line) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) cutter_.end(line);
    close();
  }

  Handle event_;
  Handle pipe_;
  OVERLAPPED overlapped_{};
  std::array<char, read_buffer_bytes> buffer_{};
  LineCutter cutter_;
  bool open_ = false;
  bool pending_ = false;
};

// The job and the child, released on every way out: a child still running
// is terminated, then the job's closing ends whatever is left in it.
struct Child {
  Handle job;
  Handle process;
  Handle thread;
  ~Child() {
    if (process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) ::TerminateProcess(process.get(), 1);
    thread.reset();
    process.reset();
    job.reset();
  }
};

void stop_job(const Child& child) {
  logging::warn(process_target, "stopping the compiler (job object)");
  ::TerminateJobObject(child.job.get(), 1);
}

// Puts the suspended child into the job and lets it run.
std::optional<std::string> contain(const Child& child) {
  if (::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) return "the process ended at once";
  if (!::AssignProcessToJobObject(child.job.get(), child.process.get())) return system_text(::GetLastError());
  if (::ResumeThread(child.thread.get()) == static_cast<DWORD>(-1)) return system_text(::GetLastError());
  return std::nullopt;
}

}  // namespace

Result<RunOutput> run_in_job(const RunRequest& request) {
  const std::string program = shell::path_utf8(request.program);
  std::wstring line = command_line(request);
  std::wstring environment = environment_block(request.environment);
  logging::debug(process_target, "run",
                 {logging::text("exe", program), logging::display("args", request.arguments.size())});

  Child child;
  auto job = create_job();
  if (!job) return std::unexpected(std::move(job.error()));
  child.job = std::move(*job);

  Stream out;
  Stream err;
  auto out_write = out.create();
  if (!out_write) return std::unexpected(toolchain_error("cannot start " + program + ": " + system_text(out_write.error())));
  auto err_write = err.create();
  if (!err_write) return std::unexpected(toolchain_error("cannot start " + program + ": " + system_text(err_write.error())));
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nothing(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                               nullptr));
  if (!nothing) return std::unexpected(toolchain_error("cannot start " + program + ": " + system_text(::GetLastError())));

  shell::InheritOnly attributes({nothing.get(), out_write->get(), err_write->get()});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nothing.get();
  startup.StartupInfo.hStdOutput = out_write->get();
  startup.StartupInfo.hStdError = err_write->get();
  startup.lpAttributeList = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.get());
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (attributes.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION started{};
  const std::wstring folder = request.working_folder.wstring();
  if (!::CreateProcessW(request.program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &started))
    return std::unexpected(toolchain_error("cannot start " + program + ": " + system_text(::GetLastError())));
  child.process = Handle(started.hProcess);
  child.thread = Handle(started.hThread);
  // Only the child's tree may hold the write ends, so the streams end with it.
  out_write->reset();
  err_write->reset();
  nothing.reset();

  if (auto failure = contain(child)) {
    ::TerminateProcess(child.process.get(), 1);
    stop_job(child);
    return std::unexpected(toolchain_error("cannot contain the compiler: " + *failure));
  }

  Handle cancel_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel_event) {
    stop_job(child);
    return std::unexpected(toolchain_error("cannot create a job object: " + system_text(::GetLastError())));
  }
  std::stop_callback on_cancel(request.cancellation ? *request.cancellation : std::stop_token(),
                               [&] { ::SetEvent(cancel_event.get()); });

  KeptLines kept(request);
  const LineCutter::OnLine on_line = [&](std::string text) { kept.add(std::move(text)); };
  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
  auto next_tick = std::chrono::steady_clock::now();  // the first tick at once
  out.start(on_line);
  err.start(on_line);

  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      stop_job(child);
      return std::unexpected(Error(ErrorCode::Build, time_limit_text(request.time_limit)).with_param("phase", request.phase));
    }
    if (now >= next_tick) {
      // Missed ticks are skipped, not made up.
      while (next_tick <= now) next_tick += tick_interval;
      if (auto broken = check_limits(request)) {
        stop_job(child);
        return std::unexpected(Error(ErrorCode::Build, *broken).with_param("phase", request.phase));
      }
    }
    const bool reading = out.open() || err.open();
    std::array<HANDLE, 3> waits{};
    std::array<Stream*, 3> streams{};
    DWORD count = 0;
    waits[count++] = cancel_event.get();
    if (reading) {
      for (Stream* stream : {&out, &err})
        if (stream->open()) {
          streams[count] = stream;
          waits[count++] = stream->event();
        }
    } else {
      waits[count++] = child.process.get();
    }
    auto wait_for = std::min(deadline, next_tick) - now;
    auto wait_ms = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(wait_for).count());
    DWORD woke = ::WaitForMultipleObjects(count, waits.data(), FALSE, wait_ms);
    if (woke == WAIT_FAILED) {
      DWORD error = ::GetLastError();
      stop_job(child);
      return std::unexpected(toolchain_error("waiting for the compiler: " + system_text(error)));
    }
    if (woke == WAIT_TIMEOUT) continue;
    const DWORD index = woke - WAIT_OBJECT_0;
    if (index == 0) {
      stop_job(child);
      return std::unexpected(cancelled_error());
    }
    if (reading) {
      streams[index]->finish(on_line);
      continue;
    }
    break;  // the child has ended and both streams are closed
  }
  if (auto broken = check_limits(request)) {
    stop_job(child);
    return std::unexpected(Error(ErrorCode::Build, *broken).with_param("phase", request.phase));
  }
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &exit_code))
    return std::unexpected(toolchain_error("waiting for the compiler: " + system_text(::GetLastError())));
  return RunOutput{kept.take(), static_cast<int>(exit_code)};
}

}  // namespace velmora::github::process
