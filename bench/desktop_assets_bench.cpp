// The front end's files from the serve door against python's http.server
// serving the same files unpacked from desktop/ui, in the same run: every
// file, ours asked with and without "Accept-Encoding: br", each request on
// a connection of its own (http.server closes each one). Goal: each file
// at most 1.0x the peer's time, both ways.
//   desktop_assets_bench [benchmark options]
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/best_time.h"

// Times single HTTP fetches from two local servers and prints how they compare file by file. The
// main function lists the files, starts both servers as child processes on loopback ports and
// registers three benchmarks per file, two against our server and one against the peer. Each
// benchmark iteration goes through serve to get, which opens a socket, sends the request and reads
// the whole answer. The port globals must be set before the benchmarks run, because the registered
// lambdas read them only then. The best times come back keyed by benchmark name, and the final
// table looks them up by the same names.
extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "desktop_assets_bench: %s\n", what.c_str());
  std::exit(1);
}

// Binding with port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the server started next can bind that number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t size = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  ::close(fd);
  return ntohs(at.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts, which is
// normal while a server is still starting.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET on a fresh connection, read to the server's close: the body's size,
// or -1 unless the answer is a 200.
long get(int port, const std::string& path, bool brotli) {
  int fd = connect_to(port);
  if (fd < 0) return -1;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n" + (brotli ? "Accept-Encoding: br\r\n" : "") + "\r\n";
  // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; without it
  // SIGPIPE would end the whole benchmark.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string answer;
  char piece[65536];
  for (;;) {
    ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got <= 0) break;
    answer.append(piece, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto head_end = answer.find("\r\n\r\n");
  // In "HTTP/1.0 200 OK" the status code starts at offset 9, whichever 1.x version the server
  // answers with.
  if (!answer.starts_with("HTTP/1.") || answer.compare(9, 3, "200") != 0 || head_end == std::string::npos) return -1;
  // The 4 is the length of the blank line's "\r\n\r\n": with head_end at 150 and 1154 bytes
  // received, the body is 1000.
  return static_cast<long>(answer.size() - head_end - 4);
}

// Owns a server process. The pid stays -1 until a spawn succeeds, and the check matters because
// kill with -1 would signal every process the user may signal. Waiting after SIGTERM reaps the
// child.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start(Child& child, const std::vector<std::string>& args, const std::vector<std::string>& env, int port) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The overrides go ahead of the inherited variables, so a getenv that scans from the front finds
  // them before an inherited HOME.
  std::vector<std::string> vars = env;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once vars is complete, since a later growth could move the strings and
  // leave them dangling.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Searches PATH, so a bare "python3" works, and returns the error number directly instead of
  // setting errno.
  int started = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) fail("cannot start " + args[0]);
  // Up when it answers a first request.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (get(port, "/index.html", false) < 0) {
    if (std::chrono::steady_clock::now() > until) fail(args[0] + " does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int ours_port = 0;
int peer_port = 0;

void serve(benchmark::State& s, int port, const std::string& path, bool brotli) {
  long bytes = 0;
  for (auto _ : s) {
    bytes = get(port, path, brotli);
    if (bytes < 0) {
      s.SkipWithError(("no answer for " + path).c_str());
      break;
    }
  }
  s.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path ui = VELMORA_UI_FOLDER;
  // What the program embeds: the folder without its own tests and package.json.
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator(); ++it) {
    std::string inside = fs::relative(it->path(), ui).generic_string();
    // Only top-level entries are left out; a nested "lib/tests" would stay. Skipping the folder
    // entry alone would still descend into it, hence disable_recursion_pending.
    if (it.depth() == 0 && (inside == "tests" || inside == "package.json")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) paths.push_back("/" + inside);
  }
  // Directory iteration has no specified order; sorting keeps the table the same from run to run.
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) fail("no files in " + ui.string());

  const fs::path home = fs::temp_directory_path() / ("desktop_assets_bench." + std::to_string(::getpid()));
  fs::create_directories(home);
  ours_port = free_port();
  peer_port = free_port();
  Child ours;
  Child peer;
  start(ours, {VELMORA_DESKTOP, "--serve", "--port", std::to_string(ours_port)},
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string()},
        ours_port);
  start(peer,
        {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", ui.string(), std::to_string(peer_port)},
        {}, peer_port);

  for (const auto& path : paths) {
    benchmark::RegisterBenchmark(("peer " + path).c_str(), [path](benchmark::State& s) { serve(s, peer_port, path, false); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ours " + path).c_str(), [path](benchmark::State& s) { serve(s, ours_port, path, false); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ours br " + path).c_str(),
                                 [path](benchmark::State& s) { serve(s, ours_port, path, true); })
        ->Unit(benchmark::kMicrosecond);
  }
  auto best = bench::runBest(argc, argv);
  fs::remove_all(home);
  if (!best) return 1;

  std::printf("\n%-36s %10s %10s %7s %10s %7s\n", "file", "peer us", "ours us", "ratio", "ours br", "ratio");
  double worst = 0;
  for (const auto& path : paths) {
    auto p = best->find("peer " + path);
    auto o = best->find("ours " + path);
    auto b = best->find("ours br " + path);
    // A command-line filter or a failed benchmark can leave a time out, and a row needs all three.
    if (p == best->end() || o == best->end() || b == best->end()) continue;
    // Both ratios divide by the peer's plain request: peer 400 us, ours 300 and 200 with brotli
    // give 0.750 and 0.500, and worst becomes 0.750.
    double ro = o->second / p->second;
    double rb = b->second / p->second;
    worst = std::max({worst, ro, rb});
    std::printf("%-36s %10.1f %10.1f %7.3f %10.1f %7.3f\n", path.c_str(), p->second * 1e6, o->second * 1e6, ro,
                b->second * 1e6, rb);
  }
  std::printf("worst ratio %.3f (goal at most 1.0)\n", worst);
  return 0;
}
