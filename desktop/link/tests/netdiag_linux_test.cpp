// The Linux layer of the diagnosis in a network namespace that the test
// makes, with dummy interfaces and its own sysfs.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "desktop/link/netdiag.h"
#include "desktop/link/token_store.h"

namespace velmora::netdiag {
namespace {

// In the child. Exit 77: no namespaces here; 0 passed; others name the check.
int namespace_child(const std::string& out_file) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  // sysfs shows the network namespace of whoever mounts it.
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return 77;
  // Dummy interfaces where the kernel has them, else veth pairs whose
  // far ends carry no address and so add nothing to the report.
  const char* setup =
      "mk() { ip link add $1 type dummy 2>/dev/null || ip link add $1 type veth peer name $1p; } && "
      "up() { ip link set $1 up && { ip link set $1p up 2>/dev/null || true; }; } && "
      "mk lan0 && ip addr add 192.168.77.5/24 dev lan0 && ip addr add 10.1.2.3/8 dev lan0 && up lan0 && "
      "mk tun9 && ip addr add 172.20.0.2/16 dev tun9 && mk off0 && ip addr add 192.168.88.1/24 dev off0 && "
      "mk wg5 && ip addr add 10.9.0.2/24 dev wg5 && up wg5 && ip link set lo up && ip route add default dev wg5";
  if (std::system(setup) != 0) return 77;
  auto platform = linux_platform([] { return std::optional<std::vector<std::uint16_t>>(); });
  auto link = vornapi::make_vorn_client(std::make_shared<vornapi::MemoryTokenStore>());
  auto report = diagnose(*platform, *link, "192.168.77.5", 0, 0, {"linux"});
  if (!report) return 2;
  std::ofstream(out_file) << report->to_json().dump();
  return 0;
}

TEST(NetdiagLinux, DummyInterfacesInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  char name[] = "/tmp/velmora-netdiag-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(namespace_child(name));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(name);
  std::string json((std::istreambuf_iterator<char>(in)), {});
  ::unlink(name);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace with dummy interfaces here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // lo's 127.0.0.1 is left out; tun9 is down (never set up) and a vpn by
  // its name, as is wg5, which is up and carries the default route. Nothing
  // listens on the host's device port.
  EXPECT_EQ(json,
            R"({"os":"linux","interfaces":[)"
            R"({"name":"lan0","ipv4":"192.168.77.5","prefix":24,"private":true,"kind":"ethernet","up":true},)"
            R"({"name":"lan0","ipv4":"10.1.2.3","prefix":8,"private":true,"kind":"ethernet","up":true},)"
            R"({"name":"tun9","ipv4":"172.20.0.2","prefix":16,"private":true,"kind":"vpn","up":false},)"
            R"({"name":"off0","ipv4":"192.168.88.1","prefix":24,"private":true,"kind":"ethernet","up":false},)"
            R"({"name":"wg5","ipv4":"10.9.0.2","prefix":24,"private":true,"kind":"vpn","up":true}],)"
            R"("vpnActive":true,"vpnDefaultRoute":true,"noLanAddress":false,"hostOnLocalSubnet":true,)"
            R"("hostProbe":"refused","helloOk":false,"windowsNetworkCategory":"unknown","scanTried":{"hosts":0,"ms":0}})");
}

}  // namespace
}  // namespace velmora::netdiag
