#include "desktop/shell/startup.h"

#include <pthread.h>
#include <signal.h>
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
#include <unistd.h>
#endif

#include <cerrno>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "desktop/base/log.h"
#include "desktop/base/test_hooks.h"
#include "desktop/commands/app_state.h"
#include "desktop/commands/dispatch.h"
#include "desktop/drives/system_root.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/logging.h"
#include "desktop/shell/opener.h"
#include "desktop/shell/serve_door.h"
#include "desktop/shell/shell.h"
#if VELMORA_DESKTOP_WINDOW
#include "desktop/shell/gtk_door.h"
#endif
#ifdef _WIN32
#include "desktop/base/utf16.h"
#include "desktop/shell/dialogs_windows.h"
#include "desktop/shell/edge_door_windows.h"
#endif

namespace velmora::main {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// What a failed start leaves as the exit status.
constexpr int kFatalStatus = 101;

struct Options {
  bool serve = false;
  bool test = false;
  int port = 0;
};

[[noreturn]] void finish(int code) {
  // Not fflush(nullptr): a thread reading the standard input holds its lock.
  std::fflush(stdout);
  std::fflush(stderr);
  // Blocking-pool threads may still run; nothing static is torn down under them.
#ifdef _WIN32
  std::_Exit(code);
#else
  std::quick_exit(code);
#endif
}

[[noreturn]] void fatal(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  finish(kFatalStatus);
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: velmora-desktop [--serve [--port N]] [--test]\n"
               "  (no option)  open the Velmora window\n"
               "  --serve      serve the same front end to a browser on 127.0.0.1 and print its address\n"
               "  --port N     the port for --serve (default: any free port)\n"
               "  --test       test run: test commands, test door, recorded opener, queued dialog answers\n");
}

Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--serve") {
      o.serve = true;
    } else if (a == "--test") {
      o.test = true;
    } else if (a == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.port);
      if (ec != std::errc() || end != v.data() + v.size() || o.port < 1 || o.port > 65535) {
        std::fprintf(stderr, "Velmora: the port must be a number from 1 to 65535\n");
        finish(2);
      }
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      finish(0);
    } else if (a == "--version") {
      std::printf("%.*s %.*s\n", static_cast<int>(kPackageName.size()), kPackageName.data(),
                  static_cast<int>(kVersion.size()), kVersion.data());
      finish(0);
    } else {
      std::fprintf(stderr, "Velmora: unknown option %s\n", argv[i]);
      usage(stderr);
      finish(2);
    }
  }
  return o;
}

struct ContextSlot {
  std::optional<Context> context;
  std::string failure;
};

void* make_context(void* arg) {
  auto* slot = static_cast<ContextSlot*>(arg);
  try {
    slot->context = generate_context();
  } catch (const std::exception& e) {
    slot->failure = e.what();
  } catch (...) {
    slot->failure = "unknown exception";
  }
  return nullptr;
}

// The configuration is produced on a short-lived thread with an 8 MiB stack,
// joined at once.
Context context_on_its_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  if (shell::test_hook("VELMORA_TEST_CONTEXT_THREAD_FAIL")) {
    // An area larger than the address space: the system refuses the
    // thread as it would when out of memory.
#ifdef _WIN32
    pthread_attr_setstacksize(&attr, std::size_t{1} << 47);
#else
    pthread_attr_setguardsize(&attr, std::size_t{1} << 47);
#endif
  }
  ContextSlot slot;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, make_context, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_setname_np(thread, "context");
  pthread_join(thread, nullptr);
  if (!slot.context) {
    fatal(fmt::format("the generated context panicked during its creation: {}", slot.failure));
  }
  return *slot.context;
}

