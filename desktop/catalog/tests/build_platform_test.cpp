// The build constant: this build's own platform, and the seam that lets one
// build run the other build's cases.
#include "desktop/catalog/build_platform.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(BuildPlatform, OwnValueAndPosedBuilds) {
#ifdef _WIN32
  const std::string_view own = "windows-x86_64";
#else
  const std::string_view own = "linux-x86_64";
#endif
  const struct {
    const char* posed;
    std::string_view platform;
    std::string_view os;
  } cases[] = {
      {"", own, own.substr(0, own.find('-'))},
      {"windows-x86_64", "windows-x86_64", "windows"},
      {"linux-x86_64", "linux-x86_64", "linux"},
      {"macos-arm64", own, own.substr(0, own.find('-'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posed);
    testing::set_build_platform(c.posed);
    EXPECT_EQ(build_platform(), c.platform);
    EXPECT_EQ(build_os(), c.os);
  }
  testing::set_build_platform("");
}

}  // namespace
}  // namespace velmora
