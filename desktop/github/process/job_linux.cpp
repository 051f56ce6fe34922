// The Linux form of the job: the child leads its own process group, which is
// killed as a whole on every end; its address space is capped per process;
// where the app may make a cgroup v2 with a pids controller, the group also
// gets the 256-process cap. A program that calls setsid leaves a bare
// process group, so only that cgroup really holds such a program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "desktop/base/log.h"
#include "desktop/github/process/output_lines.h"
#include "desktop/github/process/run_in_job.hpp"

namespace velmora::github::process {

namespace {

// Runs one program to its end and collects the lines it prints, or gives an error when a limit,
// the deadline or a cancellation stops it. run_in_job prepares pipes, timer, eventfd and cgroup,
// forks, and learns through a status pipe whether the program could start; then one poll loop
// watches everything. Output passes from each pipe through a LineReader into a shared KeptLines,
// and the program's end is looked for only after both streams have closed. Child does the cleanup
// in a fixed order, on early returns too: kill the group, reap the leader, remove the cgroup.
constexpr std::string_view process_target = "vorndesk_github::process";
constexpr std::size_t read_buffer_bytes = 8192;

// Sole owner of a descriptor; -1 means none. A move leaves -1 behind, so the number is closed once
// and not again after the system has given it to another file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error toolchain_error(std::string message) {
  return Error(ErrorCode::Toolchain, std::move(message)).with_param("phase", "run");
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// What the child reports through the status pipe before execve.
struct ChildFailure {
  int stage;  // 0: start, 1: contain
  int error;
};

// One output stream of the child, read without blocking.
class LineReader {
 public:
  // The pipe itself is in blocking mode, so read() may be called only after poll has reported the
  // descriptor; otherwise it could hold up the loop, and with it the deadline and the
  // cancellation.
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  bool open() const { return static_cast<bool>(fd_); }

  // Reads once; every finished line goes to `line`. At the end of the
  // stream or on a read error (invalid UTF-8 included) the stream closes.
  void read(const LineCutter::OnLine& line) {
    std::array<char, read_buffer_bytes> buffer{};
    ssize_t got;
    do got = ::read(fd_.get(), buffer.data(), buffer.size());
    while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      // Only a clean end of the stream is passed on to the cutter; after a read error the stream
      // closes without it.
      if (got == 0) cutter_.end(line);
      fd_.reset();
      return;
    }
    if (!cutter_.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), line)) fd_.reset();
  }

 private:
  Fd fd_;
  LineCutter cutter_;
};

// A cgroup v2 below the app's own, when the app may make one with pids.
std::optional<std::filesystem::path> make_cgroup() {
  std::ifstream own("/proc/self/cgroup");
  std::string line;
  std::string relative;
  // The v2 entry reads like "0::/user.slice/app", which gives "/user.slice/app" here.
  while (std::getline(own, line))
    if (line.starts_with("0::")) relative = line.substr(3);
  std::ifstream mounts("/proc/self/mountinfo");
  std::filesystem::path mount;
  while (std::getline(mounts, line)) {
    std::size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line);
    std::string skip, point;
    // The mount point is the fifth field, so four are skipped: "35 24 0:30 / /sys/fs/cgroup rw"
    // gives "/sys/fs/cgroup".
    fields >> skip >> skip >> skip >> skip >> point;
    mount = point;
    break;
  }
  if (mount.empty() || relative.empty()) {
    logging::debug(process_target, "no process cap: no cgroup v2");
    return std::nullopt;
  }
  // relative_path drops the leading slash; joining an absolute path would replace the mount point
  // instead of extending it.
  std::filesystem::path parent = mount / std::filesystem::path(relative).relative_path();
  // A new group has pids.max only if its parent passes the pids controller on, and subtree_control
  // lists what is passed on.
  std::ifstream controllers(parent / "cgroup.subtree_control");
  std::string enabled;
  std::getline(controllers, enabled);
  if (enabled.find("pids") == std::string::npos) {
    logging::debug(process_target, "no process cap: the pids controller is not available");
    return std::nullopt;
  }
  // Process id plus serial keeps the names of jobs running at the same time apart, whichever
  // threads start them.
  static std::atomic<unsigned> serial{0};
  std::filesystem::path group =
      parent / ("velmora-job-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
  if (::mkdir(group.c_str(), 0755) != 0) {
    logging::debug(process_target, "no process cap: cannot make a cgroup", {logging::text("why", system_text(errno))});
    return std::nullopt;
  }
  std::ofstream cap(group / "pids.max");
  cap << active_process_limit;
  // Closed before the test, because the buffered write reaches the kernel only here and a refusal
  // shows up only then.
  cap.close();
  if (!cap) {
    ::rmdir(group.c_str());
    logging::debug(process_target, "no process cap: pids.max cannot be set");
    return std::nullopt;
  }
  return group;
}

