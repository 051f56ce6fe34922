#include "desktop/catalog/build_platform.h"

#include <atomic>
#include <string>

namespace velmora {
namespace {

constexpr std::string_view kBuildPlatform = "linux-x86_64";
constexpr std::string_view kOtherPlatform = "windows-x86_64";
// Only two values are ever set, so a flag stands for the seam.
std::atomic<bool> as_other{false};

}  // namespace

std::string_view build_platform() { return as_other ? kOtherPlatform : kBuildPlatform; }

std::string_view build_os() {
  const std::string_view platform = build_platform();
  return platform.substr(0, platform.find('-'));
}

namespace testing {
void set_build_platform(std::string_view platform) {
#if VELMORA_DESKTOP_TEST_HOOKS
  as_other = platform == kOtherPlatform;
#else
  (void)platform;
#endif
}
}  // namespace testing

}  // namespace velmora
