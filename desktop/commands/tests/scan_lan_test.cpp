// The real scan on a LAN of the test's own: two network namespaces joined by
// a veth pair, this computer on one end, hostile hosts on the other that
// answer every request on the device port with 16 MiB of nested arrays.
// They are not found, and the scan keeps its time budget and its memory.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "desktop/commands/app_state.h"
#include "desktop/commands/scan.h"
#include "desktop/commands/tests/call.h"
#include "desktop/packages/tests/temp_folder.h"
#include "desktop/testing/capture.h"

namespace velmora::commands {
namespace {

constexpr int hostile_hosts = 8;

std::size_t status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(name) + ":")) return std::stoul(line.substr(name.size() + 1));
  }
  return 0;
}

// Answers each connection with a head and 16 MiB of "[" until the reader
// hangs up. Runs until killed.
[[noreturn]] void serve_floods(int listener) {
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client] {
      char head[4096];
      (void)::recv(client, head, sizeof head, 0);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16777216\r\n\r\n";
      bool open = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
      const std::string brackets(65536, '[');
      for (int i = 0; open && i < 256; ++i) open = ::send(client, brackets.data(), brackets.size(), MSG_NOSIGNAL) > 0;
      ::close(client);
    }).detach();
  }
}

// The far end: a namespace of its own listening on the device port of all
// its addresses; says "r" on `ready` once it listens.
[[noreturn]] void hostile_child(int ready) {
  // Ends with the scanning side, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
  if (std::system("ip link set lo up") != 0) ::_exit(77);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(8770);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 64) != 0) ::_exit(2);
  (void)!::write(ready, "r", 1);
  serve_floods(listener);
}

// This computer's end. Exit 77: no namespaces or veth here; 0 the scan ran
// and its figures are in `out_file`.
int scanning_child(const std::string& out_file) {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  int ready[2];
  if (::pipe(ready) != 0) return 3;
  const pid_t far = ::fork();
  if (far < 0) return 3;
  if (far == 0) {
    ::close(ready[0]);
    hostile_child(ready[1]);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  std::string setup = "ip link set lo up && ip link add lan0 type veth peer name lan1 && ip link set lan1 netns " +
                      std::to_string(far) + " && ip addr add 192.168.77.5/24 dev lan0 && ip link set lan0 up && " +
                      "nsenter --net=/proc/" + std::to_string(far) + "/ns/net sh -c 'ip link set lan1 up";
  for (int i = 0; i < hostile_hosts; ++i) setup += " && ip addr add 192.168.77." + std::to_string(10 + i) + "/24 dev lan1";
  setup += "'";
  int code = 77;
  if (listening && std::system(setup.c_str()) == 0) {
    testing::TempFolder folder;
    testing::CapturingApp app{shell::Folders{folder / "data", folder / "config", folder / "data/logs"}};
    auto link = vornapi::make_vorn_client(std::make_shared<vornapi::MemoryTokenStore>());
    app.manage(std::make_shared<AppState>(folder / "data/logs", folder / "data", link));
    app.manage(std::make_shared<ScanSystem>(real_scan_system()));
    const std::size_t idle = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto started = std::chrono::steady_clock::now();
    auto answer = testing::call(app, "scan_network");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto last = app.state<AppState>()->last_scan.get();
    nlohmann::json out{{"ok", answer.ok},
                       {"answer", answer.json},
                       {"ms", ms.count()},
                       {"idleKib", idle},
                       {"peakKib", status_kib("VmHWM")},
                       {"hosts", last ? last->hosts : 0}};
    std::ofstream(out_file) << out.dump();
    code = 0;
  }
  ::kill(far, SIGKILL);
  ::waitpid(far, nullptr, 0);
  return code;
}

TEST(ScanOnALan, HostileHostsAreNotFoundAndTheScanKeepsItsBounds) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  testing::TempFolder folder;
  const std::string out_file = (folder / "figures.json").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(scanning_child(out_file));
  // The scan ends within its 5.8 s and the late hellos; 30 s is plenty.
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the scan did not end within 30 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces joined by a veth pair here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(out_file);
  const auto figures = nlohmann::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  SCOPED_TRACE(figures.dump());
  EXPECT_TRUE(figures["ok"].get<bool>());
  EXPECT_EQ(figures["answer"], R"({"found":[],"localNetworkDenied":false})");
  // 253 candidates, then the 245 that stayed silent once more.
  EXPECT_EQ(figures["hosts"], 253 + 253 - hostile_hosts);
  // The deadline is 5.8 s, and hellos asked late get 0.4 s past it.
  EXPECT_LT(figures["ms"].get<std::int64_t>(), 6200 + 300);
  EXPECT_LE(figures["peakKib"].get<std::size_t>(), figures["idleKib"].get<std::size_t>() + 20 * 1024);
}

}  // namespace
}  // namespace velmora::commands