void remove_cgroup(const std::optional<std::filesystem::path>& group) {
  if (!group) return;
  {
    // The inner scope closes the file, and so sends the kill, before the first rmdir. The retries
    // last about one second at most (200 times 5 ms); after that the folder is left.
    std::ofstream kill(*group / "cgroup.kill");
    kill << 1;
  }
  // Killed members leave the group once the kernel has reaped them.
  for (int attempt = 0; attempt < 200 && ::rmdir(group->c_str()) != 0 && errno == EBUSY; ++attempt) ::usleep(5000);
}

struct Child {
  pid_t pid = -1;
  Fd pidfd;
  bool reaped = false;
  std::optional<std::filesystem::path> cgroup;

  // The group is killed before the leader is reaped, so its id cannot have
  // been taken by another process.
  void kill_group() const {
    // Needs a started child: the negative id addresses the whole group, and the initial pid of -1
    // would turn into process 1. After reap() this does nothing.
    if (pid > 0 && !reaped) ::kill(-pid, SIGKILL);
  }
  std::optional<int> reap() {
    int status = 0;
    pid_t done;
    do done = ::waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    // Set even when waitpid failed, so that the destructor neither waits again nor signals an id
    // that may no longer be ours.
    reaped = true;
    if (done < 0) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Ended by a signal: there is no exit code to give.
    return std::nullopt;
  }
  ~Child() {
    if (pid > 0 && !reaped) {
      kill_group();
      reap();
    }
    remove_cgroup(cgroup);
  }
};

// Only sends the kill; the caller returns afterwards and Child's destructor does the reaping.
void stop_job(Child& child) {
  logging::warn(process_target, "stopping the compiler (job object)");
  child.kill_group();
}

