// The stand-in against an independent client, the curl program: scripted
// answers come back byte for byte under a mapped name, and request bodies
// are kept for the test that sent them.
#include "desktop/tests/support/https_stand_in.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace velmora::testing {
namespace {

// curl's standard output, or none when it did not exit 0.
std::optional<std::string> curl(const HttpsStandIn& server, const std::string& arguments) {
  const std::string command = "curl -sS --fail-with-body --cacert '" + server.ca_file().string() + "' --connect-to " +
                              server.connect_to() + " " + arguments + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

TEST(HttpsStandIn, AnswersAnIndependentClient) {
  HttpsStandIn server;
  if (!server.running()) GTEST_SKIP() << server.failure();
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "the curl program is not installed";
  server.answer("/pattern", StandInAnswer::pattern(100000));
  StandInAnswer chunked = StandInAnswer::bytes(std::string(5000, 'c'));
  chunked.length = StandInAnswer::Length::Chunked;
  chunked.piece = 1000;
  server.answer("/chunked", chunked);
  server.handle("/echo", [](const StandInRequest& r) { return StandInAnswer::bytes(r.method + ":" + r.body); });

  EXPECT_EQ(curl(server, "https://pkg.test/pattern"), pattern_bytes(100000));
  EXPECT_EQ(curl(server, "https://catalog.test/chunked"), std::string(5000, 'c'));
  // Two requests with bodies on one connection.
  EXPECT_EQ(curl(server, "-d hello https://api.test/echo https://api.test/echo"), "POST:helloPOST:hello");
  EXPECT_EQ(curl(server, "https://api.test/nothing-here"), std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].body, "hello");
  EXPECT_EQ(requests[3].body, "hello");
  EXPECT_EQ(requests[2].header("host"), "api.test");
  EXPECT_EQ(server.connections(), 4u);
}

}  // namespace
}  // namespace velmora::testing
