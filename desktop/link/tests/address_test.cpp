/*
 * Checks check_address against a table of host texts, each with the loopback flag and the exact
 * text expected back. An accepted host is compared through ipv4_text, a refused one by its error
 * code, absent params and full message.
 */
#include "desktop/link/address.h"

#include <gtest/gtest.h>

namespace velmora::vornapi {
namespace {

struct Row {
  std::string host;
  bool loopback;
  std::string want;  // the address, or the refusal's message
};

TEST(CheckAddress, Table) {
  // The two refusals word the host differently: text that does not parse is quoted just as given,
  // outer spaces included, while a parsed address outside the allowed ranges appears bare.
  const std::string not_ipv4 = " is not an IPv4 address (e.g. 192.168.1.20)";
  const std::string not_local = " is not a local network address; Velmora is only reached on the LAN";
  // The rows sit on the edges of the rules: 172.16 and 172.31 pass while 172.15 and 172.32 do not.
  // The flag admits 127.x.x.x but not 8.8.8.8. Outer white space is trimmed, Unicode kinds
  // included, yet an octet with a leading zero such as 001 is refused.
  const std::vector<Row> rows{
      {" 192.168.1.20 ", false, "192.168.1.20"},
      {"\t10.0.0.1\n", false, "10.0.0.1"},
      {"\u3000" "10.0.0.1\u0085", false, "10.0.0.1"},
      {"172.16.0.9", false, "172.16.0.9"},
      {"172.31.255.1", false, "172.31.255.1"},
      {"169.254.7.7", false, "169.254.7.7"},
      {"192.168.1.0", false, "192.168.1.0"},
      {"192.168.1.255", false, "192.168.1.255"},
      {"0.0.0.0", false, "0.0.0.0" + not_local},
      {"172.15.0.9", false, "172.15.0.9" + not_local},
      {"172.32.0.9", false, "172.32.0.9" + not_local},
      {"169.253.7.7", false, "169.253.7.7" + not_local},
      {"127.0.0.1", false, "127.0.0.1" + not_local},
      {"127.0.0.1", true, "127.0.0.1"},
      {"127.9.9.9", true, "127.9.9.9"},
      {"8.8.8.8", true, "8.8.8.8" + not_local},
      {"8.8.8.8", false, "8.8.8.8" + not_local},
      {"192.168.001.20", false, "\"192.168.001.20\"" + not_ipv4},
      {"192.168.1.020", false, "\"192.168.1.020\"" + not_ipv4},
      {"192.168.1.20:8770", false, "\"192.168.1.20:8770\"" + not_ipv4},
      {"mpc.local", false, "\"mpc.local\"" + not_ipv4},
      {" 192.168.1.256 ", false, "\" 192.168.1.256 \"" + not_ipv4},
      {"192.168.1", false, "\"192.168.1\"" + not_ipv4},
      {"192.168.1.2.3", false, "\"192.168.1.2.3\"" + not_ipv4},
      {"192.168..1", false, "\"192.168..1\"" + not_ipv4},
      {"1000.1.1.1", false, "\"1000.1.1.1\"" + not_ipv4},
      {"[10.0.0.1]", false, "\"[10.0.0.1]\"" + not_ipv4},
      {"::ffff:10.0.0.1", false, "\"::ffff:10.0.0.1\"" + not_ipv4},
      {"10.0.0.1 x", false, "\"10.0.0.1 x\"" + not_ipv4},
      {"", false, "\"\"" + not_ipv4},
      {"+10.0.0.1", false, "\"+10.0.0.1\"" + not_ipv4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    const auto got = check_address(row.host, row.loopback);
    // Either outcome is compared with the same column, so a host wrongly accepted or wrongly
    // refused fails on the text.
    if (got) {
      EXPECT_EQ(ipv4_text(*got), row.want);
    } else {
      EXPECT_EQ(got.error().code, ErrorCode::InvalidInput);
      EXPECT_FALSE(got.error().params.has_value());
      EXPECT_EQ(got.error().message, row.want);
    }
  }
}

}  // namespace
}  // namespace velmora::vornapi