[[noreturn]] void child_fails(int status_fd, int stage) {
  // errno is stored before write can change it. _exit then skips destructors, which matters
  // because the forked copy of Child would otherwise remove the cgroup.
  ChildFailure failure{stage, errno};
  [[maybe_unused]] ssize_t written = ::write(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

Result<RunOutput> run_in_job(const RunRequest& request) {
  logging::debug(process_target, "run",
                 {logging::text("exe", request.program.string()), logging::display("args", request.arguments.size())});

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::string program = request.program.string();
  std::string folder = request.working_folder.string();
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : request.environment) env_texts.push_back(name + "=" + value);
  // argv and envp hold bare pointers into program, args and env_texts, so those must be complete
  // before their pointers are taken and stay unchanged until execve.
  std::vector<char*> argv{program.data()};
  std::vector<std::string> args = request.arguments;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  int status_pipe[2];
  // Close-on-exec from the start keeps a program launched meanwhile by another thread from
  // inheriting a write end and holding the stream open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(toolchain_error("cannot create a job object: " + system_text(errno)));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(toolchain_error("cannot create a job object: " + system_text(errno)));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(toolchain_error("cannot create a job object: " + system_text(errno)));
  Fd status_read(status_pipe[0]), status_write(status_pipe[1]);
  Fd ticks(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  Fd cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ticks || !cancel_event) return std::unexpected(toolchain_error("cannot create a job object: " + system_text(errno)));

  // Made before fork so that each later return cleans up; if fork fails, pid is still -1 and only
  // the cgroup is removed.
  Child child;
  child.cgroup = make_cgroup();
  std::string procs = child.cgroup ? (*child.cgroup / "cgroup.procs").string() : std::string();
  rlimit memory{process_memory_limit, process_memory_limit};

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(toolchain_error("cannot start " + program + ": " + system_text(errno)));
  if (pid == 0) {
    int status_fd = status_write.get();
    if (::setpgid(0, 0) != 0) child_fails(status_fd, 1);
    if (!procs.empty()) {
      int cg = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      // Writing "0" moves the writing process itself. It happens before execve, so whatever the
      // program starts is born inside the group.
      if (cg < 0 || ::write(cg, "0", 1) != 1) child_fails(status_fd, 1);
      ::close(cg);
    }
    // Soft and hard limit are equal, so an unprivileged program cannot raise its own cap; children
    // inherit it.
    if (::setrlimit(RLIMIT_AS, &memory) != 0) child_fails(status_fd, 1);
    int null_fd = ::open("/dev/null", O_RDONLY);
    // Copies made by dup2 lose close-on-exec, so these three survive execve while the originals do
    // not.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_write.get(), 1) < 0 || ::dup2(err_write.get(), 2) < 0)
      child_fails(status_fd, 0);
    // Nothing else of the app's open files reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // The status pipe still works here, as the call above only marks descriptors for closing at
    // execve. A relative program path is resolved from this folder.
    if (::chdir(folder.c_str()) != 0) child_fails(status_fd, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fails(status_fd, 0);
  }
  child.pid = pid;
  ::setpgid(pid, pid);  // either side may win the race; both ask the same
  // The parent must drop its write ends: while it held them, neither the output streams nor the
  // status read below could reach their end.
  out_write.reset();
  err_write.reset();
  status_write.reset();
  ChildFailure failure{};
  ssize_t got;
  do got = ::read(status_read.get(), &failure, sizeof failure);
  while (got < 0 && errno == EINTR);
  // A full record means the child failed before the program ran. A successful execve closes the
  // pipe instead, and the read gives 0.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    child.kill_group();
    child.reap();
    if (failure.stage == 1) return std::unexpected(toolchain_error("cannot contain the compiler: " + system_text(failure.error)));
    return std::unexpected(toolchain_error("cannot start " + program + ": " + system_text(failure.error)));
  }
  child.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // A stop requested earlier runs the callback right here, and the first poll sees it. The eventfd
  // is declared before the callback and so outlives it.
  std::stop_callback on_cancel(request.cancellation ? *request.cancellation : std::stop_token(), [&] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(cancel_event.get(), &one, sizeof one);
  });
  // The first value is one nanosecond because zero would disarm the timer; after that it fires
  // every 250 ms.
  itimerspec every{{0, 250'000'000}, {0, 1}};  // the first tick at once
  ::timerfd_settime(ticks.get(), 0, &every, nullptr);
  auto deadline = std::chrono::steady_clock::now() + request.time_limit;

  LineReader out(std::move(out_read));
  LineReader err(std::move(err_read));
  KeptLines kept(request);
  const LineCutter::OnLine on_line = [&](std::string line) { kept.add(std::move(line)); };

  std::optional<int> exit_code;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      stop_job(child);
      return std::unexpected(Error(ErrorCode::Build, time_limit_text(request.time_limit)).with_param("phase", request.phase));
    }
    // Adding 1 makes up for the truncation: with 0.4 ms left the wait is 1 ms, not a busy 0; with
    // 10 s left it is 250 ms.
    int wait_ms = static_cast<int>(std::min<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 250));
    bool reading = out.open() || err.open();
    std::array<pollfd, 5> fds{};
    fds[0] = {cancel_event.get(), POLLIN, 0};
    fds[1] = {ticks.get(), POLLIN, 0};
    // poll ignores an entry of -1 and leaves its revents at 0, so a closed stream keeps its slot
    // and the indexes below stay fixed.
    fds[2] = {reading && out.open() ? out.fd() : -1, POLLIN, 0};
    fds[3] = {reading && err.open() ? err.fd() : -1, POLLIN, 0};
    fds[4] = {!reading && child.pidfd ? child.pidfd.get() : -1, POLLIN, 0};
    int ready = ::poll(fds.data(), fds.size(), !reading && !child.pidfd ? 0 : wait_ms);
    if (ready < 0 && errno != EINTR)
      return std::unexpected(toolchain_error("waiting for the compiler: " + system_text(errno)));
    if (fds[0].revents != 0) {
      stop_job(child);
      return std::unexpected(cancelled_error());
    }
    if (fds[1].revents != 0) {
      std::uint64_t expirations;
      // Reading clears the timer; left unread, it would make each following poll return at once.
      // Several missed ticks come back as one.
      [[maybe_unused]] ssize_t r = ::read(ticks.get(), &expirations, sizeof expirations);
      if (auto broken = check_limits(request)) {
        stop_job(child);
        return std::unexpected(Error(ErrorCode::Build, *broken).with_param("phase", request.phase));
      }
    }
    if (fds[2].revents != 0) out.read(on_line);
    if (fds[3].revents != 0) err.read(on_line);
    // reading was taken before the reads above, so the pass that closes the last stream goes round
    // once more before the end is handled.
    if (!reading && (fds[4].revents != 0 || !child.pidfd)) {
      // Whatever the program left running in its group ends with it.
      child.kill_group();
      exit_code = child.reap();
      break;
    }
  }
  // Catches a limit broken between the last tick and the program's end.
  if (auto broken = check_limits(request))
    return std::unexpected(Error(ErrorCode::Build, *broken).with_param("phase", request.phase));
  return RunOutput{kept.take(), exit_code};
}

}  // namespace velmora::github::process
