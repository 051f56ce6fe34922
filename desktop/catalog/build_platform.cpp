/*
 * Answers which desktop platform the program runs as. The value is fixed when compiling, unless a
 * test hook has stored an index into kPlatforms, which build_platform and, through it, build_os
 * then follow.
 */
#include "desktop/catalog/build_platform.h"

#include <array>
#include <atomic>
#include <string>

namespace velmora {
namespace {

#ifdef _WIN32
constexpr std::string_view kBuildPlatform = "windows-x86_64";
#else
constexpr std::string_view kBuildPlatform = "linux-x86_64";
#endif
// The desktop builds a test may pose as; -1 is this build's own.
constexpr std::array<std::string_view, 2> kPlatforms = {"linux-x86_64", "windows-x86_64"};
std::atomic<int> posed{-1};

}  // namespace

std::string_view build_platform() {
  // Read once, so that the sign test and the array access see the same value even if another
  // thread changes it.
  const int index = posed;
  return index < 0 ? kBuildPlatform : kPlatforms[static_cast<std::size_t>(index)];
}

std::string_view build_os() {
  const std::string_view platform = build_platform();
  return platform.substr(0, platform.find('-'));
}

namespace testing {
void set_build_platform(std::string_view platform) {
#if VELMORA_DESKTOP_TEST_HOOKS
  // Stays -1 when no name matches, which brings back the build's own platform.
  int index = -1;
  for (std::size_t i = 0; i < kPlatforms.size(); ++i) {
    if (kPlatforms[i] == platform) index = static_cast<int>(i);
  }
  posed = index;
#else
  (void)platform;
#endif
}
}  // namespace testing

}  // namespace velmora