#ifdef _WIN32
// A program of the graphical subsystem starts without a console. Started
// from a terminal, its lines (the address, --version, a fatal message) go to
// that terminal's console; a stream the caller redirected (a pipe, a file)
// stays as it is, and started from Explorer nothing is shown.
void reach_parent_console() {
  const auto unset = [](DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
  };
  const bool out = unset(STD_OUTPUT_HANDLE);
  const bool err = unset(STD_ERROR_HANDLE);
  if ((!out && !err) || !::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (out && std::freopen("CONOUT$", "w", stdout)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (err && std::freopen("CONOUT$", "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
}

// Ctrl+C and Ctrl+Break become SIGINT, the console's close, log-off and
// shut-down SIGTERM: a close that keeps no window, on the main thread. The
// system calls the handler on a thread of its own.
shell::Door* signal_door = nullptr;
shell::Shell* signal_shell = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  const int signal = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
  shell::Shell* shell = signal_shell;
  signal_door->post([shell, signal] { shell->leave_on_signal(signal); });
  // After a close, log-off or shut-down the system ends the process as soon
  // as the handler returns: hold it so a drive write can finish (the app's
  // own exit ends this thread; the system's grace time still bounds it).
  if (signal == SIGTERM) ::Sleep(INFINITE);
  return TRUE;
}

void watch_signals(shell::Door& door, shell::Shell& shell) {
  signal_door = &door;
  signal_shell = &shell;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}
#else
// SIGINT and SIGTERM become a close that keeps no window, on the main
// thread. The handler only writes the signal's number into a pipe: libraries
// start threads of their own before main, so blocking the signals in every
// thread is not possible.
int signal_pipe[2] = {-1, -1};

void on_signal(int signal) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &number, 1);
  errno = saved;
}

void watch_signals(shell::Door& door, shell::Shell& shell) {
  if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::thread([&door, &shell] {
    unsigned char number = 0;
    for (;;) {
      ssize_t n = read(signal_pipe[0], &number, 1);
      if (n == 1) {
        int signal = number;
        door.post([&shell, signal] { shell.leave_on_signal(signal); });
      } else if (n < 0 && errno != EINTR) {
        return;
      }
    }
  }).detach();
}
#endif

}  // namespace

void main(int argc, char** argv) {
#ifdef _WIN32
  reach_parent_console();
#endif
  Options options = read_options(argc, argv);
  if (options.test && !shell::enable_test_hooks()) {
    std::fprintf(stderr, "Velmora: this build has no test runs (--test)\n");
    finish(2);
  }
  commands::enable_test_commands(options.test);

  // The application: the dialogs and the opener, the set-up hook, the window
  // events and the command handler (the shell's own wiring), then the context.
  std::unique_ptr<shell::Opener> opener;
  if (options.test) {
    opener = std::make_unique<shell::RecordingOpener>();
  } else {
    opener = std::make_unique<shell::SystemOpener>();
  }
  shell::Shell shell(shell::folders_for(kAppId), options.test, std::move(opener));
  Context context = context_on_its_thread();

  if (options.serve) {
    shell::ServeDoor door(shell, context);
    shell.attach(door);
    if (auto started = door.start(options.port); !started) {
      fatal(fmt::format("error while running Velmora: {}", started.error()));
    }
    std::printf("%s\n", door.url().c_str());
    std::fflush(stdout);
    watch_signals(door, shell);
    if (auto ready = setup(shell); !ready) fatal(fmt::format("Failed to setup app: {}", ready.error()));
    door.open();
    finish(door.run());
  }
#ifdef _WIN32
  {
    // The window: the serve door's page in Edge (or a test's stand-in),
    // with the system's file dialogs (test runs keep their queued answers).
    std::optional<std::filesystem::path> browser;
    if (auto stand_in = shell::test_hook("VELMORA_TEST_BROWSER")) {
      if (!stand_in->empty()) browser = shell::utf8_path(*stand_in);
    } else {
      browser = shell::find_edge();
    }
    // A second start shows the running copy's page and ends.
    if (!shell::first_copy(shell.folders().data) && shell::open_running_copy(shell.folders().data, browser)) finish(0);
    shell::ServeDoor door(shell, context);
    shell.attach(door);
    shell::WindowsDialogs dialogs(door);
    if (!options.test) shell.set_dialogs(&dialogs);
    if (auto started = door.start(0); !started) fatal(fmt::format("error while running Velmora: {}", started.error()));
    std::printf("%s\n", door.url().c_str());
    std::fflush(stdout);
    watch_signals(door, shell);
    if (auto ready = setup(shell); !ready) fatal(fmt::format("Failed to setup app: {}", ready.error()));
    finish(shell::run_browser_window(shell, door, browser, shell.folders().data / L"browser-window"));
  }
#elif VELMORA_DESKTOP_WINDOW
  auto ran = shell::run_window(shell, context, setup);
  if (!ran) {
    fatal(ran.error().setup ? fmt::format("Failed to setup app: {}", ran.error().text)
                            : fmt::format("error while running Velmora: {}", ran.error().text));
  }
  finish(*ran);
#else
  fatal("error while running Velmora: this build has no window; start it with --serve");
#endif
}

}  // namespace velmora::main
